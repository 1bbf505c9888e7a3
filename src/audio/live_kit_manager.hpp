#pragma once
// The LiveKit manager: one dedicated thread that owns every LiveKit room. It
// takes one command at a time and handles it to completion, each step under
// its time limit; between commands it closes the room whose token was
// cancelled (server disconnect, failed unpublish or audio start, capture
// failure) before it looks at the next command.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "audio/audio_level.hpp"
#include "audio/audio_starter.hpp"
#include "audio/live_kit_command_sender.hpp"
#include "audio/live_kit_limits.hpp"
#include "audio/live_kit_platform_hooks.hpp"
#include "audio/live_kit_room.hpp"
#include "audio/live_kit_status.hpp"
#include "audio/stream_scope.hpp"
#include "audio/thread_priority.hpp"
#include "core/state/live_agent_state.hpp"
#include "platform/async/cancel_token.hpp"

namespace tl::audio {

// What the daemon hands the manager thread besides its channel, status and
// level cell.
struct LiveKitManagerSetup {
  // The agent's live state: whether streaming is allowed and a lease still
  // holds. Shared: the thread may outlive the agent's stop.
  std::shared_ptr<core::LiveAgentState> live;
  // The agent's stream scope, whose pending publish a stream start releases.
  std::shared_ptr<StreamScopeCell> streams;
  std::shared_ptr<RoomConnector> rooms;
  std::shared_ptr<LiveKitPlatformHooks> hooks;
  AudioStarterFactory make_audio_starter;
  LiveKitLimits limits;
  ThreadPriorityCalls priority;
  // Cancelled when the agent stops: the manager gives up a connect or audio
  // start in progress, closes its room, drops what is queued and ends.
  async::CancelToken halt;
};

// The thread body: asks for priority, builds a single-threaded runtime and
// runs the loop on it. Without a runtime the thread ends at once, dropping the
// receiver, so later sends hand their command back.
void run_livekit_thread(LiveKitCommandReceiver commands, std::shared_ptr<LiveKitStatusCell> status,
                        std::shared_ptr<AudioLevel> level, LiveKitManagerSetup setup);

// The command loop; returns once the channel has ended and the room is closed.
boost::asio::awaitable<void> livekit_manager_loop(LiveKitCommandReceiver commands,
                                                  std::shared_ptr<LiveKitStatusCell> status,
                                                  std::shared_ptr<AudioLevel> level, LiveKitManagerSetup setup);

}  // namespace tl::audio
