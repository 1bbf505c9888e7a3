#pragma once
// The room client's failure value: what connect, close, publish and
// unpublish return. Callers branch on the kind; the text is for logs.

#include <string>
#include <string_view>
#include <variant>

#include "base/expected.hpp"
#include "base/failure.hpp"
#include "room/engine/engine_error.hpp"

namespace tl::room {

// The protocol's request-response reasons.
enum class RequestReason {
  Ok,
  NotFound,
  NotAllowed,
  LimitExceeded,
  Queued,
  UnsupportedType,
  UnclassifiedError,
  InvalidHandle,
  InvalidName,
  DuplicateHandle,
  DuplicateName,
  InvalidRequest,
};
std::string_view name(RequestReason reason);

class RoomError {
 public:
  struct Engine {
    engine::EngineError error;
  };
  struct Internal {
    std::string text;
  };
  struct Rtc {
    Failure failure;
  };
  struct TrackAlreadyPublished {};
  struct AlreadyClosed {};
  struct Request {
    RequestReason reason = RequestReason::Ok;
    std::string message;
  };
  using Variant = std::variant<Engine, Internal, Rtc, TrackAlreadyPublished, AlreadyClosed, Request>;

  RoomError(Engine v) : v_(std::move(v)) {}
  RoomError(Internal v) : v_(std::move(v)) {}
  RoomError(Rtc v) : v_(std::move(v)) {}
  RoomError(TrackAlreadyPublished v) : v_(v) {}
  RoomError(AlreadyClosed v) : v_(v) {}
  RoomError(Request v) : v_(std::move(v)) {}
  RoomError(engine::EngineError e) : v_(Engine{std::move(e)}) {}

  static RoomError internal(std::string text) { return Internal{std::move(text)}; }
  static RoomError already_closed() { return AlreadyClosed{}; }

  // "engine: ...", "room failure: ...", "rtc: ...", "already closed", ...
  std::string text() const;

  const Variant& value() const { return v_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }

 private:
  Variant v_;
};

template <class T = void>
using RoomResult = std::expected<T, RoomError>;

}  // namespace tl::room
