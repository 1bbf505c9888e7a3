// The saved session record: defaults, widths, null rules and the round trip
// through a generic JSON value that the state store relies on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/records/agent_state_raw.hpp"

namespace tl::core {
namespace {

using ::testing::StartsWith;

AgentStateRaw full_state() {
  AgentStateRaw s;
  s.session_token = "tok-\u00e9";
  s.session_expire_at = 4294967295u;
  s.session_authenticated_at = 1765000000;
  s.is_session_valid = true;
  s.av_channel_id = "ch-1";
  s.agent_details.id = "agent-1";
  s.agent_details.name = "Hall";
  s.agent_details.is_muted = true;
  s.agent_details.client_os = "macos";
  s.agent_details.tenant = {"t", "n"};
  s.agent_details.current_event_occurrence = StreamSession{"occ"};
  s.agent_details.av_channel = AVChannelRef{"ch-1", "Main"};
  s.avs = {AVChannel{"ch-1", "L", "en", "2026-12-16T10:00:00Z", "Main", std::nullopt, "live"}, AVChannel{"ch-2"}};
  s.force_mono = false;
  s.avs_last_fetched = 18446744073709551615ull;
  return s;
}

TEST(AgentStateRaw, FieldRulesTable) {
  struct Case {
    std::string body;  // inside {...}
    std::string failure;
  } cases[] = {
      {R"("session_expire_at":4294967295)", ""},
      {R"("session_expire_at":4294967296)", "invalid value: integer `4294967296`, expected u32"},
      {R"("session_expire_at":-1)", "invalid value: integer `-1`, expected u32"},
      {R"("session_expire_at":1.0)", "invalid type: floating point `1.0`, expected u32"},
      {R"("session_authenticated_at":null)", "invalid type: null, expected u32"},
      {R"("session_token":null)", "invalid type: null, expected a string"},
      {R"("is_session_valid":null)", "invalid type: null, expected a boolean"},
      {R"("avs":null)", "invalid type: null, expected a sequence"},
      {R"("avs":[])", ""},
      {R"("avs":[{"name":"x"}])", "missing field `id`"},
      {R"("agent_details":null)", "invalid type: null, expected struct AgentDetailsRaw"},
      {R"("agent_details":{})", ""},
      {R"("agent_details":{"tenant":{"id":"t"}})", "missing field `name`"},
      {R"("force_mono":null,"av_channel_id":null,"avs_last_fetched":null)", ""},
      {R"("avs_last_fetched":-5)", "invalid value: integer `-5`, expected u64"},
      {R"("avs_last_fetched":18446744073709551615)", ""},
      {R"("session_token":"a","session_token":"b")", "duplicate field `session_token`"},
      {R"("extra":{"deep":[1]},"agent_details":{"extra":1})", ""},
  };
  for (const auto& c : cases) {
    std::string text = "{" + c.body + "}";
    auto r = AgentStateRaw::deserialize_from_str(text);
    if (c.failure.empty()) {
      ASSERT_TRUE(r.has_value()) << text << ": " << r.error().message();
      EXPECT_TRUE(r->has_value());
    } else {
      ASSERT_FALSE(r.has_value()) << text;
      EXPECT_THAT(r.error().message(), StartsWith(c.failure + " at line 1 column ")) << text;
    }
  }
}

TEST(AgentStateRaw, NullMeansNoSavedStateExceptFromAValue) {
  auto from_text = AgentStateRaw::deserialize_from_str(" null ");
  ASSERT_TRUE(from_text.has_value());
  EXPECT_FALSE(from_text->has_value());
  const std::uint8_t null_bytes[] = {'n', 'u', 'l', 'l'};
  auto from_bytes = AgentStateRaw::deserialize_from_slice(null_bytes);
  ASSERT_TRUE(from_bytes.has_value());
  EXPECT_FALSE(from_bytes->has_value());
  auto from_value = AgentStateRaw::deserialize_from_value(nullptr);
  ASSERT_FALSE(from_value.has_value());
  EXPECT_EQ(from_value.error().message(), "invalid type: null, expected struct AgentStateRaw");
}

TEST(AgentStateRaw, EmptyObjectIsTheEmptyRecord) {
  auto r = AgentStateRaw::deserialize_from_str("{}");
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, AgentStateRaw{});
  auto arr = AgentStateRaw::deserialize_from_str("[\"tok\", 5]");
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ((*arr)->session_token, "tok");
  EXPECT_EQ((*arr)->session_expire_at, 5u);
}

TEST(AgentStateRaw, CamelCaseAgentDetailsKeepOnlySharedKeys) {
  auto r = AgentStateRaw::deserialize_from_str(
      R"({"agent_details":{"id":"a","name":"N","isMuted":true,"clientOS":"macos","tenant":{"id":"t","name":"n"}}})");
  ASSERT_TRUE(r.has_value());
  const auto& d = (*r)->agent_details;
  EXPECT_EQ(d.id, "a");
  EXPECT_EQ(d.name, "N");
  EXPECT_EQ(d.tenant, (Tenant{"t", "n"}));
  EXPECT_FALSE(d.is_muted);
  EXPECT_EQ(d.client_os, std::nullopt);
}

TEST(AgentStateRaw, ValueRoundTripKeepsEveryField) {
  AgentStateRaw s = full_state();
  auto value = s.to_value();
  ASSERT_TRUE(value.has_value());
  EXPECT_TRUE((*value)["agent_details"].contains("is_muted"));
  EXPECT_TRUE((*value)["agent_details"]["current_speaker_device_name"].is_null());
  auto back = AgentStateRaw::deserialize_from_value(*value);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, s);
  auto from_text = AgentStateRaw::deserialize_from_str(s.to_ordered().dump(2));
  ASSERT_TRUE(from_text.has_value());
  EXPECT_EQ(**from_text, s);
}

TEST(AgentStateRaw, StoredFormKeepsDeclarationOrder) {
  nlohmann::ordered_json o = AgentStateRaw{}.to_ordered();
  std::vector<std::string> keys;
  for (const auto& [k, v] : o.items()) keys.push_back(k);
  EXPECT_THAT(
      keys, ::testing::ElementsAre("session_token", "session_expire_at", "session_authenticated_at", "is_session_valid",
                                   "av_channel_id", "agent_details", "avs", "force_mono", "avs_last_fetched"));
  EXPECT_EQ(o["agent_details"].size(), 23u);
  EXPECT_EQ(o["agent_details"]["tenant"].dump(), R"({"id":"","name":""})");
}

}  // namespace
}  // namespace tl::core
