#include "platform/rtc/frame_cryptor.hpp"

#include "platform/rtc/gst_internal.hpp"

namespace tl::rtc {

namespace {

Result<std::shared_ptr<FrameCryptor>> attach(const std::shared_ptr<FrameCryptor::Slot>& slot, MediaKind kind,
                                             FrameTransformer::Direction direction, std::string identity,
                                             std::shared_ptr<KeyProvider> keys, FrameTransformer::Observer observer) {
  if (kind != MediaKind::Audio) return fail("video frames cannot be encrypted: the layer has no video path");
  if (!keys) return fail("a frame cryptor needs a key provider");
  auto transformer = std::make_shared<FrameTransformer>(direction, std::move(identity), std::move(keys));
  transformer->set_observer(std::move(observer));
  {
    std::lock_guard lock(slot->mutex);
    slot->transformer = transformer;
  }
  return std::make_shared<FrameCryptor>(slot, std::move(transformer));
}

// Copies a transformed frame into a new buffer that keeps the old one's
// timestamps, flags and metadata.
GstBuffer* rebuilt(GstBuffer* old, const std::vector<std::uint8_t>& frame) {
  GstBuffer* out = gst_buffer_new_memdup(frame.data(), frame.size());
  gst_buffer_copy_into(
      out, old, GstBufferCopyFlags(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS | GST_BUFFER_COPY_META), 0, -1);
  return out;
}

// The buffer to pass on in place of `buf` (which it then owns), or nullptr to drop it.
GstBuffer* transform_buffer(FrameTransformer& t, GstBuffer* buf) {
  GstMapInfo map;
  // A frame we cannot read can be neither sealed nor checked.
  if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return nullptr;
  auto out = t.transform({map.data, map.size});
  gst_buffer_unmap(buf, &map);
  switch (out.action) {
    case FrameTransformer::Output::Action::Pass: return buf;
    case FrameTransformer::Output::Action::Drop: return nullptr;
    case FrameTransformer::Output::Action::Replace: return rebuilt(buf, out.frame);
  }
  return buf;
}

GstPadProbeReturn on_frames(GstPad*, GstPadProbeInfo* info, gpointer data) {
  CallbackScope scope(data);
  const auto& slot = *static_cast<std::shared_ptr<FrameCryptor::Slot>*>(data);
  auto transformer = slot->get();
  if (!transformer) return slot->is_sealed() ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
    GstBuffer* out = transform_buffer(*transformer, buf);
    if (!out) return GST_PAD_PROBE_DROP;
    if (out != buf) {
      GST_PAD_PROBE_INFO_DATA(info) = out;
      gst_buffer_unref(buf);
    }
    return GST_PAD_PROBE_OK;
  }
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    GST_PAD_PROBE_INFO_DATA(info) = list;
    for (guint i = gst_buffer_list_length(list); i-- > 0;) {
      GstBuffer* buf = gst_buffer_list_get(list, i);
      GstBuffer* out = transform_buffer(*transformer, buf);
      if (out == buf) continue;
      gst_buffer_list_remove(list, i, 1);
      if (out) gst_buffer_list_insert(list, gint(i), out);
    }
    return gst_buffer_list_length(list) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
  }
  return GST_PAD_PROBE_OK;
}

void free_slot(gpointer data) {
  mark_taken_over(data);
  delete static_cast<std::shared_ptr<FrameCryptor::Slot>*>(data);
}

}  // namespace

std::shared_ptr<FrameTransformer> FrameCryptor::Slot::get() {
  std::lock_guard lock(mutex);
  return transformer;
}

bool FrameCryptor::Slot::is_sealed() {
  std::lock_guard lock(mutex);
  return sealed;
}

void add_frame_probe(GstPad* pad, const std::shared_ptr<FrameCryptor::Slot>& slot) {
  auto* data = new std::shared_ptr<FrameCryptor::Slot>(slot);
  mark_handed_over(data);
  gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), on_frames, data,
                    free_slot);
}

Result<std::shared_ptr<FrameCryptor>> FrameCryptor::for_sender(const RtpTransceiver& transceiver, std::string identity,
                                                               EncryptionAlgorithm,
                                                               std::shared_ptr<KeyProvider> key_provider,
                                                               FrameTransformer::Observer observer) {
  const auto& impl = transceiver.impl();
  return attach(impl->send_frames, impl->kind, FrameTransformer::Direction::Encrypt, std::move(identity),
                std::move(key_provider), std::move(observer));
}

Result<std::shared_ptr<FrameCryptor>> FrameCryptor::for_receiver(const RtpTransceiver& transceiver,
                                                                 std::string identity, EncryptionAlgorithm,
                                                                 std::shared_ptr<KeyProvider> key_provider,
                                                                 FrameTransformer::Observer observer) {
  const auto& impl = transceiver.impl();
  return attach(impl->receive_frames, impl->kind, FrameTransformer::Direction::Decrypt, std::move(identity),
                std::move(key_provider), std::move(observer));
}

FrameCryptor::FrameCryptor(std::shared_ptr<Slot> slot, std::shared_ptr<FrameTransformer> transformer)
    : slot_(std::move(slot)), transformer_(std::move(transformer)) {}

FrameCryptor::~FrameCryptor() {
  std::lock_guard lock(slot_->mutex);
  // A newer cryptor on the same side stays.
  if (slot_->transformer == transformer_) slot_->transformer.reset();
}

void FrameCryptor::set_enabled(bool enabled) { transformer_->set_enabled(enabled); }
bool FrameCryptor::enabled() const { return transformer_->enabled(); }
const std::string& FrameCryptor::participant_identity() const { return transformer_->participant_identity(); }
FrameCryptionState FrameCryptor::state() const { return transformer_->state(); }
void FrameCryptor::set_observer(FrameTransformer::Observer observer) {
  transformer_->set_observer(std::move(observer));
}

}  // namespace tl::rtc
