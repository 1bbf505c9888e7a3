#include "core/config/agent_config.hpp"

#include "core/records/json_write.hpp"
#include "core/records/record_reader.hpp"

namespace tl::core {
namespace {

std::expected<ServerConfig, JsonError> read_server(const JsonNode& n) {
  ServerConfig s;
  const FieldSpec fields[] = {{"allow_self_signature", false, true, bind(s.allow_self_signature)}};
  if (auto e = read_record(n, "struct ServerConfig", "struct ServerConfig with 1 element", fields))
    return std::unexpected(*e);
  return s;
}

std::expected<AudioConfig, JsonError> read_audio(const JsonNode& n) {
  AudioConfig a;
  const FieldSpec fields[] = {
      {"input_device", true, false, bind(a.input_device)},
      {"force_mono", false, true, bind(a.force_mono)},
      {"sample_rate", false, true, bind(a.sample_rate)},
      {"buffer_size", false, true, bind(a.buffer_size)},
  };
  if (auto e = read_record(n, "struct AudioConfig", "struct AudioConfig with 4 elements", fields))
    return std::unexpected(*e);
  return a;
}

std::expected<AgentSettings, JsonError> read_agent(const JsonNode& n) {
  AgentSettings a;
  const FieldSpec fields[] = {
      {"name", true, false, bind(a.name)},
      {"description", true, false, bind(a.description)},
      {"auto_start", false, true, bind(a.auto_start)},
      {"enable_livekit", false, true, bind(a.enable_livekit)},
      {"livekit_url", true, false, bind(a.livekit_url)},
      {"livekit_api_key", true, false, bind(a.livekit_api_key)},
      {"livekit_api_secret", true, false, bind(a.livekit_api_secret)},
      {"client_id", true, false, bind(a.client_id)},
  };
  if (auto e = read_record(n, "struct AgentSettings", "struct AgentSettings with 8 elements", fields))
    return std::unexpected(*e);
  return a;
}

std::expected<LoggingConfig, JsonError> read_logging(const JsonNode& n) {
  LoggingConfig l;
  std::optional<std::string> log_file;
  const FieldSpec fields[] = {
      {"level", false, true, bind(l.level)},
      {"log_file", true, false, bind(log_file)},
      {"console_logging", false, true, bind(l.console_logging)},
  };
  if (auto e = read_record(n, "struct LoggingConfig", "struct LoggingConfig with 3 elements", fields))
    return std::unexpected(*e);
  if (log_file) l.log_file = std::filesystem::path(*log_file);
  return l;
}

// Adapts a section reader to a field binder.
template <class T, class F>
std::function<ReadStatus(const JsonNode&)> bind_section(T& target, F read) {
  return [&target, read](const JsonNode& n) -> ReadStatus {
    auto r = read(n);
    if (!r) return r.error();
    target = std::move(*r);
    return std::nullopt;
  };
}

// `custom` is a plain map: a repeated key keeps its last value, at every level.
ReadStatus read_custom(const JsonNode& n, std::map<std::string, nlohmann::json>& out) {
  if (n.kind != JsonNode::Kind::object) return invalid_type(n, "a map");
  std::map<std::string, nlohmann::json> m;
  for (const auto& [k, v] : n.members) m[k] = node_to_value(v);
  out = std::move(m);
  return std::nullopt;
}

}  // namespace

AgentConfig AgentConfig::make_default() {
  AgentConfig c;
  c.agent_state = AgentStateRaw{};
  return c;
}

std::expected<AgentConfig, JsonError> AgentConfig::read_node(const JsonNode& n) {
  AgentConfig c;
  const FieldSpec fields[] = {
      {"server", false, false, bind_section(c.server, read_server)},
      {"audio", false, false, bind_section(c.audio, read_audio)},
      {"agent", false, false, bind_section(c.agent, read_agent)},
      {"logging", false, false, bind_section(c.logging, read_logging)},
      {"agent_state", true, false, bind_record(c.agent_state)},
      {"custom", false, true, [&c](const JsonNode& v) { return read_custom(v, c.custom); }},
  };
  if (auto e = read_record(n, "struct AgentConfig", "struct AgentConfig with 6 elements", fields))
    return std::unexpected(*e);
  return c;
}

Result<AgentConfig> AgentConfig::deserialize(std::string_view text) { return read_from_text<AgentConfig>(text); }

Result<std::string> AgentConfig::write_pretty() const {
  using J = nlohmann::ordered_json;
  J root = J::object();

  J server_j = J::object();
  server_j["allow_self_signature"] = server.allow_self_signature;
  root["server"] = std::move(server_j);

  J audio_j = J::object();
  audio_j["input_device"] = optional_value(audio.input_device);
  audio_j["force_mono"] = audio.force_mono;
  audio_j["sample_rate"] = audio.sample_rate;
  audio_j["buffer_size"] = audio.buffer_size;
  root["audio"] = std::move(audio_j);

  J agent_j = J::object();
  agent_j["name"] = optional_value(agent.name);
  agent_j["description"] = optional_value(agent.description);
  agent_j["auto_start"] = agent.auto_start;
  agent_j["enable_livekit"] = agent.enable_livekit;
  agent_j["livekit_url"] = optional_value(agent.livekit_url);
  agent_j["livekit_api_key"] = optional_value(agent.livekit_api_key);
  agent_j["livekit_api_secret"] = optional_value(agent.livekit_api_secret);
  agent_j["client_id"] = optional_value(agent.client_id);
  root["agent"] = std::move(agent_j);

  J logging_j = J::object();
  logging_j["level"] = logging.level;
  logging_j["log_file"] = logging.log_file ? J(logging.log_file->native()) : J(nullptr);
  logging_j["console_logging"] = logging.console_logging;
  root["logging"] = std::move(logging_j);

  root["agent_state"] = agent_state ? agent_state->to_ordered() : J(nullptr);

  J custom_j = J::object();
  // A generic value keeps nested keys in byte order, which the text keeps.
  for (const auto& [k, v] : custom) custom_j[k] = J(v);
  root["custom"] = std::move(custom_j);

  try {
    return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    // Only text that is not valid UTF-8 can get here (a path, most likely).
    return fail(e.what());
  }
}

}  // namespace tl::core
