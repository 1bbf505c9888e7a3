#pragma once
// How an engine connects: the WebRTC configuration and signalling options
// handed to every session, the connect retry count, and the engine's time
// limits (tests shorten them).

#include <chrono>
#include <cstdint>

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
};

}  // namespace tl::engine
