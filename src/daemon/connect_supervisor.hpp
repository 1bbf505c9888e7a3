#pragma once
// The connection supervisor: every period it reconciles the live session
// with the one saved in the configuration file, stops audio and the link
// when the sign-in changed or ended, and (re)connects the Engine link for
// the saved token unless the Engine refused that very token before.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/live_kit_command_sender.hpp"
#include "base/failure.hpp"
#include "daemon/socket_transport.hpp"
#include "platform/async/mutex.hpp"

namespace tl::daemon {

// What the status server reports about the link.
struct LinkStatus {
  std::optional<std::uint64_t> last_connected_at_unix;
  std::optional<std::string> rejected_token;  // the token the Engine refused
  bool auth_error = false;
};

struct SocketIoLimits {
  std::chrono::milliseconds connect{15000};
  std::chrono::milliseconds cleanup{5000};
  std::chrono::milliseconds supervisor_period{5000};
};

// Shared by the socket manager, the supervisor and the agent loop.
struct SocketIoManager {
  std::filesystem::path config_path;
  std::string engine_url;  // API base URL + "/socket.io/"
  std::shared_ptr<SocketTransport> transport;
  // A clone of the AudioController's command sender.
  audio::LiveKitCommandSender livekit_commands;
  SocketIoLimits limits;

  std::mutex link_mutex;
  LinkStatus link_status;  // under link_mutex
  // Serialises the reconcile-and-connect cycles of the agent loop and the
  // supervisor.
  async::Mutex connect_lock;
  std::atomic<bool> stopping{false};

  LinkStatus link_snapshot() {
    std::lock_guard lock(link_mutex);
    return link_status;
  }
};

// Queues LiveKitCommand Disconnect; false when the manager thread is gone.
bool send_livekit_disconnect(const audio::LiveKitCommandSender& commands);

// Marks the token refused (auth_error set) and stops audio.
void handle_socket_credentials_rejected(SocketIoManager& manager, const std::string& token);

// One reconcile-and-connect cycle (connect_lock taken inside).
boost::asio::awaitable<Result<>> run_connect_cycle(SocketIoManager& manager);

// Runs a cycle every period, the first at once; never returns on its own.
boost::asio::awaitable<void> run_connect_supervisor(std::shared_ptr<SocketIoManager> manager);

}  // namespace tl::daemon
