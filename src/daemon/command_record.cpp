#include "daemon/command_record.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "core/records/command_request_variant.hpp"
#include "core/records/record_reader.hpp"

namespace tl::daemon {

namespace {

std::expected<SetAudioDeviceRequest, core::JsonError> read_request(const core::JsonNode& node) {
  using Kind = core::JsonNode::Kind;
  if (node.kind == Kind::string) {
    // A bare variant name is a unit variant; SetAudioDevice carries a value.
    auto variant = core::CommandRequest::match_variant(node);
    if (!variant) return std::unexpected(variant.error());
    return std::unexpected(core::invalid_type(node, "newtype variant"));
  }
  if (node.kind != Kind::object) return std::unexpected(core::invalid_type(node, "enum CommandRequest"));
  if (node.members.size() != 1) return std::unexpected(core::invalid_value(node, "map with a single key"));
  const auto& [key, value] = node.members.front();
  core::JsonNode name;
  name.kind = Kind::string;
  name.string = key;
  name.end = node.end;
  auto variant = core::CommandRequest::match_variant(name);
  if (!variant) return std::unexpected(variant.error());
  SetAudioDeviceRequest request;
  if (value.kind == Kind::null) return request;
  std::string device;
  if (auto e = core::read_string(value, device)) return std::unexpected(*e);
  request.device = std::move(device);
  return request;
}

}  // namespace

std::string encode_command_request(const std::optional<std::string>& device) {
  nlohmann::ordered_json j;
  j["SetAudioDevice"] = device ? nlohmann::ordered_json(*device) : nlohmann::ordered_json(nullptr);
  return j.dump();
}

Result<SetAudioDeviceRequest> parse_command_request(std::string_view payload) {
  auto node = core::parse_json(payload);
  if (!node) return fail(node.error().text());
  auto request = read_request(*node);
  if (!request) return fail(request.error().text());
  return std::move(*request);
}

std::string encode_command_response(const CommandResponse& response) {
  nlohmann::ordered_json j;
  j["accepted"] = response.accepted;
  j["error"] = response.error ? nlohmann::ordered_json(*response.error) : nlohmann::ordered_json(nullptr);
  return j.dump();
}

Result<CommandResponse> parse_command_response(std::string_view payload) {
  auto node = core::parse_json(payload);
  if (!node) return fail(node.error().text());
  CommandResponse response;
  const std::array<core::FieldSpec, 2> fields{{
      {"accepted", false, false, core::bind(response.accepted)},
      {"error", true, false, core::bind(response.error)},
  }};
  if (auto e = core::read_record(*node, "struct CommandResponse", "struct CommandResponse with 2 elements", fields))
    return fail(e->text());
  return response;
}

}  // namespace tl::daemon
