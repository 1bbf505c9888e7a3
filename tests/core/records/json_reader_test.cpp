// The strict reader's rules, seen through small records: syntax, nesting,
// positions, types, integer widths, repeated keys and the array form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "base/input_limits.hpp"
#include "core/records/agent_details.hpp"
#include "core/records/agent_state_raw.hpp"
#include "core/records/av_channel.hpp"
#include "core/records/error_response.hpp"
#include "core/records/json_node.hpp"
#include "core/records/sound_check_notice.hpp"

namespace tl::core {
namespace {

using ::testing::HasSubstr;

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, SyntaxFailuresNameLineAndColumn) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\nx", "trailing characters at line 3 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":01}", "invalid number at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"{\"a\":tru}", "expected ident at line 1 column 9"},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text(), c.message) << c.text;
  }
}

TEST(JsonReader, WhitespaceAroundTheValueIsAllowed) {
  for (const char* text : {" \t\r\n{}\n", "{}\r\n", "\n[1]\n\n"}) EXPECT_TRUE(parse_json(text).has_value()) << text;
}

TEST(JsonReader, NestingStopsAt128Levels) {
  EXPECT_TRUE(parse_json(nested(127)).has_value());
  EXPECT_TRUE(parse_json(nested(128)).has_value());
  auto deep = parse_json(nested(129));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  // Also inside a value that the record skips.
  auto skipped = Tenant::deserialize_from_str("{\"id\":\"t\",\"name\":\"n\",\"x\":" + nested(200) + "}");
  ASSERT_FALSE(skipped.has_value());
  EXPECT_THAT(skipped.error().message(), HasSubstr("recursion limit exceeded at line 1"));
}

TEST(JsonReader, StringEscapesAndUnicode) {
  auto r = parse_json(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00é")");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->string, "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80\xC3\xA9");
  EXPECT_FALSE(parse_json(R"("\ud83d")").has_value());
  EXPECT_FALSE(parse_json(R"("\ude00")").has_value());
}

TEST(JsonReader, NumbersKeepTheirKind) {
  auto big = parse_json("18446744073709551615");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->kind, JsonNode::Kind::unsigned_int);
  EXPECT_EQ(big->unsigned_int, 18446744073709551615ull);
  auto neg = parse_json("-9223372036854775808");
  ASSERT_TRUE(neg.has_value());
  EXPECT_EQ(neg->kind, JsonNode::Kind::negative_int);
  // Beyond 64 bits an integer can only be kept as floating point.
  auto huge = parse_json("18446744073709551616");
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->kind, JsonNode::Kind::floating);
  EXPECT_EQ(parse_json("1.0")->kind, JsonNode::Kind::floating);
  EXPECT_EQ(parse_json("1e3")->kind, JsonNode::Kind::floating);
}

// Field failures through real records: key matching, types, widths, nulls.
TEST(JsonReader, FieldFailuresTable) {
  struct Case {
    std::string text;
    std::string message;  // the whole text, position included
  } cases[] = {
      {R"({"id":"a","id":"b","name":"n"})", "duplicate field `id` at line 1 column 18"},
      {R"({"id":"a"})", "missing field `name` at line 1 column 10"},
      {R"({"id":5,"name":"n"})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":null,"name":"n"})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":true,"name":"n"})", "invalid type: boolean `true`, expected a string at line 1 column 10"},
      {R"({"id":1.5,"name":"n"})", "invalid type: floating point `1.5`, expected a string at line 1 column 9"},
      {R"({"id":{},"name":"n"})", "invalid type: map, expected a string at line 1 column 8"},
      {R"({"id":[],"name":"n"})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"("t")", "invalid type: string \"t\", expected struct Tenant at line 1 column 3"},
      {R"(["t"])", "invalid length 1, expected struct Tenant with 2 elements at line 1 column 5"},
      {R"(["t","n","x"])", "trailing characters at line 1 column 9"},
      {"{\n  \"id\": \"a\",\n  \"name\": 7\n}", "invalid type: integer `7`, expected a string at line 3 column 11"},
  };
  for (const auto& c : cases) {
    auto r = Tenant::deserialize_from_str(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(JsonReader, IntegerWidthsTable) {
  struct Case {
    std::string status_code;
    std::string failure;  // empty: reads
  } cases[] = {
      {"0", ""},
      {"65535", ""},
      {"65536", "invalid value: integer `65536`, expected u16"},
      {"70000", "invalid value: integer `70000`, expected u16"},
      {"-1", "invalid value: integer `-1`, expected u16"},
      {"404.0", "invalid type: floating point `404.0`, expected u16"},
      {"4e2", "invalid type: floating point `400.0`, expected u16"},
      {"\"404\"", "invalid type: string \"404\", expected u16"},
      {"null", ""},
  };
  for (const auto& c : cases) {
    auto r = ErrorResponse::deserialize_from_str(R"({"statusCode":)" + c.status_code + "}");
    if (c.failure.empty()) {
      EXPECT_TRUE(r.has_value()) << c.status_code;
    } else {
      ASSERT_FALSE(r.has_value()) << c.status_code;
      EXPECT_THAT(r.error().message(), HasSubstr(c.failure + " at line 1 column ")) << c.status_code;
    }
  }
}

TEST(JsonReader, UnknownKeysAreSkippedEvenWhenRepeated) {
  auto r = Tenant::deserialize_from_str(R"({"x":[1,{"y":null}],"id":"t","x":2,"ID":"no","name":"n"})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->id, "t");
  EXPECT_EQ(r->name, "n");
}

TEST(JsonReader, ParsedValuesFailWithoutPosition) {
  auto r = Tenant::deserialize_from_value(nlohmann::json{{"id", 1}, {"name", "n"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid type: integer `1`, expected a string");
  auto longer = Tenant::deserialize_from_value(nlohmann::json::array({"t", "n", "x"}));
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error().message(), "invalid length 3, expected fewer elements in array");
}

TEST(JsonReader, DeepParsedValuesFailInsteadOfExhaustingTheStack) {
  nlohmann::json deep = nlohmann::json::array();
  for (int i = 0; i < 100000; ++i) deep = nlohmann::json::array({std::move(deep)});
  nlohmann::json payload = {{"avChannelId", "c"}, {"extra", std::move(deep)}};
  auto r = SoundCheckStartNotice::deserialize(payload);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "recursion limit exceeded");

  nlohmann::json fits = nlohmann::json::array();
  for (int i = 0; i < 126; ++i) fits = nlohmann::json::array({std::move(fits)});
  EXPECT_TRUE(SoundCheckStartNotice::deserialize({{"extra", std::move(fits)}}).has_value());
}

// Each value costs a node of its own, so a long run of tiny values is refused
// by count before it can cost many times its size.
TEST(JsonReader, ValuesPerDocumentAreCapped) {
  auto zeros = [](std::size_t n) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += i ? ",0" : "0";
    return text + "]";
  };
  // The array itself is one value.
  auto at_limit = parse_json(zeros(limits::json_values - 1));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().text();
  EXPECT_EQ(at_limit->items.size(), limits::json_values - 1);

  const std::string over = zeros(limits::json_values);
  auto refused = parse_json(over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "too many values at line 1 column " + std::to_string(over.size() - 1));
  auto record = AVChannel::deserialize_list_from_str(over);
  ASSERT_FALSE(record.has_value());
  EXPECT_THAT(record.error().message(), HasSubstr("too many values at line 1"));

  nlohmann::json wide = nlohmann::json::array();
  for (std::size_t i = 0; i < limits::json_values; ++i) wide.push_back(0);
  auto from_value = SoundCheckStartNotice::deserialize({{"avChannelId", "c"}, {"extra", std::move(wide)}});
  ASSERT_FALSE(from_value.has_value());
  EXPECT_EQ(from_value.error().message(), "too many values");
}

TEST(JsonReader, BytesAreCheckedAsUtf8) {
  const std::uint8_t bad[] = {'{', '"', 'i', 'd', '"', ':', '"', 0xFF, '"', ',', '"',
                              'n', 'a', 'm', 'e', '"', ':', '"', 'n',  '"', '}'};
  auto r = Tenant::deserialize_from_slice(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("invalid unicode code point at line 1"));
  const std::string good = R"({"id":"é","name":"n"})";
  auto ok = Tenant::deserialize_from_slice({reinterpret_cast<const std::uint8_t*>(good.data()), good.size()});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->id, "é");
}

}  // namespace
}  // namespace tl::core
