#pragma once
// The room client's handle on one LiveKit connection: connects the first
// session with retries, turns the session's events into engine events,
// decides what a session close leads to, and closes everything on request.
// The room client must close() an engine it connected: the engine's tasks
// hold it until then.
//
// The engine, its sessions and their tasks are owned by one strand, made when
// the engine connects on the connecting runtime (strand()); the room that
// holds the engine runs on the same strand. The asynchronous public calls
// may come from any thread and hop onto the strand; the synchronous ones
// (current_session, remove_track) are the room's, made on the strand.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "livekit_rtc.pb.h"
#include "platform/async/notify.hpp"
#include "platform/async/one_shot.hpp"
#include "platform/async/owner_check.hpp"
#include "platform/async/queue.hpp"
#include "platform/async/rw_lock.hpp"
#include "platform/async/task_group.hpp"
#include "room/engine/engine_error.hpp"
#include "room/engine/engine_options.hpp"
#include "room/engine/events.hpp"
#include "room/engine/lk_runtime.hpp"
#include "room/engine/rtc_session.hpp"

namespace tl::engine {

// The wait before reconnect attempt `attempt` + 1: a whole number of
// milliseconds from 0 to min(base * 2^(attempt-1), cap), drawn from the
// sub-second part of the wall clock; 0 while the clock reads before 1970.
std::chrono::milliseconds reconnect_backoff_delay(std::uint32_t attempt, std::chrono::milliseconds base,
                                                  std::chrono::milliseconds cap,
                                                  std::chrono::system_clock::time_point wall_now);

class RtcEngine : public std::enable_shared_from_this<RtcEngine> {
 public:
  struct Connected {
    std::shared_ptr<RtcEngine> engine;
    async::Queue<EngineEvent>::Receiver events;
    livekit::JoinResponse join;
  };
  // Attempts = retry count + 1 (at least one, counted in 64 bits), no delay
  // between them; a 401 or 403 from the server ends them at once.
  // `e2ee`: the room's encryption manager when data packets are encrypted.
  // `runtime`: the WebRTC runtime every attempt builds from and the engine
  // keeps; a caller that already holds one passes it, otherwise it is taken
  // once before the first attempt.
  static boost::asio::awaitable<EngineResult<Connected>> connect(std::string url, std::string token,
                                                                 EngineOptions options,
                                                                 std::shared_ptr<E2eeManager> e2ee = nullptr,
                                                                 std::shared_ptr<LkRuntime> runtime = nullptr);

  // The strand that owns the engine and its sessions.
  const boost::asio::any_io_executor& strand() const { return strand_; }

  // The running session, held until the guard goes: it waits while a
  // reconnection runs; Connection "engine is closed" once closed.
  struct SessionGuard {
    async::RwLock::ReadGuard reconnect_hold;
    std::shared_ptr<RtcSession> session;
  };
  boost::asio::awaitable<EngineResult<SessionGuard>> session();

  // May be called more than once; every call reports Disconnected.
  boost::asio::awaitable<void> close(DisconnectReason reason);
  boost::asio::awaitable<EngineResult<>> mute_track(std::string sid, bool muted);
  // Hands the request to the current session's signalling client, without
  // waiting for a reconnection; nothing is reported back.
  boost::asio::awaitable<void> send_request(livekit::SignalRequest request);
  // Returns at once; the request reaches the session once no reconnection runs.
  void publisher_negotiation_needed();
  // The running session, without waiting for a reconnection; on the owner.
  std::shared_ptr<RtcSession> current_session() const;
  // Stops sending the transceiver's track (its m-line stays, inactive) and
  // drops a publication still pending for that track. A transceiver of a
  // publisher a restart has replaced has nothing left to stop: success. No
  // transceiver at all is an internal error. On the owner (the room's
  // unpublish step runs there).
  EngineResult<> remove_track(const std::shared_ptr<rtc::RtpTransceiver>& transceiver);
  // Completes once the packet went to the publisher's channel of its class,
  // or failed. The local participant's sid and identity replace the packet's
  // unless `keep_participant_fields`.
  boost::asio::awaitable<EngineResult<>> publish_data(livekit::DataPacket packet, DataPacketKind kind,
                                                      bool keep_participant_fields = false);

  // `strand` is the owner: the engine is made and used on it.
  RtcEngine(boost::asio::any_io_executor strand, EngineOptions options, std::shared_ptr<LkRuntime> runtime,
            async::Queue<EngineEvent>::Sender events, std::shared_ptr<RtcSession> session);
  ~RtcEngine();

 private:
  // The engine task of one session, a task of the engine's group: `stop`
  // ends it, `done` reports its end (its sender goes with the task).
  struct EngineTask {
    async::OneShot<std::monostate>::Sender stop;
    async::OneShot<std::monostate>::Receiver done;
  };
  // Owned by the strand.
  struct EngineHandle {
    std::shared_ptr<RtcSession> session;
    std::optional<EngineTask> engine_task;
    DisconnectReason reason = DisconnectReason::UnknownReason;
    bool closed = false;
    bool reconnecting = false;
    bool reconnect_allowed = true;
    bool full_reconnect = false;
    // A session close came during a reconnection, after its last attempt had
    // brought the session back: the reconnection's success does not answer
    // it, so another one follows.
    bool closed_again = false;
  };

  // connect's attempts, on the engine's strand-to-be.
  static boost::asio::awaitable<EngineResult<Connected>> connect_on(boost::asio::any_io_executor strand,
                                                                    std::string url, std::string token,
                                                                    EngineOptions options,
                                                                    std::shared_ptr<E2eeManager> e2ee,
                                                                    std::shared_ptr<LkRuntime> runtime);
  boost::asio::awaitable<EngineResult<SessionGuard>> session_on_owner();
  boost::asio::awaitable<void> close_on_owner(DisconnectReason reason);
  // The running session changes on the owner, and its copy with it.
  void set_session(std::shared_ptr<RtcSession> session);

  EngineTask spawn_engine_task(async::Queue<SessionEvent>::Receiver session_events);
  boost::asio::awaitable<void> engine_task(async::Queue<SessionEvent>::Receiver session_events,
                                           async::OneShot<std::monostate>::Receiver stop,
                                           async::OneShot<std::monostate>::Sender done);
  // Stops the task and waits for its end.
  static boost::asio::awaitable<void> stop_engine_task(EngineTask task);
  boost::asio::awaitable<void> handle_session_event(SessionEvent event);
  // Hands every event but a close to the room client; the close comes back.
  std::optional<events::Close> forward_unless_close(SessionEvent& event);
  void try_reconnect(bool retry_now, bool full, DisconnectReason reason);
  // Where the reconnect task starts; it clears `reconnecting` when it ends.
  void start_reconnect_task();

  // One attempt's outcome: done, try again after the back-off, or stop for
  // good with the error.
  struct Attempt {
    enum class Next { done, retry, stop } next = Next::done;
    std::optional<EngineError> error;
  };
  struct ReconnectRun {
    std::string url;
    std::string token;
    std::shared_ptr<E2eeManager> e2ee;
    bool resuming_announced = false;
    bool restarting_announced = false;
  };
  static Attempt attempt_done();
  static Attempt attempt_retry(EngineError e);
  static Attempt attempt_stop(EngineError e);
  boost::asio::awaitable<void> reconnect_task();
  boost::asio::awaitable<EngineResult<>> reconnect_loop();
  boost::asio::awaitable<Attempt> resume_attempt(std::uint32_t attempt, ReconnectRun& run);
  boost::asio::awaitable<Attempt> restart_attempt(std::uint32_t attempt, ReconnectRun& run);
  boost::asio::awaitable<Attempt> attempt_failed(EngineError error, bool resuming);
  boost::asio::awaitable<void> backoff(std::uint32_t attempt);
  // True when a resume of the running session could not work (it would have
  // to restart ICE, which the WebRTC layer cannot); the restart path is then
  // taken at once, as after a failed resume.
  bool resume_is_doomed();
  // Sends a reconnection event built around a new reply and waits for the
  // room client's answer (or its dropping the reply).
  template <class E, class... Fields>
  boost::asio::awaitable<void> announce(Fields&&... fields);

  boost::asio::any_io_executor strand_;
  async::OwnerCheck owner_;
  EngineOptions options_;
  std::shared_ptr<LkRuntime> runtime_;
  async::Queue<EngineEvent>::Sender events_;
  async::Notify close_notifier_;
  async::Notify reconnect_notifier_;
  EngineHandle running_;  // owned
  // An asynchronous wait between the holders of a session (the room's tasks,
  // a caller's request) and the reconnect task.
  async::RwLock reconnect_lock_;
  async::TaskGroup tasks_;
};

}  // namespace tl::engine
