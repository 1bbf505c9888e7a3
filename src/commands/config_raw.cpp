#include "commands/config_raw.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_shape.hpp"
#include "commands/print_out.hpp"

namespace tl::commands {

namespace {

Result<> print_list(const core::ConfigManager& config) {
  auto text = masked_for_display(config.load()).write_pretty();
  if (!text) return std::unexpected(text.error());
  return print_out("Current Configuration:\n" + *text + "\n");
}

Result<> print_entry(const core::ConfigManager& config, const std::string& key) {
  std::optional<nlohmann::json> value = config.get_custom(key);
  if (!value) return print_out("Configuration key '" + key + "' not found.\n");
  std::string text;
  try {
    text = value->dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(Failure::context("Failed to write configuration value", std::string(e.what())));
  }
  return print_out(key + ": " + text + "\n");
}

Result<> set_entry(const core::ConfigManager& config, const core::ConfigRaw::Set& set) {
  // The manager is a handle on shared state; the copy writes the same file and copy.
  core::ConfigManager writer = config;
  if (auto saved = writer.set_custom(set.key, config_value_from_text(set.value)); !saved)
    return std::unexpected(saved.error());
  return print_out("Configuration updated successfully.\n");
}

Result<> reset(const core::ConfigManager& config) {
  core::ConfigManager writer = config;
  // The strict read inside refuses a file that no longer parses, so a broken
  // file is left for the user to repair rather than silently replaced.
  auto done = writer.locked_update([](core::AgentConfig& current) -> Result<void> {
    current = core::AgentConfig::make_default();
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return print_out("Configuration reset to defaults.\n");
}

}  // namespace

core::AgentConfig masked_for_display(core::AgentConfig config) {
  if (config.agent_state && !config.agent_state->session_token.empty())
    config.agent_state->session_token = kMaskedSecret;
  if (config.agent.livekit_api_secret && !config.agent.livekit_api_secret->empty())
    config.agent.livekit_api_secret = kMaskedSecret;
  return config;
}

Result<> refuse_unsavable_value(const std::optional<core::ConfigRaw>& action) {
  const auto* set = action ? std::get_if<core::ConfigRaw::Set>(&action->action) : nullptr;
  if (set == nullptr) return {};
  // A value nested thousands deep costs its pretty text (the indentation
  // grows with the depth) seconds and gigabytes, under the lock that every
  // other writer then waits for, only to be refused by the save's read-back.
  if (json_shape(set->value, core::kCustomValueDepth).depth > core::kCustomValueDepth &&
      nlohmann::json::accept(set->value))
    return fail(fmt::format(
        "Config not saved: it would no longer be readable (the value nests deeper than {} levels); the file is "
        "unchanged",
        core::kCustomValueDepth));
  return {};
}

nlohmann::json config_value_from_text(const std::string& text) {
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return nlohmann::json(text);
  return parsed;
}

Result<> run_config_raw(const core::ConfigManager& config, const std::optional<core::ConfigRaw>& action) {
  if (!action) {
    if (auto printed = print_out("Configuration path: " + config.path().string() + "\n"); !printed) return printed;
    return print_list(config);
  }
  if (const auto* set = std::get_if<core::ConfigRaw::Set>(&action->action)) return set_entry(config, *set);
  if (const auto* get = std::get_if<core::ConfigRaw::Get>(&action->action)) return print_entry(config, get->key);
  if (std::holds_alternative<core::ConfigRaw::List>(action->action)) return print_list(config);
  return reset(config);
}

}  // namespace tl::commands
