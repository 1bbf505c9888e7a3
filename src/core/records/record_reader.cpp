#include "core/records/record_reader.hpp"

#include <fmt/format.h>

#include <limits>

namespace tl::core {

JsonError invalid_type(const JsonNode& found, std::string_view expected) {
  return JsonError{fmt::format("invalid type: {}, expected {}", describe_unexpected(found), expected), found.end};
}

JsonError invalid_value(const JsonNode& found, std::string_view expected) {
  return JsonError{fmt::format("invalid value: {}, expected {}", describe_unexpected(found), expected), found.end};
}

ReadStatus read_string(const JsonNode& n, std::string& out) {
  if (n.kind != JsonNode::Kind::string) return invalid_type(n, "a string");
  out = n.string;
  return std::nullopt;
}

ReadStatus read_bool(const JsonNode& n, bool& out) {
  if (n.kind != JsonNode::Kind::boolean) return invalid_type(n, "a boolean");
  out = n.boolean;
  return std::nullopt;
}

namespace {

template <class Int>
ReadStatus read_integer(const JsonNode& n, Int& out, std::string_view width) {
  if (n.kind == JsonNode::Kind::unsigned_int) {
    if (n.unsigned_int > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return invalid_value(n, width);
    out = static_cast<Int>(n.unsigned_int);
    return std::nullopt;
  }
  if (n.kind == JsonNode::Kind::negative_int) {
    if constexpr (std::is_signed_v<Int>) {
      out = static_cast<Int>(n.negative_int);
      return std::nullopt;
    } else {
      return invalid_value(n, width);
    }
  }
  return invalid_type(n, width);
}

template <class T, class F>
std::function<ReadStatus(const JsonNode&)> bind_optional(std::optional<T>& target, F read) {
  return [&target, read](const JsonNode& n) -> ReadStatus {
    T value{};
    if (auto e = read(n, value)) return e;
    target = std::move(value);
    return std::nullopt;
  };
}

}  // namespace

ReadStatus read_u16(const JsonNode& n, std::uint16_t& out) { return read_integer(n, out, "u16"); }
ReadStatus read_u32(const JsonNode& n, std::uint32_t& out) { return read_integer(n, out, "u32"); }
ReadStatus read_u64(const JsonNode& n, std::uint64_t& out) { return read_integer(n, out, "u64"); }
ReadStatus read_i64(const JsonNode& n, std::int64_t& out) { return read_integer(n, out, "i64"); }

ReadStatus read_record(const JsonNode& n, std::string_view type_name, std::string_view array_expect,
                       std::span<const FieldSpec> fields) {
  if (n.kind == JsonNode::Kind::object) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : n.members) {
      std::size_t i = 0;
      while (i < fields.size() && fields[i].key != key) ++i;
      if (i == fields.size()) continue;  // unknown keys are skipped, repeated or not
      if (seen[i]) return JsonError{fmt::format("duplicate field `{}`", key), value.end};
      seen[i] = true;
      if (fields[i].nullable && value.kind == JsonNode::Kind::null) continue;
      if (auto e = fields[i].read(value)) return e;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (seen[i] || fields[i].nullable || fields[i].has_default) continue;
      return JsonError{fmt::format("missing field `{}`", fields[i].key), n.end};
    }
    return std::nullopt;
  }
  if (n.kind == JsonNode::Kind::array) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < n.items.size()) {
        const JsonNode& value = n.items[i];
        if (fields[i].nullable && value.kind == JsonNode::Kind::null) continue;
        if (auto e = fields[i].read(value)) return e;
      } else if (!fields[i].has_default) {
        return JsonError{fmt::format("invalid length {}, expected {}", i, array_expect), n.end};
      }
    }
    if (n.items.size() > fields.size()) {
      if (n.from_text) {
        // Reading text stops at the first element too many, where a closing
        // bracket was due.
        JsonPos at = n.items[fields.size() - (fields.empty() ? 0 : 1)].end;
        at.column += 1;
        return JsonError{"trailing characters", at};
      }
      return JsonError{fmt::format("invalid length {}, expected fewer elements in array", n.items.size()), n.end};
    }
    return std::nullopt;
  }
  return invalid_type(n, type_name);
}

std::function<ReadStatus(const JsonNode&)> bind(std::string& t) {
  return [&t](const JsonNode& n) { return read_string(n, t); };
}
std::function<ReadStatus(const JsonNode&)> bind(std::optional<std::string>& t) { return bind_optional(t, read_string); }
std::function<ReadStatus(const JsonNode&)> bind(bool& t) {
  return [&t](const JsonNode& n) { return read_bool(n, t); };
}
std::function<ReadStatus(const JsonNode&)> bind(std::optional<bool>& t) { return bind_optional(t, read_bool); }
std::function<ReadStatus(const JsonNode&)> bind(std::uint16_t& t) {
  return [&t](const JsonNode& n) { return read_u16(n, t); };
}
std::function<ReadStatus(const JsonNode&)> bind(std::optional<std::uint16_t>& t) { return bind_optional(t, read_u16); }
std::function<ReadStatus(const JsonNode&)> bind(std::uint32_t& t) {
  return [&t](const JsonNode& n) { return read_u32(n, t); };
}
std::function<ReadStatus(const JsonNode&)> bind(std::uint64_t& t) {
  return [&t](const JsonNode& n) { return read_u64(n, t); };
}
std::function<ReadStatus(const JsonNode&)> bind(std::optional<std::uint64_t>& t) { return bind_optional(t, read_u64); }
std::function<ReadStatus(const JsonNode&)> bind(std::optional<std::int64_t>& t) { return bind_optional(t, read_i64); }

}  // namespace tl::core
