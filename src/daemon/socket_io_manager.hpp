#pragma once
// What the Engine link's tasks share: the transport, the link's status and
// the lock that serialises connect cycles. The socket manager's handlers, the
// connection supervisor, the agent loop and the status server reach it; it
// knows none of them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/live_kit_command_sender.hpp"
#include "core/state/live_agent_state.hpp"
#include "daemon/saved_session_watch.hpp"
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

struct SocketIoManager {
  // The agent's live state, reconciled with the saved sign-in by the
  // connect cycles.
  std::shared_ptr<core::LiveAgentState> live;
  // The saved sign-in, read by one reader for the whole link: the
  // supervisor feeds it, the event guards wait for its reads.
  std::shared_ptr<SavedSessionWatch> saved;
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

}  // namespace tl::daemon
