#pragma once
// The events the daemon takes from the Engine, in one table: the Socket.IO
// client registers its listeners from it, the event queue reads how each
// event may be held back, the socket manager reads which run in arrival
// order, and the dispatch calls the handler. An event missing here is
// neither heard nor handled.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <span>
#include <string_view>

#include "daemon/socket_event.hpp"

namespace tl::daemon {

struct EngineLink;

// What the event queue may do with an event while the Engine sends faster
// than the daemon handles.
enum class Backlog {
  keep,            // never dropped on its own: an overflow ends the connection
  coalesce,        // its handling re-reads the backend: one queued per connection is enough
  drop_when_full,  // its handling only logs
};

using EngineEventHandler = boost::asio::awaitable<void> (*)(std::shared_ptr<EngineLink>, SocketEvent);

struct EngineEventRow {
  std::string_view name;
  // Run one at a time in arrival order, each awaited before the next event
  // is taken: the stream and sound-check events, whose order decides who
  // owns the microphone.
  bool ordered = false;
  Backlog backlog = Backlog::keep;
  EngineEventHandler handler = nullptr;
  // The members of the first argument the handler reads (in a record's
  // field order, for its array form); nothing else of the payload is read
  // but the count of its arguments for the log. An event whose JSON holds
  // more values than the client parses whole arrives with only these.
  std::span<const std::string_view> reads = {};
};

// Every event, in the order the listeners are registered.
std::span<const EngineEventRow> engine_events();
// The row of `name` (names are case-sensitive); none for an unknown name.
const EngineEventRow* find_engine_event(std::string_view name);

}  // namespace tl::daemon
