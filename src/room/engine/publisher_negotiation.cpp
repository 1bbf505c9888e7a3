#include "room/engine/publisher_negotiation.hpp"

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/async/race.hpp"
#include "platform/async/timer.hpp"

namespace tl::engine {

namespace asio = boost::asio;

PublisherNegotiation::PublisherNegotiation(async::TaskGroup& tasks, asio::any_io_executor owner,
                                           std::chrono::milliseconds debounce, std::chrono::milliseconds answer_timeout)
    : tasks_(tasks), owner_(std::move(owner)), debounce_(debounce), answer_timeout_(answer_timeout) {}

void PublisherNegotiation::attach(std::shared_ptr<PeerTransport> publisher, bool fast_publish) {
  publisher_ = std::move(publisher);
  fast_publish_ = fast_publish;
}

void PublisherNegotiation::mark_published() {
  owner_.check("PublisherNegotiation::mark_published");
  has_published_ = true;
}

bool PublisherNegotiation::published() const {
  owner_.check("PublisherNegotiation::published");
  return has_published_;
}

void PublisherNegotiation::needed() {
  owner_.check("PublisherNegotiation::needed");
  bool fast = fast_publish_;
  has_published_ = true;
  log::debug(log::target::rtc_session, "publisher_negotiation_needed: fast_publish={}", fast);
  if (fast) {
    queue_fast();
    return;
  }
  if (debouncer_ && debouncer_->call()) return;
  auto [calls_tx, calls_rx] = async::Queue<std::monostate>::create();
  auto [cancel_tx, cancel_rx] = async::OneShot<std::monostate>::create();
  if (!tasks_.spawn("debounced_negotiation_task",
                    shared_from_this()->debounced_task(std::move(calls_rx), std::move(cancel_rx))))
    return;
  debouncer_.emplace(std::move(calls_tx), std::move(cancel_tx));
}

void PublisherNegotiation::stop() {
  owner_.check("PublisherNegotiation::stop");
  debouncer_.reset();
}

void PublisherNegotiation::answered() {
  owner_.check("PublisherNegotiation::answered");
  if (fast_publish_ && std::exchange(waiting_for_answer_, false)) {
    log::debug(log::target::rtc_session, "answer received, notifying negotiation loop");
    answer_notify_.notify_waiters();
  }
}

asio::awaitable<void> PublisherNegotiation::debounced_task(async::Queue<std::monostate>::Receiver calls,
                                                           async::OneShot<std::monostate>::Receiver cancel) {
  auto self = shared_from_this();
  for (;;) {
    auto first = co_await async::race(async::race(cancel.recv(), calls.recv()), async::sleep(debounce_));
    if (first.index() == 0) {
      auto& which = std::get<0>(first);
      // Cancelled, or every caller gone: nothing to negotiate.
      if (which.index() == 0 || !std::get<1>(which)) co_return;
      continue;
    }
    // Requests from here on start a new task instead of being swallowed by
    // a queue nobody reads any more.
    calls.close();
    log::debug(log::target::rtc_session, "negotiating the publisher (debounced)");
    auto r = co_await publisher_->create_and_send_offer(rtc::OfferOptions{});
    if (!r) log::error(log::target::rtc_session, "failed to negotiate the publisher: {}", r.error().debug_text());
    co_return;
  }
}

void PublisherNegotiation::queue_fast() {
  if (waiting_for_answer_) {
    log::debug(log::target::rtc_session, "already waiting for answer, marking for retry");
    state_ = NegotiationState::RetryPending;
    return;
  }
  switch (state_) {
    case NegotiationState::RetryPending:
      log::debug(log::target::rtc_session, "queue_negotiation: already pending retry");
      return;
    case NegotiationState::Negotiating:
      log::debug(log::target::rtc_session, "queue_negotiation: marking for retry");
      state_ = NegotiationState::RetryPending;
      return;
    case NegotiationState::Idle:
      if (std::exchange(task_running_, true)) {
        log::debug(log::target::rtc_session, "queue_negotiation: task already running, marking for retry");
        state_ = NegotiationState::RetryPending;
        return;
      }
      log::debug(log::target::rtc_session, "queue_negotiation: starting new negotiation");
      state_ = NegotiationState::Negotiating;
      if (!tasks_.spawn("fast_negotiation_task", shared_from_this()->fast_task())) {
        state_ = NegotiationState::Idle;
        task_running_ = false;
      }
      return;
  }
}

asio::awaitable<void> PublisherNegotiation::fast_task() {
  auto self = shared_from_this();
  for (;;) {
    log::debug(log::target::rtc_session, "negotiating the publisher (fast mode)");
    owner_.check("PublisherNegotiation::fast_task");
    waiting_for_answer_ = true;
    auto r = co_await publisher_->create_and_send_offer(rtc::OfferOptions{});
    if (!r) {
      log::error(log::target::rtc_session, "failed to negotiate the publisher: {}", r.error().debug_text());
      waiting_for_answer_ = false;
    } else {
      log::debug(log::target::rtc_session, "offer sent, waiting for answer...");
      auto ticket = answer_notify_.prepare();
      // An answer applied before the ticket was taken has already cleared the flag.
      bool answered = !waiting_for_answer_;
      if (!answered) {
        auto won = co_await async::race(answer_notify_.notified(ticket), async::sleep(answer_timeout_));
        answered = won.index() == 0;
      }
      if (answered) {
        log::debug(log::target::rtc_session, "answer received successfully");
      } else {
        log::debug(log::target::rtc_session, "timeout waiting for answer");
        waiting_for_answer_ = false;
      }
    }
    owner_.check("PublisherNegotiation::fast_task");
    if (state_ == NegotiationState::RetryPending) {
      log::debug(log::target::rtc_session, "retrying negotiation");
      state_ = NegotiationState::Negotiating;
      continue;
    }
    log::debug(log::target::rtc_session, "negotiation completed");
    state_ = NegotiationState::Idle;
    // Cleared with the state, on the owner, so a request after it finds no
    // task and starts one.
    task_running_ = false;
    co_return;
  }
}

}  // namespace tl::engine
