// The backend and Engine records: which keys each takes, which must be there,
// which may be null, and that both agent record styles convert without loss.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/records/agent_details.hpp"
#include "core/records/av_channel.hpp"
#include "core/records/command_request_variant.hpp"
#include "core/records/error_response.hpp"
#include "core/records/event_token_response.hpp"
#include "core/records/sound_check_notice.hpp"

namespace tl::core {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

AgentDetails full_details() {
  AgentDetails d;
  d.id = "agent-1";
  d.name = "Hall A";
  d.is_active = true;
  d.is_connected = true;
  d.is_streaming = false;
  d.is_audio_enabled = true;
  d.is_video_enabled = false;
  d.is_speaker_enabled = true;
  d.is_muted = true;
  d.client_type = "agent";
  d.client_browser_name = "TessaraloomAgent";
  d.client_browser_version = "0.2.16";
  d.client_os = "macos";
  d.client_network = "wifi";
  d.current_audio_device_name = "Mic \"1\"";
  d.current_video_device_name = "cam";
  d.current_speaker_device_name = "spk";
  d.tenant = {"t-1", "Tenant Ü"};
  d.current_event_occurrence = StreamSession{"occ-1"};
  d.av_channel = AVChannelRef{"ch-1", std::nullopt};
  d.lk_room_name = "room";
  d.lk_participant_identity = "ident";
  d.lk_participant_name = "pname";
  return d;
}

TEST(AgentDetails, MinimalRecordTakesDefaults) {
  auto r = AgentDetails::deserialize_from_str(R"({"id":"a","tenant":{"id":"t","name":"n"}})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  AgentDetails expected;
  expected.id = "a";
  expected.tenant = {"t", "n"};
  EXPECT_EQ(*r, expected);
}

TEST(AgentDetails, RequiredAndNullRulesTable) {
  const std::string tenant = R"("tenant":{"id":"t","name":"n"})";
  struct Case {
    std::string text;
    std::string failure;  // empty: reads
  } cases[] = {
      {R"({"id":"a"})", "missing field `tenant`"},
      {R"({"tenant":{"id":"t","name":"n"}})", "missing field `id`"},
      {R"({"id":"a","tenant":null})", "invalid type: null, expected struct Tenant"},
      {R"({"id":"a","tenant":{"id":"t"}})", "missing field `name`"},
      {R"({"id":"a",)" + tenant + R"(,"isMuted":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"a",)" + tenant + R"(,"isMuted":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"id":"a",)" + tenant + R"(,"name":null,"avChannel":null,"currentEventOccurrence":null})", ""},
      {R"({"id":"a",)" + tenant + R"(,"avChannel":{"name":"x"}})", "missing field `id`"},
      {R"({"id":"a",)" + tenant + R"(,"isMuted":true,"isMuted":false})", "duplicate field `isMuted`"},
      {R"({"id":"a",)" + tenant + R"(,"clientOs":5})", ""},  // not the key "clientOS": skipped
      {R"(["a"])", "invalid length 1, expected struct AgentDetails with 23 elements"},
      {R"(7)", "invalid type: integer `7`, expected struct AgentDetails"},
  };
  for (const auto& c : cases) {
    auto r = AgentDetails::deserialize_from_str(c.text);
    if (c.failure.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_THAT(r.error().message(), StartsWith(c.failure + " at line 1 column ")) << c.text;
    }
  }
}

TEST(AgentDetails, EachStyleReadsOnlyItsOwnKeys) {
  AgentDetails d = full_details();
  nlohmann::ordered_json camel = nlohmann::ordered_json::object();
  d.serialize_entry(camel);
  nlohmann::ordered_json snake = nlohmann::ordered_json::object();
  d.to_raw().serialize_entry(snake);

  auto raw_from_camel = AgentDetailsRaw::deserialize_from_str(camel["agent_details"].dump());
  ASSERT_TRUE(raw_from_camel.has_value());
  AgentDetailsRaw kept;
  kept.id = d.id;
  kept.name = d.name;
  kept.tenant = d.tenant;
  EXPECT_EQ(*raw_from_camel, kept);

  auto details_from_snake = AgentDetails::deserialize_from_str(snake["agent_details"].dump());
  ASSERT_TRUE(details_from_snake.has_value());
  EXPECT_EQ(details_from_snake->to_raw(), kept);
}

TEST(AgentDetails, BothStylesRoundTripWithoutLoss) {
  AgentDetails d = full_details();
  nlohmann::ordered_json camel = nlohmann::ordered_json::object();
  d.serialize_entry(camel);
  auto back = AgentDetails::deserialize_from_str(camel["agent_details"].dump());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, d);

  nlohmann::ordered_json snake = nlohmann::ordered_json::object();
  d.to_raw().serialize_entry(snake);
  auto raw = AgentDetailsRaw::deserialize_from_value(nlohmann::json(snake["agent_details"]));
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  EXPECT_EQ(raw->to_details(), d);
  EXPECT_EQ(snake["agent_details"]["av_channel"].dump(), R"({"id":"ch-1","name":null})");
  EXPECT_EQ(camel["agent_details"].begin().key(), "id");
  EXPECT_EQ(camel["agent_details"]["clientOS"], "macos");
}

TEST(AgentDetails, RawDefaultsEveryFieldAndAcceptsShortArrays) {
  auto empty = AgentDetailsRaw::deserialize_from_str("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, AgentDetailsRaw{});
  auto arr = AgentDetailsRaw::deserialize_from_str(R"(["a", null, true])");
  ASSERT_TRUE(arr.has_value()) << arr.error().message();
  EXPECT_EQ(arr->id, "a");
  EXPECT_TRUE(arr->is_active);
  auto bad_tenant = AgentDetailsRaw::deserialize_from_str(R"({"tenant":{"id":"t"}})");
  ASSERT_FALSE(bad_tenant.has_value());
  EXPECT_THAT(bad_tenant.error().message(), StartsWith("missing field `name`"));
  auto null_tenant = AgentDetailsRaw::deserialize_from_str(R"({"tenant":null})");
  ASSERT_FALSE(null_tenant.has_value());
  EXPECT_THAT(null_tenant.error().message(), StartsWith("invalid type: null, expected struct Tenant"));
  EXPECT_TRUE(AgentDetailsRaw::deserialize_from_str(R"({"current_event_occurrence":null,"av_channel":null})"));
}

TEST(AgentDetails, DebugTextNamesEveryField) {
  std::string text = full_details().to_debug_string();
  EXPECT_THAT(text, StartsWith("AgentDetails { id: \"agent-1\""));
  for (const char* part :
       {"client_os: Some(\"macos\")", "tenant: Tenant { id: \"t-1\"", "Some(StreamSession { id: \"occ-1\" })",
        "Some(AVChannel { id: \"ch-1\", name: None })", "lk_participant_name: Some(\"pname\") }"})
    EXPECT_THAT(text, HasSubstr(part));
}

TEST(AVChannel, ListsAndChannelsTable) {
  struct Case {
    std::string text;
    std::string failure;
    std::size_t count = 0;
  } cases[] = {
      {R"({"avs":[]})", "", 0},
      {R"({"avs":[{"id":"c","extra":{"deep":[1,2]}},["d",null,"en",null,null,null,null]]})", "", 2},
      {R"({"avs":[["d",null,"en"]]})", "invalid length 3, expected struct AVChannel with 7 elements"},
      {R"({"avs":null})", "invalid type: null, expected a sequence"},
      {R"({"avs":{}})", "invalid type: map, expected a sequence"},
      {R"({})", "missing field `avs`"},
      {R"({"avs":[null]})", "invalid type: null, expected struct AVChannel"},
      {R"({"avs":[["c"]]})", "invalid length 1, expected struct AVChannel with 7 elements"},
      {R"({"avs":[{"id":"c","status":1}]})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = AVChannelsResponse::deserialize_from_str(c.text);
    if (c.failure.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
      EXPECT_EQ(r->avs.size(), c.count);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_THAT(r.error().message(), StartsWith(c.failure + " at line 1 column ")) << c.text;
    }
  }
}

TEST(AVChannel, ListReadersAgree) {
  const std::string text = R"([{"id":"c","label":"L","languageCode":"en","status":"live"}])";
  auto from_text = AVChannel::deserialize_list_from_str(text);
  auto from_value = AVChannel::deserialize_list_from_value(nlohmann::json::parse(text));
  auto from_bytes =
      AVChannel::deserialize_list_from_slice({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  ASSERT_TRUE(from_text && from_value && from_bytes);
  EXPECT_EQ(*from_text, *from_value);
  EXPECT_EQ(*from_text, *from_bytes);
  EXPECT_EQ((*from_text)[0].language_code, "en");
  EXPECT_EQ((*from_text)[0].name, std::nullopt);

  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  AVChannel::serialize_list_entry(o, *from_text);
  EXPECT_EQ(o.dump(), R"({"avs":[{"id":"c","label":"L","languageCode":"en","lastActivityAt":null,"name":null,)"
                      R"("description":null,"status":"live"}]})");
  auto null_list = AVChannel::deserialize_list_from_value(nullptr);
  ASSERT_FALSE(null_list.has_value());
  EXPECT_EQ(null_list.error().message(), "invalid type: null, expected a sequence");
}

TEST(AVChannelRef, FullChannelReadsAsShortRecord) {
  auto r = AgentDetails::deserialize_from_str(
      R"({"id":"a","tenant":{"id":"t","name":"n"},"avChannel":{"id":"c","label":"L","languageCode":"en",)"
      R"("lastActivityAt":"x","name":"Main","description":"d","status":"s"}})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->av_channel.has_value());
  EXPECT_EQ(*r->av_channel, (AVChannelRef{"c", "Main"}));
  auto arr = AVChannelRef::deserialize_from_str(R"([])");
  ASSERT_FALSE(arr.has_value());
  EXPECT_THAT(arr.error().message(), StartsWith("invalid length 0, expected struct AVChannel with 2 elements"));
  auto occ = StreamSession::deserialize_from_str(R"([])");
  ASSERT_FALSE(occ.has_value());
  EXPECT_THAT(occ.error().message(), StartsWith("invalid length 0, expected struct StreamSession with 1 element "));
}

TEST(EventTokenResponse, BothKeysRequired) {
  auto ok = EventTokenResponse::deserialize_from_str(R"({"accessToken":"tok","livekitUrl":"wss://lk","x":1})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->access_token, "tok");
  EXPECT_EQ(ok->livekit_url, "wss://lk");
  auto missing = EventTokenResponse::deserialize_from_str(R"({"accessToken":"tok"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), StartsWith("missing field `livekitUrl`"));
}

TEST(ErrorResponse, AnyObjectReads) {
  auto empty = ErrorResponse::deserialize_from_str("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->message || empty->error || empty->status_code);
  auto full = ErrorResponse::deserialize_from_str(R"({"message":"m","error":"Bad","statusCode":404,"more":[]})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->status_code, 404);
  auto arr = ErrorResponse::deserialize_from_str("[]");
  ASSERT_FALSE(arr.has_value());
  EXPECT_THAT(arr.error().message(), StartsWith("invalid length 2, expected struct ErrorResponse with 3 elements"));
  EXPECT_FALSE(ErrorResponse::deserialize_from_str("{} {}"));
  EXPECT_FALSE(ErrorResponse::deserialize_from_str("<html>"));
}

TEST(SoundCheckNotice, EndsAtIsAWholeNumberOfMilliseconds) {
  struct Case {
    nlohmann::json value;
    std::string failure;
  } cases[] = {
      {nlohmann::json::object(), ""},
      {{{"avChannelId", "c"}, {"soundCheckId", "s"}, {"endsAt", 1765000000000}}, ""},
      {{{"endsAt", -5}}, ""},
      {{{"endsAt", 1765000000000.5}}, "invalid type: floating point `1765000000000.5`, expected i64"},
      {{{"endsAt", 1e3}}, "invalid type: floating point `1000.0`, expected i64"},
      {{{"endsAt", 9223372036854775808ull}}, "invalid value: integer `9223372036854775808`, expected i64"},
      {{{"endsAt", "1"}}, "invalid type: string \"1\", expected i64"},
      {nlohmann::json::array({"c", "s"}), "invalid length 2, expected struct SoundCheckStartNotice with 3 elements"},
  };
  for (const auto& c : cases) {
    auto r = SoundCheckStartNotice::deserialize(c.value);
    if (c.failure.empty()) {
      EXPECT_TRUE(r.has_value()) << c.value.dump();
    } else {
      ASSERT_FALSE(r.has_value()) << c.value.dump();
      EXPECT_EQ(r.error().message(), c.failure);
    }
  }
  auto full = SoundCheckStartNotice::deserialize({{"avChannelId", "c"}, {"endsAt", 1765000000000}});
  EXPECT_EQ(full->ends_at, 1765000000000);
  EXPECT_EQ(full->sound_check_id, std::nullopt);
  auto stop = SoundCheckStopNotice::deserialize({{"avChannelId", "c"}, {"soundCheckId", nullptr}});
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->av_channel_id, "c");
  auto wrong = SoundCheckStopNotice::deserialize("x");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "invalid type: string \"x\", expected struct SoundCheckStopNotice");
}

}  // namespace
}  // namespace tl::core

namespace tl::core {
namespace {

TEST(CommandRequestVariant, OnlySetAudioDevice) {
  auto ok = CommandRequest::match_variant(std::string_view("SetAudioDevice"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, CommandRequestVariant::SetAudioDevice);
  auto unknown = CommandRequest::match_variant(std::string_view("setAudioDevice"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(), "unknown variant `setAudioDevice`, expected `SetAudioDevice`");
  JsonNode stop;
  stop.kind = JsonNode::Kind::string;
  stop.string = "Stop";
  stop.end = {1, 7};
  auto positioned = CommandRequest::match_variant(stop);
  EXPECT_EQ(positioned.error().text(), "unknown variant `Stop`, expected `SetAudioDevice` at line 1 column 7");
  auto number = CommandRequest::match_variant(*parse_json("5"));
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().text(), "invalid type: integer `5`, expected variant identifier at line 1 column 1");
}

}  // namespace
}  // namespace tl::core
