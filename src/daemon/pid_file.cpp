#include "daemon/pid_file.hpp"

#include <string>

#include "platform/os/atomic_replace.hpp"
#include "platform/os/private_dir.hpp"
#include "platform/os/random_uuid.hpp"

namespace tl::daemon {

Result<> write_pid_file(const std::filesystem::path& agent_dir, long pid) {
  if (auto ec = os::create_private_directories(agent_dir))
    return fail(Failure::context("Failed to create pid directory", ec));
  std::filesystem::path target = agent_dir / kPidFileName;
  std::filesystem::path temporary = target;
  temporary += "." + os::random_uuid_v4() + ".tmp";
  // A rename replaces whatever entry has the name, a symbolic link included,
  // instead of writing into the file it points at.
  auto done = os::atomic_replace(agent_dir, temporary, target, std::to_string(pid));
  if (!done) return fail(Failure::context("Failed to write PID file", done.error().error));
  return {};
}

}  // namespace tl::daemon
