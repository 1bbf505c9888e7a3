#pragma once
// Minimal data-track managers. The local one holds our publications (none in
// the agent) and emits publish/unpublish requests and frames; the remote one
// follows other participants' publications, emits the published/unpublished
// notices and subscription changes. Inputs are applied when sent; outputs go
// to an unbounded queue read by the room engine's bridge task.
//
// After a restart (RestartInput) the local manager asks the new session for
// every publication again (each carries no frame until answered), and the
// remote one forgets the old session's subscriber handles and reports every
// publication it knew as unpublished: the new session's join lists again
// what is still there.

#include <memory>
#include <mutex>
#include <optional>

#include "platform/async/queue.hpp"
#include "platform/signal/data_track.hpp"

namespace tl::signal {

class LocalDataTrackManager {
 public:
  using Output = tl::async::Queue<LocalDataTrackOutput>;

  LocalDataTrackManager();

  // Engine side. Stop closes the output queue; inputs after it are refused.
  bool send_input(LocalDataTrackInput input);
  Output::Receiver output() const { return output_rx_; }

  // Room side.
  tl::Result<void> publish(PublishRequest request);
  tl::Result<void> unpublish(std::uint16_t handle);
  // Only for a publication the server accepted.
  tl::Result<void> push_frame(std::uint16_t handle, DataTrackFrame frame);
  std::optional<livekit::DataTrackInfo> publication(std::uint16_t handle) const;
  std::optional<PublishFailure> failure(std::uint16_t handle) const;
  // Every publication the server accepted, by handle. Answers at once: a
  // resume reports these without waiting on the engine's side.
  std::vector<livekit::DataTrackInfo> published() const;

 private:
  struct Entry {
    PublishRequest request;  // what a restart asks for again
    bool accepted = false;
    livekit::DataTrackInfo info;
    std::optional<PublishFailure> failure;
  };
  void restart();
  mutable std::mutex mu_;
  std::map<std::uint16_t, Entry> entries_;
  bool stopped_ = false;
  Output::Sender output_;
  Output::Receiver output_rx_;
};

class RemoteDataTrackManager {
 public:
  using Output = tl::async::Queue<RemoteDataTrackOutput>;

  RemoteDataTrackManager();

  bool send_input(RemoteDataTrackInput input);
  Output::Receiver output() const { return output_rx_; }

  tl::Result<void> set_subscribed(std::string track_sid, bool subscribe);
  std::optional<SubscriberHandle> track_of(std::uint16_t handle) const;
  std::map<std::string, std::vector<livekit::DataTrackInfo>> publications() const;

 private:
  void restart();
  mutable std::mutex mu_;
  std::map<std::string, std::vector<livekit::DataTrackInfo>> publications_;
  std::map<std::uint16_t, SubscriberHandle> handles_;
  bool stopped_ = false;
  Output::Sender output_;
  Output::Receiver output_rx_;
};

}  // namespace tl::signal
