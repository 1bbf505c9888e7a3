#include "platform/socketio/packet.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/ascii.hpp"
#include "base/json_shape.hpp"

namespace tl::socketio {

namespace {

// Names socket.io's own parser refuses as event names.
constexpr std::array<std::string_view, 6> kReservedEvents = {"connect",       "connect_error", "disconnect",
                                                             "disconnecting", "newListener",   "removeListener"};

bool valid_payload(PacketType type, const nlohmann::json& data) {
  switch (type) {
    case PacketType::connect: return data.is_object();
    case PacketType::disconnect: return false;  // carries nothing
    case PacketType::connect_error: return data.is_string() || data.is_object();
    case PacketType::event:
    case PacketType::binary_event: {
      if (!data.is_array() || data.empty()) return false;
      const auto& name = data.front();
      if (name.is_number()) return true;
      if (!name.is_string()) return false;
      const auto& text = name.get_ref<const std::string&>();
      for (auto reserved : kReservedEvents)
        if (text == reserved) return false;
      return true;
    }
    case PacketType::ack:
    case PacketType::binary_ack: return data.is_array();
  }
  return false;
}

void collect_placeholders(const nlohmann::json& v, std::vector<int>& seen, bool& bad) {
  if (v.is_object()) {
    auto p = v.find("_placeholder");
    if (p != v.end()) {
      auto num = v.find("num");
      if (!p->is_boolean() || !p->get<bool>() || num == v.end() || !num->is_number_integer()) {
        bad = true;
        return;
      }
      seen.push_back(num->get<int>());
      return;
    }
    for (const auto& [k, child] : v.items()) collect_placeholders(child, seen, bad);
  } else if (v.is_array()) {
    for (const auto& child : v) collect_placeholders(child, seen, bad);
  }
}

using ParseEvent = nlohmann::json::parse_event_t;

// Keeps, of an event's JSON, its name and what the event's reader names of
// its first argument (EventReads); everything else is skipped as it is
// read, never built. nlohmann's callback depths: the list is 0, its
// elements 1, the first argument's members or elements 2.
class ReducedEvent {
 public:
  ReducedEvent(const EventReads* reads, bool binary) : reads_(binary ? nullptr : reads) {}

  bool operator()(int depth, ParseEvent event, nlohmann::json& parsed) {
    if (event == ParseEvent::object_end || event == ParseEvent::array_end) return true;  // kept at its start
    bool keep = false;
    if (depth == 0) {
      keep = true;
    } else if (depth == 1) {
      keep = element(event, parsed);
    } else if (depth == 2 && in_first_argument() && first_ == First::object) {
      if (event == ParseEvent::key) member_kept_ = is_read(parsed);
      keep = member_kept_;
    } else if (depth == 2 && in_first_argument() && first_ == First::array) {
      keep = first_items_++ <= names_->size();
    }
    if (keep) count(parsed);
    return keep;
  }

  std::size_t held() const { return kept_ * kValueCost + kept_bytes_; }

 private:
  enum class First { none, object, array };

  // Deeper events belong to the list's latest element.
  bool in_first_argument() const { return elements_ == 2; }

  // An element of the event's list: its name, then its arguments.
  bool element(ParseEvent event, const nlohmann::json& parsed) {
    const std::size_t index = elements_++;
    if (index == 0) {
      if (event != ParseEvent::value || !parsed.is_string() || reads_ == nullptr) return event == ParseEvent::value;
      auto found = reads_->find(parsed.get_ref<const std::string&>());
      if (found != reads_->end()) names_ = &found->second;
      return true;
    }
    if (index > 1 || names_ == nullptr) return false;
    if (event == ParseEvent::object_start) first_ = First::object;
    if (event == ParseEvent::array_start) first_ = First::array;
    return true;
  }

  bool is_read(const nlohmann::json& key) const {
    const auto& text = key.get_ref<const std::string&>();
    return std::find(names_->begin(), names_->end(), text) != names_->end();
  }

  void count(const nlohmann::json& parsed) {
    ++kept_;
    if (parsed.is_string()) kept_bytes_ += parsed.get_ref<const std::string&>().size();
  }

  const EventReads* reads_;
  const std::vector<std::string>* names_ = nullptr;
  std::size_t elements_ = 0;
  First first_ = First::none;
  std::size_t first_items_ = 0;
  bool member_kept_ = false;
  std::size_t kept_ = 0;
  std::size_t kept_bytes_ = 0;
};

}  // namespace

Result<EnginePacket> decode_engine(std::string_view frame) {
  if (frame.empty()) return fail("empty Engine.IO packet");
  char c = frame.front();
  if (c < '0' || c > '6') return fail("unknown Engine.IO packet type");
  return EnginePacket{static_cast<EngineType>(c - '0'), frame.substr(1)};
}

Result<OpenInfo> parse_open(std::string_view data) {
  if (json_shape(data, kMaxJsonDepth).depth > kMaxJsonDepth) return fail("Engine.IO open packet nests too deep");
  auto j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("Engine.IO open packet is not a JSON object");
  auto sid = j.find("sid");
  auto interval = j.find("pingInterval");
  auto timeout = j.find("pingTimeout");
  auto max_payload = j.find("maxPayload");
  auto positive = [&](nlohmann::json::const_iterator it) {
    return it != j.end() && it->is_number_unsigned() && it->get<std::uint64_t>() > 0 &&
           it->get<std::uint64_t>() <= 24ull * 3600 * 1000;  // a day, in ms: anything above is not a timer
  };
  if (sid == j.end() || !sid->is_string()) return fail("Engine.IO open packet has no sid");
  if (!positive(interval) || !positive(timeout)) return fail("Engine.IO open packet has no usable ping timers");
  if (max_payload == j.end() || !max_payload->is_number_unsigned() || max_payload->get<std::uint64_t>() == 0)
    return fail("Engine.IO open packet has no usable maxPayload");
  OpenInfo info;
  info.sid = sid->get<std::string>();
  info.ping_interval = std::chrono::milliseconds(interval->get<std::uint64_t>());
  info.ping_timeout = std::chrono::milliseconds(timeout->get<std::uint64_t>());
  info.max_payload = static_cast<std::size_t>(max_payload->get<std::uint64_t>());
  return info;
}

Result<Packet> decode_packet(std::string_view s, const PacketLimits& limits) {
  if (s.empty()) return fail("empty Socket.IO packet");
  if (s[0] < '0' || s[0] > '6') return fail("unknown Socket.IO packet type");
  Packet p;
  p.type = static_cast<PacketType>(s[0] - '0');
  std::size_t i = 1;
  if (p.type == PacketType::binary_event || p.type == PacketType::binary_ack) {
    std::size_t start = i;
    while (i < s.size() && ascii::is_digit(s[i]) && i - start < 6) ++i;
    if (i == start || i >= s.size() || s[i] != '-') return fail("Socket.IO binary packet without attachment count");
    std::size_t n = 0;
    std::from_chars(s.data() + start, s.data() + i, n);
    if (n == 0 || n > kMaxAttachments) return fail("Socket.IO binary packet with an unusable attachment count");
    p.attachments = n;
    ++i;  // '-'
  }
  if (i < s.size() && s[i] == '/') {
    std::size_t comma = s.find(',', i);
    if (comma == std::string_view::npos) {
      p.nsp = std::string(s.substr(i));
      i = s.size();
    } else {
      p.nsp = std::string(s.substr(i, comma - i));
      i = comma + 1;
    }
  }
  if (i < s.size() && ascii::is_digit(s[i])) {
    std::size_t start = i;
    while (i < s.size() && ascii::is_digit(s[i])) ++i;
    if (i - start > 15) return fail("Socket.IO ack id too long");
    std::uint64_t id = 0;
    std::from_chars(s.data() + start, s.data() + i, id);
    p.ack_id = id;
  }
  const bool is_event = p.type == PacketType::event || p.type == PacketType::binary_event;
  if (i < s.size()) {
    std::string_view text = s.substr(i);
    const JsonShape shape = json_shape(text, kMaxJsonDepth, limits.values);
    if (shape.depth > kMaxJsonDepth) return fail("Socket.IO packet nests too deep");
    nlohmann::json j;
    if (shape.values <= limits.values) {
      j = nlohmann::json::parse(text, nullptr, false);
      p.held = shape.values * kValueCost + text.size();
    } else {
      if (!is_event) return fail("Socket.IO packet holds too many values");
      ReducedEvent reduced(limits.reads, p.type == PacketType::binary_event);
      j = nlohmann::json::parse(text, std::ref(reduced), false);
      p.reduced = true;
      p.held = reduced.held();
    }
    if (j.is_discarded()) return fail("Socket.IO packet data is not JSON");
    if (!valid_payload(p.type, j)) return fail("Socket.IO packet data does not fit its type");
    p.data = std::move(j);
  }
  if (is_event && !p.data) return fail("Socket.IO event without data");
  // A reduced binary event has lost its placeholders; its attachment count
  // keeps the framing, and its JSON is never delivered.
  if (p.type == PacketType::binary_event && !p.reduced && !placeholders_match(*p.data, p.attachments))
    return fail("Socket.IO binary event placeholders do not match its attachments");
  return p;
}

bool placeholders_match(const nlohmann::json& data, std::size_t attachments) {
  std::vector<int> seen;
  bool bad = false;
  collect_placeholders(data, seen, bad);
  if (bad || seen.size() != attachments) return false;
  std::vector<bool> have(attachments, false);
  for (int k : seen) {
    if (k < 0 || static_cast<std::size_t>(k) >= attachments || have[static_cast<std::size_t>(k)]) return false;
    have[static_cast<std::size_t>(k)] = true;
  }
  return true;
}

Result<> AttachmentCollector::add(bool binary, std::string_view data) {
  if (left_ == 0) return fail("more attachments than announced");
  if (!binary) return fail("a text frame in place of an attachment");
  if (data.size() > max_bytes_ - all_.size()) return fail("attachments too large");
  all_.insert(all_.end(), data.begin(), data.end());
  --left_;
  return {};
}

std::string encode_pong() { return "3"; }

std::string encode_connect(const nlohmann::json& auth) { return "40" + auth.dump(); }

std::string encode_disconnect() { return "41"; }

std::string encode_event(std::string_view name, const nlohmann::json& arg) {
  nlohmann::json list = nlohmann::json::array({std::string(name), arg});
  // Replace invalid UTF-8 rather than throw: the text came from our own
  // callers and the Engine reads JSON as UTF-8.
  return "42" + list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tl::socketio
