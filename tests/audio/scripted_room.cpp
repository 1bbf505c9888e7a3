#include "audio/scripted_room.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "platform/async/spawn.hpp"

namespace asio = boost::asio;

namespace tl::audio::testing {

void Journal::add(std::string entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
  changed_.notify_all();
}

std::vector<std::string> Journal::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::size_t Journal::count(const std::string& entry) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), entry));
}

bool Journal::wait_for(const std::string& entry, std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), entry)) >= count;
  });
}

namespace {

class QueueEvents : public RoomEventReceiver {
 public:
  explicit QueueEvents(async::Queue<RoomNotice>::Receiver events) : events_(std::move(events)) {}
  asio::awaitable<std::optional<RoomNotice>> recv() override { return events_.recv(); }

 private:
  async::Queue<RoomNotice>::Receiver events_;
};

asio::awaitable<void> run_pump(async::CancelToken token_in, std::shared_ptr<Journal> journal_in) {
  async::CancelToken token(std::move(token_in));
  std::shared_ptr<Journal> journal(std::move(journal_in));
  // Journaled on both ways out: its token, or an abort.
  try {
    co_await token.cancelled();
  } catch (...) {
    journal->add("pump ended");
    throw;
  }
  journal->add("pump ended");
}

// A plain function: GCC 12 destroys aggregates built inside a coroutine twice.
RoomConnection connection_of(const std::shared_ptr<ScriptedRoom>& room) {
  return RoomConnection{room, room->take_events()};
}

}  // namespace

ScriptedRoom::ScriptedRoom(int number, RoomScript script, std::shared_ptr<Journal> journal)
    : number_(number),
      name_("room-" + std::to_string(number)),
      script_(std::move(script)),
      journal_(std::move(journal)),
      events_(async::Queue<RoomNotice>::create()) {}

asio::awaitable<RoomResult<std::string>> ScriptedRoom::publish_audio_track(std::string name,
                                                                           std::shared_ptr<rtc::AudioSource> source) {
  std::string sid = "TR_" + std::to_string(number_) + "_" + std::to_string(++published_);
  journal_->add("publish " + sid);
  co_return sid;
}

asio::awaitable<RoomResult<>> ScriptedRoom::unpublish_track(std::string given) {
  std::string sid(std::move(given));
  journal_->add("unpublish " + sid);
  if (script_.unpublish == Answer::hang) co_await never_.cancelled();
  if (script_.unpublish == Answer::fail)
    co_return std::unexpected(room::RoomError(room::RoomError::Request{room::RequestReason::NotFound, "gone"}));
  co_return RoomResult<>{};
}

asio::awaitable<RoomResult<>> ScriptedRoom::close() {
  journal_->add("close " + name_);
  if (script_.close == Answer::hang) co_await never_.cancelled();
  events_.first.close();
  if (script_.close == Answer::fail) co_return std::unexpected(room::RoomError::already_closed());
  co_return RoomResult<>{};
}

void ScriptedRoom::emit(RoomNotice event) { (void)events_.first.push(event); }

void ScriptedRoom::end_events() { events_.first.close(); }

std::unique_ptr<RoomEventReceiver> ScriptedRoom::take_events() {
  return std::make_unique<QueueEvents>(std::move(events_.second));
}

void ScriptedRooms::script(RoomScript next) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(std::move(next));
}

asio::awaitable<RoomResult<RoomConnection>> ScriptedRooms::connect(std::string url_in, std::string token_in) {
  std::string url(std::move(url_in));
  RoomScript script;
  std::shared_ptr<ScriptedRoom> room;
  {
    std::lock_guard lock(mutex_);
    if (!scripts_.empty()) {
      script = std::move(scripts_.front());
      scripts_.pop_front();
    }
    room = std::make_shared<ScriptedRoom>(static_cast<int>(rooms_.size()) + 1, script, journal_);
    rooms_.push_back(room);
  }
  journal_->add("connect " + url);
  if (script.during_connect) co_await script.during_connect();
  if (script.connect == Answer::hang) co_await never_.cancelled();
  if (script.connect == Answer::fail) co_return std::unexpected(script.connect_error);
  co_return connection_of(room);
}

std::shared_ptr<ScriptedRoom> ScriptedRooms::room(int number) const {
  std::lock_guard lock(mutex_);
  if (number < 1 || number > static_cast<int>(rooms_.size())) return nullptr;
  return rooms_[number - 1];
}

asio::awaitable<bool> ScriptedStarter::start(ActiveRoom& room, std::optional<std::string> device_in,
                                             std::shared_ptr<LiveKitStatusCell> status,
                                             std::shared_ptr<LiveKitPlatformHooks> hooks) {
  std::optional<std::string> device(std::move(device_in));
  StartAnswer answer;
  std::function<asio::awaitable<void>()> during;
  {
    std::lock_guard lock(script_->mutex);
    answer = script_->answer;
    during = script_->during_start;
  }
  journal_->add("start " + device.value_or("<default>"));
  if (during) co_await during();
  if (answer == StartAnswer::hang) co_await never_.cancelled();
  if (answer == StartAnswer::fail) co_return false;

  // Named first: GCC 12 mishandles converted temporaries inside co_await.
  std::string track_name = "audio";
  std::shared_ptr<rtc::AudioSource> no_source;
  auto publishing = room.room->publish_audio_track(std::move(track_name), std::move(no_source));
  auto published = co_await std::move(publishing);
  if (!published) co_return false;
  room.published_sid = *published;
  if (answer == StartAnswer::publish_then_fail) co_return false;
  if (answer == StartAnswer::publish_until_cancelled) co_await room.audio_tasks.token.cancelled();

  auto executor = co_await asio::this_coro::executor;
  async::CancelToken pump_token = answer == StartAnswer::publish_stubborn ? never_ : room.audio_tasks.token;
  room.audio_tasks.pump = async::spawn(executor, run_pump(std::move(pump_token), journal_), "pump");
  status->update(*hooks, [](LiveKitStatus& s) { s.streaming_audio = true; });
  co_return true;
}

void RecordingHooks::on_status_changed(const LiveKitStatus& status) {
  {
    std::lock_guard lock(mutex_);
    statuses_.push_back(status);
  }
  journal_->add("status");
}

asio::awaitable<Result<>> RecordingHooks::check_microphone_permission() {
  std::optional<std::string> refusal;
  {
    std::lock_guard lock(mutex_);
    refusal = refusal_;
  }
  if (refusal) co_return fail(*refusal);
  co_return Result<>{};
}

void RecordingHooks::refuse_permission(std::string why) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(why);
}

std::vector<LiveKitStatus> RecordingHooks::statuses() const {
  std::lock_guard lock(mutex_);
  return statuses_;
}

}  // namespace tl::audio::testing
