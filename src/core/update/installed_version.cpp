#include "core/update/installed_version.hpp"

#include "base/ascii.hpp"
#include "core/http/http_client.hpp"
#include "platform/os/child_output.hpp"

namespace tl::core {
namespace {

constexpr std::size_t kMaxVersionOutput = 255;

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
  if (run->exit_status != 0 || run->total_bytes > kMaxVersionOutput || ascii::trim(text) != expected)
    return fail("Installed CLI changed since this command started; run update again with the new executable");
  return {};
}

}  // namespace tl::core
