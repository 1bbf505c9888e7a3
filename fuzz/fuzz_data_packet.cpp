// Data packets as other participants send them through the server, several
// per input (each led by its length in one byte), fed to the incoming stream
// manager, the remote-procedure-call answer and the data-track input.
// Besides no crash, leak or UB: open streams stay within their bound, and
// every answer to a call goes to its caller alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "livekit_models.pb.h"
#include "platform/signal/data_track_manager.hpp"
#include "room/client/incoming_streams.hpp"
#include "room/client/rpc_packets.hpp"

using namespace tl::room;

namespace {

constexpr std::size_t kSenderStreams = 4;
constexpr std::size_t kStreams = 6;

void feed(IncomingStreamManager& streams, tl::signal::RemoteDataTrackManager& tracks, const livekit::DataPacket& p) {
  const std::string& sender = p.participant_identity();
  switch (p.value_case()) {
    case livekit::DataPacket::kStreamHeader: streams.handle_header(p.stream_header(), sender); break;
    case livekit::DataPacket::kStreamChunk: streams.handle_chunk(p.stream_chunk(), sender); break;
    case livekit::DataPacket::kStreamTrailer: streams.handle_trailer(p.stream_trailer(), sender); break;
    case livekit::DataPacket::kRpcRequest:
      for (const auto& answer : answer_rpc_request(sender, p.rpc_request())) {
        if (answer.destination_identities_size() != 1 || answer.destination_identities(0) != sender) std::abort();
      }
      break;
    default: {
      auto bytes = std::make_shared<const std::string>(p.SerializeAsString());
      (void)tracks.send_input(tl::signal::ReceivedPacket{std::move(bytes)});
      break;
    }
  }
  if (streams.open_streams() > kStreams) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  IncomingStreamManager streams(
      {.stream_bytes = 4096, .sender_bytes = 8192, .sender_streams = kSenderStreams, .streams = kStreams});
  tl::signal::RemoteDataTrackManager tracks;
  // Packets one after another, each led by one byte giving its length.
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const std::size_t n = std::min<std::size_t>(static_cast<std::uint8_t>(rest.front()), rest.size() - 1);
    livekit::DataPacket p;
    if (p.ParseFromArray(rest.data() + 1, static_cast<int>(n))) feed(streams, tracks, p);
    rest.remove_prefix(n + 1);
  }
  // What a reader was handed can still be drained after the room closes.
  streams.close();
  auto out = streams.output();
  while (auto reader = out.try_recv()) (void)*reader;
  return 0;
}
