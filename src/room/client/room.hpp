#pragma once
// A joined LiveKit room: the engine below it, the participants, the room's
// description and connection state, the dispatcher of room events, and the
// room's tasks.
//
// Ownership: the session's strand owns its state. Every room task (the
// engine-event loop, the close, the requests) runs on that strand, and only
// there is the state written; callers on other threads read it through the
// getters, which take the view lock. Details in docs/room-ownership.md.
//
// Lifetime: the Room handle and the room's tasks share the RoomSession.
// The tasks belong to the task group in the session's handle slot; close
// (or the room close task after a disconnect the client did not ask for)
// takes the handle out, closes the engine, stops the group and ends the
// subscribers' channels. Close runs as a task of the session's own
// background group: a caller that stops waiting does not stop the close.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/expected.hpp"
#include "platform/async/cancel_token.hpp"
#include "platform/async/owner_check.hpp"
#include "platform/async/queue.hpp"
#include "platform/async/task_group.hpp"
#include "platform/signal/data_track_manager.hpp"
#include "room/client/e2ee_manager.hpp"
#include "room/client/participant.hpp"
#include "room/client/publication_wait.hpp"
#include "room/client/room_error.hpp"
#include "room/client/room_events.hpp"
#include "room/client/room_options.hpp"
#include "room/client/rpc_pending_calls.hpp"
#include "room/engine/rtc_engine.hpp"

namespace tl::room {

struct OutgoingPackets;

// The room's information from the server: a sid is kept only when it begins
// with "RM_".
RoomInfo room_info_from(const livekit::Room& room);

// Resolved once, on the room's owner, by the first valid room sid the room
// learns; read and awaited on any thread.
class RoomSidPromise {
 public:
  // Makes `owner` (the room's strand) the one that resolves; unbound, the
  // thread that made the promise does.
  void bind_owner(const boost::asio::any_io_executor& owner) { owner_.bind(owner); }
  // False when it was already resolved (the first sid stays).
  bool resolve(std::string sid);
  std::optional<std::string> get() const;
  // Waits until resolved.
  boost::asio::awaitable<std::string> wait() const;

 private:
  async::OwnerCheck owner_;
  // Written once, before the latch is raised, and read only once it is seen
  // raised: the latch orders the two, so no lock is needed.
  std::optional<std::string> sid_;
  async::CancelToken resolved_;  // raised once, as a latch
};

// One republish after a restart: its stop signal, the latch it raises once it
// has ended, and the latch of the republish before it, which it waits for.
struct RepublishRun {
  async::CancelToken stop;
  async::CancelToken ended;
  std::optional<async::CancelToken> previous_ended;
};

// What close takes out of the session: the room's tasks.
struct RoomHandle {
  std::unique_ptr<async::TaskGroup> tasks;
};

class RoomSession : public std::enable_shared_from_this<RoomSession> {
 public:
  RoomSession(boost::asio::any_io_executor exec, RoomOptions options, std::shared_ptr<engine::RtcEngine> engine,
              LocalParticipant local, RoomInfo info, std::shared_ptr<E2eeManager> e2ee);
  ~RoomSession();

  // The owner: the room's tasks run here, and the state is written only here.
  // It is the engine's strand, so the engine and the room share one owner.
  const boost::asio::any_io_executor& strand() const { return strand_; }
  const RoomOptions& options() const { return options_; }
  const std::shared_ptr<engine::RtcEngine>& rtc_engine() const { return engine_; }
  const std::shared_ptr<Dispatcher>& dispatcher() const { return dispatcher_; }
  const LocalParticipant& local_participant() const { return local_; }
  const std::shared_ptr<E2eeManager>& e2ee() const { return e2ee_; }
  const std::shared_ptr<IncomingStreamManager>& incoming_streams() const { return incoming_streams_; }
  // The outgoing RPC calls waiting for their acknowledgement or response.
  RpcPendingCalls& rpc_calls() { return rpc_calls_; }
  const std::shared_ptr<signal::LocalDataTrackManager>& local_data_tracks() const { return local_data_tracks_; }
  const std::shared_ptr<signal::RemoteDataTrackManager>& remote_data_tracks() const { return remote_data_tracks_; }
  // Where outgoing data streams hand their packets; the room's outgoing
  // data-packet task publishes them.
  const async::Queue<OutgoingPackets>::Sender& outgoing_packets() const { return outgoing_packets_; }
  async::Queue<OutgoingPackets>::Receiver take_outgoing_packets() { return std::move(*outgoing_packets_rx_); }
  RoomInfo info() const;
  const RoomSidPromise& sid_promise() const { return sid_promise_; }
  ConnectionState connection_state() const;
  std::map<std::string, Participant> remote_participants() const;

  // The writers below run on the owner.
  //
  // Stores the state; when it changed, dispatches ConnectionStateChanged and
  // returns true.
  bool update_connection_state(ConnectionState state);
  // Applies the server's room description; dispatches RoomMetadataChanged
  // and RoomUpdated as their values change.
  void update_info(const livekit::Room& room);
  // A remote participant from the join or an update, with its handlers
  // wired to the dispatcher.
  RoomResult<Participant> create_participant(const livekit::ParticipantInfo& info);
  // Tells the plugins, then dispatches TokenRefreshed with `token`.
  void notify_token(const std::string& url, const std::string& token);

  std::optional<Participant> remote_by_identity(std::string_view identity) const;
  // The first remote participant with that sid.
  std::optional<Participant> remote_by_sid(std::string_view sid) const;
  // Removes a remote participant: each publication unpublished
  // (TrackUnpublished), its incoming streams and RPC calls ended, then
  // ParticipantDisconnected.
  void handle_participant_disconnected(const Participant& participant);
  // One remote publication leaves: TrackUnsubscribed when it held a track,
  // then TrackUnpublished.
  void unpublish_remote(const Participant& participant, const std::string& sid);
  std::vector<Participant> active_speakers() const;
  void set_active_speakers(std::vector<Participant> speakers);
  // Stores the threshold of `kind` and dispatches its change.
  void set_buffered_amount_low_threshold(engine::DataPacketKind kind, std::uint64_t threshold);
  // Moved, with the room's information.
  void dispatch_moved();
  // Subscribes to or unsubscribes from a remote publication: the wish is
  // kept on the owner (a resume reports it) and the server is asked as one of
  // the room's tasks; unsubscribing lets go of the held track
  // (TrackUnsubscribed).
  boost::asio::awaitable<RoomResult<>> set_subscribed(Participant participant, TrackPublication publication,
                                                      bool subscribe);
  // The settings of a remote publication, each sent as one of the room's
  // tasks (its failure is not reported): pause or resume the track at the
  // server; ask for it in these dimensions (paused while the track we hold
  // is disabled, or when we hold none); ask for one quality layer of a
  // video track.
  boost::asio::awaitable<RoomResult<>> set_track_enabled(TrackPublication publication, bool enabled);
  boost::asio::awaitable<RoomResult<>> update_track_settings(TrackPublication publication, std::uint32_t width,
                                                             std::uint32_t height);
  boost::asio::awaitable<RoomResult<>> set_video_quality(TrackPublication publication, livekit::VideoQuality quality);
  // How long a subscribed track waits for the update that publishes it.
  PublicationWait publication_wait() const;
  void set_publication_wait(PublicationWait wait);

  // One engine event; failures are logged, never thrown.
  boost::asio::awaitable<void> handle_engine_event(engine::EngineEvent event);

  // The close sequence; "already closed" when another close took the handle.
  boost::asio::awaitable<RoomResult<>> close(engine::DisconnectReason reason);
  // Starts the close sequence in the background group and returns a way to
  // wait for its result.
  async::OneShot<RoomResult<>>::Receiver start_close(engine::DisconnectReason reason);

  // Stops the republish of the restart before, if any, and starts the next
  // one's, stopped also with `room_stop`.
  RepublishRun next_republish_run(const async::CancelToken& room_stop);

  // The handle slot: filled by connect, emptied by close, both on the owner.
  std::optional<RoomHandle>& handle();

 private:
  // update_info's changes, under the view lock; the events to dispatch after.
  void update_info_locked(const livekit::Room& room, std::optional<room_events::RoomMetadataChanged>& metadata_changed,
                          std::optional<RoomInfo>& updated);
  // Runs `request` as one of the room's tasks (handed over on the owner,
  // after `first`, which runs there too); "already closed" once the room has
  // closed.
  boost::asio::awaitable<RoomResult<>> spawn_request(std::string name, boost::asio::awaitable<void> request,
                                                     std::function<void()> first = {});

  boost::asio::any_io_executor strand_;
  async::OwnerCheck owner_;
  RoomOptions options_;
  std::shared_ptr<engine::RtcEngine> engine_;
  std::shared_ptr<Dispatcher> dispatcher_ = std::make_shared<Dispatcher>();
  LocalParticipant local_;
  // The view lock: the owner takes it to write info_, active_speakers_,
  // remote_ and state_, callers on other threads (the Room's getters) to read
  // them. publication_wait_ is set by callers on any thread, under it too.
  mutable std::shared_mutex view_mutex_;
  RoomInfo info_;
  RoomSidPromise sid_promise_;
  PublicationWait publication_wait_;
  std::vector<Participant> active_speakers_;
  std::map<std::string, Participant> remote_;
  ConnectionState state_ = ConnectionState::Disconnected;
  std::shared_ptr<E2eeManager> e2ee_;
  std::shared_ptr<IncomingStreamManager> incoming_streams_;
  RpcPendingCalls rpc_calls_;
  std::shared_ptr<signal::LocalDataTrackManager> local_data_tracks_ = std::make_shared<signal::LocalDataTrackManager>();
  std::shared_ptr<signal::RemoteDataTrackManager> remote_data_tracks_ =
      std::make_shared<signal::RemoteDataTrackManager>();
  async::Queue<OutgoingPackets>::Sender outgoing_packets_;
  std::optional<async::Queue<OutgoingPackets>::Receiver> outgoing_packets_rx_;
  std::optional<RoomHandle> handle_;       // owned
  std::optional<RepublishRun> republish_;  // the latest; owned
  // Close sequences, which outlive whoever asked for them.
  async::TaskGroup background_;
};

class Room {
 public:
  struct Connected;
  // Joins the room. The receiver's first two events are Connected (the
  // participants already present, with their publications) and
  // ConnectionStateChanged(Connected).
  static boost::asio::awaitable<RoomResult<Connected>> connect(std::string url, std::string token, RoomOptions options);

  LocalParticipant local_participant() const { return session_->local_participant(); }
  std::string name() const { return session_->info().name; }
  std::optional<std::string> sid() const { return session_->info().sid; }
  ConnectionState connection_state() const { return session_->connection_state(); }
  std::map<std::string, Participant> remote_participants() const { return session_->remote_participants(); }
  // Leaves the room: unpublishes, closes the engine, stops the tasks and
  // ends the subscriber's channel. "already closed" the second time.
  boost::asio::awaitable<RoomResult<>> close();
  const std::shared_ptr<RoomSession>& session() const { return session_; }

  explicit Room(std::shared_ptr<RoomSession> session) : session_(std::move(session)) {}

 private:
  std::shared_ptr<RoomSession> session_;
};

struct Room::Connected {
  Room room;
  async::Queue<RoomEvent>::Receiver events;
};

// room_task's loop, for a session and its engine events: each event is
// handled to its end before the next is taken; a handler slower than the
// room's limit is logged once. Ends when `stop` is raised.
boost::asio::awaitable<void> room_task(std::shared_ptr<RoomSession> session,
                                       async::Queue<engine::EngineEvent>::Receiver events, async::CancelToken stop);
// The loop inside room_task, for any handler.
using EngineEventHandler = std::function<boost::asio::awaitable<void>(engine::EngineEvent)>;
boost::asio::awaitable<void> engine_event_loop(EngineEventHandler handle, std::chrono::milliseconds slow_limit,
                                               async::Queue<engine::EngineEvent>::Receiver events,
                                               async::CancelToken stop);

// The encryption manager's cryptor state reports as E2eeStateChanged, for
// the participant of the reported identity (none found: not reported).
boost::asio::awaitable<void> e2ee_state_task(std::shared_ptr<RoomSession> session,
                                             async::Queue<E2eeStateReport>::Receiver reports, async::CancelToken stop);

// Hands each incoming stream to the subscribers, except those on the
// remote-procedure-call topics, which are not reported. On the stop signal
// the manager is closed (its open streams end with an error).
boost::asio::awaitable<void> incoming_data_stream_task(std::shared_ptr<Dispatcher> dispatcher,
                                                       std::shared_ptr<IncomingStreamManager> manager,
                                                       async::CancelToken stop);

// One request of the outgoing data-packet channel: packets published one by
// one, stopping at the first failure.
struct OutgoingPackets {
  std::vector<livekit::DataPacket> packets;
  async::OneShot<RoomResult<>>::Sender reply;
};
using PacketPublisher = std::function<boost::asio::awaitable<engine::EngineResult<>>(livekit::DataPacket)>;
boost::asio::awaitable<void> outgoing_data_packet_task(PacketPublisher publish,
                                                       async::Queue<OutgoingPackets>::Receiver requests,
                                                       async::CancelToken stop);

}  // namespace tl::room
