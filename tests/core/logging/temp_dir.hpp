#pragma once
// A canonical temporary directory, removed with everything in it.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tl::core::testing_support {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tl-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    path_ = std::filesystem::canonical(made != nullptr ? made : tmpl);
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

}  // namespace tl::core::testing_support
