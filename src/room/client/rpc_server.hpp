#pragma once
// The room's answer to an incoming RPC request, sent through the transport:
// the acknowledgement, then the refusal (see rpc_packets.hpp), each as its
// own reliable data packet and awaited before the next. A send that fails is
// logged under log::target::rpc_server and the answer goes on; nothing is
// retried.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

#include "base/expected.hpp"
#include "room/client/rpc_packets.hpp"
#include "room/engine/events.hpp"

namespace tl::room {

// Puts one packet on the reliable channel (the room passes the engine's
// publish_data) and reports a failure as its text.
using RpcPublish = std::function<boost::asio::awaitable<std::expected<void, RpcTransportError>>(livekit::DataPacket)>;

boost::asio::awaitable<void> serve_rpc_request(RpcPublish publish, engine::events::RpcRequest request);

}  // namespace tl::room
