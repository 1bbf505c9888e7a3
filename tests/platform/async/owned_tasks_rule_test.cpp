// Tasks have owners: outside the toolkit nothing starts a coroutine with
// co_spawn, lets one run detached, or spawns a task outside a TaskGroup.
// Owned tasks go through TaskGroup (spawn, or spawn_joinable for an owner
// that also joins the task), and a hop to another strand through run_on.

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

struct Rule {
  const char* what;
  std::regex forbidden;
  bool code_only;  // looks past the line's `//` comment
};

// The code of a line, without its `//` comment: prose may name what code
// may not call.
std::string code_of(const std::string& line) {
  const auto at = line.find("//");
  return at == std::string::npos ? line : line.substr(0, at);
}

TEST(OwnedTasksRule, NoTaskWithoutAnOwnerOutsideTheToolkit) {
  const fs::path root = TL_SOURCE_DIR;
  const fs::path toolkit = root / "src" / "platform" / "async";
  const std::vector<Rule> rules = {
      {"co_spawn or detached", std::regex(R"(\b(co_spawn|detached)\b)"), false},
      // A group's own spawn is a member call (`group.spawn(`, `group->spawn(`).
      {"a spawn outside a TaskGroup", std::regex(R"((^|[^.>\w])(async::)?spawn(_local)?\s*\()"), true},
  };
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
        for (const auto& rule : rules) {
          if (std::regex_search(rule.code_only ? code_of(line) : line, rule.forbidden))
            found.push_back(fs::relative(entry.path(), root).string() + ":" + std::to_string(n) + " (" + rule.what +
                            "): " + line);
        }
      }
    }
  }
  EXPECT_GT(scanned, 0u) << "no sources under " << root;
  std::string report;
  for (const auto& f : found) report += f + "\n";
  EXPECT_TRUE(found.empty()) << report;
}

}  // namespace
