#include "room/client/rpc_packets.hpp"

namespace tl::room {

RpcError rpc_error(RpcErrorCode code) {
  const char* message = "";
  switch (code) {
    case RpcErrorCode::UnsupportedMethod: message = "Method not supported at destination"; break;
    case RpcErrorCode::RecipientNotFound: message = "Recipient not found"; break;
    case RpcErrorCode::RequestPayloadTooLarge: message = "Request payload too large"; break;
    case RpcErrorCode::UnsupportedServer: message = "RPC not supported by server"; break;
    case RpcErrorCode::UnsupportedVersion: message = "Unsupported RPC version"; break;
    case RpcErrorCode::ApplicationError: message = "Application error in method handler"; break;
    case RpcErrorCode::ConnectionTimeout: message = "Connection timeout"; break;
    case RpcErrorCode::ResponseTimeout: message = "Response timeout"; break;
    case RpcErrorCode::RecipientDisconnected: message = "Recipient disconnected"; break;
    case RpcErrorCode::ResponsePayloadTooLarge: message = "Response payload too large"; break;
    case RpcErrorCode::SendFailed: message = "Failed to send"; break;
  }
  return {std::uint32_t(code), message, {}};
}

namespace {

livekit::DataPacket addressed_to(std::string_view destination_identity) {
  livekit::DataPacket packet;
  packet.add_destination_identities(std::string(destination_identity));
  return packet;
}

}  // namespace

livekit::DataPacket rpc_ack_packet(std::string_view destination_identity, std::string_view request_id) {
  auto packet = addressed_to(destination_identity);
  packet.mutable_rpc_ack()->set_request_id(std::string(request_id));
  return packet;
}

livekit::DataPacket rpc_response_packet(std::string_view destination_identity, std::string_view request_id,
                                        const std::variant<std::string, RpcError>& payload_or_error) {
  auto packet = addressed_to(destination_identity);
  auto* response = packet.mutable_rpc_response();
  response->set_request_id(std::string(request_id));
  if (const auto* payload = std::get_if<std::string>(&payload_or_error)) {
    response->set_payload(*payload);
  } else {
    const auto& e = std::get<RpcError>(payload_or_error);
    auto* error = response->mutable_error();
    error->set_code(e.code);
    error->set_message(e.message);
    error->set_data(e.data);
  }
  return packet;
}

std::vector<livekit::DataPacket> answer_rpc_request(std::string_view caller_identity,
                                                    const livekit::RpcRequest& request) {
  auto refusal =
      rpc_error(request.version() == kRpcVersion ? RpcErrorCode::UnsupportedMethod : RpcErrorCode::UnsupportedVersion);
  return {rpc_ack_packet(caller_identity, request.id()), rpc_response_packet(caller_identity, request.id(), refusal)};
}

}  // namespace tl::room
