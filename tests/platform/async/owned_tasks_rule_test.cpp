// Tasks have owners: outside the toolkit nothing starts a coroutine with
// co_spawn or lets one run detached. Owned tasks go through TaskGroup, and a
// hop to another strand through run_on.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

bool is_source(const fs::path& p) {
  const std::string ext = p.extension().string();
  return ext == ".cpp" || ext == ".hpp" || ext == ".h" || ext == ".cc" || ext == ".ipp";
}

TEST(OwnedTasksRule, NoCoSpawnOrDetachedOutsideTheToolkit) {
  const fs::path root = TL_SOURCE_DIR;
  const fs::path toolkit = root / "src" / "platform" / "async";
  const std::regex forbidden(R"(\b(co_spawn|detached)\b)");
  std::vector<std::string> found;
  std::size_t scanned = 0;
  for (const char* top : {"src", "app"}) {
    if (!fs::exists(root / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      if (!entry.is_regular_file() || !is_source(entry.path())) continue;
      auto [end, _] = std::mismatch(toolkit.begin(), toolkit.end(), entry.path().begin(), entry.path().end());
      if (end == toolkit.end()) continue;
      ++scanned;
      std::ifstream in(entry.path());
      std::string line;
      for (int n = 1; std::getline(in, line); ++n) {
        if (std::regex_search(line, forbidden))
          found.push_back(fs::relative(entry.path(), root).string() + ":" + std::to_string(n) + ": " + line);
      }
    }
  }
  EXPECT_GT(scanned, 0u) << "no sources under " << root;
  std::string report;
  for (const auto& f : found) report += f + "\n";
  EXPECT_TRUE(found.empty()) << report;
}

}  // namespace
