#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include <gst/gst.h>

#include "base/log.hpp"
#include "room/engine/lk_runtime.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace tl::engine;

tl::test::LogCapture* capture() { return &tl::test::LogCapture::installed(); }

constexpr std::string_view kTarget = "livekit::rtc_engine::lk_runtime";

TEST(LkRuntime, OneLiveInstanceSharedThenReleasedThenMadeAgain) {
  auto* log = capture();
  {
    auto a = LkRuntime::instance();
    std::shared_ptr<LkRuntime> b;
    std::thread t([&] { b = LkRuntime::instance(); });
    t.join();
    EXPECT_EQ(a, b);
    ASSERT_TRUE(a->pc_factory()) << a->pc_factory().error().full();
    EXPECT_EQ(*a->pc_factory(), *b->pc_factory());
    EXPECT_FALSE(a->zero_playout_delay());
    EXPECT_EQ(log->count(kTarget, "LkRuntime::new()"), 1);
    EXPECT_EQ(log->count(kTarget, "LkRuntime::drop()"), 0);
  }
  EXPECT_EQ(log->count(kTarget, "LkRuntime::drop()"), 1);
  auto c = LkRuntime::instance();
  EXPECT_EQ(log->count(kTarget, "LkRuntime::new()"), 2);
  ASSERT_TRUE(c->pc_factory());
  // Still usable: a peer connection from the new factory.
  EXPECT_TRUE((*c->pc_factory())->create_peer_connection({}));
}

TEST(LkRuntime, WebrtcMessagesArriveOnceAtDebugLevel) {
  auto* log = capture();
  { auto a = LkRuntime::instance(); }
  auto runtime = LkRuntime::instance();  // a second runtime: the sink must not double
  auto pc = (*runtime->pc_factory())->create_peer_connection({});
  ASSERT_TRUE(pc);
  // A bad remote description makes webrtcbin log an error of its own.
  auto done = std::make_shared<std::promise<void>>();
  (*pc)->set_remote_description({tl::rtc::SdpType::Answer, "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"},
                                [done](tl::Result<void>) { done->set_value(); });
  ASSERT_EQ(done->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto records = log->of("libwebrtc");
  ASSERT_FALSE(records.empty());
  int refusals = 0;
  for (auto& r : records) {
    // WebRTC's own errors are diagnostics: debug level, like everything else.
    EXPECT_EQ(r.level, tl::log::Level::debug) << r.message;
    EXPECT_FALSE(r.message.ends_with("\n")) << r.message;
    refusals += r.message.find("returning error: Not in the correct state") != std::string::npos;
  }
  EXPECT_EQ(refusals, 1);
  // The target is on here, so GStreamer produces its messages.
  EXPECT_GE(gst_debug_get_default_threshold(), GST_LEVEL_INFO);
}

// A runtime let go of right after it was made stops its GLib thread before
// that thread has entered its loop; under load that is the usual case, and a
// stop that the thread never hears hangs the release.
TEST(LkRuntime, ReleasedRightAfterCreationStopsCleanly) {
  for (int i = 0; i < 200; ++i) {
    auto runtime = LkRuntime::instance();
    ASSERT_TRUE(runtime->pc_factory());
  }
}

TEST(LkRuntime, FieldTrials) {
  EXPECT_EQ(field_trials(false), "WebRTC-IceHandshakeDtls/Enabled/");
  EXPECT_EQ(field_trials(true), "WebRTC-ForcePlayoutDelay/min_ms:0,max_ms:0/WebRTC-IceHandshakeDtls/Enabled/");
}

TEST(StripOneLineBreak, Cases) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"text\r\n", "text"}, {"text\n", "text"}, {"text\n\n", "text\n"}, {"text\r", "text\r"}, {"", ""},
      {"\n", ""},           {"text", "text"},   {"a\r\n\r\n", "a\r\n"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(strip_one_line_break(in), out) << in;
}

}  // namespace
