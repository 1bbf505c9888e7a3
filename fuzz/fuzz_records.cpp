// The strict record reader on any bytes: every record read from text and from
// bytes, and the generic-value path, must fail cleanly or succeed; a document
// the reader accepts converts to a generic value and back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "core/api/update_agent_response.hpp"
#include "core/auth/auth_records.hpp"
#include "core/records/agent_details.hpp"
#include "core/records/agent_state_raw.hpp"
#include "core/records/av_channel.hpp"
#include "core/records/command_request_variant.hpp"
#include "core/records/error_response.hpp"
#include "core/records/event_token_response.hpp"
#include "core/records/json_node.hpp"
#include "core/records/sound_check_notice.hpp"

using namespace tl::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)Tenant::deserialize_from_str(text);
  (void)Tenant::deserialize_from_slice(bytes);
  (void)StreamSession::deserialize_from_str(text);
  (void)AVChannelRef::deserialize_from_slice(bytes);
  (void)AgentDetails::deserialize_from_str(text);
  (void)AgentDetailsRaw::deserialize_from_str(text);
  (void)AgentDetailsRaw::deserialize_from_slice(bytes);
  (void)AgentStateRaw::deserialize_from_str(text);
  (void)AgentStateRaw::deserialize_from_slice(bytes);
  (void)AVChannel::deserialize_list_from_str(text);
  (void)AVChannel::deserialize_list_from_slice(bytes);
  (void)AVChannelsResponse::deserialize_from_str(text);
  (void)ErrorResponse::deserialize_from_str(text);
  (void)EventTokenResponse::deserialize_from_str(text);
  (void)AuthResponse::deserialize_from_str(text);
  (void)AuthApiResponse::deserialize(text);
  (void)UpdateAgentResponse::deserialize_from_str(text);
  (void)CommandRequest::match_variant(text);

  auto node = parse_json(text);
  if (!node) {
    (void)node.error().text();
    return 0;
  }
  (void)describe_unexpected(*node);
  (void)CommandRequest::match_variant(*node);
  // What text can hold, a generic value can hold too.
  nlohmann::json value = node_to_value(*node);
  auto again = node_from_value(value);
  if (!again) std::abort();
  (void)AgentStateRaw::deserialize_from_value(value);
  (void)AgentDetailsRaw::deserialize_from_value(value);
  (void)AVChannel::deserialize_list_from_value(value);
  (void)SoundCheckStartNotice::deserialize(value);
  (void)SoundCheckStopNotice::deserialize(value);
  return 0;
}
