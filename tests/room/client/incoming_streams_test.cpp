// Incoming data streams: content reaches the reader in order, a reader that
// is gone costs nothing, and unread content is bounded per stream and per
// sender.

#include <gtest/gtest.h>

#include "room/client/incoming_streams.hpp"
#include "support/run_async.hpp"

namespace tl::room {
namespace {

livekit::DataStream_Header header(std::string id, bool text = false, std::string inline_content = "") {
  livekit::DataStream_Header h;
  h.set_stream_id(std::move(id));
  h.set_topic("chat");
  if (text)
    h.mutable_text_header();
  else
    h.mutable_byte_header()->set_name("file");
  if (!inline_content.empty()) h.set_inline_content(inline_content);
  return h;
}
livekit::DataStream_Chunk chunk(std::string id, std::size_t size, char fill = 'x') {
  livekit::DataStream_Chunk c;
  c.set_stream_id(std::move(id));
  c.set_content(std::string(size, fill));
  return c;
}
livekit::DataStream_Trailer trailer(std::string id) {
  livekit::DataStream_Trailer t;
  t.set_stream_id(std::move(id));
  return t;
}

std::shared_ptr<IncomingStream> opened(IncomingStreamManager& m) {
  auto out = m.output();
  auto s = out.try_recv();
  return s ? *s : nullptr;
}

std::string read_all(const std::shared_ptr<IncomingStream>& s) {
  auto all = tl::test::run_async(
      [](std::shared_ptr<IncomingStream> s) -> boost::asio::awaitable<Result<std::vector<std::uint8_t>>> {
        co_return co_await s->read_all();
      }(s));
  return all ? std::string(all->begin(), all->end()) : "error: " + all.error().message();
}

TEST(IncomingStreams, ContentArrivesInOrderUntilTheTrailer) {
  IncomingStreamManager m;
  m.handle_header(header("s1", true, "ab"), "alice");
  m.handle_chunk(chunk("s1", 2, 'c'), "alice");
  m.handle_chunk(chunk("s1", 1, 'z'), "mallory");  // not the stream's sender
  m.handle_chunk(chunk("s1", 1, 'd'), "alice");
  m.handle_trailer(trailer("s1"), "alice");
  m.handle_chunk(chunk("s1", 1, 'e'), "alice");  // after the end
  auto s = opened(m);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->info().text);
  EXPECT_EQ(s->info().sender_identity, "alice");
  EXPECT_EQ(read_all(s), "abccd");
  EXPECT_EQ(m.open_streams(), 0u);
}

TEST(IncomingStreams, AStreamWhoseReaderIsGoneIsDropped) {
  IncomingStreamManager m;
  m.handle_header(header("s1"), "alice");
  opened(m).reset();
  m.handle_chunk(chunk("s1", 1000), "alice");
  EXPECT_EQ(m.open_streams(), 0u);
  m.handle_chunk(chunk("s1", 1000), "alice");
  EXPECT_EQ(m.open_streams(), 0u);
}

TEST(IncomingStreams, UnreadContentIsBoundedPerStreamAndPerSender) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::size_t>> chunks;  // (sender, size) on streams "<sender>-1" and "-2"
    std::vector<std::string> ended;
  } cases[] = {
      {"one stream over its bound", {{"alice", 600}, {"alice", 500}}, {"alice-1"}},
      {"two streams of one sender together over", {{"alice", 600}, {"alice-2", 500}}, {"alice-2"}},
      {"two senders each within", {{"alice", 600}, {"bob", 600}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IncomingStreamManager m({.stream_bytes = 1000, .sender_bytes = 1000});
    std::map<std::string, std::shared_ptr<IncomingStream>> readers;
    for (const auto& [who, size] : c.chunks) {
      std::string sender = who.substr(0, who.find('-'));
      std::string id = who.find('-') == std::string::npos ? who + "-1" : who;
      if (!readers.contains(id)) {
        m.handle_header(header(id), sender);
        readers[id] = opened(m);
      }
      m.handle_chunk(chunk(id, size), sender);
    }
    for (auto& [id, r] : readers) {
      bool should_end = std::find(c.ended.begin(), c.ended.end(), id) != c.ended.end();
      if (!should_end) continue;
      auto all = read_all(r);
      EXPECT_EQ(all, "error: stream exceeded the incoming buffer limit") << id;
    }
    EXPECT_EQ(m.open_streams(), readers.size() - c.ended.size());
  }
}

TEST(IncomingStreams, OpenStreamsAreBoundedPerSenderAndOverallTheOldestEnding) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;  // (sender, stream id), in order
    std::map<std::string, std::string> ended;                  // stream id -> the error its reader sees
  } cases[] = {
      {"within both bounds", {{"alice", "a1"}, {"alice", "a2"}, {"bob", "b1"}}, {}},
      {"a sender's third",
       {{"alice", "a1"}, {"alice", "a2"}, {"alice", "a3"}},
       {{"a1", "too many open streams from this sender"}}},
      {"the fourth overall",
       {{"alice", "a1"}, {"bob", "b1"}, {"bob", "b2"}, {"carol", "c1"}},
       {{"a1", "too many open streams"}}},
      {"both at once",
       {{"alice", "a1"}, {"bob", "b1"}, {"bob", "b2"}, {"bob", "b3"}},
       {{"b1", "too many open streams from this sender"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IncomingStreamManager m({.stream_bytes = 1000, .sender_bytes = 1000, .sender_streams = 2, .streams = 3});
    std::map<std::string, std::shared_ptr<IncomingStream>> readers;
    for (const auto& [sender, id] : c.headers) {
      m.handle_header(header(id), sender);
      readers[id] = opened(m);
      m.handle_chunk(chunk(id, 1, 'x'), sender);
    }
    EXPECT_EQ(m.open_streams(), readers.size() - c.ended.size());
    for (const auto& [sender, id] : c.headers) {
      // A chunk for an ended stream finds nothing; a trailer ends the rest.
      m.handle_chunk(chunk(id, 1, 'y'), sender);
      m.handle_trailer(trailer(id), sender);
      auto ended = c.ended.find(id);
      EXPECT_EQ(read_all(readers[id]), ended == c.ended.end() ? "xy" : "error: " + ended->second) << id;
    }
    EXPECT_EQ(m.open_streams(), 0u);
  }
}

TEST(IncomingStreams, CloseEndsOpenStreamsWithAnError) {
  IncomingStreamManager m;
  m.handle_header(header("s1"), "alice");
  m.handle_chunk(chunk("s1", 3), "alice");
  auto s = opened(m);
  m.close();
  EXPECT_EQ(read_all(s), "error: the room closed before the stream ended");
  m.handle_header(header("s2"), "alice");
  EXPECT_FALSE(opened(m));
}

TEST(IncomingStreams, ASenderWhoLeavesEndsOnlyItsOwnStreamsAndFreesItsShare) {
  IncomingStreamManager m({.stream_bytes = 1000, .sender_bytes = 1000});
  m.handle_header(header("a1"), "alice");
  auto left_open = opened(m);
  m.handle_chunk(chunk("a1", 800), "alice");
  m.handle_header(header("b1"), "bob");
  auto bobs = opened(m);
  m.handle_chunk(chunk("b1", 2, 'b'), "bob");

  m.participant_disconnected("alice");
  EXPECT_EQ(m.open_streams(), 1u);
  // Back under the same identity before anyone read the old stream, alice
  // has her whole share again.
  m.handle_header(header("a2"), "alice");
  auto again = opened(m);
  m.handle_chunk(chunk("a2", 800, 'a'), "alice");
  m.handle_trailer(trailer("a2"), "alice");
  EXPECT_EQ(read_all(again), std::string(800, 'a'));
  EXPECT_EQ(read_all(left_open), "error: the sender left before the stream ended");
  m.handle_trailer(trailer("b1"), "bob");
  EXPECT_EQ(read_all(bobs), "bb");
}

}  // namespace
}  // namespace tl::room
