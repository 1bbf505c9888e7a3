#include "commands/run_update.hpp"

#include "commands/unavailable.hpp"

namespace tl::commands {

boost::asio::awaitable<Result<>> run_update(core::UpdateOptions options) {
  co_return fail(unavailable_command("update"));
}

}  // namespace tl::commands
