#pragma once
// The LiveKit signalling client: one WebSocket carrying protobuf SignalRequest
// and SignalResponse messages. It joins (JoinResponse first), hands every
// further response to one event queue, sends requests in order, keeps the
// connection alive with the server's ping interval and timeout, resumes the
// same server-side session, and falls back through LiveKit Cloud regions.
//
// All state lives on one strand; every operation may be awaited from any
// executor. Server messages reach the caller only through SignalEvents.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "livekit_rtc.pb.h"
#include "platform/async/queue.hpp"
#include "platform/async/task_group.hpp"
#include "platform/signal/signal_error.hpp"
#include "platform/signal/signal_options.hpp"

namespace tl::signal {

// The signalling connection ended without our asking (dropped, refused,
// silent past the ping timeout); reason is a short text for logs.
struct SignalClosed {
  std::string reason;
};

using SignalEvent = std::variant<livekit::SignalResponse, SignalClosed>;

// The LeaveRequest of a participant that leaves for good, for `reason`.
livekit::SignalRequest leave_request(livekit::DisconnectReason reason);

// Receiving end of the client's event queue (one reader; what it holds is
// bounded, see SignalClient::overflowed). The queue ends (recv gives nothing) once the client is closed and drained;
// dropping the receiver makes the client discard later events.
using SignalEvents = tl::async::Queue<SignalEvent>::Receiver;

class SignalClient {
 public:
  struct State;

  struct Joined {
    std::shared_ptr<SignalClient> client;
    livekit::JoinResponse join;
    SignalEvents events;
  };

  // Joins the room the token grants. With options.single_peer_connection the
  // publisher offer travels inside the join request. For LiveKit Cloud hosts a
  // failed connect is retried through the project's region URLs.
  static boost::asio::awaitable<SignalResult<Joined>> connect(
      boost::asio::any_io_executor exec, std::string url, std::string token, SignalOptions options,
      std::optional<livekit::SessionDescription> publisher_offer = std::nullopt);

  // As connect, with region fallback decided by the caller instead of by the
  // host name (a Cloud-like server on another host, such as a test server).
  static boost::asio::awaitable<SignalResult<Joined>> connect_with_region_fallback(
      boost::asio::any_io_executor exec, std::string url, std::string token, SignalOptions options,
      std::optional<livekit::SessionDescription> publisher_offer, bool region_fallback);

  explicit SignalClient(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~SignalClient();

  // Hands a request to the client, which sends requests in the order taken.
  // While a resume runs (until flush_queue) or while the connection is down,
  // requests other than offers, answers, candidates, sync state, leave and
  // pings wait in a queue; those that cannot wait are dropped when there is no
  // connection. Nothing is reported back.
  boost::asio::awaitable<void> send(livekit::SignalRequest request);

  // Resumes the same server-side session on a new WebSocket (reconnect flag,
  // participant sid, newest token): the ReconnectResponse, or the failure;
  // a LeaveRequest in its place is the leave kind. Messages before the
  // ReconnectResponse are dropped with a warning.
  boost::asio::awaitable<SignalResult<livekit::ReconnectResponse>> restart(std::string participant_sid);

  // Ends the resume: sends the requests queued meanwhile, in order.
  boost::asio::awaitable<void> flush_queue();

  // Whether a WebSocket is currently up.
  bool has_stream() const;

  // Sends what is already taken (briefly bounded), closes the WebSocket and
  // ends the event queue. Idempotent.
  boost::asio::awaitable<void> close();

  // Base URL of the server in use (the region's after a fallback).
  std::string url() const;
  // The newest token: the caller's, or the server's latest refresh.
  std::string token() const;
  // True when the join ran in single peer connection mode.
  bool single_pc_mode() const;
  // True once a connection was ended because the server sent more messages
  // than were handled (see limits::signal_backlog_*).
  bool overflowed() const;

  // The client's tasks (every connection's reader, writer and keepalive);
  // they outlive the client only until they have ended.
  std::shared_ptr<const tl::async::TaskGroup> tasks() const;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace tl::signal
