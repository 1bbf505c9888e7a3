#include "core/logging/cli_paths.hpp"

#include "platform/os/path_check.hpp"

#include <string>
#include <vector>

namespace tl::core {

namespace fs = std::filesystem;

namespace {

// Components the way a path reads, not the way it is spelled: repeated and
// trailing separators and inner "." are dropped, so "~/" reads as "~".
struct Components {
  bool absolute = false;
  std::vector<std::string> parts;
};

Components components_of(const std::string& s) {
  Components c;
  c.absolute = !s.empty() && s.front() == '/';
  std::size_t i = 0;
  for (std::size_t index = 0; i <= s.size(); ++index) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    i = j + 1;
    if (part.empty()) continue;
    // A leading "." of a relative path is kept; any other "." is noise.
    if (part == "." && !(index == 0 && !c.absolute)) continue;
    c.parts.push_back(std::move(part));
  }
  return c;
}

fs::path lexically_normal(const fs::path& p) {
  Components c = components_of(p.native());
  fs::path out = c.absolute ? fs::path("/") : fs::path();
  for (const auto& part : c.parts) {
    if (part == ".") continue;
    if (part == "..") {
      // Never climbs above the root or past the start of a relative path.
      if (!out.empty() && out != "/") out = out.parent_path();
      continue;
    }
    out /= part;
  }
  return out;
}

}  // namespace

Result<fs::path> resolve_cli_path(const fs::path& path, const fs::path& home, const fs::path& base) {
  if (path.empty()) return fail("Path cannot be empty");
  Components c = components_of(path.native());
  fs::path expanded;
  if (!c.absolute && !c.parts.empty() && c.parts.front() == "~") {
    expanded = home;
    for (std::size_t i = 1; i < c.parts.size(); ++i) expanded /= c.parts[i];
  } else if (c.absolute) {
    expanded = path;
  } else {
    expanded = base / path;
  }

  // A NUL byte (possible in a configured `log_file`) would cut the name short
  // at the system call and resolve some other, existing file; such a path is
  // only normalised, and opening it fails later.
  const bool nul = os::has_nul(expanded);
  std::error_code ec;
  if (!nul) {
    fs::path canonical = fs::canonical(expanded, ec);
    if (!ec) return canonical;
  }

  fs::path normal = lexically_normal(expanded);
  if (!nul && normal.has_filename() && normal.has_relative_path()) {
    fs::path parent = normal.parent_path();
    if (!parent.empty()) {
      fs::path canonical_parent = fs::canonical(parent, ec);
      if (!ec) return canonical_parent / normal.filename();
    }
  }
  return normal;
}

Result<ConfigChoice> choose_config_file(const std::optional<fs::path>& config_flag,
                                        const std::optional<fs::path>& config_env, const fs::path& home,
                                        const fs::path& cwd) {
  const fs::path default_path = home / ".tessaraloom" / "config.json";
  const fs::path& chosen = config_flag ? *config_flag : config_env ? *config_env : default_path;
  auto resolved = resolve_cli_path(chosen, home, cwd);
  if (!resolved) return fail(std::move(resolved.error()));
  auto resolved_default = resolve_cli_path(default_path, home, cwd);
  if (!resolved_default) return fail(std::move(resolved_default.error()));
  bool same = resolved->native() == resolved_default->native() || *resolved == *resolved_default;
  return ConfigChoice{std::move(*resolved), same};
}

Result<fs::path> choose_log_file(const std::optional<fs::path>& log_file_env, const fs::path& home, const fs::path& cwd,
                                 const fs::path& config_path, const std::optional<fs::path>& configured_log_file) {
  // The root alone has no parent directory.
  if (!config_path.has_relative_path() || !config_path.has_parent_path())
    return fail("Config path has no parent directory");
  const fs::path config_dir = config_path.parent_path();
  if (log_file_env) return resolve_cli_path(*log_file_env, home, cwd);
  if (configured_log_file) return resolve_cli_path(*configured_log_file, home, config_dir);
  return resolve_cli_path(home / ".tessaraloom" / "logs" / "agent.log", home, cwd);
}

}  // namespace tl::core
