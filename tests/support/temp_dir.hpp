#pragma once
// A private temporary directory (canonical path), removed with everything in
// it when the object ends.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace tl::test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tl-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tl::test
