#pragma once
// Engine.IO 4 and Socket.IO 5 packets as they travel over a WebSocket: one
// text frame per packet, binary attachments as separate binary frames, no
// record separator. Pure functions; every decoder refuses rather than guesses.
//
//   Engine.IO:  <type>[data]         0 open, 1 close, 2 ping, 3 pong,
//                                    4 message, 5 upgrade, 6 noop
//   Socket.IO:  <type>[<n>-][<nsp>,][<ack id>][<json>]   (inside a message)
//               0 CONNECT, 1 DISCONNECT, 2 EVENT, 3 ACK, 4 CONNECT_ERROR,
//               5 BINARY_EVENT, 6 BINARY_ACK; the "/" namespace is omitted.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "base/input_limits.hpp"

namespace tl::socketio {

enum class EngineType { open = 0, close = 1, ping = 2, pong = 3, message = 4, upgrade = 5, noop = 6 };

struct EnginePacket {
  EngineType type;
  std::string_view data;  // the rest of the frame, a view into it
};

Result<EnginePacket> decode_engine(std::string_view frame);

// The Engine's open packet: how often it pings, how long it waits, and the
// largest packet it accepts from us.
struct OpenInfo {
  std::string sid;
  std::chrono::milliseconds ping_interval{0};
  std::chrono::milliseconds ping_timeout{0};
  std::size_t max_payload = 0;
};

Result<OpenInfo> parse_open(std::string_view data);

enum class PacketType {
  connect = 0,
  disconnect = 1,
  event = 2,
  ack = 3,
  connect_error = 4,
  binary_event = 5,
  binary_ack = 6
};

struct Packet {
  PacketType type = PacketType::event;
  std::size_t attachments = 0;  // binary kinds only
  std::string nsp = "/";
  std::optional<std::uint64_t> ack_id;
  std::optional<nlohmann::json> data;
  // The event held more values than its budget: `data` keeps only what its
  // reader names (see EventReads).
  bool reduced = false;
  // About the memory `data` holds once parsed: kValueCost for each value and
  // key, and their text.
  std::size_t held = 0;
};

// What the reader of each event reads of its arguments, by event name: only
// the first argument, and of it only the members named here (of an array
// standing in for a record, as many elements as there are names, and one
// more, so that a reader still sees one too long). Consulted only for an
// event over its value budget: that event keeps its name, the named members
// (a value that is an array or object kept empty, so its kind still shows)
// and nothing else; an event not named here keeps only its name. A binary
// event keeps only its name in any case: its JSON is never delivered.
using EventReads = std::map<std::string, std::vector<std::string>, std::less<>>;

struct PacketLimits {
  // Values and keys an event's JSON may hold to be parsed whole.
  std::size_t values = limits::socketio_event_values;
  const EventReads* reads = nullptr;
};

// Decodes the data of an Engine.IO message. The JSON must be of the form the
// packet type requires (an event is an array led by its name), and nests no
// deeper than kMaxJsonDepth, so that no later walk over it recurses without
// bound. An event over `limits.values` is parsed down to what its reader
// reads; any other packet over it is refused.
Result<Packet> decode_packet(std::string_view data, const PacketLimits& limits = {});

inline constexpr std::size_t kMaxJsonDepth = limits::json_depth;
// About what nlohmann::json spends on one value: the value, its slot in an
// array or its node in an object's map, and the allocator's overhead.
inline constexpr std::size_t kValueCost = 64;
// More attachments than this in one packet is a breach of the framing.
inline constexpr std::size_t kMaxAttachments = 64;

// The binary frames that follow a binary packet, gathered into one buffer.
// A text frame in their place, or more bytes than `max_bytes` in all, breaks
// the framing; the caller then drops the link.
class AttachmentCollector {
 public:
  AttachmentCollector(std::size_t count, std::size_t max_bytes) : left_(count), max_bytes_(max_bytes) {}
  // Takes the next frame; fails with what broke the framing.
  Result<> add(bool binary, std::string_view data);
  bool complete() const { return left_ == 0; }
  std::vector<std::uint8_t> take() { return std::move(all_); }

 private:
  std::size_t left_;
  std::size_t max_bytes_;
  std::vector<std::uint8_t> all_;
};

// Whole text frames ready to send, the Engine.IO type included.
std::string encode_pong();
std::string encode_connect(const nlohmann::json& auth);
std::string encode_disconnect();
std::string encode_event(std::string_view name, const nlohmann::json& arg);

// True when a binary event's data holds a {"_placeholder":true,"num":k}
// object for each k below `attachments` and no other placeholder.
bool placeholders_match(const nlohmann::json& data, std::size_t attachments);

}  // namespace tl::socketio
