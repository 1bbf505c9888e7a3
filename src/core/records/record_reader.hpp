#pragma once
// Reading records out of a JsonNode with one set of rules for every record:
// exact keys, unknown keys skipped, repeated keys refused, three field classes
// (required, optional, defaulted), strict types and integer widths, and the
// array form that lists the values in declaration order.

#include "base/expected.hpp"
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "core/records/json_node.hpp"

namespace tl::core {

// nullopt when the value was read.
using ReadStatus = std::optional<JsonError>;

JsonError invalid_type(const JsonNode& found, std::string_view expected);
JsonError invalid_value(const JsonNode& found, std::string_view expected);

ReadStatus read_string(const JsonNode& n, std::string& out);
ReadStatus read_bool(const JsonNode& n, bool& out);
ReadStatus read_u16(const JsonNode& n, std::uint16_t& out);
ReadStatus read_u32(const JsonNode& n, std::uint32_t& out);
ReadStatus read_u64(const JsonNode& n, std::uint64_t& out);
ReadStatus read_i64(const JsonNode& n, std::int64_t& out);

struct FieldSpec {
  std::string_view key;
  // Null reads as absent, and so does a missing key in the object form.
  bool nullable = false;
  // A missing key, or a missing trailing element of the array form, keeps the
  // default the record was built with.
  bool has_default = false;
  // Reads a present value; not called for null on a nullable field.
  std::function<ReadStatus(const JsonNode&)> read;
};

// Reads an object or array into fields bound to a freshly built record.
// `type_name` is the expectation for a value of the wrong type ("struct
// Tenant"); `array_expect` the one for a too short array ("struct Tenant
// with 2 elements").
ReadStatus read_record(const JsonNode& n, std::string_view type_name, std::string_view array_expect,
                       std::span<const FieldSpec> fields);

// A record reader over a node: T::read_node(const JsonNode&) ->
// std::expected<T, JsonError>.
template <class T>
ReadStatus read_nested(const JsonNode& n, T& out) {
  auto r = T::read_node(n);
  if (!r) return r.error();
  out = std::move(*r);
  return std::nullopt;
}

template <class T>
ReadStatus read_list(const JsonNode& n, std::vector<T>& out) {
  if (n.kind != JsonNode::Kind::array) return invalid_type(n, "a sequence");
  std::vector<T> list;
  list.reserve(n.items.size());
  for (const auto& item : n.items) {
    auto r = T::read_node(item);
    if (!r) return r.error();
    list.push_back(std::move(*r));
  }
  out = std::move(list);
  return std::nullopt;
}

// Binders: a FieldSpec reader that stores into `target`.
std::function<ReadStatus(const JsonNode&)> bind(std::string& target);
std::function<ReadStatus(const JsonNode&)> bind(std::optional<std::string>& target);
std::function<ReadStatus(const JsonNode&)> bind(bool& target);
std::function<ReadStatus(const JsonNode&)> bind(std::optional<bool>& target);
std::function<ReadStatus(const JsonNode&)> bind(std::uint16_t& target);
std::function<ReadStatus(const JsonNode&)> bind(std::optional<std::uint16_t>& target);
std::function<ReadStatus(const JsonNode&)> bind(std::uint32_t& target);
std::function<ReadStatus(const JsonNode&)> bind(std::uint64_t& target);
std::function<ReadStatus(const JsonNode&)> bind(std::optional<std::uint64_t>& target);
std::function<ReadStatus(const JsonNode&)> bind(std::optional<std::int64_t>& target);

template <class T>
std::function<ReadStatus(const JsonNode&)> bind_record(T& target) {
  return [&target](const JsonNode& n) { return read_nested(n, target); };
}
template <class T>
std::function<ReadStatus(const JsonNode&)> bind_record(std::optional<T>& target) {
  return [&target](const JsonNode& n) -> ReadStatus {
    T value;
    if (auto e = read_nested(n, value)) return e;
    target = std::move(value);
    return std::nullopt;
  };
}
template <class T>
std::function<ReadStatus(const JsonNode&)> bind_list(std::vector<T>& target) {
  return [&target](const JsonNode& n) { return read_list(n, target); };
}

// The three public reader paths over one node reader. Failures carry the
// reader's message, with the line and column when read from text or bytes.
template <class T>
Result<T> read_from_text(std::string_view text) {
  auto node = parse_json(text);
  if (!node) return fail(node.error().text());
  auto r = T::read_node(*node);
  if (!r) return fail(r.error().text());
  return std::move(*r);
}
template <class T>
Result<T> read_from_value(const nlohmann::json& value) {
  auto node = node_from_value(value);
  if (!node) return fail(node.error().text());
  auto r = T::read_node(*node);
  if (!r) return fail(r.error().text());
  return std::move(*r);
}

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace tl::core
