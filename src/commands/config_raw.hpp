#pragma once
// `config-raw` and `config` with an action: the configuration file read and
// written directly.

#include <optional>
#include <string>

#include "base/failure.hpp"
#include "core/cli/cli.hpp"
#include "core/config/config_manager.hpp"

namespace tl::commands {

// What stands in for a secret in a printed configuration.
inline constexpr const char* kMaskedSecret = "<redacted>";

// Without an action: the path line, then as `list`.
Result<> run_config_raw(const core::ConfigManager& config, const std::optional<core::ConfigRaw>& action);

// The configuration as `list` prints it: the saved session token and the
// LiveKit API secret, when set, replaced by kMaskedSecret. Only the printed
// copy; the file keeps them.
core::AgentConfig masked_for_display(core::AgentConfig config);

// Refuses a `set` whose VALUE is JSON nested deeper than the file's reader
// takes back; checked before the configuration is opened (and locked).
Result<> refuse_unsavable_value(const std::optional<core::ConfigRaw>& action);

// VALUE of `set`: JSON when it parses as JSON, else the text as a string.
nlohmann::json config_value_from_text(const std::string& text);

}  // namespace tl::commands
