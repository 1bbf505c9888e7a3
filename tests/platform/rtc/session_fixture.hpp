#pragma once
// One of our peer connections wired to the Node peer: candidates trickle both
// ways on their own, descriptions are exchanged by the test.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/rtc/peer_connection_factory.hpp"
#include "support/tone_feeder.hpp"
#include "wrtc_peer.hpp"

namespace tl::test {

template <class T>
class Inbox {
 public:
  void push(T v) {
    std::lock_guard lock(m_);
    q_.push_back(std::move(v));
    cv_.notify_all();
  }
  std::optional<T> wait(const std::function<bool(const T&)>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      for (auto it = q_.begin(); it != q_.end(); ++it)
        if (pred(*it)) {
          T v = std::move(*it);
          q_.erase(it);
          return v;
        }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }
  std::vector<T> snapshot() {
    std::lock_guard lock(m_);
    return {q_.begin(), q_.end()};
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> q_;
};

// Reads an event queue on a plain thread, handing each event to `handle`,
// until the queue ends or the pump is destroyed.
template <class T>
class EventPump {
 public:
  EventPump(typename tl::async::Queue<T>::Receiver events, std::function<void(T)> handle)
      : thread_([this, events, handle = std::move(handle)]() mutable {
          while (!stop_) {
            auto e = events.recv_blocking_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
            if (e) {
              handle(std::move(*e));
            } else if (e.error() == tl::async::RecvError::closed) {
              return;
            }
          }
        }) {}
  ~EventPump() {
    stop_ = true;
    thread_.join();
  }
  EventPump(const EventPump&) = delete;
  EventPump& operator=(const EventPump&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

inline tl::Result<tl::rtc::SessionDescription> await_description(
    const std::function<void(tl::rtc::PeerConnection::DescriptionDone)>& op) {
  auto p = std::make_shared<std::promise<tl::Result<tl::rtc::SessionDescription>>>();
  auto f = p->get_future();
  op([p](tl::Result<tl::rtc::SessionDescription> r) { p->set_value(std::move(r)); });
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return tl::fail("timed out");
  return f.get();
}

inline tl::Result<void> await_done(const std::function<void(tl::rtc::PeerConnection::Done)>& op) {
  auto p = std::make_shared<std::promise<tl::Result<void>>>();
  auto f = p->get_future();
  op([p](tl::Result<void> r) { p->set_value(std::move(r)); });
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return tl::fail("timed out");
  return f.get();
}

// Frequency from positive-going zero crossings, interpolated between samples.
inline double tone_frequency(const std::vector<std::int16_t>& s, double rate) {
  std::vector<double> crossings;
  for (std::size_t i = 1; i < s.size(); ++i)
    if (s[i - 1] < 0 && s[i] >= 0) crossings.push_back(double(i - 1) + double(-s[i - 1]) / double(s[i] - s[i - 1]));
  if (crossings.size() < 3) return 0;
  return double(crossings.size() - 1) * rate / (crossings.back() - crossings.front());
}

class Wired {
 public:
  Wired(tl::rtc::PeerConnectionFactory& factory, tl::rtc::RtcConfiguration config, nlohmann::json peer_init = {}) {
    if (config.ice_local_addresses.empty()) config.ice_local_addresses = {"127.0.0.1"};
    auto pc = factory.create_peer_connection(config);
    if (!pc) throw std::runtime_error(pc.error().full());
    pc_ = *pc;
    events_.emplace(pc_->events(), [this](tl::rtc::PeerConnectionEvent e) { dispatch(std::move(e)); });
    peer_init["cmd"] = "init";
    peer_.send(peer_init);
    ready_ = peer_.wait_event("ready").has_value();
  }
  ~Wired() {
    stop_ = true;
    if (pump_.joinable()) pump_.join();
    events_.reset();
    peer_.send({{"cmd", "exit"}});
    pc_->close();
  }

  // Our offer (rewritten by `rewrite` when given), the peer's answer.
  ::testing::AssertionResult negotiate_our_offer(std::function<std::string(std::string)> rewrite = {}) {
    auto offer = await_description([&](auto done) { pc_->create_offer({}, done); });
    if (!offer) return ::testing::AssertionFailure() << "create offer: " << offer.error().full();
    if (rewrite) {
      auto parsed = tl::rtc::SessionDescription::parse(offer->type, rewrite(offer->sdp));
      if (!parsed) return ::testing::AssertionFailure() << "rewritten offer: " << parsed.error().full();
      offer = std::move(parsed);
    }
    if (auto r = await_done([&](auto done) { pc_->set_local_description(*offer, done); }); !r)
      return ::testing::AssertionFailure() << "set local: " << r.error().full();
    local_sdp_ = pc_->local_description()->sdp;
    peer_.send({{"cmd", "offer"}, {"sdp", local_sdp_}});
    auto answer = peer_.wait_event("answer");
    if (!answer) return ::testing::AssertionFailure() << "peer gave no answer; events: " << dump();
    if (auto r = await_done([&](auto done) {
          pc_->set_remote_description({tl::rtc::SdpType::Answer, (*answer)["sdp"].get<std::string>()}, done);
        });
        !r)
      return ::testing::AssertionFailure() << "set remote: " << r.error().full();
    start_pump();
    return ::testing::AssertionSuccess();
  }

  // The peer's offer, our answer.
  ::testing::AssertionResult negotiate_peer_offer(const nlohmann::json& make_offer) {
    peer_.send(make_offer);
    auto offer = peer_.wait_event("offer");
    if (!offer) return ::testing::AssertionFailure() << "peer made no offer; events: " << dump();
    if (auto r = await_done([&](auto done) {
          pc_->set_remote_description({tl::rtc::SdpType::Offer, (*offer)["sdp"].get<std::string>()}, done);
        });
        !r)
      return ::testing::AssertionFailure() << "set remote: " << r.error().full();
    start_pump();
    auto answer = await_description([&](auto done) { pc_->create_answer(done); });
    if (!answer) return ::testing::AssertionFailure() << "create answer: " << answer.error().full();
    if (auto r = await_done([&](auto done) { pc_->set_local_description(*answer, done); }); !r)
      return ::testing::AssertionFailure() << "set local: " << r.error().full();
    local_sdp_ = pc_->local_description()->sdp;
    peer_.send({{"cmd", "answer"}, {"sdp", local_sdp_}});
    if (!peer_.wait_event("answer_set")) return ::testing::AssertionFailure() << "peer refused answer: " << dump();
    return ::testing::AssertionSuccess();
  }

  bool wait_connected(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return states_.wait([](auto s) { return s == tl::rtc::PeerConnectionState::Connected; }, timeout).has_value();
  }

  std::string dump() {
    std::string s;
    for (auto& j : peer_.seen()) s += j.dump().substr(0, 300) + "\n";
    return s;
  }

  tl::rtc::PeerConnection& pc() { return *pc_; }
  WrtcPeer& peer() { return peer_; }
  Inbox<tl::rtc::IceCandidate>& candidates() { return candidates_; }
  Inbox<std::shared_ptr<tl::rtc::DataChannel>>& remote_channels() { return remote_channels_; }
  Inbox<tl::rtc::TrackEvent>& tracks() { return tracks_; }
  // Connection states not yet taken by wait_connected.
  Inbox<tl::rtc::PeerConnectionState>& states() { return states_; }
  const std::string& local_sdp() const { return local_sdp_; }
  bool ready() const { return ready_; }
  int refused_candidates() const { return bad_candidates_; }

 private:
  void dispatch(tl::rtc::PeerConnectionEvent e) {
    if (auto* c = std::get_if<tl::rtc::IceCandidate>(&e)) {
      candidates_.push(*c);
      peer_.send({{"cmd", "candidate"},
                  {"sdpMid", c->sdp_mid},
                  {"sdpMLineIndex", c->sdp_mline_index.value_or(0)},
                  {"candidate", c->candidate}});
    } else if (auto* s = std::get_if<tl::rtc::PeerConnectionState>(&e)) {
      states_.push(*s);
    } else if (auto* d = std::get_if<tl::rtc::DataChannelOpened>(&e)) {
      remote_channels_.push(d->channel);
    } else if (auto* t = std::get_if<tl::rtc::TrackEvent>(&e)) {
      tracks_.push(std::move(*t));
    }
  }

  void start_pump() {
    if (pump_.joinable()) return;
    pump_ = std::thread([this] {
      while (!stop_) {
        auto c = peer_.wait_event("candidate", std::chrono::milliseconds(250));
        if (!c) continue;
        // By mid alone: the layer maps it to webrtcbin's m-line index itself.
        auto r = pc_->add_ice_candidate(
            {(*c)["sdpMid"].get<std::string>(), std::nullopt, (*c)["candidate"].get<std::string>()});
        if (!r) bad_candidates_++;
      }
    });
  }

  WrtcPeer peer_;
  std::shared_ptr<tl::rtc::PeerConnection> pc_;
  Inbox<tl::rtc::IceCandidate> candidates_;
  Inbox<tl::rtc::PeerConnectionState> states_;
  Inbox<std::shared_ptr<tl::rtc::DataChannel>> remote_channels_;
  Inbox<tl::rtc::TrackEvent> tracks_;
  // Last of the members it fills, so it stops before they go.
  std::optional<EventPump<tl::rtc::PeerConnectionEvent>> events_;
  std::thread pump_;
  std::atomic<bool> stop_{false};
  std::atomic<int> bad_candidates_{0};
  std::string local_sdp_;
  bool ready_ = false;
};

}  // namespace tl::test
