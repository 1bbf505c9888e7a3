#include "daemon/command_server.hpp"

#include <algorithm>
#include <deque>

#include "audio/audio_controller.hpp"
#include "audio/cli_live_kit_hooks.hpp"
#include "audio/device_name.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "daemon/server_cancel.hpp"
#include "platform/async/mutex.hpp"
#include "platform/async/notify.hpp"
#include "platform/async/race.hpp"
#include "platform/async/task_group.hpp"

namespace tl::daemon {

namespace asio = boost::asio;

namespace {

// The device the LiveKit manager is told about: the preference as the file
// holds it now, read through a fresh manager so the daemon's cache is not
// what decides.
asio::awaitable<std::optional<std::string>> refresh_audio_device(const audio::AudioManager& daemon_audio) {
  log::info(log::target::livekit_manager, "Refreshing audio device on LiveKit connection...");
  audio::AudioManager fresh(daemon_audio.config(), daemon_audio.host());
  std::optional<nlohmann::json> saved = co_await fresh.config().async_get_custom(audio::kAudioDevicePrefKey);
  std::optional<std::string> device;
  if (saved && saved->is_string()) {
    device = saved->get<std::string>();
  } else if (saved && saved->is_null()) {
    device.reset();
  } else {
    device = fresh.read_cached_preference();
  }
  if (device)
    log::info(log::target::livekit_manager, "Using saved audio device: {}", *device);
  else
    log::info(log::target::livekit_manager, "No saved preference found, using default audio device");
  co_return device;
}

asio::awaitable<Result<>> set_audio_device(std::optional<std::string> device,
                                           std::shared_ptr<audio::AudioController> controller,
                                           std::shared_ptr<audio::AudioManager> audio) {
  // A well-formed request whose name no device can have (a NUL inside, over
  // 1 KiB) is the client's mistake, not an outdated agent's: it gets its own
  // answer, before anything is saved.
  if (device) {
    if (auto checked = audio::check_device_name(*device); !checked)
      co_return fail(checked.error().message() + "; choose a device that tessaraloom-agent audio-devices lists");
  }
  audio::CliLiveKitHooks hooks;
  auto saving = audio::save_audio_preference(*audio, std::move(device));
  auto saved = co_await std::move(saving);
  if (!saved) co_return fail(Failure::context(std::string(kDeviceSaveFailed), std::move(saved.error())));

  audio::LiveKitStatus status = controller->status();
  if (!status.connected) {
    hooks.on_status_changed(status);
    co_return Result<>{};
  }
  std::optional<std::string> chosen = co_await refresh_audio_device(*audio);
  status = controller->status();
  if (!status.connected) {
    log::info(log::target::livekit_manager,
              "LiveKit not connected, device preference is saved and will be used on next connection");
    co_return Result<>{};
  }
  log::info(log::target::livekit_manager, "LiveKit is connected - changing to new audio device");
  if (auto sent = controller->send(audio::LiveKitCommand{audio::LiveKitCommand::SetAudioDevice{std::move(chosen)}});
      !sent)
    co_return fail(Failure::context(std::string(kAudioWorkerUnavailable), "the LiveKit command channel is closed"));
  hooks.on_status_changed(controller->status());
  co_return Result<>{};
}

}  // namespace

asio::awaitable<CommandResponse> answer_command(std::string_view payload,
                                                std::shared_ptr<audio::AudioController> controller,
                                                std::shared_ptr<audio::AudioManager> audio,
                                                async::Clock::duration handle_limit) {
  auto request = parse_command_request(payload);
  if (!request) co_return CommandResponse{false, std::string(kUnsupportedAgentCommand)};
  auto handling = set_audio_device(std::move(request->device), std::move(controller), std::move(audio));
  auto outcome = co_await async::with_timeout(handle_limit, std::move(handling));
  if (!outcome) co_return CommandResponse{false, std::string(kDeviceUpdateTimedOut)};
  if (!*outcome) {
    const Failure& why = outcome->error();
    log::error(log::target::command_server, "Device update rejected: {}", why.message());
    // The bare outermost message: the client recognises the two codes, and
    // causes (paths, system errors) stay in the daemon's log.
    co_return CommandResponse{false, why.message()};
  }
  co_return CommandResponse{true, std::nullopt};
}

namespace {

// What the server and its connection tasks share (all on the server's
// strand): the connections still reading their frame, oldest first, and the
// one-at-a-time lock over applying requests.
struct ServerState {
  ServerState(std::shared_ptr<audio::AudioController> c, std::shared_ptr<audio::AudioManager> a, CommandServerLimits l)
      : controller(std::move(c)), audio(std::move(a)), limits(l) {}

  struct Reading {
    std::shared_ptr<IpcStream> stream;
    bool evicted = false;
  };

  const std::shared_ptr<audio::AudioController> controller;
  const std::shared_ptr<audio::AudioManager> audio;
  const CommandServerLimits limits;
  async::Mutex apply;
  async::Notify slot_freed;
  std::size_t open = 0;
  std::deque<std::shared_ptr<Reading>> reading;
  bool eviction_logged = false;

  void done_reading(const std::shared_ptr<Reading>& r) {
    if (auto it = std::find(reading.begin(), reading.end(), r); it != reading.end()) reading.erase(it);
  }

  // A connection slot for a new client: free, or taken from the oldest one
  // still silent. False when every open connection has sent its request.
  bool make_room() {
    if (open < limits.open) {
      eviction_logged = false;
      return true;
    }
    if (reading.empty()) return false;
    std::shared_ptr<Reading> oldest = reading.front();
    reading.pop_front();
    // Its slot is free from here on, whenever its task notices.
    oldest->evicted = true;
    --open;
    boost::system::error_code ignored;
    oldest->stream->close(ignored);
    if (!eviction_logged) {
      eviction_logged = true;
      log::warn(log::target::command_server,
                "Too many command connections are open; closing the oldest that sent nothing yet");
    }
    return true;
  }
};

// Gives the connection's slot back however its task ends (an evicted one
// gave it back when it was closed).
class OpenSlot {
 public:
  OpenSlot(std::shared_ptr<ServerState> s, std::shared_ptr<ServerState::Reading> r)
      : s_(std::move(s)), r_(std::move(r)) {}
  OpenSlot(OpenSlot&&) = delete;
  ~OpenSlot() {
    s_->done_reading(r_);
    if (!r_->evicted) --s_->open;
    s_->slot_freed.notify_waiters();
  }

 private:
  std::shared_ptr<ServerState> s_;
  std::shared_ptr<ServerState::Reading> r_;
};

asio::awaitable<void> serve_connection(std::shared_ptr<ServerState> s, std::shared_ptr<ServerState::Reading> r) {
  OpenSlot slot(s, r);
  IpcStream& stream = *r->stream;
  const IpcFrameLimits read_limits{kMaxIpcPayload, s->limits.read};
  auto request = co_await read_ipc_response(stream, read_limits);
  s->done_reading(r);
  if (!request) {
    // An evicted client was logged once with the eviction.
    if (!r->evicted) log::error(log::target::command_server, "Rejected incomplete or oversized command frame");
    co_return;
  }
  CommandResponse response;
  {
    auto turn = co_await s->apply.lock();
    response = co_await answer_command(*request, s->controller, s->audio, s->limits.handle);
  }
  const std::string answer = encode_command_response(response);
  (void)co_await write_ipc_frame(stream, answer, s->limits.write);
}

// Returns once a connection slot can be had.
asio::awaitable<void> room_for_one(ServerState& s) {
  for (;;) {
    auto ticket = s.slot_freed.prepare();
    if (s.make_room()) co_return;
    co_await s.slot_freed.notified(ticket);
  }
}

}  // namespace

asio::awaitable<void> run_command_server(std::unique_ptr<IpcListener> listener,
                                         std::shared_ptr<audio::AudioController> controller,
                                         std::shared_ptr<audio::AudioManager> audio, CommandServerLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<ServerState>(std::move(controller), std::move(audio), limits);
  // Every connection reads its frame on its own, under its own limit, on
  // this task's strand; dropping the group (the server stopping) aborts them.
  async::TaskGroup connections(ex, async::TaskGroup::Strands::shared);
  for (;;) {
    auto stream = co_await listener->accept();
    if (!stream) {
      if (co_await server_cancelled()) co_return;
      log::error(log::target::agent, "Failed to start command server: {}", stream.error().full());
      co_return;
    }
    // Room is made for a client that came, never ahead of one.
    co_await room_for_one(*state);
    auto reading = std::make_shared<ServerState::Reading>();
    reading->stream = std::make_shared<IpcStream>(std::move(*stream));
    state->reading.push_back(reading);
    ++state->open;
    connections.spawn("command connection", serve_connection(state, std::move(reading)));
  }
}

}  // namespace tl::daemon
