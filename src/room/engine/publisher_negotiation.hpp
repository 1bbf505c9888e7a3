#pragma once
// The publisher's negotiation: requests for a new offer coalesced into as few
// offers as possible, debounced, or (fast publish) at once with one folded
// retry while an answer is awaited. Owned by the session and used on its
// owner (the engine's strand), where its tasks run too, in the session's task
// group; they keep this object alive.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "platform/async/notify.hpp"
#include "platform/async/one_shot.hpp"
#include "platform/async/owner_check.hpp"
#include "platform/async/queue.hpp"
#include "platform/async/task_group.hpp"
#include "room/engine/peer_transport.hpp"

namespace tl::engine {

enum class NegotiationState { Idle, Negotiating, RetryPending };

// Handle of a debounce task: each call restarts its quiet time; dropping the
// handle cancels a task still waiting.
class Debouncer {
 public:
  Debouncer(async::Queue<std::monostate>::Sender calls, async::OneShot<std::monostate>::Sender cancel)
      : calls_(std::move(calls)), cancel_(std::move(cancel)) {}
  Debouncer(Debouncer&&) noexcept = default;
  Debouncer& operator=(Debouncer&&) noexcept = default;
  ~Debouncer() { (void)cancel_.send(std::monostate{}); }
  // False once the task has stopped taking calls.
  bool call() const { return calls_.push(std::monostate{}).has_value(); }

 private:
  async::Queue<std::monostate>::Sender calls_;
  async::OneShot<std::monostate>::Sender cancel_;
};

class PublisherNegotiation : public std::enable_shared_from_this<PublisherNegotiation> {
 public:
  // `tasks` is the owning session's group, which outlives every call;
  // `owner` the executor every call and task runs on.
  PublisherNegotiation(async::TaskGroup& tasks, boost::asio::any_io_executor owner, std::chrono::milliseconds debounce,
                       std::chrono::milliseconds answer_timeout);

  // The publisher to negotiate and the join's fast-publish choice; set once,
  // before the first request.
  void attach(std::shared_ptr<PeerTransport> publisher, bool fast_publish);

  // One entry for every request of a new publisher offer.
  void needed();
  // The publisher's answer is in place: a fast negotiation waiting for it
  // goes on.
  void answered();
  // The join's own offer negotiated the publisher.
  void mark_published();
  // Whether the publisher has been (or is being) negotiated.
  bool published() const;
  bool fast_publish() const { return fast_publish_; }
  // Drops a debounced request still waiting (the session is closing).
  void stop();

 private:
  void queue_fast();
  boost::asio::awaitable<void> fast_task();
  boost::asio::awaitable<void> debounced_task(async::Queue<std::monostate>::Receiver calls,
                                              async::OneShot<std::monostate>::Receiver cancel);

  async::TaskGroup& tasks_;
  async::OwnerCheck owner_;
  const std::chrono::milliseconds debounce_;
  const std::chrono::milliseconds answer_timeout_;
  std::shared_ptr<PeerTransport> publisher_;

  // Set by attach() before the first request, read only after.
  bool fast_publish_ = false;
  // Owned: requests from elsewhere reach the owner through the session.
  std::optional<Debouncer> debouncer_;
  NegotiationState state_ = NegotiationState::Idle;
  bool task_running_ = false;
  bool waiting_for_answer_ = false;
  async::Notify answer_notify_;
  bool has_published_ = false;
};

}  // namespace tl::engine
