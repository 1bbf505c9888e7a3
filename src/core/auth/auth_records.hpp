#pragma once
// The sign-in endpoint's answers.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/failure.hpp"

namespace tl::core {

// Answer to an agent-code sign-in; only the token is used.
struct AuthResponse {
  std::string access_token;
  std::optional<std::string> token_type;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> refresh_token;

  static Result<AuthResponse> deserialize_from_str(std::string_view text);
};

// One tenant offered to a user who belongs to several.
struct UserTenant {
  std::string id;
  std::string name;
};

// Answer to a user-name-and-password sign-in or a tenant choice. The answer
// names no kind; the first variant that reads wins, in declaration order.
struct AuthApiResponse {
  struct Token {
    std::string access_token;
  };
  struct TenantSelection {
    std::string session_token;
    std::vector<UserTenant> user_tenants;
    bool requires_tenant_selection = false;
  };
  struct Error {
    std::string error;
  };
  struct Other {
    nlohmann::json value;
  };
  std::variant<Token, TenantSelection, Error, Other> value;

  // Fails only for a text that is not exactly one JSON value.
  static Result<AuthApiResponse> deserialize(std::string_view text);
};

}  // namespace tl::core
