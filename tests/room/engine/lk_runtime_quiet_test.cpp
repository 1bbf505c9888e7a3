// Without a logger that wants WebRTC's messages, GStreamer produces none
// beyond errors, so idle logging costs nothing.

#include <gtest/gtest.h>

#include <gst/gst.h>

#include "room/engine/lk_runtime.hpp"

namespace {

TEST(LkRuntimeQuiet, GStreamerStaysAtErrorsWhenTheTargetIsOff) {
  auto runtime = tl::engine::LkRuntime::instance();
  ASSERT_TRUE(runtime->pc_factory());
  EXPECT_LE(gst_debug_get_default_threshold(), GST_LEVEL_ERROR);
  EXPECT_FALSE(gst_debug_is_active() && gst_debug_get_default_threshold() > GST_LEVEL_ERROR);
}

}  // namespace
