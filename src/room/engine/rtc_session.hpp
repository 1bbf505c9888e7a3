#pragma once
// One joined LiveKit session: the signalling client, the publisher and
// (outside single peer connection mode) subscriber transports and the
// session's tasks. It owns the publisher's negotiation and the data path
// (the publisher's three data channels and the server's), each an object of
// its own. Its tasks belong to the session's task group and end on close();
// a session that is dropped without close() has its tasks aborted by the
// group.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "livekit_rtc.pb.h"
#include "platform/async/notify.hpp"
#include "platform/async/one_shot.hpp"
#include "platform/async/owner_check.hpp"
#include "platform/async/queue.hpp"
#include "platform/async/task_group.hpp"
#include "platform/rtc/peer_connection.hpp"
#include "platform/signal/signal_client.hpp"
#include "room/engine/data_channel_sender.hpp"
#include "room/engine/data_channel_writer.hpp"
#include "room/engine/engine_error.hpp"
#include "room/engine/engine_options.hpp"
#include "room/engine/events.hpp"
#include "room/engine/lk_runtime.hpp"
#include "room/engine/peer_transport.hpp"
#include "room/engine/publisher_negotiation.hpp"
#include "room/engine/room_services.hpp"
#include "room/engine/rtc_events.hpp"
#include "room/engine/session_data_path.hpp"
#include "room/engine/ttl_map.hpp"

namespace tl::engine {

// The negotiated limit for data-channel messages: the first
// "a=max-message-size:" line of an answer, at most 64000; 64000 without one
// or when its value does not read.
std::uint64_t negotiated_max_message_size(std::string_view sdp);

// The join's ICE servers when the caller gave none; relay only when the
// server forces relay.
rtc::RtcConfiguration rtc_config_from_join(const livekit::JoinResponse& join, const rtc::RtcConfiguration& caller);

// The same rule for the configuration a resume's answer brings.
rtc::RtcConfiguration rtc_config_from_reconnect(const livekit::ReconnectResponse& response,
                                                const rtc::RtcConfiguration& caller);

// (sid, identity) of the joined participant when its sid is usable.
std::optional<std::pair<std::string, std::string>> local_participant_ids(const livekit::JoinResponse& join);

class RtcSession : public std::enable_shared_from_this<RtcSession> {
 public:
  struct Connected {
    std::shared_ptr<RtcSession> session;
    livekit::JoinResponse join;
    async::Queue<SessionEvent>::Receiver events;
  };
  // The peer connections come from `runtime`'s factory; the caller holds it.
  static boost::asio::awaitable<EngineResult<Connected>> connect(std::string url, std::string token,
                                                                 EngineOptions options,
                                                                 std::shared_ptr<LkRuntime> runtime,
                                                                 std::shared_ptr<E2eeManager> e2ee = nullptr);

  // Stops the tasks, marks the session closed, closes the transports, says
  // goodbye to the server and closes the signalling client. The first call
  // starts that as a task of the session's own, which runs to its end even
  // when the caller is cancelled; every call returns once it has ended.
  boost::asio::awaitable<void> close(DisconnectReason reason);
  // The end of a connect (or of an engine's attempt) that failed or was
  // cancelled after the session was made: closes the session, then
  // rethrows `escaped` when set, or throws operation_aborted when the caller
  // was `cancelled`; returns otherwise, and the caller reports its failure.
  // The caller reads its cancellation and clears it (reset_cancellation_state)
  // first: on a cancelled coroutine every co_await throws before it starts,
  // and this one would never close the session.
  boost::asio::awaitable<void> close_after_failed_connect(std::exception_ptr escaped, bool cancelled);

  // Until the peer connections are ready; Connection "closed" when the session
  // closes, "wait_pc_connection timed out" after `limit`. With `severed`
  // given, the wait also fails, with Connection(severed), as soon as the
  // session's signalling connection is down: a reconnection attempt whose
  // signalling dropped cannot finish.
  boost::asio::awaitable<EngineResult<>> wait_pc_connection(std::chrono::milliseconds limit,
                                                            std::string_view severed = {});

  // The session's side of a resume: the signalling client back on the same
  // server-side session, the new configuration, the reliable packets the
  // server missed sent again, an ICE restart when media was published, and
  // the connections ready. `events` gets SignalResumed (its answer awaited)
  // and ParticipantReconcile.
  boost::asio::awaitable<EngineResult<>> resume(async::Queue<EngineEvent>::Sender events);

  // One entry for every request of a new publisher offer.
  void publisher_negotiation_needed();

  boost::asio::awaitable<void> send_request(livekit::SignalRequest request);
  void emit_close(std::string source, DisconnectReason reason, LeaveAction action, bool retry_now);

  const std::shared_ptr<PeerTransport>& publisher() const { return publisher_; }
  const std::shared_ptr<PeerTransport>& subscriber() const { return subscriber_; }
  const std::shared_ptr<signal::SignalClient>& signal_client() const { return signal_client_; }
  const EngineOptions& options() const { return options_; }
  const std::string& participant_sid() const { return participant_sid_; }
  const std::string& participant_identity() const { return participant_identity_; }
  bool single_pc_mode() const { return single_pc_mode_; }
  // Whether the publisher connection has been negotiated (with the join in
  // single peer connection mode, else at the first publish or data send).
  bool publisher_negotiated() const { return negotiation_->published(); }
  // A resume of this session asks for an ICE-restart publisher offer.
  bool resume_needs_ice_restart() const { return single_pc_mode_ || publisher_negotiated(); }
  bool closed() const {
    owner_.check("RtcSession::closed");
    return closed_;
  }
  std::uint64_t max_message_size() const { return data_path_.max_message_size(); }
  const std::shared_ptr<E2eeManager>& e2ee() const { return e2ee_; }
  std::optional<std::shared_ptr<rtc::DataChannel>> publisher_channel(std::string_view label) const {
    return data_path_.publisher_channel(label);
  }

  // The session's channel of a class: the publisher's own, or the one the
  // server opened (none until it has).
  std::shared_ptr<rtc::DataChannel> data_channel(SignalTarget target, DataPacketKind kind) const {
    return data_path_.channel(target, kind);
  }

  // Hands a packet to the data channel task and waits until it went to the
  // channel or failed.
  boost::asio::awaitable<EngineResult<>> publish_data(livekit::DataPacket packet, DataPacketKind kind,
                                                      bool keep_participant_fields);
  // Until the publisher is connected and `channel` is open; asks for a
  // publisher negotiation when none was asked for yet. Watches on the owner.
  boost::asio::awaitable<EngineResult<>> ensure_publisher_connected(std::shared_ptr<rtc::DataChannel> channel);
  // Replaces a data-track frame still waiting to be sent.
  void queue_data_track_frame(DataTrackPackets frame) { data_path_.queue_data_track_frame(std::move(frame)); }

  using DedupMap = SessionDataPath::DedupMap;
  // The senders' last reliable sequences; on the owner.
  DedupMap& reliable_seen() { return data_path_.reliable_seen(); }

  // The room client registers the reply slot before its AddTrackRequest.
  // The reply slots and the mid map are owned: these run on the owner.
  using TrackInfoSlot = async::OneShot<Proto<livekit::TrackInfo>>;
  void add_pending_track(std::string cid, TrackInfoSlot::Sender slot);
  // Registers the slot unless `cid` is already pending; the existing entry
  // then stays as it is and the slot comes back unused (false).
  bool try_add_pending_track(const std::string& cid, TrackInfoSlot::Sender& slot);
  void remove_pending_track(const std::string& cid);
  using RequestSlot = async::OneShot<livekit::RequestResponse>;
  void add_pending_request(std::uint32_t request_id, RequestSlot::Sender slot);
  std::map<std::string, std::string> mid_track_ids() const;

  // Receive-only media sections in single peer connection mode.
  static EngineResult<> add_recvonly_transceivers(rtc::PeerConnection& pc, std::uint32_t audios, std::uint32_t videos);
  // Reports every stream the connection receives as a MediaTrack, once per
  // (mid, stream id); a stream that went away may be reported again.
  void synthesize_media_tracks(const std::shared_ptr<rtc::PeerConnection>& pc);

  // `exec` is the owner: the engine's strand, on which connect runs and
  // every task of the session.
  RtcSession(boost::asio::any_io_executor exec, EngineOptions options, std::shared_ptr<E2eeManager> e2ee);
  ~RtcSession();

 private:
  boost::asio::awaitable<EngineResult<livekit::JoinResponse>> connect_steps(std::string url, std::string token,
                                                                            std::shared_ptr<LkRuntime> runtime);
  boost::asio::awaitable<EngineResult<std::optional<livekit::SessionDescription>>> join_offer(
      std::shared_ptr<rtc::PeerConnectionFactory> factory);
  // The transports the join calls for, besides a publisher made before it.
  EngineResult<> create_transports(rtc::PeerConnectionFactory& factory);
  boost::asio::awaitable<void> close_on_owner(DisconnectReason reason);
  boost::asio::awaitable<EngineResult<>> publisher_connected_on_owner(std::shared_ptr<rtc::DataChannel> channel);
  boost::asio::awaitable<EngineResult<>> wait_pc_connection_on_owner(std::chrono::milliseconds limit,
                                                                     std::string_view severed);
  // `self` keeps the session alive while its close runs on its own.
  boost::asio::awaitable<void> close_steps(std::shared_ptr<RtcSession> self, DisconnectReason reason);
  boost::asio::awaitable<void> signal_task(signal::SignalEvents events);
  boost::asio::awaitable<void> rtc_session_task(async::Queue<RtcEvent>::Receiver events);
  boost::asio::awaitable<EngineResult<>> handle_signal_response(livekit::SignalResponse message);
  void on_signal_closed(const signal::SignalClosed& closed);
  EngineResult<> on_track_published(const livekit::TrackPublishedResponse& published);
  void on_subscribed_quality_update(const livekit::SubscribedQualityUpdate& update);
  EngineResult<> on_media_sections_requirement(const livekit::MediaSectionsRequirement& requirement);
  void on_request_response(const livekit::RequestResponse& response);
  boost::asio::awaitable<EngineResult<>> handle_rtc_event(RtcEvent event);
  boost::asio::awaitable<EngineResult<>> on_rtc_event(rtc_events::IceCandidate e);
  boost::asio::awaitable<EngineResult<>> on_rtc_event(rtc_events::ConnectionChange e);
  boost::asio::awaitable<EngineResult<>> on_rtc_event(rtc_events::DataChannel e);
  boost::asio::awaitable<EngineResult<>> on_rtc_event(rtc_events::Offer e);
  boost::asio::awaitable<EngineResult<>> on_rtc_event(rtc_events::Track e);
  boost::asio::awaitable<EngineResult<>> on_rtc_event(rtc_events::Data e);
  boost::asio::awaitable<EngineResult<>> on_rtc_event(rtc_events::DataChannelBufferedAmountChange e);
  boost::asio::awaitable<EngineResult<>> on_publisher_answer(const livekit::SessionDescription& answer);
  boost::asio::awaitable<EngineResult<>> on_subscriber_offer(const livekit::SessionDescription& offer);
  boost::asio::awaitable<EngineResult<>> on_trickle(const livekit::TrickleRequest& trickle);
  EngineResult<> on_participant_update(const livekit::ParticipantUpdate& update);
  void on_publisher_dc_state_change(const std::string& label, rtc::DataChannelState state);
  void send_session_event(SessionEvent event);
  void start_pc_pump(const std::shared_ptr<PeerTransport>& transport, async::Queue<RtcEvent>::Sender rtc_tx);

  boost::asio::any_io_executor exec_;
  EngineOptions options_;
  // The configuration as the caller gave it, before a join's servers filled it.
  rtc::RtcConfiguration caller_rtc_config_;
  std::shared_ptr<E2eeManager> e2ee_;
  std::string participant_sid_;
  std::string participant_identity_;
  std::shared_ptr<PeerTransport> publisher_;
  std::shared_ptr<PeerTransport> subscriber_;
  std::shared_ptr<signal::SignalClient> signal_client_;
  async::Queue<SessionEvent>::Sender session_events_;
  async::Queue<RtcEvent>::Sender rtc_events_;

  // Owned: the session's tasks fill and consume them, and the room client
  // registers and drops reply slots and reads the mid map on the owner (a
  // publish hops there for it).
  std::set<std::pair<std::string, std::string>> emitted_media_tracks_;
  std::map<std::string, std::string> mid_track_ids_;
  std::map<std::string, TrackInfoSlot::Sender> pending_tracks_;
  std::map<std::uint32_t, RequestSlot::Sender> pending_requests_;
  std::optional<std::set<std::string>> seen_identities_;

  SessionDataPath data_path_;
  async::Notify state_notify_;
  bool single_pc_mode_ = false;
  bool subscriber_primary_ = false;
  bool closed_ = false;  // owned
  // Set when the server sent more than the event queue holds unread (before
  // the engine reads it: during the join); the session then ends. Owned.
  bool flooded_ = false;
  bool disconnect_requested_ = false;  // owned
  // Whether the close was taken and has finished; owned (close hops onto
  // the owner, so the first of the engine's and a failed connect's calls
  // starts it).
  bool close_taken_ = false;
  bool close_finished_ = false;
  async::Notify close_done_;
  // The session's tasks and its signalling and WebRTC event handling run on
  // the owner.
  async::OwnerCheck owner_;
  async::TaskGroup tasks_;
  // Runs the one close, apart from the tasks it stops.
  async::TaskGroup closer_;
  // Its tasks belong to tasks_, declared before it.
  std::shared_ptr<PublisherNegotiation> negotiation_;
};

}  // namespace tl::engine
