// Engine.IO and Socket.IO frames as the Engine sends them, one per line: "t"
// then a text frame, or "b" then a binary frame. Each is decoded the way the
// client's loop does, binary events gathering the frames that follow them.
// Besides no crash, leak or UB: a binary event that gathers its attachments
// has exactly one placeholder for each, and nothing decoded nests too deep.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/socketio/packet.hpp"

using namespace tl::socketio;

namespace {

std::size_t depth(const nlohmann::json& j) {
  std::size_t deepest = 0;
  if (j.is_structured())
    for (const auto& item : j) deepest = std::max(deepest, depth(item));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<AttachmentCollector> gathering;
  std::optional<Packet> pending;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
    if (line.empty()) continue;
    const bool binary = line.front() == 'b';
    const std::string_view frame = line.substr(1);
    if (gathering) {
      if (!gathering->add(binary, frame)) {
        gathering.reset();  // the client drops the link here
        pending.reset();
        continue;
      }
      if (gathering->complete()) {
        // Only binary events are delivered; a binary ack's are read and dropped.
        if (pending->type == PacketType::binary_event && !placeholders_match(*pending->data, pending->attachments))
          std::abort();
        (void)gathering->take();
        gathering.reset();
        pending.reset();
      }
      continue;
    }
    if (binary) continue;  // an attachment nobody announced: a breach
    auto engine = decode_engine(frame);
    if (!engine) continue;
    if (engine->type == EngineType::open) {
      (void)parse_open(engine->data);
      continue;
    }
    if (engine->type != EngineType::message) continue;
    auto packet = decode_packet(engine->data);
    if (!packet) continue;
    if (packet->data && depth(*packet->data) > kMaxJsonDepth + 1) std::abort();
    if (packet->attachments > kMaxAttachments) std::abort();
    if (packet->attachments > 0) {
      gathering.emplace(packet->attachments, 1000000);
      pending = std::move(*packet);
    }
  }
  return 0;
}
