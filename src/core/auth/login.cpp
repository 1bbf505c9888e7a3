#include "core/auth/login.hpp"

#include <charconv>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/utf8.hpp"
#include "core/api/backend_api.hpp"
#include "core/auth/auth_records.hpp"
#include "core/auth/sign_in_session.hpp"
#include "core/auth/terminal.hpp"
#include "core/auth/token_claims.hpp"
#include "core/auth/user_agent.hpp"
#include "core/errors/agent_errors.hpp"
#include "core/profile/server_profile.hpp"
#include "core/records/agent_details.hpp"

namespace asio = boost::asio;

namespace tl::core {
namespace {

// The backend's own calls carry no limit, and a sign-in is a person waiting
// at a prompt: a backend that takes the connection and never answers must
// end it with an error, not a blank screen.
TransferLimits sign_in_limits() { return {std::chrono::seconds(10), profile_hosts().sign_in_stall}; }
constexpr std::string_view kBrowserName = "CLI Agent";

using nlohmann::json;

Result<std::string> ask(std::string_view prompt) {
  if (auto r = print_prompt(prompt); !r) return std::unexpected(r.error());
  return read_trimmed_line();
}

std::string status_text(int status) { return std::to_string(status); }

// The answer's body text; a body that cannot be read is worded like any
// other HTTP client failure.
asio::awaitable<Result<std::pair<int, std::string>>> post_and_read(const BackendClient& backend, const json& body) {
  auto response = co_await post_auth_json(backend, body);
  if (!response) co_return std::unexpected(response.error());
  int status = response->status();
  auto text = std::move(*response).read_body();
  if (!text) co_return std::unexpected(http_client_error(text.error()));
  co_return std::pair{status, std::move(*text)};
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// Digits only, an optional leading "+", within 64 bits.
std::optional<std::uint64_t> parse_selection(const std::string& text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

json tenant_choice_body(const std::string& client_id, const std::string& session_token, const std::string& tenant_id) {
  return json{{"clientBrowserName", kBrowserName},
              {"clientBrowserVersion", kAgentVersion},
              {"clientOS", platform_name()},
              {"client_id", client_id},
              {"grant_type", "session_token"},
              {"session_token", session_token},
              {"tenant_id", tenant_id}};
}

asio::awaitable<Result<>> choose_tenant(const BackendClient& backend, LiveAgentState& live, const ConfigManager& config,
                                        const AuthApiResponse::TenantSelection& selection) {
  std::string listing = "\nYou have access to multiple tenants:\n";
  for (size_t i = 0; i < selection.user_tenants.size(); ++i)
    listing += std::to_string(i + 1) + ". " + utf8::printable(selection.user_tenants[i].name) + "\n";
  if (auto r = print_prompt(listing); !r) co_return std::unexpected(r.error());
  auto answer = ask("Select a tenant by number: ");
  if (!answer) co_return std::unexpected(answer.error());
  auto number = parse_selection(*answer);
  if (!number) co_return fail("Invalid selection");
  if (*number == 0 || *number > selection.user_tenants.size()) co_return fail("Invalid tenant selection");
  const UserTenant& tenant = selection.user_tenants[*number - 1];

  auto client_id = co_await ensure_client_id(config);
  if (!client_id) co_return std::unexpected(client_id.error());
  json body = tenant_choice_body(*client_id, selection.session_token, tenant.id);
  auto reply = co_await post_and_read(backend, body);
  if (!reply) co_return std::unexpected(reply.error());
  auto& [status, text] = *reply;
  if (!is_success(status)) co_return fail("Tenant selection rejected (HTTP " + status_text(status) + ")");
  auto parsed = AuthApiResponse::deserialize(text);
  AuthApiResponse answer_kind = parsed ? std::move(*parsed) : AuthApiResponse{AuthApiResponse::Other{nullptr}};
  std::string token;
  if (auto* t = std::get_if<AuthApiResponse::Token>(&answer_kind.value)) {
    if (trim(t->access_token).empty()) co_return fail("Empty authentication token");
    token = t->access_token;
  } else if (std::holds_alternative<AuthApiResponse::TenantSelection>(answer_kind.value)) {
    co_return fail("Unexpected tenant selection response during session_token authentication");
  } else if (std::holds_alternative<AuthApiResponse::Error>(answer_kind.value)) {
    co_return fail("Authentication was rejected");
  } else {
    co_return fail("Unexpected authentication response");
  }
  if (auto saved = co_await save_auth_state(live, config, std::move(token)); !saved) co_return saved;
  if (auto r = print_prompt("Successfully authenticated with tenant: " + utf8::printable(tenant.name) + "\n"); !r)
    co_return std::unexpected(r.error());
  co_return Result<>{};
}

}  // namespace

asio::awaitable<Result<HttpResponse>> post_auth_json(const BackendClient& backend, const json& body) {
  HttpHeaders headers{{"Content-Type", "application/json"}, {"User-Agent", user_agent()}};
  auto client = backend.http_client();
  if (!client) co_return std::unexpected(client.error());
  // Arguments are named first: GCC 12 mishandles temporaries created inside a
  // co_await expression.
  std::string url = backend.sign_in_url();
  std::optional<std::vector<std::string>> no_query;
  std::optional<std::string> text(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  std::optional<HttpHeaders> all_headers(std::move(headers));
  HttpClientHandle handle = *client;
  const TransferLimits limits = sign_in_limits();
  co_return co_await send_http_request(HttpMethod::post, std::move(url), std::move(no_query), std::move(text),
                                       std::move(all_headers), std::move(handle), kDefaultBodyLimit, limits);
}

asio::awaitable<Result<>> login(const BackendClient& backend, LiveAgentState& live, ConfigManager given,
                                LoginMethod method) {
  // Taken out of the parameter at once: GCC 12 may destroy a coroutine's
  // by-value parameter a second time, which is harmless only once emptied.
  ConfigManager config(std::move(given));
  log::info(log::target::auth, "Starting authentication process...");
  if (method == LoginMethod::interactive) {
    auto choice =
        ask("Choose authentication method:\n1. Agent Code\n2. Username and Password\n3. JWT Token\n"
            "Enter your choice (1, 2, or 3): ");
    if (!choice) co_return std::unexpected(choice.error());
    if (*choice == "1") {
      method = LoginMethod::agent_code;
    } else if (*choice == "2") {
      method = LoginMethod::username_password;
    } else if (*choice == "3") {
      method = LoginMethod::jwt;
    } else {
      log::error(log::target::auth, "Invalid choice. Please enter 1, 2, or 3.");
      co_return fail("Invalid authentication method choice");
    }
  }
  switch (method) {
    case LoginMethod::agent_code: co_return co_await login_with_agent_code(backend, live, config);
    case LoginMethod::username_password: co_return co_await login_with_password(backend, live, config);
    case LoginMethod::jwt: co_return co_await login_with_jwt(backend, live, config);
    case LoginMethod::interactive: break;
  }
  co_return fail("Invalid authentication method choice");
}

asio::awaitable<Result<>> login_with_agent_code(const BackendClient& backend, LiveAgentState& live,
                                                const ConfigManager& config) {
  auto code = ask("Agent Code Authentication\n========================\nEnter your agent code: ");
  if (!code) co_return std::unexpected(code.error());
  if (code->empty()) co_return fail("Agent code cannot be empty");
  log::info(log::target::auth, "Authenticating with agent code...");
  auto client_id = co_await ensure_client_id(config);
  if (!client_id) co_return std::unexpected(client_id.error());
  json body{{"agent_code", *code}, {"client_id", *client_id}, {"grant_type", "agent_code"}};
  auto reply = co_await post_and_read(backend, body);
  if (!reply) co_return std::unexpected(reply.error());
  auto& [status, text] = *reply;
  if (!is_success(status)) co_return fail("Authentication rejected (HTTP " + status_text(status) + ")");
  auto answer = AuthResponse::deserialize_from_str(text);
  if (!answer) co_return std::unexpected(invalid_authentication_response_error());
  if (trim(answer->access_token).empty()) co_return fail("Empty authentication token");
  if (auto saved = co_await save_auth_state(live, config, std::move(answer->access_token)); !saved) co_return saved;
  co_await refresh_channel_cache(backend, live, config);
  log::info(log::target::auth, "Successfully authenticated with agent code");
  co_return Result<>{};
}

asio::awaitable<Result<>> login_with_password(const BackendClient& backend, LiveAgentState& live,
                                              const ConfigManager& config) {
  auto user = ask("Username and Password Authentication\n===================================\nUsername: ");
  if (!user) co_return std::unexpected(user.error());
  if (user->empty()) co_return fail("Username cannot be empty");
  if (auto r = print_prompt("Password: "); !r) co_return std::unexpected(r.error());
  auto password = read_password();
  if (!password) co_return std::unexpected(password.error());
  if (password->empty()) co_return fail("Password cannot be empty");
  log::info(log::target::auth, "Authenticating with username and password...");
  auto client_id = co_await ensure_client_id(config);
  if (!client_id) co_return std::unexpected(client_id.error());
  json body{{"clientBrowserName", kBrowserName},
            {"clientBrowserVersion", kAgentVersion},
            {"clientOS", platform_name()},
            {"client_id", *client_id},
            {"email", *user},
            {"grant_type", "password"},
            {"password", *password}};
  auto reply = co_await post_and_read(backend, body);
  if (!reply) co_return std::unexpected(reply.error());
  auto& [status, text] = *reply;

  std::optional<std::string> message;
  std::string token;
  std::optional<AuthApiResponse::TenantSelection> selection;
  const std::string trimmed = trim(text);
  if (status == 400) {
    message = "Bad request. Please check your input.";
  } else if (status == 401 || status == 403) {
    message = "Invalid email or password.";
  } else if (status >= 500 && status <= 599) {
    message = "Server error. Please try again later.";
  } else if (!is_success(status)) {
    message = "Authentication failed (HTTP " + status_text(status) + ")";
  } else if (trimmed.empty() || trimmed == "null") {
    message = "Unexpected empty response from server. Please check your credentials or try again.";
  } else {
    auto parsed = AuthApiResponse::deserialize(text);
    AuthApiResponse answer = parsed ? std::move(*parsed) : AuthApiResponse{AuthApiResponse::Other{nullptr}};
    if (auto* t = std::get_if<AuthApiResponse::Token>(&answer.value)) {
      if (trim(t->access_token).empty()) {
        message = "Empty authentication token";
      } else {
        token = t->access_token;
      }
    } else if (auto* s = std::get_if<AuthApiResponse::TenantSelection>(&answer.value)) {
      if (s->requires_tenant_selection) {
        selection = std::move(*s);
      } else {
        message = "Unexpected tenant selection response without selection requirement";
      }
    } else if (std::holds_alternative<AuthApiResponse::Error>(answer.value)) {
      message = "Authentication was rejected";
    } else {
      message = "Unexpected authentication response";
    }
  }
  if (message) {
    log::error(log::target::auth, "Authentication failed: {}", *message);
    co_return fail(*message);
  }
  if (selection) co_return co_await choose_tenant(backend, live, config, *selection);
  if (auto saved = co_await save_auth_state(live, config, std::move(token)); !saved) co_return saved;
  co_await refresh_channel_cache(backend, live, config);
  log::info(log::target::auth, "Successfully authenticated with username and password");
  co_return Result<>{};
}

asio::awaitable<Result<>> login_with_jwt(const BackendClient& backend, LiveAgentState& live,
                                         const ConfigManager& config) {
  auto token = ask("JWT Token Authentication\n=======================\nEnter JWT token: ");
  if (!token) co_return std::unexpected(token.error());
  if (token->empty()) co_return fail("JWT token cannot be empty");
  log::info(log::target::auth, "Authenticating with JWT token...");
  log::info(log::target::auth, "Validating JWT token...");
  if (!is_jwt_format(*token)) co_return fail("Invalid JWT token format");
  // Created when missing, although this flow does not send it.
  auto client_id = co_await ensure_client_id(config);
  if (!client_id) co_return std::unexpected(client_id.error());
  std::string base = backend.api_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto client = backend.http_client();
  if (!client) co_return std::unexpected(client.error());
  std::string url = base + "/agent";
  std::optional<std::vector<std::string>> no_query;
  std::optional<std::string> no_body;
  std::optional<HttpHeaders> headers(HttpHeaders{{"X-API-TOKEN", *token}});
  HttpClientHandle handle = *client;
  const TransferLimits limits = sign_in_limits();
  auto response = co_await send_http_request(HttpMethod::get, std::move(url), std::move(no_query), std::move(no_body),
                                             std::move(headers), std::move(handle), kDefaultBodyLimit, limits);
  if (!response) co_return std::unexpected(response.error());
  auto text = co_await check_http_status(std::move(*response));
  if (!text) co_return std::unexpected(text.error());
  if (!AgentDetails::deserialize_from_str(*text)) co_return std::unexpected(invalid_agent_validation_response_error());
  if (auto saved = co_await save_auth_state(live, config, std::move(*token)); !saved) co_return saved;
  co_await refresh_channel_cache(backend, live, config);
  log::info(log::target::auth, "Successfully authenticated with JWT token");
  co_return Result<>{};
}

}  // namespace tl::core
