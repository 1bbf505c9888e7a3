#include "audio/live_kit_manager.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "audio/audio_lifecycle.hpp"
#include "audio/stream_scope.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "core/state/live_agent_state.hpp"
#include "platform/async/next_or_stop.hpp"
#include "platform/async/race.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task_group.hpp"

namespace asio = boost::asio;

namespace tl::audio {

namespace {

// Built outside the coroutines: GCC 12 may destroy an aggregate built inside
// one twice, which a lease does not survive.
RoomStream room_stream(const StreamLease& lease, const std::string& url, const std::string& token) {
  return RoomStream{lease.clone(), url, token};
}

std::uint64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The joined room's names, for status and doctor.
void report_connected(LiveKitStatusCell& status, LiveKitPlatformHooks& hooks, LiveKitRoom& room) {
  std::string room_name = room.name();
  std::string identity = room.local_identity();
  std::string participant_name = room.local_name();
  status.update(hooks, [&](LiveKitStatus& s) {
    s.connected = true;
    s.last_connected_at_unix = unix_seconds_now();
    s.room_name = std::move(room_name);
    s.participant_identity = std::move(identity);
    s.participant_name = std::move(participant_name);
  });
}

// A stream whose microphone stopped delivering while its event still runs:
// its room is closed, and the stream is started again once the capture
// delivers audio (or its lease is withdrawn, which the start then drops).
struct CaptureReturn {
  RoomStream stream;
  std::optional<std::string> device;
  // Cancelled when it is time to start the stream again.
  async::CancelToken back;
  async::JoinHandle<void> waiting;
};

// Built outside the coroutines (see room_stream).
LiveKitCommand::StartStream start_again(CaptureReturn returned) {
  return LiveKitCommand::StartStream{std::move(returned.stream.lease), std::move(returned.stream.url),
                                     std::move(returned.stream.token), std::move(returned.device)};
}

std::optional<CaptureReturn> capture_return_of(const ActiveRoom& room, const async::CancelToken& halt) {
  if (!room.capture_lost.is_cancelled() || !room.stream || !room.capture || !room.audio_wanted) return std::nullopt;
  return CaptureReturn{room_stream(room.stream->lease, room.stream->url, room.stream->token),
                       room.device.preference(),
                       halt.child(),
                       {}};
}

// Until the capture delivers again or the stream's lease is withdrawn.
asio::awaitable<void> await_capture(std::shared_ptr<AudioStarter> starter_in, CaptureConfig capture_in,
                                    async::CancelToken withdrawn_in, async::CancelToken back_in) {
  std::shared_ptr<AudioStarter> starter(std::move(starter_in));
  CaptureConfig capture(std::move(capture_in));
  async::CancelToken withdrawn(std::move(withdrawn_in));
  async::CancelToken back(std::move(back_in));
  auto returned = starter->wait_for_capture(std::move(capture));
  auto gone = withdrawn.cancelled();
  auto first = async::race(std::move(returned), std::move(gone));
  co_await std::move(first);
  back.cancel();
}

// The loop's own state: never shared, only touched on the manager thread.
class Manager {
 public:
  Manager(LiveKitManagerSetup setup, std::shared_ptr<LiveKitStatusCell> status, std::shared_ptr<AudioLevel> level)
      : rooms_(std::move(setup.rooms)),
        streams_(std::move(setup.streams)),
        life_{std::move(setup.live), std::move(status), std::move(setup.hooks), setup.limits},
        starter_(setup.make_audio_starter(std::move(level))),
        halt_(std::move(setup.halt)) {}
  ~Manager() { drop_capture_return(); }

  asio::awaitable<void> run(LiveKitCommandReceiver& commands);

 private:
  // Closes a room whose token was cancelled; a microphone that stopped
  // delivering is then waited for.
  asio::awaitable<void> close_failed_room();
  asio::awaitable<void> start_again_after_capture();
  void drop_capture_return() {
    if (capture_return_) capture_return_->waiting.abort();
    capture_return_.reset();
  }
  // A close a command asks for: a stream waiting for its microphone ends too.
  asio::awaitable<void> close() {
    drop_capture_return();
    co_await close_room(active_room_, life_);
  }

  asio::awaitable<void> handle(LiveKitCommand command);
  asio::awaitable<void> start_stream(LiveKitCommand::StartStream start);
  asio::awaitable<void> connect(std::string url, std::string token, std::optional<std::string> device,
                                const StreamLease* lease);
  asio::awaitable<void> end_stream(const StreamLease& lease);
  asio::awaitable<void> recheck_room();
  asio::awaitable<void> set_audio_device(std::optional<std::string> device);
  asio::awaitable<void> resume_audio();
  asio::awaitable<void> suspend_audio();
  asio::awaitable<void> stop_audio();

  void set_suspended(bool suspended) {
    suspended_ = suspended;
    life_.status->update(*life_.hooks, [suspended](LiveKitStatus& s) { s.audio_suspended = suspended; });
  }

  std::shared_ptr<RoomConnector> rooms_;
  std::shared_ptr<StreamScopeCell> streams_;
  AudioLifecycle life_;
  std::shared_ptr<AudioStarter> starter_;
  std::unique_ptr<ActiveRoom> active_room_;
  bool suspended_ = false;
  // Every room token and every wait of the loop is a child of it.
  async::CancelToken halt_;
  // The manager's own tasks (the wait for a microphone to return), made on
  // the manager thread when the loop starts.
  std::optional<async::TaskGroup> tasks_;
  std::optional<CaptureReturn> capture_return_;
};

asio::awaitable<void> Manager::run(LiveKitCommandReceiver& commands) {
  tasks_.emplace(co_await asio::this_coro::executor);
  for (;;) {
    if (halt_.is_cancelled()) {
      // The agent stops: nothing joins or publishes any more, and whatever
      // is still queued is dropped.
      co_await close();
      co_return;
    }
    // A failed room is closed before the next command is looked at.
    if (active_room_ && active_room_->room_token.is_cancelled()) {
      co_await close_failed_room();
      continue;
    }
    if (capture_return_ && capture_return_->back.is_cancelled()) {
      co_await start_again_after_capture();
      continue;
    }
    // A command taken in the same turn as the wake-up is kept, not lost.
    const async::CancelToken wake =
        active_room_ ? active_room_->room_token : (capture_return_ ? capture_return_->back : halt_);
    std::optional<LiveKitCommand> command = co_await async::next_or_stop(commands, wake);
    if (!command && wake.is_cancelled()) continue;
    if (!command) {
      co_await close();
      co_return;
    }
    if (halt_.is_cancelled()) continue;
    // Taken in the very turn the room failed: the room still goes first.
    if (active_room_ && active_room_->room_token.is_cancelled()) co_await close_failed_room();
    try {
      co_await handle(std::move(*command));
    } catch (const std::exception& e) {
      // A fault in one command must not end the thread that owns every room.
      log::error(log::target::core_livekit, "LiveKit command failed: {}", e.what());
    }
  }
}

asio::awaitable<void> Manager::close_failed_room() {
  std::optional<CaptureReturn> returned = capture_return_of(*active_room_, halt_);
  std::optional<CaptureConfig> capture = active_room_->capture;
  co_await close_room(active_room_, life_);
  drop_capture_return();
  if (!returned || halt_.is_cancelled()) co_return;
  log::info(log::target::core_livekit, "Waiting for the microphone to deliver audio again");
  auto executor = co_await asio::this_coro::executor;
  auto waiting = await_capture(starter_, std::move(*capture), returned->stream.lease.cancellation(), returned->back);
  returned->waiting = tasks_->spawn_joinable("livekit-capture-return", std::move(waiting));
  capture_return_ = std::move(returned);
}

asio::awaitable<void> Manager::start_again_after_capture() {
  CaptureReturn returned = std::move(*capture_return_);
  capture_return_.reset();
  // A new device chosen meanwhile cuts the wait short: its trial stream goes.
  returned.waiting.abort();
  // The event ended meanwhile.
  if (returned.stream.lease.is_cancelled()) co_return;
  log::info(log::target::core_livekit, "Microphone delivers audio again; publishing the stream again");
  LiveKitCommand::StartStream again = start_again(std::move(returned));
  co_await start_stream(std::move(again));
}

// Coroutine parameters taken by value are moved into locals at once: GCC 12
// may destroy such a parameter a second time, harmless only once emptied.
asio::awaitable<void> Manager::handle(LiveKitCommand given) {
  LiveKitCommand command(std::move(given));
  auto& value = command.value;
  if (auto* start = std::get_if<LiveKitCommand::StartStream>(&value)) {
    co_await start_stream(std::move(*start));
  } else if (auto* end = std::get_if<LiveKitCommand::EndStream>(&value)) {
    co_await end_stream(end->lease);
  } else if (std::holds_alternative<LiveKitCommand::RecheckRoom>(value)) {
    co_await recheck_room();
  } else if (auto* connect_command = std::get_if<LiveKitCommand::Connect>(&value)) {
    co_await connect(std::move(connect_command->url), std::move(connect_command->token),
                     std::move(connect_command->device), nullptr);
  } else if (auto* set_device = std::get_if<LiveKitCommand::SetAudioDevice>(&value)) {
    co_await set_audio_device(std::move(set_device->device));
  } else if (std::holds_alternative<LiveKitCommand::ResumeAudio>(value)) {
    co_await resume_audio();
  } else if (std::holds_alternative<LiveKitCommand::SuspendAudio>(value)) {
    co_await suspend_audio();
  } else if (std::holds_alternative<LiveKitCommand::StopAudio>(value)) {
    co_await stop_audio();
  } else if (std::holds_alternative<LiveKitCommand::Disconnect>(value)) {
    co_await close();
  }
}

asio::awaitable<void> Manager::start_stream(LiveKitCommand::StartStream given) {
  LiveKitCommand::StartStream start(std::move(given));
  core::AgentState snapshot = co_await life_.live->snapshot();
  // A withdrawn or stale claim is dropped silently, with nothing to release.
  if (!StreamScope::matches_state(start.lease, snapshot)) co_return;
  std::optional<StreamLease> release = start.lease.clone();
  co_await connect(std::move(start.url), std::move(start.token), std::move(start.device), &start.lease);
  release_pending_publish(*streams_, release);
}

asio::awaitable<void> Manager::connect(std::string url_in, std::string token_in, std::optional<std::string> device_in,
                                       const StreamLease* lease) {
  std::string url(std::move(url_in));
  std::string token(std::move(token_in));
  std::optional<std::string> device(std::move(device_in));
  co_await close();

  Result<> permission = co_await life_.hooks->check_microphone_permission();
  if (!permission) {
    log::error(log::target::core_livekit, "Microphone permission not granted: {}", permission.error().message());
    co_return;
  }
  if (!co_await StreamScope::lease_matches_current_state(*life_.live, lease)) co_return;

  core::AgentState snapshot = co_await life_.live->snapshot();
  std::optional<StreamKey> key = StreamKey::from_state(snapshot);

  std::optional<RoomStream> stream;
  if (lease) stream = room_stream(*lease, url, token);
  // Made before the connect so that the preparation goes with the room: a
  // stop, or a close later, ends it at once wherever the manager stands.
  async::CancelToken room_token = halt_.child();
  // The microphone's lookup runs beside the room's connect instead of after it.
  std::unique_ptr<PreparedAudio> prepared;
  if (!suspended_) prepared = starter_->prepare(DeviceChoice::from_preference(device).preference(), room_token);

  auto connecting = rooms_->connect(std::move(url), std::move(token));
  auto bounded = async::with_timeout(life_.limits.connect, std::move(connecting));
  // A stop gives up the join where it stands: the room client leaves no
  // joined session behind an abandoned connect.
  auto halted = halt_.cancelled();
  auto first = async::race(std::move(bounded), std::move(halted));
  auto joined = co_await std::move(first);
  if (joined.index() == 1) co_return;
  auto& outcome = std::get<0>(joined);
  if (!outcome) {
    log::error(log::target::core_livekit, "LiveKit connect timed out");
    co_return;
  }
  if (!*outcome) {
    // The room error's text comes from the signalling layer, which keeps the
    // access token out of it.
    log::error(log::target::core_livekit, "LiveKit connect failed: {}", outcome->error().text());
    co_return;
  }
  RoomConnection connection = std::move(**outcome);

  const bool current = co_await StreamScope::lease_matches_current_state(*life_.live, lease);
  if (!current || halt_.is_cancelled()) {
    // The stream went stale while connecting, or the agent stops: leave
    // quietly, status untouched. The microphone goes before the room's leave.
    room_token.cancel();
    auto leaving = connection.room->close();
    auto bounded_close = async::with_timeout(life_.limits.stale_connect_close, std::move(leaving));
    co_await std::move(bounded_close);
    co_return;
  }

  auto record = std::make_unique<ActiveRoom>(connection.room, room_token);
  auto executor = co_await asio::this_coro::executor;
  auto watching = watch_room_events(room_token, std::move(connection.events), record->published_sid);
  record->events_task = record->tasks(executor).spawn_joinable("livekit-room-events", std::move(watching));
  if (lease) record->lease = lease->clone();
  record->stream = std::move(stream);
  record->key = std::move(key);
  record->device = DeviceChoice::from_preference(device);

  report_connected(*life_.status, *life_.hooks, *record->room);

  record->prepared_audio = std::move(prepared);
  co_await restart_room_audio(*starter_, *record, life_, suspended_);
  record->prepared_audio.reset();

  record->lease.reset();
  active_room_.reset();
  active_room_ = std::move(record);

  if (!co_await StreamScope::lease_matches_current_state(*life_.live, lease)) co_await close();
}

asio::awaitable<void> Manager::end_stream(const StreamLease& lease) {
  core::AgentState snapshot = co_await life_.live->snapshot();
  if (StreamScope::matches_state(lease, snapshot)) co_await close();
}

asio::awaitable<void> Manager::recheck_room() {
  if (!active_room_ || !active_room_->key) {
    co_await close();
    co_return;
  }
  // A named copy: GCC 12 destroys a copy made inside co_await twice.
  StreamKey key = *active_room_->key;
  bool current = co_await StreamKey::matches_current_state(*life_.live, std::move(key));
  if (!current) co_await close();
}

asio::awaitable<void> Manager::set_audio_device(std::optional<std::string> device_in) {
  std::optional<std::string> device(std::move(device_in));
  if (!active_room_ && capture_return_) {
    // A stream waiting for its microphone tries the newly chosen one at once.
    capture_return_->device = DeviceChoice::from_setting(device).preference();
    capture_return_->back.cancel();
    co_return;
  }
  if (!active_room_) co_return;
  ActiveRoom& room = *active_room_;
  room.device = DeviceChoice::from_setting(device);
  co_await unpublish_audio(room, life_);
  if (room.room_token.is_cancelled()) co_return;
  room.renew_audio_tasks();
  co_await restart_room_audio(*starter_, room, life_, suspended_);
}

asio::awaitable<void> Manager::resume_audio() {
  set_suspended(false);
  if (!active_room_) co_return;
  ActiveRoom& room = *active_room_;
  core::AgentState snapshot = co_await life_.live->snapshot();
  if (!streaming_allowed(snapshot)) {
    co_await unpublish_audio(room, life_);
    co_return;
  }
  // Audio that is still running is left alone.
  if (room.audio_wanted && room.audio_tasks.token.is_cancelled() && !room.room_token.is_cancelled()) {
    room.renew_audio_tasks();
    co_await restart_room_audio(*starter_, room, life_, suspended_);
  }
}

asio::awaitable<void> Manager::suspend_audio() {
  set_suspended(true);
  if (active_room_) co_await unpublish_audio(*active_room_, life_);
}

asio::awaitable<void> Manager::stop_audio() {
  drop_capture_return();
  if (!active_room_) co_return;
  active_room_->audio_wanted = false;
  co_await unpublish_audio(*active_room_, life_);
}

}  // namespace

asio::awaitable<void> livekit_manager_loop(LiveKitCommandReceiver commands_in,
                                           std::shared_ptr<LiveKitStatusCell> status, std::shared_ptr<AudioLevel> level,
                                           LiveKitManagerSetup setup) {
  // Moved out at once: GCC 12 may destroy by-value coroutine parameters twice.
  LiveKitCommandReceiver commands(std::move(commands_in));
  Manager manager(std::move(setup), std::move(status), std::move(level));
  co_await manager.run(commands);
}

void run_livekit_thread(LiveKitCommandReceiver commands, std::shared_ptr<LiveKitStatusCell> status,
                        std::shared_ptr<AudioLevel> level, LiveKitManagerSetup setup) {
  request_max_priority(setup.priority);
  auto runtime = async::SingleThreadRuntime::build();
  // Without a runtime the receiver goes with this frame: later sends fail.
  if (!runtime) {
    log::error(log::target::core_livekit, "LiveKit manager runtime could not be built: {}", runtime.error().full());
    return;
  }
  auto loop = livekit_manager_loop(std::move(commands), std::move(status), std::move(level), std::move(setup));
  auto ended = (*runtime)->block_on(std::move(loop));
  if (!ended) log::error(log::target::core_livekit, "LiveKit manager ended abnormally: {}", ended.error().full());
}

}  // namespace tl::audio
