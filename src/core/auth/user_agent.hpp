#pragma once
// How the agent names itself to the sign-in endpoint.

#include "base/version.hpp"

#include <string>
#include <string_view>

namespace tl::core {

inline constexpr std::string_view kAgentVersion = kProjectVersion;

// "linux" or "macos": the platform word of the User-Agent and sign-in bodies.
std::string_view platform_name();

// "TessaraloomAgent/0.2.16 (<platform>; <uname -a>)", built anew per call;
// the system description is "unknown" when uname cannot run or its output
// is not UTF-8.
std::string user_agent();

// The output of uname -a without line feeds, or "unknown".
std::string system_description();

}  // namespace tl::core
