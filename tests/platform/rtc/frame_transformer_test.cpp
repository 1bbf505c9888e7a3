#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtc/frame_transformer.hpp"
#include "platform/rtc/gst_internal.hpp"
#include "platform/rtc/gstreamer.hpp"

namespace {

using namespace tl::rtc;
using Action = FrameTransformer::Output::Action;
using Direction = FrameTransformer::Direction;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::shared_ptr<KeyProvider> provider(std::string_view key, int index = 0) {
  auto p = KeyProvider::create();
  EXPECT_TRUE(p->set_shared_key(index, bytes(key)));
  EXPECT_TRUE(p->set_current_key_index(index));
  return p;
}

struct Recorder {
  std::vector<FrameCryptionState> states;
  FrameTransformer::Observer observer() {
    return [this](FrameCryptorStateReport r) {
      EXPECT_EQ(r.participant_identity, "alice");
      states.push_back(r.state);
    };
  }
};

TEST(FrameTransformer, SealedFramesCarryIvAndKeyIndexAndOpenOnlyWithTheSameKey) {
  auto keys = provider("shared secret", 4);
  FrameTransformer sender(Direction::Encrypt, "alice", keys);
  const auto frame = bytes("an opus frame");
  auto sealed = sender.transform(frame);
  ASSERT_EQ(sealed.action, Action::Replace);
  ASSERT_EQ(sealed.frame.size(), frame.size() + 16 + 12 + 1);
  EXPECT_EQ(sealed.frame.back(), 4);
  EXPECT_EQ(sender.state(), FrameCryptionState::Ok);

  const struct {
    const char* what;
    std::shared_ptr<KeyProvider> keys;
    std::string sender;
    Action action;
    FrameCryptionState state;
  } cases[] = {
      {"same key", provider("shared secret", 4), "alice", Action::Replace, FrameCryptionState::Ok},
      {"wrong key", provider("another secret", 4), "alice", Action::Drop, FrameCryptionState::DecryptionFailed},
      {"other sender", provider("shared secret", 4), "bob", Action::Drop, FrameCryptionState::DecryptionFailed},
      {"no key at its index", provider("shared secret", 5), "alice", Action::Drop, FrameCryptionState::MissingKey},
  };
  for (const auto& c : cases) {
    FrameTransformer receiver(Direction::Decrypt, c.sender, c.keys);
    auto out = receiver.transform(sealed.frame);
    EXPECT_EQ(out.action, c.action) << c.what;
    EXPECT_EQ(receiver.state(), c.state) << c.what;
    if (c.action == Action::Replace) EXPECT_EQ(out.frame, frame) << c.what;
  }
}

TEST(FrameTransformer, ServerFramesAndDisabledReceiversPassShortFramesAndDisabledSendersDrop) {
  auto keys = provider("shared secret");
  keys->set_sif_trailer(bytes("SIF!"));
  FrameTransformer receiver(Direction::Decrypt, "alice", keys);
  const struct {
    const char* what;
    std::string frame;
    Action action;
  } cases[] = {
      {"ends in the server's trailer", "silenceSIF!", Action::Pass},
      {"is only the trailer", "SIF!", Action::Pass},
      {"holds the trailer elsewhere", "SIF!silence", Action::Drop},
      {"is shorter than tag, IV and index", std::string(28, 'x'), Action::Drop},
      {"is empty", "", Action::Drop},
  };
  for (const auto& c : cases) EXPECT_EQ(receiver.transform(bytes(c.frame)).action, c.action) << c.what;

  // A sender never exempts its own frames, whatever they end in.
  FrameTransformer sender(Direction::Encrypt, "alice", keys);
  EXPECT_EQ(sender.transform(bytes("silenceSIF!")).action, Action::Replace);

  // Disabled, a receiver hands frames on as they come; a sender lets
  // nothing out, rather than its frames in the clear.
  receiver.set_enabled(false);
  EXPECT_EQ(receiver.transform(bytes("clear")).action, Action::Pass);
  sender.set_enabled(false);
  EXPECT_EQ(sender.transform(bytes("clear")).action, Action::Drop);
}

TEST(FrameTransformer, ReportsEachChangeOfStateOnceAndDropsWhatItCannotEncrypt) {
  auto keys = KeyProvider::create();
  FrameTransformer sender(Direction::Encrypt, "alice", keys);
  Recorder rec;
  sender.set_observer(rec.observer());
  // No key yet: frames are dropped, never sent in the clear.
  EXPECT_EQ(sender.transform(bytes("a")).action, Action::Drop);
  EXPECT_EQ(sender.transform(bytes("b")).action, Action::Drop);
  ASSERT_TRUE(keys->set_shared_key(0, bytes("late key")));
  EXPECT_EQ(sender.transform(bytes("c")).action, Action::Replace);
  EXPECT_EQ(sender.transform(bytes("d")).action, Action::Replace);
  EXPECT_EQ(rec.states, (std::vector{FrameCryptionState::MissingKey, FrameCryptionState::Ok}));

  // A new key under the same index is used from the next frame on.
  auto old_keys = provider("late key");
  auto sealed_new = [&] {
    EXPECT_TRUE(keys->set_shared_key(0, bytes("rotated key")));
    return sender.transform(bytes("e")).frame;
  }();
  FrameTransformer stale(Direction::Decrypt, "alice", old_keys);
  EXPECT_EQ(stale.transform(sealed_new).action, Action::Drop);
}

}  // namespace

// Memory that can be neither mapped nor copied: what a buffer the probe
// cannot read is made of.
struct UnreadableAllocator {
  GstAllocator parent;
};
struct UnreadableAllocatorClass {
  GstAllocatorClass parent_class;
};
G_DEFINE_TYPE(UnreadableAllocator, unreadable_allocator, GST_TYPE_ALLOCATOR)

static void unreadable_allocator_class_init(UnreadableAllocatorClass* klass) {
  GST_ALLOCATOR_CLASS(klass)->free = [](GstAllocator*, GstMemory* memory) { g_free(memory); };
}
static void unreadable_allocator_init(UnreadableAllocator* self) {
  auto* allocator = GST_ALLOCATOR(self);
  allocator->mem_type = "unreadable";
  allocator->mem_map = [](GstMemory*, gsize, GstMapFlags) -> gpointer { return nullptr; };
  allocator->mem_unmap = [](GstMemory*) {};
  allocator->mem_copy = [](GstMemory*, gssize, gssize) -> GstMemory* { return nullptr; };
  allocator->mem_share = [](GstMemory*, gssize, gssize) -> GstMemory* { return nullptr; };
}

namespace {

GstMemory* unreadable_memory(gsize size) {
  static GstAllocator* allocator = GST_ALLOCATOR(g_object_new(unreadable_allocator_get_type(), nullptr));
  auto* memory = g_new0(GstMemory, 1);
  gst_memory_init(memory, GstMemoryFlags(0), allocator, nullptr, size, 0, 0, size);
  return memory;
}

// Buffers that reach the sink pad.
GstFlowReturn count_buffer(GstPad* pad, GstObject*, GstBuffer* buf) {
  ++*static_cast<int*>(gst_pad_get_element_private(pad));
  gst_buffer_unref(buf);
  return GST_FLOW_OK;
}

// A frame the probe cannot read is neither sealed nor checked: it goes
// nowhere, on either side.
TEST(FrameProbe, AFrameThatCannotBeReadIsDropped) {
  auto gstreamer = use_gstreamer();
  ASSERT_TRUE(gstreamer) << gstreamer.error().full();
  for (auto direction : {Direction::Encrypt, Direction::Decrypt}) {
    SCOPED_TRACE(direction == Direction::Encrypt ? "sender" : "receiver");
    int arrived = 0;
    GstPad* src = gst_pad_new("src", GST_PAD_SRC);
    GstPad* sink = gst_pad_new("sink", GST_PAD_SINK);
    gst_pad_set_element_private(sink, &arrived);
    gst_pad_set_chain_function(sink, count_buffer);
    ASSERT_EQ(gst_pad_link(src, sink), GST_PAD_LINK_OK);
    gst_pad_set_active(sink, TRUE);
    gst_pad_set_active(src, TRUE);
    auto slot = std::make_shared<FrameCryptor::Slot>();
    slot->transformer = std::make_shared<FrameTransformer>(direction, "alice", provider("shared secret"));
    add_frame_probe(src, slot);
    gst_pad_push_event(src, gst_event_new_stream_start("frames"));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(src, gst_event_new_segment(&segment));

    GstBuffer* unreadable = gst_buffer_new();
    gst_buffer_append_memory(unreadable, unreadable_memory(64));
    EXPECT_EQ(gst_pad_push(src, unreadable), GST_FLOW_OK);
    EXPECT_EQ(arrived, 0);
    if (direction == Direction::Encrypt) {
      // A frame that can be read goes out sealed.
      static const std::uint8_t frame[64] = {1, 2, 3};
      EXPECT_EQ(gst_pad_push(src, gst_buffer_new_memdup(frame, sizeof frame)), GST_FLOW_OK);
      EXPECT_EQ(arrived, 1);
    }
    gst_pad_set_active(src, FALSE);
    gst_pad_set_active(sink, FALSE);
    gst_object_unref(src);
    gst_object_unref(sink);
  }
}

}  // namespace
