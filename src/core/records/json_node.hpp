#pragma once
// A parsed JSON document that keeps what record reading needs and a generic
// JSON value loses: repeated keys in their order and the position where each
// value ends, so that failures can name a line and column.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/failure.hpp"

namespace tl::core {

// Line and column of the last byte of a value, both from 1. A node built from
// an already parsed value has no position (line 0).
struct JsonPos {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool known() const { return line != 0; }
};

// A reading failure: the reader's message and where it happened.
struct JsonError {
  std::string message;
  JsonPos pos;
  // The message with " at line L column C" when the position is known.
  std::string text() const;
};

class JsonNode {
 public:
  enum class Kind { null, boolean, unsigned_int, negative_int, floating, string, array, object };

  // Defined where JsonNode is complete: the vectors below hold JsonNode
  // itself, and clang instantiates their members at the class's closing brace.
  JsonNode();
  JsonNode(const JsonNode&);
  JsonNode(JsonNode&&) noexcept;
  JsonNode& operator=(const JsonNode&);
  JsonNode& operator=(JsonNode&&) noexcept;
  ~JsonNode();

  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t unsigned_int = 0;
  std::int64_t negative_int = 0;
  double floating = 0.0;
  std::string string;
  std::vector<JsonNode> items;
  // Object members in document order; a key may occur more than once.
  std::vector<std::pair<std::string, JsonNode>> members;
  JsonPos end;
  // True when the node came from text, where extra array elements are
  // reported as trailing characters rather than as a length.
  bool from_text = false;
};

// Strict reader: one value with optional surrounding whitespace, nesting up to
// `limits::json_depth` (128) levels, at most `limits::json_values` values
// ("too many values"), strings checked as UTF-8. Usable on text and on raw
// bytes.
std::expected<JsonNode, JsonError> parse_json(std::string_view text);

// The same tree from a generic value (no positions, no repeated keys). Values
// nested deeper than 128 levels, or more of them than text may hold, fail like
// they do in text, so that a hostile payload cannot exhaust the stack or the
// memory.
std::expected<JsonNode, JsonError> node_from_value(const nlohmann::json& value);

// Back to a generic value; a repeated key keeps its last value.
nlohmann::json node_to_value(const JsonNode& node);

// What a value is, as reading failures name it: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "map", "sequence".
std::string describe_unexpected(const JsonNode& node);

}  // namespace tl::core
