#pragma once
// What the agent reads from a JSON Web Token without verifying it: its shape,
// and the expiry it claims. The backend is what verifies tokens.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tl::core {

// Three non-empty parts separated by ".", each of letters and digits of any
// script, "-" and "_".
bool is_jwt_format(std::string_view token);

// The "exp" claim of a three-part token whose payload decodes (URL-safe
// base64 without padding) to a JSON object with a non-negative integer "exp".
// A claim beyond the 32-bit session time is clamped to 4294967295 rather
// than wrapped to an expiry in 1970.
std::optional<std::uint32_t> token_expiry_claim(std::string_view token);

// URL-safe base64 without padding; none for any other text.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace tl::core
