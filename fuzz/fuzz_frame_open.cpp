// Incoming encrypted media frames and data packets are outside input: any
// bytes must be refused or opened without a fault, and what a sender sealed
// must open to the same bytes, and never once a byte of it changed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/rtc/data_packet_cryptor.hpp"
#include "platform/rtc/frame_transformer.hpp"
#include "platform/rtc/key_provider.hpp"

namespace {

std::shared_ptr<tl::rtc::KeyProvider> keys() {
  static auto p = [] {
    auto k = tl::rtc::KeyProvider::create();
    const std::uint8_t a[] = {1, 2, 3}, b[] = {4, 5, 6};
    (void)k->set_shared_key(0, a);
    (void)k->set_shared_key(255, b);
    return k;
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tl::rtc::FrameTransformer;
  using Action = FrameTransformer::Output::Action;
  const std::span<const std::uint8_t> in(data, size);

  FrameTransformer receiver(FrameTransformer::Direction::Decrypt, "alice", keys());
  (void)receiver.transform(in);

  FrameTransformer sender(FrameTransformer::Direction::Encrypt, "alice", keys());
  auto sealed = sender.transform(in);
  if (sealed.action != Action::Replace) std::abort();
  auto opened = receiver.transform(sealed.frame);
  if (opened.action != Action::Replace || opened.frame != std::vector<std::uint8_t>(in.begin(), in.end())) std::abort();
  if (size > 0) {
    auto altered = sealed.frame;
    altered[data[0] % altered.size()] ^= 0x01;
    if (receiver.transform(altered).action == Action::Replace) std::abort();
  }

  tl::rtc::DataPacketCryptor cryptor(tl::rtc::EncryptionAlgorithm::AesGcm, keys());
  if (size >= 13) {
    tl::rtc::EncryptedDataPacket packet{{data + 13, data + size}, {data + 1, data + 13}, data[0]};
    (void)cryptor.decrypt_data_packet("alice", packet);
  }
  return 0;
}
