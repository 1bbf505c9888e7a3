#include "core/records/av_channel.hpp"

#include <nlohmann/json.hpp>

#include "core/records/json_write.hpp"
#include "core/records/record_reader.hpp"

namespace tl::core {
namespace {

// A whole list: the value itself must be an array.
struct ChannelList {
  std::vector<AVChannel> list;
  static std::expected<ChannelList, JsonError> read_node(const JsonNode& n) {
    ChannelList l;
    if (auto e = read_list(n, l.list)) return std::unexpected(*e);
    return l;
  }
};

Result<std::vector<AVChannel>> unwrap(Result<ChannelList> r) {
  if (!r) return std::unexpected(r.error());
  return std::move(r->list);
}

}  // namespace

std::expected<AVChannel, JsonError> AVChannel::read_node(const JsonNode& n) {
  AVChannel c;
  const FieldSpec fields[] = {
      {"id", false, false, bind(c.id)},
      {"label", true, false, bind(c.label)},
      {"languageCode", true, false, bind(c.language_code)},
      {"lastActivityAt", true, false, bind(c.last_activity_at)},
      {"name", true, false, bind(c.name)},
      {"description", true, false, bind(c.description)},
      {"status", true, false, bind(c.status)},
  };
  if (auto e = read_record(n, "struct AVChannel", "struct AVChannel with 7 elements", fields))
    return std::unexpected(*e);
  return c;
}

Result<std::vector<AVChannel>> AVChannel::deserialize_list_from_str(std::string_view text) {
  return unwrap(read_from_text<ChannelList>(text));
}
Result<std::vector<AVChannel>> AVChannel::deserialize_list_from_slice(std::span<const std::uint8_t> b) {
  return unwrap(read_from_text<ChannelList>(as_text(b)));
}
Result<std::vector<AVChannel>> AVChannel::deserialize_list_from_value(const nlohmann::json& v) {
  return unwrap(read_from_value<ChannelList>(v));
}

void AVChannel::serialize_list_entry(nlohmann::ordered_json& object, const std::vector<AVChannel>& list) {
  nlohmann::ordered_json avs = nlohmann::ordered_json::array();
  for (const auto& c : list) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["id"] = c.id;
    o["label"] = optional_value(c.label);
    o["languageCode"] = optional_value(c.language_code);
    o["lastActivityAt"] = optional_value(c.last_activity_at);
    o["name"] = optional_value(c.name);
    o["description"] = optional_value(c.description);
    o["status"] = optional_value(c.status);
    avs.push_back(std::move(o));
  }
  object["avs"] = std::move(avs);
}

std::expected<AVChannelsResponse, JsonError> AVChannelsResponse::read_node(const JsonNode& n) {
  AVChannelsResponse r;
  const FieldSpec fields[] = {{"avs", false, false, bind_list(r.avs)}};
  if (auto e = read_record(n, "struct AVChannelsResponse", "struct AVChannelsResponse with 1 element", fields))
    return std::unexpected(*e);
  return r;
}

Result<AVChannelsResponse> AVChannelsResponse::deserialize_from_str(std::string_view text) {
  return read_from_text<AVChannelsResponse>(text);
}

}  // namespace tl::core
