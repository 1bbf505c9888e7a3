#pragma once
// The room engine's failure value.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/failure.hpp"
#include "platform/signal/signal_error.hpp"
#include "room/engine/disconnect_reason.hpp"

namespace tl::engine {

class EngineError {
 public:
  struct Signal {
    signal::SignalError failure;
  };
  struct Rtc {
    Failure failure;
  };
  struct Connection {
    std::string text;
  };
  struct Internal {
    std::string text;
  };
  using Variant = std::variant<Signal, Rtc, Connection, Internal>;

  EngineError(Signal v) : v_(std::move(v)) {}
  EngineError(Rtc v) : v_(std::move(v)) {}
  EngineError(Connection v) : v_(std::move(v)) {}
  EngineError(Internal v) : v_(std::move(v)) {}

  static EngineError signal(signal::SignalError f) { return Signal{std::move(f)}; }
  static EngineError rtc(Failure f) { return Rtc{std::move(f)}; }
  static EngineError connection(std::string text) { return Connection{std::move(text)}; }
  static EngineError internal(std::string text) { return Internal{std::move(text)}; }

  // "signal failure: ...", "internal webrtc failure", "connection error: ...", "internal error: ...".
  std::string text() const;
  // The form failure logs print: the variant name with its payload in
  // parentheses ("Connection(\"engine is closed\")"). A WebRTC failure shows
  // its detail here, for the developer reading the log.
  std::string debug_text() const;
  // The failure value users see; a WebRTC failure keeps its detail only as a cause.
  Failure to_failure() const;

  const Variant& value() const { return v_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

 private:
  Variant v_;
};

template <class T = void>
using EngineResult = std::expected<T, EngineError>;

}  // namespace tl::engine
