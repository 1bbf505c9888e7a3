#pragma once
// A session's data path: the publisher's "_lossy", "_reliable" and
// "_data_track" channels going out (the writer and the data-track sender run
// as tasks of the session's group), the channels the server opens, and the
// packets arriving on any of them, decoded, de-duplicated, decrypted and
// reported as session events. Owned by the session.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "livekit_models.pb.h"
#include "platform/async/owner_check.hpp"
#include "platform/async/queue.hpp"
#include "platform/async/task_group.hpp"
#include "platform/rtc/data_channel.hpp"
#include "platform/rtc/peer_connection.hpp"
#include "room/engine/data_channel_sender.hpp"
#include "room/engine/data_channel_writer.hpp"
#include "room/engine/engine_error.hpp"
#include "room/engine/events.hpp"
#include "room/engine/room_services.hpp"
#include "room/engine/rtc_events.hpp"
#include "room/engine/ttl_map.hpp"

namespace tl::engine {

class SessionDataPath {
 public:
  using DedupMap = TtlMap<std::string, std::uint32_t>;
  // A state change of one of the publisher's own channels, by label.
  using OwnChannelState = std::function<void(const std::string& label, rtc::DataChannelState state)>;

  // `owner`: the session's strand, on which its tasks (the writer's too) run.
  SessionDataPath(boost::asio::any_io_executor owner, std::shared_ptr<E2eeManager> e2ee, WallClock wall_clock);

  // The publisher's three channels on a new publisher connection.
  static Result<std::vector<std::shared_ptr<rtc::DataChannel>>> create_channels(rtc::PeerConnection& pc);
  void set_publisher_channels(std::vector<std::shared_ptr<rtc::DataChannel>> channels);

  // Starts the writer, the data-track sender and a reader per publisher
  // channel as tasks of `tasks` (the session's group, which outlives this
  // object's use). Channel messages go to `rtc_events`, data-track packets
  // straight to `session_events`.
  void start(async::TaskGroup& tasks, async::Queue<SessionEvent>::Sender session_events,
             async::Queue<RtcEvent>::Sender rtc_events, OwnChannelState on_own_state);

  // A channel the server opened: read from now on and, for its label, the
  // session's channel of that class on the server's side. False for a label
  // the session does not use.
  bool add_server_channel(std::shared_ptr<rtc::DataChannel> channel);

  // Set while the session connects, before anything else holds it: read
  // anywhere after.
  std::optional<std::shared_ptr<rtc::DataChannel>> publisher_channel(std::string_view label) const;
  // The publisher's own channel of a class, or the one the server opened
  // (none until it has); the server's on the owner.
  std::shared_ptr<rtc::DataChannel> channel(SignalTarget target, DataPacketKind kind) const;

  // Encrypts the packet when the room asks for it, hands it to the writer
  // and waits until it went to the channel or failed. `identity` is the
  // local participant's, which the encryption binds.
  boost::asio::awaitable<EngineResult<>> send(livekit::DataPacket packet, DataPacketKind kind, std::string identity);
  // Replaces a data-track frame still waiting to be sent.
  void queue_data_track_frame(DataTrackPackets frame);
  // Posts an event to the writer (reports, retries); false once it is gone.
  bool post(DataChannelEvent event);
  bool post_retry_reliable(std::uint32_t last_sequence);

  std::uint64_t max_message_size() const { return numbers_->max_message_size(); }
  void set_max_message_size(std::uint64_t size) { numbers_->set_max_message_size(size); }

  // One message of a "_lossy" or "_reliable" channel.
  EngineResult<> receive(rtc_events::Data message);

  // The senders' last reliable sequences; on the owner.
  DedupMap& reliable_seen();

 private:
  void start_channel_pump(std::shared_ptr<rtc::DataChannel> channel, bool own);
  bool dedup_reliable_packet(const livekit::DataPacket& packet);
  void handle_data_packet(DataPacketKind kind, std::optional<std::string> sender_sid, const std::string& identity,
                          livekit::DataPacket packet, std::int32_t encryption_type);
  void handle_encrypted_packet(DataPacketKind kind, std::optional<std::string> sender_sid, const std::string& identity,
                               const livekit::EncryptedPacket& packet);
  void emit(SessionEvent event);

  async::OwnerCheck owner_;
  std::shared_ptr<E2eeManager> e2ee_;
  async::TaskGroup* tasks_ = nullptr;
  async::Queue<SessionEvent>::Sender session_events_;
  async::Queue<RtcEvent>::Sender rtc_events_;
  OwnChannelState on_own_state_;
  std::vector<std::shared_ptr<rtc::DataChannel>> publisher_channels_;
  // Owned: the session's tasks set and read them, and the room client's
  // sync-state snapshot reads them on the owner too.
  std::shared_ptr<rtc::DataChannel> server_lossy_, server_reliable_, server_data_track_;
  std::shared_ptr<DataPathNumbers> numbers_;
  async::Queue<DataChannelEvent>::Sender writer_events_;
  std::shared_ptr<DataChannelSender> data_track_sender_;
  DedupMap reliable_seen_;  // owned
};

}  // namespace tl::engine
