// The configuration record's reading rules and its exact text form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/config/agent_config.hpp"

namespace tl::core {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string golden_default() {
  std::ifstream in(std::string(TL_SOURCE_DIR) + "/tests/core/config/default_config.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string kSections = R"("server":{},"audio":{},"agent":{},"logging":{})";

std::string with_sections(const std::string& rest) { return "{" + kSections + rest + "}"; }

TEST(AgentConfig, DefaultTextIsExact) {
  auto text = AgentConfig::make_default().write_pretty();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, golden_default());
  EXPECT_THAT(*text, StartsWith("{\n  \"server\": {\n    \"allow_self_signature\": false\n  },\n"));
  EXPECT_THAT(*text, ::testing::EndsWith("\n  \"custom\": {}\n}"));
}

TEST(AgentConfig, SectionsOnlyReadWithoutSessionAndWriteBackNull) {
  auto c = AgentConfig::deserialize(with_sections(""));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_FALSE(c->agent_state.has_value());
  EXPECT_TRUE(c->custom.empty());
  EXPECT_TRUE(c->agent.auto_start);
  EXPECT_TRUE(c->agent.enable_livekit);
  EXPECT_TRUE(c->logging.console_logging);
  EXPECT_EQ(c->logging.level, "info");
  EXPECT_EQ(c->audio.sample_rate, 16000u);
  EXPECT_EQ(c->audio.buffer_size, 1024u);
  auto text = c->write_pretty();
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, HasSubstr("\n  \"agent_state\": null,\n  \"custom\": {}\n}"));
}

TEST(AgentConfig, ReadingRulesTable) {
  struct Case {
    std::string text;
    std::string failure;  // empty: reads
  } cases[] = {
      {"{}", "missing field `server`"},
      {R"({"server":{},"audio":{},"agent":{}})", "missing field `logging`"},
      {with_sections(R"(,"logging":{})"), "duplicate field `logging`"},
      {R"({"server":{},"audio":{},"agent":{},"logging":{"level":"a","level":"b"}})", "duplicate field `level`"},
      {R"({"server":{},"audio":{"sample_rate":16000.0},"agent":{},"logging":{}})",
       "invalid type: floating point `16000.0`, expected u32"},
      {R"({"server":{},"audio":{"sample_rate":-1},"agent":{},"logging":{}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"server":{},"audio":{"sample_rate":4294967296},"agent":{},"logging":{}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"server":{},"audio":{"buffer_size":4294967296},"agent":{},"logging":{}})", ""},
      {R"({"server":{},"audio":{"buffer_size":18446744073709551616},"agent":{},"logging":{}})",
       "invalid type: floating point"},
      {R"({"server":{},"audio":{},"agent":{},"logging":{"log_file":null}})", ""},
      {R"({"server":{},"audio":{},"agent":{},"logging":{"level":null}})", "invalid type: null, expected a string"},
      {R"({"server":{},"audio":{},"agent":{"auto_start":null},"logging":{}})",
       "invalid type: null, expected a boolean"},
      {R"({"server":{},"audio":{},"agent":{"auto_start":"yes"},"logging":{}})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"server":null,"audio":{},"agent":{},"logging":{}})", "invalid type: null, expected struct ServerConfig"},
      {R"({"server":{},"audio":5,"agent":{},"logging":{}})", "invalid type: integer `5`, expected struct AudioConfig"},
      {R"({"server":{},"audio":{},"agent":[],"logging":{}})",
       "invalid length 0, expected struct AgentSettings with 8 elements"},
      {R"({"server":{},"audio":{},"agent":{},"logging":[]})",
       "invalid length 1, expected struct LoggingConfig with 3 elements"},
      {with_sections(R"(,"agent_state":null)"), ""},
      {with_sections(R"(,"custom":null)"), "invalid type: null, expected a map"},
      {with_sections(R"(,"custom":[])"), "invalid type: sequence, expected a map"},
      {with_sections(R"(,"Server":1,"extra":{"x":[1]})"), ""},
      {R"({"server":{},"audio":{},"agent":{"Name":1,"other":null},"logging":{}})", ""},
      {with_sections("") + " x", "trailing characters"},
      {"\xEF\xBB\xBF" + with_sections(""), "expected value"},
      {with_sections("") + "\n", ""},
      {"[{},{},{},{}]", "invalid length 4, expected struct AgentConfig with 6 elements"},
      {"[{},{},{},{},null]", ""},
      {R"([{},[null],[null,null,true,false,null,null,null,null],["debug",null],null,{"k":1}])", ""},
      {"[{},{},{},{},null,{},1]", "trailing characters"},
      {"[{},[],{},{},null]", "invalid length 0, expected struct AudioConfig with 4 elements"},
      {"\"cfg\"", "invalid type: string \"cfg\", expected struct AgentConfig"},
      {with_sections(R"(,"agent_state":{"session_expire_at":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& c : cases) {
    auto r = AgentConfig::deserialize(c.text);
    if (c.failure.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_THAT(r.error().message(), StartsWith(c.failure)) << c.text;
      EXPECT_THAT(r.error().message(), HasSubstr(" at line 1 column ")) << c.text;
    }
  }
}

TEST(AgentConfig, FailuresGiveLineAndColumn) {
  std::string text = golden_default();
  std::string broken = text;
  broken.replace(broken.find("\"level\": \"info\""), 15, "\"level\": 5    ");
  auto r = AgentConfig::deserialize(broken);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid type: integer `5`, expected a string at line 22 column 14");
}

TEST(AgentConfig, CustomKeepsTheLastOfRepeatedKeys) {
  auto c = AgentConfig::deserialize(
      with_sections(R"(,"custom":{"k":1,"k":2,"o":{"z":1,"a":[true,null,1.5,"s"],"z":3},"audio_device_pref":"Mic"})"));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->custom.at("k"), 2);
  EXPECT_EQ(c->custom.at("audio_device_pref"), "Mic");
  auto text = c->write_pretty();
  ASSERT_TRUE(text.has_value());
  // Nested objects come out with their keys in byte order.
  EXPECT_THAT(*text, HasSubstr("\"o\": {\n      \"a\": [\n        true,\n        null,\n        1.5,\n        \"s\"\n"
                               "      ],\n      \"z\": 3\n    }"));
}

TEST(AgentConfig, WriteThenReadGivesTheSameBytes) {
  AgentConfig c = AgentConfig::make_default();
  c.server.allow_self_signature = true;
  c.audio.input_device = "USB \"Mic\" \\ é 😀";
  c.audio.buffer_size = 18446744073709551615ull;
  c.audio.sample_rate = 4294967295u;
  c.agent.name = "tab\there\nnl\x01\x1f/slash";
  c.agent.client_id = "0b4f2c1e-8d7a-4c3b-9e2f-1a2b3c4d5e6f";
  c.logging.log_file = "/var/log/tessaraloom/agent.log";
  c.logging.level = "debug";
  c.agent_state->session_token = "tok";
  c.agent_state->avs.push_back(AVChannel{"c1", "L", std::nullopt, std::nullopt, "N", std::nullopt, "s"});
  c.agent_state->avs_last_fetched = 1765000000;
  c.custom["audio_device_pref"] = "Built-in";
  c.custom["n"] = nlohmann::json::object({{"b", 1}, {"a", nlohmann::json::array()}});
  auto first = c.write_pretty();
  ASSERT_TRUE(first.has_value());
  EXPECT_THAT(*first, HasSubstr(R"("name": "tab\there\nnl\u0001\u001f/slash",)"));
  EXPECT_THAT(*first, HasSubstr(R"("input_device": "USB \"Mic\" \\ é 😀",)"));
  auto read = AgentConfig::deserialize(*first);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, c);
  auto second = read->write_pretty();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
}

TEST(AgentConfig, InvalidUtf8PathCannotBeWritten) {
  AgentConfig c = AgentConfig::make_default();
  c.logging.log_file = std::filesystem::path("/tmp/\xFF.log");
  auto text = c.write_pretty();
  ASSERT_FALSE(text.has_value());
  EXPECT_THAT(text.error().message(), HasSubstr("UTF-8"));
}

}  // namespace
}  // namespace tl::core
