#include "platform/socketio/packet.hpp"

#include <gtest/gtest.h>

#include "platform/socketio/engine_url.hpp"
#include "platform/socketio/reconnect_delay.hpp"

namespace tl::socketio {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(EnginePacket, DecodesEachTypeAndRefusesTheRest) {
  struct Case {
    std::string frame;
    std::optional<EngineType> type;
    std::string data;
  };
  const Case cases[] = {
      {"0{\"sid\":\"x\"}", EngineType::open, "{\"sid\":\"x\"}"},
      {"1", EngineType::close, ""},
      {"2", EngineType::ping, ""},
      {"3", EngineType::pong, ""},
      {"42[\"a\"]", EngineType::message, "2[\"a\"]"},
      {"6", EngineType::noop, ""},
      {"", std::nullopt, ""},
      {"7", std::nullopt, ""},
      {"x2", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto p = decode_engine(c.frame);
    ASSERT_EQ(p.has_value(), c.type.has_value()) << c.frame;
    if (!p) continue;
    EXPECT_EQ(p->type, *c.type) << c.frame;
    EXPECT_EQ(p->data, c.data) << c.frame;
  }
}

TEST(EnginePacket, OpenKeepsTimersAndMaxPayload) {
  auto open = parse_open(R"({"sid":"s1","upgrades":[],"pingInterval":300,"pingTimeout":200,"maxPayload":1000000})");
  ASSERT_TRUE(open) << open.error().message();
  EXPECT_EQ(open->sid, "s1");
  EXPECT_EQ(open->ping_interval, 300ms);
  EXPECT_EQ(open->ping_timeout, 200ms);
  EXPECT_EQ(open->max_payload, 1000000u);

  for (const char* bad : {R"({"pingInterval":300,"pingTimeout":200,"maxPayload":1})",
                          R"({"sid":"s","pingInterval":0,"pingTimeout":200,"maxPayload":1})",
                          R"({"sid":"s","pingInterval":-5,"pingTimeout":200,"maxPayload":1})",
                          R"({"sid":"s","pingInterval":"300","pingTimeout":200,"maxPayload":1})",
                          R"({"sid":"s","pingInterval":300,"pingTimeout":200})", "[]", "{", ""})
    EXPECT_FALSE(parse_open(bad)) << bad;
}

TEST(SocketPacket, DecodesTheGrammar) {
  struct Case {
    std::string text;
    PacketType type;
    std::size_t attachments;
    std::string nsp;
    std::optional<std::uint64_t> ack;
    std::optional<json> data;
  };
  const Case cases[] = {
      {"0{\"sid\":\"a\"}", PacketType::connect, 0, "/", {}, json{{"sid", "a"}}},
      {"0", PacketType::connect, 0, "/", {}, {}},
      {"1", PacketType::disconnect, 0, "/", {}, {}},
      {"2[\"ev\",{\"a\":1},2]", PacketType::event, 0, "/", {}, json::array({"ev", {{"a", 1}}, 2})},
      {"27[\"ev\"]", PacketType::event, 0, "/", 7, json::array({"ev"})},
      {"2/agent,[\"ev\"]", PacketType::event, 0, "/agent", {}, json::array({"ev"})},
      {"2/agent,12[\"ev\"]", PacketType::event, 0, "/agent", 12, json::array({"ev"})},
      {"3[]", PacketType::ack, 0, "/", {}, json::array()},
      {"4{\"message\":\"no\"}", PacketType::connect_error, 0, "/", {}, json{{"message", "no"}}},
      {"4\"no\"", PacketType::connect_error, 0, "/", {}, json("no")},
      {"51-[\"bin\",{\"_placeholder\":true,\"num\":0}]",
       PacketType::binary_event,
       1,
       "/",
       {},
       json::array({"bin", {{"_placeholder", true}, {"num", 0}}})},
      {"52-3[\"b\",{\"_placeholder\":true,\"num\":1},[{\"_placeholder\":true,\"num\":0}]]", PacketType::binary_event, 2,
       "/", 3, json::parse(R"(["b",{"_placeholder":true,"num":1},[{"_placeholder":true,"num":0}]])")},
  };
  for (const auto& c : cases) {
    auto p = decode_packet(c.text);
    ASSERT_TRUE(p) << c.text << ": " << p.error().message();
    EXPECT_EQ(p->type, c.type) << c.text;
    EXPECT_EQ(p->attachments, c.attachments) << c.text;
    EXPECT_EQ(p->nsp, c.nsp) << c.text;
    EXPECT_EQ(p->ack_id, c.ack) << c.text;
    EXPECT_EQ(p->data, c.data) << c.text;
  }
}

TEST(SocketPacket, RefusesMalformedPackets) {
  const std::string deep = std::string(200, '[') + "\"e\"" + std::string(200, ']');
  const std::string bad[] = {
      "",
      "7[\"x\"]",
      "2",  // event without data
      "2not json",
      "2{\"a\":1}",  // event data must be a list
      "2[]",         // ... led by a name
      "2[{\"a\":1}]",
      "2[\"connect\"]",  // reserved names
      "2[\"disconnect\",1]",
      "1{}",  // disconnect carries nothing
      "0[]",  // connect data is an object
      "4[1]",
      "5[\"bin\"]",                                      // no attachment count
      "50-[\"bin\"]",                                    // zero attachments
      "5999-[\"bin\"]",                                  // too many
      "51-[\"bin\"]",                                    // placeholder missing
      "51-[\"bin\",{\"_placeholder\":true,\"num\":1}]",  // wrong index
      "52-[\"bin\",{\"_placeholder\":true,\"num\":0},{\"_placeholder\":true,\"num\":0}]",
      "2" + std::string(16, '1') + "[\"e\"]",  // ack id too long
      "2" + deep,                              // nests too deep
  };
  for (const auto& text : bad) EXPECT_FALSE(decode_packet(text)) << text;
  const std::string shallow = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(decode_packet("2[\"e\"," + shallow + "]"));
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(decode_packet("2[\"e\",\"" + std::string(500, '[') + "\"]"));
}

// An event over its value budget is parsed down to what its reader reads:
// the first argument's named members (an array or object among them kept
// empty, so its kind still shows), wherever they stand in the text, and
// nothing else. Under the budget an event is parsed whole and weighed by
// its values.
TEST(SocketPacket, AnEventOverItsValueBudgetKeepsOnlyWhatItsReaderReads) {
  const EventReads reads{{"deleted", {"id", "agentId"}}, {"notice", {"channel", "check", "ends"}}};
  const PacketLimits limits{50, &reads};
  std::string junk = "[0";
  for (int i = 0; i < 100; ++i) junk += ",{}";
  junk += "]";
  struct Case {
    const char* what;
    std::string text;
    std::optional<json> data;  // none: refused
    bool reduced;
  };
  const Case cases[] = {
      {"under the budget: whole", "2[\"deleted\",{\"id\":\"a\",\"x\":[1,2]},3]",
       json::array({"deleted", {{"id", "a"}, {"x", {1, 2}}}, 3}), false},
      {"named members after the junk",
       "2[\"deleted\",{\"x\":" + junk + ",\"agentId\":{\"y\":1},\"id\":\"a\"}," + junk + "]",
       json::array({"deleted", {{"id", "a"}, {"agentId", json::object()}}}), true},
      {"a first argument that is an array", "2[\"deleted\"," + junk + "]",
       json::array({"deleted", {0, json::object(), json::object()}}), true},
      {"an array standing in for a record: its fields and one more", "2[\"notice\",[\"c\",[9],3,4,5," + junk + "]]",
       json::array({"notice", {"c", json::array(), 3, 4}}), true},
      {"an event nobody reads: its name", "2[\"other\",{\"id\":\"a\"}," + junk + "]", json::array({"other"}), true},
      {"a binary event: its name", "51-[\"deleted\",{\"id\":\"a\"},{\"_placeholder\":true,\"num\":0}," + junk + "]",
       json::array({"deleted"}), true},
      {"any other packet over the budget", "4" + junk, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = decode_packet(c.text, limits);
    ASSERT_EQ(p.has_value(), c.data.has_value()) << (p ? "" : p.error().message());
    if (!p) continue;
    EXPECT_EQ(p->data, c.data);
    EXPECT_EQ(p->reduced, c.reduced);
    // Weighed by what it holds, never by the text it came in.
    EXPECT_LE(p->held, p->reduced ? 10 * kValueCost : c.text.size() + 50 * kValueCost);
  }
  // The reduced binary event still announces its attachment.
  EXPECT_EQ(decode_packet(cases[5].text, limits)->attachments, 1u);
  // Under the budget a payload of tiny values weighs many times its text.
  std::string zeros = "2[\"deleted\",[0";
  for (int i = 0; i < 40; ++i) zeros += ",0";
  zeros += "]]";
  auto whole = decode_packet(zeros, limits);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->reduced);
  EXPECT_GE(whole->held, 43 * kValueCost);
}

TEST(SocketPacket, AttachmentsAreGatheredUntilAnnouncedAndBoundedInSize) {
  struct Frame {
    bool binary;
    std::string data;
  };
  const struct {
    const char* what;
    std::vector<Frame> frames;
    std::string broken;  // empty: all taken, gathered whole
  } cases[] = {
      {"two within the bound", {{true, "abc"}, {true, "defg"}}, ""},
      {"empty attachments", {{true, ""}, {true, ""}}, ""},
      {"a text frame in place", {{true, "abc"}, {false, "42[\"x\"]"}}, "a text frame in place of an attachment"},
      {"past the bound together", {{true, "abcde"}, {true, "fghij"}}, "attachments too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AttachmentCollector collected(2, 9);
    std::string broken;
    std::string whole;
    for (const auto& f : c.frames) {
      auto added = collected.add(f.binary, f.data);
      if (!added) {
        broken = added.error().message();
        break;
      }
      whole += f.data;
    }
    EXPECT_EQ(broken, c.broken);
    if (c.broken.empty()) {
      ASSERT_TRUE(collected.complete());
      auto bytes = collected.take();
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), whole);
      EXPECT_FALSE(collected.add(true, "x"));
    }
  }
}

TEST(SocketPacket, EncodesFrames) {
  EXPECT_EQ(encode_pong(), "3");
  EXPECT_EQ(encode_connect(json{{"token", "Bearer tok-A"}}), R"(40{"token":"Bearer tok-A"})");
  EXPECT_EQ(encode_disconnect(), "41");
  EXPECT_EQ(encode_event("clientAgentDidPing", json::object()), R"(42["clientAgentDidPing",{}])");
  EXPECT_EQ(encode_event("x", json{{"avChannelId", "ch-1"}}), R"(42["x",{"avChannelId":"ch-1"}])");
  // What we send, the decoder reads back.
  auto back = decode_packet(encode_event("x", json::array({1, "two"})).substr(1));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->data, json::array({"x", json::array({1, "two"})}));
}

TEST(EngineUrl, AppendsTheEngineQueryToThePath) {
  struct Case {
    std::string url;
    std::string host, port;
    bool tls;
    std::string target;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4000/socket.io/", "127.0.0.1", "4000", false, "/socket.io/?EIO=4&transport=websocket"},
      {"https://api.example.com/socket.io/", "api.example.com", "443", true, "/socket.io/?EIO=4&transport=websocket"},
      {"wss://h/api/socket.io", "h", "443", true, "/api/socket.io/?EIO=4&transport=websocket"},
      {"ws://h:81", "h", "81", false, "/?EIO=4&transport=websocket"},
      {"http://[::1]:5000/socket.io/?x=1#f", "::1", "5000", false, "/socket.io/?x=1&EIO=4&transport=websocket"},
  };
  for (const auto& c : cases) {
    auto t = engine_target(c.url);
    ASSERT_TRUE(t) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->tls, c.tls) << c.url;
    EXPECT_EQ(t->target, c.target) << c.url;
  }
  for (const char* bad : {"ftp://h/", "h:80/socket.io/", "http://:80/", "http://h:0/", "http://h:99999/",
                          "http://h:8x/", "http://user:pw@h/", "http://[::1/"})
    EXPECT_FALSE(engine_target(bad)) << bad;
}

TEST(ReconnectDelay, GrowsByHalfToTheCapAndMovesAtMostHalfWithinIt) {
  ReconnectPolicy p;
  struct Case {
    unsigned attempt;
    double random;
    long long ms;
  };
  const Case cases[] = {
      {0, 0.5, 1000},
      {1, 0.5, 1500},
      {2, 0.5, 2250},
      {3, 0.5, 3375},
      {4, 0.5, 5000},
      {40, 0.5, 5000},
      {100000, 0.5, 5000},
      {0, 0.0, 500},
      {0, 0.999999, 1499},
      {4, 0.0, 2500},
      // Moved up past the cap: the cap still holds.
      {3, 0.97, 4961},
      {3, 0.99, 5000},
      {4, 1.0, 5000},
      {100000, 0.999999, 5000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reconnect_delay(p, c.attempt, c.random).count(), c.ms) << c.attempt << " " << c.random;
}

}  // namespace
}  // namespace tl::socketio
