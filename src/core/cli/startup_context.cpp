#include "core/cli/startup_context.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace tl::core {

namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::filesystem::path(v);
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (auto h = env_path("HOME")) return h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

Result<StartupContext> gather_startup_context() {
  StartupContext ctx;
  auto home = home_dir();
  if (!home) return fail("Cannot determine home directory");
  ctx.home = std::move(*home);
  std::error_code ec;
  ctx.cwd = std::filesystem::current_path(ec);
  if (ec) return fail(Failure::context("Cannot determine working directory", ec));
  ctx.config_env = env_path("TESSARALOOM_CONFIG");
  ctx.log_file_env = env_path("TESSARALOOM_LOG_FILE");
  return ctx;
}

}  // namespace tl::core
