#include "core/cli/startup_context.hpp"

#include "platform/os/home_dir.hpp"

#include <cstdlib>

namespace tl::core {

namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::filesystem::path(v);
}

}  // namespace

Result<StartupContext> gather_startup_context() {
  StartupContext ctx;
  auto home = os::home_dir();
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
