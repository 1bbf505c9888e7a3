#pragma once
// Remote procedure calls as data packets: the transport's two packets, the
// built-in RPC errors, and our answer to an incoming request. Our RPC
// package is minimal: it registers no methods and speaks version 1 only, so
// every request is acknowledged and then refused. The room sends each packet
// with RtcEngine::publish_data on the reliable channel; a failed send is
// logged under log::target::rpc_server with kAckFailed or kResponseFailed
// before the transport error's text, and nothing is retried.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "livekit_models.pb.h"

namespace tl::room {

inline constexpr std::uint32_t kRpcVersion = 1;
inline constexpr std::string_view kAckFailed = "Failed to publish RPC ACK: ";
inline constexpr std::string_view kResponseFailed = "Failed to publish RPC response: ";

enum class RpcErrorCode : std::uint32_t {
  UnsupportedMethod = 1400,
  RecipientNotFound = 1401,
  RequestPayloadTooLarge = 1402,
  UnsupportedServer = 1403,
  UnsupportedVersion = 1404,
  ApplicationError = 1500,
  ConnectionTimeout = 1501,
  ResponseTimeout = 1502,
  RecipientDisconnected = 1503,
  ResponsePayloadTooLarge = 1504,
  SendFailed = 1505,
};

struct RpcError {
  std::uint32_t code = 0;
  std::string message;
  std::string data;
  bool operator==(const RpcError&) const = default;
};

// The built-in error of that code with its message ("Recipient disconnected").
RpcError rpc_error(RpcErrorCode code);

// A failed send, as the transport reports it: "RpcTransportError(text)".
struct RpcTransportError {
  std::string text;
  std::string debug() const { return "RpcTransportError(" + text + ")"; }
};

// Both are addressed to the one caller and carry nothing else.
livekit::DataPacket rpc_ack_packet(std::string_view destination_identity, std::string_view request_id);
livekit::DataPacket rpc_response_packet(std::string_view destination_identity, std::string_view request_id,
                                        const std::variant<std::string, RpcError>& payload_or_error);

// What goes back to a caller's request, in order: the acknowledgement, then
// 1404 for a version other than 1, else 1400 (no method is registered).
std::vector<livekit::DataPacket> answer_rpc_request(std::string_view caller_identity,
                                                    const livekit::RpcRequest& request);

}  // namespace tl::room
