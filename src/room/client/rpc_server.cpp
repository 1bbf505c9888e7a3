#include "room/client/rpc_server.hpp"

#include "base/log.hpp"
#include "base/log_targets.hpp"

namespace tl::room {

boost::asio::awaitable<void> serve_rpc_request(RpcPublish publish, engine::events::RpcRequest request) {
  livekit::RpcRequest wire;
  wire.set_id(request.request_id);
  wire.set_method(request.method);
  wire.set_payload(request.payload);
  wire.set_response_timeout_ms(static_cast<std::uint32_t>(request.response_timeout.count()));
  wire.set_version(request.version);
  auto packets = answer_rpc_request(request.caller_identity, wire);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    auto sent = co_await publish(std::move(packets[i]));
    if (!sent) log::error(log::target::rpc_server, "{}{}", i == 0 ? kAckFailed : kResponseFailed, sent.error().debug());
  }
}

}  // namespace tl::room
