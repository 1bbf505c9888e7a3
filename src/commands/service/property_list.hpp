#pragma once
// The launchd property list of the service: its exact text, and the checks
// on the values put into it.

#include "base/failure.hpp"

#include <string>
#include <string_view>

namespace tl::commands {

// "&" first, so the entities added for the other four are not escaped again.
std::string xml_escape(std::string_view text);

// A path launchd is handed must be absolute, valid UTF-8 and free of control
// characters (a line break would end the value early in the file and, worse,
// let a path add keys of its own). Gives the path's text.
Result<std::string> validate_service_path(std::string_view path);

// The property list for `label` running `executable run`, both output
// streams going to `log_file`. The paths are checked and every value is
// escaped; nothing is written.
Result<std::string> property_list_text(std::string_view label, std::string_view executable, std::string_view log_file);

}  // namespace tl::commands
