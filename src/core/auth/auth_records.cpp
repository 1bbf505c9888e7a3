#include "core/auth/auth_records.hpp"

#include "core/records/record_reader.hpp"

namespace tl::core {
namespace {

std::expected<UserTenant, JsonError> read_tenant(const JsonNode& n) {
  UserTenant t;
  const FieldSpec fields[] = {
      {"id", false, false, bind(t.id)},
      {"name", false, false, bind(t.name)},
  };
  if (auto e = read_record(n, "struct UserTenant", "struct UserTenant with 2 elements", fields))
    return std::unexpected(*e);
  return t;
}

struct TenantNode {
  UserTenant value;
  static std::expected<TenantNode, JsonError> read_node(const JsonNode& n) {
    auto t = read_tenant(n);
    if (!t) return std::unexpected(t.error());
    return TenantNode{std::move(*t)};
  }
};

std::optional<AuthApiResponse::Token> as_token(const JsonNode& n) {
  AuthApiResponse::Token t;
  const FieldSpec fields[] = {{"access_token", false, false, bind(t.access_token)}};
  if (read_record(n, "struct Token", "struct Token with 1 element", fields)) return std::nullopt;
  return t;
}

std::optional<AuthApiResponse::TenantSelection> as_tenant_selection(const JsonNode& n) {
  AuthApiResponse::TenantSelection s;
  std::vector<TenantNode> tenants;
  const FieldSpec fields[] = {
      {"session_token", false, false, bind(s.session_token)},
      {"user_tenants", false, false, bind_list(tenants)},
      {"requires_tenant_selection", false, false, bind(s.requires_tenant_selection)},
  };
  if (read_record(n, "struct TenantSelection", "struct TenantSelection with 3 elements", fields)) return std::nullopt;
  for (auto& t : tenants) s.user_tenants.push_back(std::move(t.value));
  return s;
}

std::optional<AuthApiResponse::Error> as_error(const JsonNode& n) {
  AuthApiResponse::Error e;
  const FieldSpec fields[] = {{"error", false, false, bind(e.error)}};
  if (read_record(n, "struct Error", "struct Error with 1 element", fields)) return std::nullopt;
  return e;
}

}  // namespace

Result<AuthResponse> AuthResponse::deserialize_from_str(std::string_view text) {
  auto node = parse_json(text);
  if (!node) return fail(node.error().text());
  AuthResponse r;
  const FieldSpec fields[] = {
      {"access_token", false, false, bind(r.access_token)},
      {"token_type", true, false, bind(r.token_type)},
      {"expires_in", true, false, bind(r.expires_in)},
      {"refresh_token", true, false, bind(r.refresh_token)},
  };
  if (auto e = read_record(*node, "struct AuthResponse", "struct AuthResponse with 4 elements", fields))
    return fail(e->text());
  return r;
}

Result<AuthApiResponse> AuthApiResponse::deserialize(std::string_view text) {
  auto node = parse_json(text);
  if (!node) return fail(node.error().text());
  if (auto t = as_token(*node)) return AuthApiResponse{std::move(*t)};
  if (auto s = as_tenant_selection(*node)) return AuthApiResponse{std::move(*s)};
  if (auto e = as_error(*node)) return AuthApiResponse{std::move(*e)};
  return AuthApiResponse{Other{node_to_value(*node)}};
}

}  // namespace tl::core
