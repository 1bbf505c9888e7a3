#pragma once
// Minimal data-track managers. The local one holds our publications (none in
// the agent) and emits publish/unpublish requests and frames; the remote one
// follows other participants' publications, emits the published/unpublished
// notices and subscription changes. Inputs are applied when sent; outputs go
// to an unbounded queue with one reader (the room engine's bridge task).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>

#include "platform/signal/data_track.hpp"

namespace tl::signal {

template <class T>
class ItemQueue {
 public:
  struct Impl;
  explicit ItemQueue(boost::asio::any_io_executor exec);
  ~ItemQueue();
  // Never waits; false once the queue is closed.
  bool send(T item);
  // The next item, or nothing once closed and drained. Cancelling a pending
  // recv loses no item.
  boost::asio::awaitable<std::optional<T>> recv();
  std::optional<T> try_recv();
  void close();

 private:
  std::shared_ptr<Impl> impl_;
};

extern template class ItemQueue<LocalDataTrackOutput>;
extern template class ItemQueue<RemoteDataTrackOutput>;

class LocalDataTrackManager {
 public:
  explicit LocalDataTrackManager(boost::asio::any_io_executor exec);

  // Engine side. Stop closes the output queue; inputs after it are refused.
  bool send_input(LocalDataTrackInput input);
  ItemQueue<LocalDataTrackOutput>& output() { return output_; }

  // Room side.
  tl::Result<void> publish(PublishRequest request);
  tl::Result<void> unpublish(std::uint16_t handle);
  // Only for a publication the server accepted.
  tl::Result<void> push_frame(std::uint16_t handle, DataTrackFrame frame);
  std::optional<livekit::DataTrackInfo> publication(std::uint16_t handle) const;
  std::optional<PublishFailure> failure(std::uint16_t handle) const;

 private:
  struct Entry {
    bool accepted = false;
    livekit::DataTrackInfo info;
    std::optional<PublishFailure> failure;
  };
  mutable std::mutex mu_;
  std::map<std::uint16_t, Entry> entries_;
  bool stopped_ = false;
  ItemQueue<LocalDataTrackOutput> output_;
};

class RemoteDataTrackManager {
 public:
  explicit RemoteDataTrackManager(boost::asio::any_io_executor exec);

  bool send_input(RemoteDataTrackInput input);
  ItemQueue<RemoteDataTrackOutput>& output() { return output_; }

  tl::Result<void> set_subscribed(std::string track_sid, bool subscribe);
  std::optional<SubscriberHandle> track_of(std::uint16_t handle) const;
  std::map<std::string, std::vector<livekit::DataTrackInfo>> publications() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<livekit::DataTrackInfo>> publications_;
  std::map<std::uint16_t, SubscriberHandle> handles_;
  bool stopped_ = false;
  ItemQueue<RemoteDataTrackOutput> output_;
};

}  // namespace tl::signal
