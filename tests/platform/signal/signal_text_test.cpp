// Pure pieces of the signalling layer: URLs and their query keys, redaction,
// region settings, failure texts.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "livekit_rtc.pb.h"
#include "platform/signal/region_settings.hpp"
#include "platform/signal/signal_error.hpp"
#include "platform/signal/signal_keepalive.hpp"
#include "platform/signal/signal_render.hpp"
#include "platform/signal/signal_url.hpp"

namespace tl::signal {
namespace {

using namespace std::chrono_literals;

TEST(SignalUrl, ParsesSchemesHostsPortsAndBasePath) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* base;
  } cases[] = {
      {"wss://x.livekit.cloud", true, "x.livekit.cloud", "443", ""},
      {"https://x.example.com/", true, "x.example.com", "443", ""},
      {"ws://127.0.0.1:7880", false, "127.0.0.1", "7880", ""},
      {"http://host/lk/", false, "host", "80", "/lk"},
      {"ws://[::1]:9000/a?x=1", false, "::1", "9000", "/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto ep = parse_signal_url(c.url);
    ASSERT_TRUE(ep) << ep.error().message();
    EXPECT_EQ(ep->tls, c.tls);
    EXPECT_EQ(ep->host, c.host);
    EXPECT_EQ(ep->port, c.port);
    EXPECT_EQ(ep->base_path, c.base);
  }
  for (const char* bad : {"ftp://h", "127.0.0.1:7880", "ws://", "ws://user:pw@h", "ws://h:12ab"}) {
    EXPECT_FALSE(parse_signal_url(bad)) << bad;
  }
}

TEST(SignalUrl, JoinTargetCarriesTheQueryKeysButNoToken) {
  auto ep = *parse_signal_url("wss://h/base/");
  SignalOptions o;
  o.auto_subscribe = false;
  o.other_sdks = "a b";
  std::string t = signal_target(ep, o, {});
  EXPECT_EQ(t,
            "/base/rtc?auto_subscribe=0&sdk=cpp&version=0.2.16&protocol=16&client_protocol=2&adaptive_stream=0"
            "&other_sdks=a%20b");
  EXPECT_EQ(t.find("access_token"), std::string::npos);

  JoinQuery resume;
  resume.reconnect = true;
  resume.participant_sid = "PA_1";
  o.legacy_client_protocol = true;
  std::string r = signal_target(ep, o, resume);
  EXPECT_NE(r.find("&client_protocol=1&"), std::string::npos);
  EXPECT_NE(r.find("&reconnect=1&sid=PA_1"), std::string::npos);

  JoinQuery v1;
  v1.join_request = "ab+/=";
  EXPECT_EQ(signal_target(ep, o, v1), "/base/rtc/v1?join_request=ab%2B%2F%3D");
  // The region list sits right after the host; the base path is the signalling server's only.
  EXPECT_EQ(region_settings_target(ep), "/settings/regions");
}

TEST(SignalUrl, Base64IsUrlSafeWithPadding) {
  EXPECT_EQ(base64_url_encode(""), "");
  EXPECT_EQ(base64_url_encode("f"), "Zg==");
  EXPECT_EQ(base64_url_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_url_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_url_encode(std::string("\xfb\xff\xbf", 3)), "-_-_");
}

TEST(SignalUrl, OnlyLiveKitCloudHostsGetRegionFallback) {
  EXPECT_TRUE(is_cloud_host("wss://proj-abc.livekit.cloud"));
  EXPECT_TRUE(is_cloud_host("https://PROJ.LiveKit.Cloud:443/"));
  EXPECT_FALSE(is_cloud_host("wss://livekit.cloud.example.com"));
  EXPECT_FALSE(is_cloud_host("ws://127.0.0.1:7880"));
  EXPECT_FALSE(is_cloud_host("not a url"));
}

TEST(SignalUrl, RedactsTokensInQueries) {
  EXPECT_EQ(redact_url("wss://h/rtc?access_token=eyJ.secret&sdk=cpp"), "wss://h/rtc?access_token=<redacted>&sdk=cpp");
  EXPECT_EQ(redact_url("wss://h/rtc?a=1&TOKEN=x#f"), "wss://h/rtc?a=1&TOKEN=<redacted>#f");
  EXPECT_EQ(redact_url("wss://h/rtc"), "wss://h/rtc");

  const std::pair<std::string, std::string> cases[] = {
      // Keys are compared after percent-decoding, and keep their own spelling.
      {"wss://h/rtc?access%5Ftoken=s1&a=1", "wss://h/rtc?access%5Ftoken=<redacted>&a=1"},
      {"wss://h/rtc?%61ccess_token=s1", "wss://h/rtc?%61ccess_token=<redacted>"},
      {"wss://h/rtc?%74%6F%6B%65%6E=s1", "wss://h/rtc?%74%6F%6B%65%6E=<redacted>"},
      {"wss://h/rtc?tok%zzen=x&token%=y", "wss://h/rtc?tok%zzen=x&token%=y"},
      // ";" separates parameters like "&", and is kept.
      {"wss://h/rtc?a=1;token=s1;b=2", "wss://h/rtc?a=1;token=<redacted>;b=2"},
      {"wss://h/rtc?a=1;b=2&access_token=s1", "wss://h/rtc?a=1;b=2&access_token=<redacted>"},
      // Userinfo never shows, with or without a password.
      {"wss://user:pass@h:443/rtc?token=s1", "wss://***@h:443/rtc?token=<redacted>"},
      {"https://only-user@h", "https://***@h"},
      {"wss://a@b:c@h/p", "wss://***@h/p"},
      {"wss://h/path@x?a=1", "wss://h/path@x?a=1"},
      {"wss://h/p#frag@x", "wss://h/p#frag@x"},
      // The fragment follows the query's rule, with or without a query.
      {"wss://h/rtc#access_token=s1&state=2", "wss://h/rtc#access_token=<redacted>&state=2"},
      {"wss://h/rtc?a=1#token=s1", "wss://h/rtc?a=1#token=<redacted>"},
      {"wss://h/rtc#x?token=s1", "wss://h/rtc#x?token=<redacted>"},
      {"wss://h/rtc#", "wss://h/rtc#"},
      // A "://" inside a query value starts no authority; redacting twice
      // changes nothing.
      {"x?token=wss://a&b=c://u@h", "x?token=<redacted>&b=c://u@h"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(redact_url(in), out) << in;
    EXPECT_EQ(redact_url(out), out) << in;
  }
}

TEST(SignalRender, SecretsNeverReachTheDebugText) {
  livekit::SignalResponse join;
  auto* ice = join.mutable_join()->add_ice_servers();
  ice->add_urls("turn:turn.example.com:3478");
  ice->set_username("turn-user-1");
  ice->set_credential("turn-secret-1");
  join.mutable_join()->mutable_participant()->set_sid("PA_1");
  // An unknown field could be a secret of a newer protocol (Room.turn_password is 6).
  join.mutable_join()
      ->mutable_room()
      ->GetReflection()
      ->MutableUnknownFields(join.mutable_join()->mutable_room())
      ->AddLengthDelimited(6, "room-turn-password");
  std::string text = render(join);
  EXPECT_NE(text.find("PA_1"), std::string::npos);
  EXPECT_NE(text.find("turn:turn.example.com:3478"), std::string::npos);
  for (const char* secret : {"turn-user-1", "turn-secret-1", "room-turn-password"})
    EXPECT_EQ(text.find(secret), std::string::npos) << text;

  livekit::SignalResponse refresh;
  refresh.set_refresh_token("eyJ.refreshed");
  EXPECT_EQ(render(refresh).find("eyJ.refreshed"), std::string::npos);

  livekit::SignalResponse moved;
  moved.mutable_room_moved()->set_token("eyJ.moved");
  EXPECT_EQ(render(moved).find("eyJ.moved"), std::string::npos);
  // The message itself is left untouched.
  EXPECT_EQ(moved.room_moved().token(), "eyJ.moved");
  EXPECT_EQ(message_kind(moved), "room_moved");
  EXPECT_EQ(message_kind(livekit::SignalRequest{}), "empty");
}

TEST(RegionSettings, ReadsDistanceAsStringNumberOrAbsent) {
  auto r = parse_region_settings(R"({"regions":[{"region":"a","url":"https://a.example","distance":"12"},)"
                                 R"({"region":"b","url":"https://b.example","distance":7,"extra":true},)"
                                 R"({"region":"c","url":"https://c.example"}],"future":1})");
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].distance, 12);
  EXPECT_EQ((*r)[1].distance, 7);
  EXPECT_EQ((*r)[2].distance, 0);
  EXPECT_EQ((*r)[2].url, "https://c.example");
  EXPECT_FALSE(parse_region_settings("{not json"));
}

TEST(RegionSettings, MaxAgeFromCacheControl) {
  EXPECT_EQ(cache_max_age("max-age=30").count(), 30);
  EXPECT_EQ(cache_max_age("public, max-age=5 , must-revalidate").count(), 5);
  EXPECT_EQ(cache_max_age("Max-Age=12").count(), 12);
  EXPECT_EQ(cache_max_age("no-cache").count(), 0);
  EXPECT_EQ(cache_max_age("max-age=abc").count(), 0);
  EXPECT_EQ(cache_max_age("").count(), 0);
}

TEST(RegionSettings, HugeMaxAgeIsCappedBeforeItMeetsAClock) {
  struct Row {
    const char* header;
    std::chrono::seconds want;
  };
  for (const Row& row : {Row{"max-age=86400", 24h}, Row{"max-age=86401", 24h}, Row{"max-age=99999999999", 24h},
                         Row{"max-age=999999999999999999999999999", 24h}, Row{"max-age=9223372036854775807", 24h}}) {
    SCOPED_TRACE(row.header);
    const auto age = cache_max_age(row.header);
    EXPECT_EQ(age, row.want);
    // What the region cache does with it: no overflow past the clock's range.
    const auto now = std::chrono::steady_clock::now();
    EXPECT_GT(now + age, now);
  }
}

TEST(SignalErrorText, SecretsEchoedByTheServerAreMasked) {
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.payload-part.signature-part";
  struct Row {
    const char* name;
    std::string body;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"echoed twice", "bad " + token + " / " + token, "client error: 401 - bad <redacted> / <redacted>"},
      {"cut by the body limit", std::string(240, 'x') + token,
       "client error: 401 - " + std::string(240, 'x') + "<redacted>"},
      {"not there", "invalid authorization token", "client error: 401 - invalid authorization token"},
      {"only a short piece of it", "eyJhb", "client error: 401 - eyJhb"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto masked = SignalError::client(401, row.body).without_secret(token);
    EXPECT_EQ(masked.text(), row.text);
    EXPECT_EQ(masked.status(), 401);
    EXPECT_TRUE(masked.is_auth_refusal());
  }
  EXPECT_EQ(SignalError::ws("x").without_secret("").text(), SignalError::ws("x").text());
}

TEST(SignalErrorText, KindsCarryWhatTheEngineInspects) {
  auto e401 = SignalError::client(401, "invalid authorization token\n");
  EXPECT_EQ(e401.text(), "client error: 401 - invalid authorization token");
  EXPECT_TRUE(e401.is_auth_refusal());
  EXPECT_EQ(e401.status(), 401);
  EXPECT_TRUE(SignalError::client(403, "").is_auth_refusal());
  EXPECT_EQ(SignalError::client(403, "").text(), "client error: 403");
  EXPECT_FALSE(SignalError::client(404, "x").is_auth_refusal());
  EXPECT_FALSE(SignalError::ws("x").is_auth_refusal());

  auto leave = SignalError::leave_during_reconnect(6, 2);
  EXPECT_EQ(leave.text(), "server sent leave during reconnect: reason=StateMismatch, action=Reconnect");
  EXPECT_EQ(leave.kind(), SignalError::Kind::leave);
  EXPECT_EQ(leave.leave_reason(), 6);
  EXPECT_EQ(leave.leave_action(), 2);
  EXPECT_EQ(disconnect_reason_name(99), "UnknownReason(99)");
  // A leave answering a join is the same kind with the same text.
  EXPECT_EQ(SignalError::leave_during_join(6, 2).text(), leave.text());
  EXPECT_EQ(SignalError::leave_during_join(6, 2).kind(), SignalError::Kind::leave);

  // Values a newer server may send read as the session reads them.
  struct Row {
    std::int32_t reason, action, want_reason, want_action;
    const char* text;
  };
  for (const Row& row : {Row{3, 0, 3, 0, "reason=ServerShutdown, action=Disconnect"},
                         Row{16, 1, 16, 1, "reason=AgentError, action=Resume"},
                         Row{99, 5, 0, 0, "reason=UnknownReason, action=Disconnect"},
                         Row{-1, -2, 0, 0, "reason=UnknownReason, action=Disconnect"}}) {
    for (const auto& e : {SignalError::leave_during_reconnect(row.reason, row.action),
                          SignalError::leave_during_join(row.reason, row.action)}) {
      EXPECT_EQ(e.leave_reason(), row.want_reason) << e.text();
      EXPECT_EQ(e.leave_action(), row.want_action) << e.text();
      EXPECT_NE(e.text().find(row.text), std::string::npos) << e.text();
    }
  }
}

}  // namespace
}  // namespace tl::signal

namespace tl::signal {
namespace {

TEST(SignalKeepalive, RoundTripOnlyFromAnEchoThatCanBeOurs) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Row {
    std::int64_t now, echoed;
    std::optional<std::int64_t> want;
  };
  for (const Row& row : {Row{1'700'000'000'600, 1'700'000'000'000, 600}, Row{1000, 1000, 0},
                         Row{1000, 1001, std::nullopt}, Row{1000, -1, std::nullopt}, Row{1000, kMin, std::nullopt},
                         Row{kMax, 0, kMax}, Row{1000, kMax, std::nullopt}}) {
    SCOPED_TRACE(testing::Message() << row.now << " - " << row.echoed);
    EXPECT_EQ(pong_round_trip_ms(row.now, row.echoed), row.want);
  }
}

TEST(SignalErrorText, FailuresCarryTheKindCallersBranchOn) {
  struct Row {
    SignalError error;
    FailureKind kind;
    int status;
  } rows[] = {
      {SignalError::client(401, "invalid token"), FailureKind::auth_rejected, 401},
      {SignalError::client(403, ""), FailureKind::auth_rejected, 403},
      {SignalError::client(404, "requested room does not exist"), FailureKind::none, 0},
      {SignalError::timeout("no answer from the server within 5000 ms"), FailureKind::timed_out, 0},
      {SignalError::ws("connect: Connection refused"), FailureKind::unavailable, 0},
      {SignalError::region("resolve timed out"), FailureKind::unavailable, 0},
      {SignalError::protocol("expected JoinResponse, got trickle"), FailureKind::protocol, 0},
      {SignalError::leave_during_reconnect(6, 2), FailureKind::none, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error.text());
    const Failure f = row.error.to_failure();
    EXPECT_EQ(f.kind(), row.kind);
    EXPECT_EQ(f.http_status(), row.status);
    EXPECT_EQ(f.full(), row.error.text());  // the text is unchanged
  }
}

}  // namespace
}  // namespace tl::signal
