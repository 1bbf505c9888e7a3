#pragma once
// How an engine connects: the WebRTC configuration and signalling options
// handed to every session, the connect retry count, and the engine's time
// limits (tests shorten them).

#include <chrono>
#include <cstdint>
#include <functional>

#include "platform/rtc/types.hpp"
#include "platform/signal/signal_options.hpp"

namespace tl::engine {

struct EngineOptions {
  rtc::RtcConfiguration rtc_config;
  signal::SignalOptions signal_options;
  // Further attempts after a failed first connect; the agent passes 3.
  std::uint32_t join_retries = 3;
  // How long one connect attempt waits for its peer connections.
  std::chrono::milliseconds pc_ready_timeout{15000};
  // Quiet time before a debounced publisher offer.
  std::chrono::milliseconds negotiation_debounce{150};
  // How long fast-mode negotiation waits for the server's answer.
  std::chrono::milliseconds answer_timeout{10000};
  // A handler of one event slower than this is reported (once).
  std::chrono::milliseconds slow_handler_report{10000};

  // Reconnection: attempts, back-off base (doubling) and cap, and the
  // readiness limit of each attempt.
  std::uint32_t reconnect_attempts = 10;
  std::chrono::milliseconds reconnect_backoff_base{300};
  std::chrono::milliseconds reconnect_backoff_cap{7000};
  std::chrono::milliseconds reconnect_pc_timeout{15000};
  // How long a publish waits for the publisher connection and its channel.
  std::chrono::milliseconds publisher_ready_timeout{15000};
  // The wall clock: the back-off's jitter and the expiry of the senders'
  // sequence records. Empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> wall_clock;
};

}  // namespace tl::engine
