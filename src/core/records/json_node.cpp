#include "core/records/json_node.hpp"

#include "base/input_limits.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tl::core {
namespace {

// Deeper documents are refused before they can exhaust the stack.
constexpr int kMaxDepth = static_cast<int>(limits::json_depth);

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<JsonNode, JsonError> document() {
    skip_ws();
    JsonNode root;
    if (auto e = value(root, kMaxDepth)) return std::unexpected(*e);
    skip_ws();
    if (i_ < s_.size()) return std::unexpected(error_here("trailing characters"));
    return root;
  }

 private:
  using Err = std::optional<JsonError>;

  JsonPos pos_of(std::size_t offset) const {
    return JsonPos{static_cast<std::uint32_t>(line_),
                   static_cast<std::uint32_t>(offset >= line_start_ ? offset - line_start_ + 1 : 0)};
  }
  // The offending byte, or the last byte when the input ended.
  JsonError error_here(std::string message) const {
    std::size_t at = i_ < s_.size() ? i_ : s_.size();
    JsonPos p = i_ < s_.size()
                    ? pos_of(at)
                    : JsonPos{static_cast<std::uint32_t>(line_), static_cast<std::uint32_t>(at - line_start_)};
    return JsonError{std::move(message), p};
  }
  JsonPos last_pos() const { return pos_of(i_ - 1); }

  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\n') {
        ++line_;
        line_start_ = i_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++i_;
    }
  }

  bool eof() const { return i_ >= s_.size(); }

  Err value(JsonNode& out, int depth) {
    out.from_text = true;
    if (eof()) return error_here("EOF while parsing a value");
    if (++values_ > limits::json_values) return error_here("too many values");
    char c = s_[i_];
    switch (c) {
      case 'n': return literal("null", out, JsonNode::Kind::null, false);
      case 't': return literal("true", out, JsonNode::Kind::boolean, true);
      case 'f': return literal("false", out, JsonNode::Kind::boolean, false);
      case '"': {
        out.kind = JsonNode::Kind::string;
        if (auto e = string(out.string)) return e;
        out.end = last_pos();
        return std::nullopt;
      }
      case '[': return array(out, depth);
      case '{': return object(out, depth);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return error_here("expected value");
    }
  }

  Err literal(std::string_view word, JsonNode& out, JsonNode::Kind kind, bool b) {
    for (char w : word) {
      if (eof()) return error_here("EOF while parsing a value");
      if (s_[i_] != w) return error_here("expected ident");
      ++i_;
    }
    out.kind = kind;
    out.boolean = b;
    out.end = last_pos();
    return std::nullopt;
  }

  Err number(JsonNode& out) {
    std::size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    if (eof()) return error_here("EOF while parsing a value");
    if (s_[i_] == '0') {
      ++i_;
      if (!eof() && s_[i_] >= '0' && s_[i_] <= '9') return error_here("invalid number");
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (!eof() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
      return error_here("invalid number");
    }
    bool is_float = false;
    if (!eof() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (eof()) return error_here("EOF while parsing a value");
      if (s_[i_] < '0' || s_[i_] > '9') return error_here("invalid number");
      while (!eof() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (!eof() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (!eof() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (eof()) return error_here("EOF while parsing a value");
      if (s_[i_] < '0' || s_[i_] > '9') return error_here("invalid number");
      while (!eof() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    std::string digits(s_.substr(start, i_ - start));
    out.end = last_pos();
    if (!is_float) {
      errno = 0;
      if (negative) {
        long long v = std::strtoll(digits.c_str(), nullptr, 10);
        if (errno == 0) {
          out.kind = v == 0 ? JsonNode::Kind::unsigned_int : JsonNode::Kind::negative_int;
          out.negative_int = v;
          out.unsigned_int = 0;
          return std::nullopt;
        }
      } else {
        unsigned long long v = std::strtoull(digits.c_str(), nullptr, 10);
        if (errno == 0) {
          out.kind = JsonNode::Kind::unsigned_int;
          out.unsigned_int = v;
          return std::nullopt;
        }
      }
      // Integers beyond 64 bits are kept as floating point, like any reader
      // without arbitrary precision does.
    }
    double d = std::strtod(digits.c_str(), nullptr);
    if (!std::isfinite(d)) return JsonError{"number out of range", out.end};
    out.kind = JsonNode::Kind::floating;
    out.floating = d;
    return std::nullopt;
  }

  Err hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return error_here("EOF while parsing a string");
      char c = s_[i_];
      std::uint32_t v;
      if (c >= '0' && c <= '9')
        v = c - '0';
      else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
      else
        return error_here("invalid escape");
      out = out * 16 + v;
      ++i_;
    }
    return std::nullopt;
  }

  // One UTF-8 sequence starting at i_, validated (no overlongs, no surrogates).
  Err utf8_sequence(std::string& out) {
    std::size_t len = utf8::sequence_length(s_, i_);
    if (len == 0) return error_here("invalid unicode code point");
    out.append(s_.substr(i_, len));
    i_ += len;
    return std::nullopt;
  }

  Err string(std::string& out) {
    ++i_;  // opening quote
    out.clear();
    for (;;) {
      if (eof()) return error_here("EOF while parsing a string");
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return std::nullopt;
      }
      if (c < 0x20) return error_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        if (auto e = utf8_sequence(out)) return e;
        continue;
      }
      ++i_;
      if (eof()) return error_here("EOF while parsing a string");
      char esc = s_[i_++];
      switch (esc) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp;
          if (auto e = hex4(cp)) return e;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return error_here("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
              return error_here("unexpected end of hex escape");
            i_ += 2;
            std::uint32_t lo;
            if (auto e = hex4(lo)) return e;
            if (lo < 0xDC00 || lo > 0xDFFF) return error_here("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          utf8::append(out, cp);
          break;
        }
        default: --i_; return error_here("invalid escape");
      }
    }
  }

  Err array(JsonNode& out, int depth) {
    if (depth-- == 0) return error_here("recursion limit exceeded");
    ++i_;
    out.kind = JsonNode::Kind::array;
    skip_ws();
    if (!eof() && s_[i_] == ']') {
      ++i_;
      out.end = last_pos();
      return std::nullopt;
    }
    for (;;) {
      out.items.emplace_back();
      if (auto e = value(out.items.back(), depth)) return e;
      skip_ws();
      if (eof()) return error_here("EOF while parsing a list");
      if (s_[i_] == ']') {
        ++i_;
        out.end = last_pos();
        return std::nullopt;
      }
      if (s_[i_] != ',') return error_here("expected `,` or `]`");
      ++i_;
      skip_ws();
      if (!eof() && s_[i_] == ']') return error_here("trailing comma");
    }
  }

  Err object(JsonNode& out, int depth) {
    if (depth-- == 0) return error_here("recursion limit exceeded");
    ++i_;
    out.kind = JsonNode::Kind::object;
    skip_ws();
    if (!eof() && s_[i_] == '}') {
      ++i_;
      out.end = last_pos();
      return std::nullopt;
    }
    for (;;) {
      if (eof()) return error_here("EOF while parsing an object");
      if (s_[i_] != '"') return error_here("key must be a string");
      std::string key;
      if (auto e = string(key)) return e;
      skip_ws();
      if (eof()) return error_here("EOF while parsing an object");
      if (s_[i_] != ':') return error_here("expected `:`");
      ++i_;
      skip_ws();
      out.members.emplace_back(std::move(key), JsonNode{});
      if (auto e = value(out.members.back().second, depth)) return e;
      skip_ws();
      if (eof()) return error_here("EOF while parsing an object");
      if (s_[i_] == '}') {
        ++i_;
        out.end = last_pos();
        return std::nullopt;
      }
      if (s_[i_] != ',') return error_here("expected `,` or `}`");
      ++i_;
      skip_ws();
      if (!eof() && s_[i_] == '}') return error_here("trailing comma");
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  std::size_t values_ = 0;
};

}  // namespace

JsonNode::JsonNode() = default;
JsonNode::JsonNode(const JsonNode&) = default;
JsonNode::JsonNode(JsonNode&&) noexcept = default;
JsonNode& JsonNode::operator=(const JsonNode&) = default;
JsonNode& JsonNode::operator=(JsonNode&&) noexcept = default;
JsonNode::~JsonNode() = default;

std::string JsonError::text() const {
  if (!pos.known()) return message;
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

std::expected<JsonNode, JsonError> parse_json(std::string_view text) { return Parser(text).document(); }

namespace {

enum class FillError { none, depth, count };

// A generic value has already paid for its own memory; the cap still holds so
// that the tree never costs more than one read from text could.
struct Filler {
  std::size_t values = 0;
  FillError error = FillError::none;

  bool fill(const nlohmann::json& v, JsonNode& n, int depth);
};

bool Filler::fill(const nlohmann::json& v, JsonNode& n, int depth) {
  using T = nlohmann::json::value_t;
  if (++values > limits::json_values) {
    error = FillError::count;
    return false;
  }
  switch (v.type()) {
    case T::null:
    case T::discarded: n.kind = JsonNode::Kind::null; break;
    case T::boolean:
      n.kind = JsonNode::Kind::boolean;
      n.boolean = v.get<bool>();
      break;
    case T::number_unsigned:
      n.kind = JsonNode::Kind::unsigned_int;
      n.unsigned_int = v.get<std::uint64_t>();
      break;
    case T::number_integer: {
      auto i = v.get<std::int64_t>();
      if (i >= 0) {
        n.kind = JsonNode::Kind::unsigned_int;
        n.unsigned_int = static_cast<std::uint64_t>(i);
      } else {
        n.kind = JsonNode::Kind::negative_int;
        n.negative_int = i;
      }
      break;
    }
    case T::number_float:
      n.kind = JsonNode::Kind::floating;
      n.floating = v.get<double>();
      break;
    case T::string:
      n.kind = JsonNode::Kind::string;
      n.string = v.get_ref<const std::string&>();
      break;
    case T::binary:
      n.kind = JsonNode::Kind::array;
      for (auto byte : v.get_binary()) {
        if (++values > limits::json_values) {
          error = FillError::count;
          return false;
        }
        n.items.emplace_back();
        n.items.back().kind = JsonNode::Kind::unsigned_int;
        n.items.back().unsigned_int = byte;
      }
      break;
    case T::array:
      if (depth == 0) {
        error = FillError::depth;
        return false;
      }
      n.kind = JsonNode::Kind::array;
      for (const auto& e : v) {
        n.items.emplace_back();
        if (!fill(e, n.items.back(), depth - 1)) return false;
      }
      break;
    case T::object:
      if (depth == 0) {
        error = FillError::depth;
        return false;
      }
      n.kind = JsonNode::Kind::object;
      for (const auto& [k, e] : v.items()) {
        n.members.emplace_back(k, JsonNode{});
        if (!fill(e, n.members.back().second, depth - 1)) return false;
      }
      break;
  }
  return true;
}

}  // namespace

std::expected<JsonNode, JsonError> node_from_value(const nlohmann::json& v) {
  JsonNode n;
  Filler filler;
  if (!filler.fill(v, n, kMaxDepth))
    return std::unexpected(
        JsonError{filler.error == FillError::count ? "too many values" : "recursion limit exceeded", {}});
  return n;
}

nlohmann::json node_to_value(const JsonNode& n) {
  switch (n.kind) {
    case JsonNode::Kind::null: return nullptr;
    case JsonNode::Kind::boolean: return n.boolean;
    case JsonNode::Kind::unsigned_int: return n.unsigned_int;
    case JsonNode::Kind::negative_int: return n.negative_int;
    case JsonNode::Kind::floating: return n.floating;
    case JsonNode::Kind::string: return n.string;
    case JsonNode::Kind::array: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& e : n.items) a.push_back(node_to_value(e));
      return a;
    }
    case JsonNode::Kind::object: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& [k, e] : n.members) o[k] = node_to_value(e);  // last one wins
      return o;
    }
  }
  return nullptr;
}

std::string describe_unexpected(const JsonNode& n) {
  switch (n.kind) {
    case JsonNode::Kind::null: return "null";
    case JsonNode::Kind::boolean: return n.boolean ? "boolean `true`" : "boolean `false`";
    case JsonNode::Kind::unsigned_int: return fmt::format("integer `{}`", n.unsigned_int);
    case JsonNode::Kind::negative_int: return fmt::format("integer `{}`", n.negative_int);
    case JsonNode::Kind::floating: {
      std::string f = fmt::format("{}", n.floating);
      if (f.find_first_of(".eEin") == std::string::npos) f += ".0";
      return fmt::format("floating point `{}`", f);
    }
    case JsonNode::Kind::string: return "string " + nlohmann::json(n.string).dump();
    case JsonNode::Kind::array: return "sequence";
    case JsonNode::Kind::object: return "map";
  }
  return "value";
}

}  // namespace tl::core
