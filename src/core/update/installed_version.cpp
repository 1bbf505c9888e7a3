#include "core/update/installed_version.hpp"

#include "core/http/http_client.hpp"
#include "platform/os/child_output.hpp"

namespace tl::core {
namespace {

constexpr std::size_t kMaxVersionOutput = 255;

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<> check_installed_version(const std::filesystem::path& executable, std::string_view expected,
                                 std::chrono::milliseconds limit) {
  auto run = os::run_child_output(executable, {"--version"}, kMaxVersionOutput + 1, limit);
  if (!run) {
    switch (run.error().step) {
      case os::ChildStep::spawn:
        return fail(Failure::context("Cannot inspect installed CLI version; nothing was installed", run.error().error));
      case os::ChildStep::timed_out:
        return fail(
            Failure("Installed CLI version check timed out; nothing was installed").with_kind(FailureKind::timed_out));
      case os::ChildStep::wait:
        return fail(Failure::context("Cannot inspect installed CLI version", run.error().error));
    }
  }
  std::string text = utf8_lossy(run->output);
  if (run->exit_status != 0 || run->total_bytes > kMaxVersionOutput || trim(text) != expected)
    return fail("Installed CLI changed since this command started; run update again with the new executable");
  return {};
}

}  // namespace tl::core
