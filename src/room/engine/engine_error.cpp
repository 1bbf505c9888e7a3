#include "room/engine/engine_error.hpp"

#include <fmt/format.h>

namespace tl::engine {

std::string EngineError::text() const {
  struct {
    std::string operator()(const Signal& s) const { return "signal failure: " + s.failure.text(); }
    // The WebRTC failure's own words never reach users.
    std::string operator()(const Rtc&) const { return "internal webrtc failure"; }
    std::string operator()(const Connection& c) const { return "connection error: " + c.text; }
    std::string operator()(const Internal& i) const { return "internal error: " + i.text; }
  } visit;
  return std::visit(visit, v_);
}

std::string EngineError::debug_text() const {
  struct {
    std::string operator()(const Signal& s) const { return "Signal(" + s.failure.text() + ")"; }
    std::string operator()(const Rtc& r) const { return "Rtc(" + r.failure.full() + ")"; }
    std::string operator()(const Connection& c) const { return fmt::format("Connection({:?})", c.text); }
    std::string operator()(const Internal& i) const { return fmt::format("Internal({:?})", i.text); }
  } visit;
  return std::visit(visit, v_);
}

Failure EngineError::to_failure() const {
  if (const auto* r = get_if<Rtc>()) return Failure::context(text(), r->failure);
  if (const auto* s = get_if<Signal>()) {
    Failure kinded = s->failure.to_failure();
    return Failure(text()).with_kind(kinded.kind(), kinded.http_status());
  }
  return Failure(text());
}

}  // namespace tl::engine
