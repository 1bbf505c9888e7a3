#include "core/api/backend_api.hpp"

#include <chrono>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "core/api/update_agent_response.hpp"
#include "core/http/http_client.hpp"
#include "core/state/agent_state_store.hpp"
#include "core/state/live_agent_state.hpp"
#include "platform/async/mutex.hpp"
#include "platform/async/race.hpp"

#include "core/config/config_manager.hpp"
#include "core/state/cli_agent_state_store.hpp"

namespace asio = boost::asio;

namespace tl::core {
namespace {

// Runs `op` and gives it up when `limit` passes first; the transfer in flight
// is cancelled with it.
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit, asio::awaitable<T> op) {
  auto r = co_await async::with_timeout(limit, std::move(op));
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

asio::awaitable<Result<std::string>> get_checked(const BackendClient& backend, std::string path, std::string token) {
  HttpRequest req;
  req.method = HttpMethod::get;
  req.path = std::move(path);
  req.token = std::move(token);
  auto response = co_await backend.send(std::move(req));
  if (!response) co_return std::unexpected(response.error());
  co_return co_await check_http_status(std::move(*response));
}

// One line for users, as before; the cause's kind survives for callers.
Failure retitled(std::string prefix, const Failure& cause) {
  return Failure(std::move(prefix) + cause.message()).with_kind(cause.kind(), cause.http_status());
}

std::optional<std::string> channel_of(const AgentDetails& details) {
  if (details.av_channel) return details.av_channel->id;
  return std::nullopt;
}

}  // namespace

asio::awaitable<Result<>> refresh_agent_details(const BackendClient& backend, LiveAgentState& live,
                                                const ConfigManager& config) {
  log::debug(log::target::agent, "Refreshing agent details from server...");
  auto refresh_guard = co_await backend.details_refresh().lock();

  auto attempt = [&]() -> asio::awaitable<Result<AgentDetails>> {
    std::string token;
    {
      auto guard = co_await live.lock.read();
      token = live.value.session_token;
    }
    if (token.empty()) co_return fail("No authenticated session to refresh");
    std::string path = "/agent";
    auto request = get_checked(backend, std::move(path), token);
    auto text = co_await within(kAgentRefreshLimit, std::move(request));
    if (!text) co_return fail(Failure("Agent control refresh timed out").with_kind(FailureKind::timed_out));
    if (!*text) co_return std::unexpected(text->error());
    auto details = AgentDetails::deserialize_from_str(**text);
    if (!details) co_return fail("Failed to parse agent details");
    // Persist before the live state changes, so a failed save cannot leave
    // the live state ahead of the file. The write lock is held across the
    // save so that nothing slips in between the check and the swap.
    auto guard = co_await live.lock.write();
    if (live.value.session_token != token || !live.value.is_session_valid)
      co_return fail("Session changed while refreshing agent details");
    AgentState next = live.value;
    next.av_channel_id = channel_of(*details);
    next.agent_details = *details;
    AgentState::advance_revision(live.value, next);
    CliAgentStateStore store(config);
    auto saved = co_await store.save_state(next);
    if (!saved) co_return std::unexpected(saved.error());
    live.value = std::move(next);
    co_return std::move(*details);
  };

  auto result = co_await attempt();
  if (!result) {
    std::string reason = result.error().message();
    log::warn(log::target::agent, "Failed to refresh agent details from server: {}", reason);
    co_return fail(retitled("Failed to refresh agent details: ", result.error()));
  }
  log::debug(log::target::agent, "Successfully refreshed agent details from server");
  log::debug(log::target::agent, "Agent details: {}", result->to_debug_string());
  co_return Result<>{};
}

asio::awaitable<void> refresh_channel_cache(const BackendClient& backend, LiveAgentState& live,
                                            const ConfigManager& config) {
  auto attempt = [&]() -> asio::awaitable<Result<>> {
    AgentState snapshot = co_await live.snapshot();
    // An empty token fails here, before anything is sent.
    std::string token = snapshot.session_token;
    auto fetch = fetch_av_channels(backend, std::move(token));
    auto list = co_await within(kChannelRefreshLimit, std::move(fetch));
    if (!list) co_return fail(Failure("Channel list refresh timed out").with_kind(FailureKind::timed_out));
    if (!*list) co_return std::unexpected(list->error());
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) co_return fail("System time is unavailable");
    auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());

    auto guard = co_await live.lock.write();
    if (auto changed = ensure_same_session(live.value, snapshot)) co_return fail(*changed);
    if (!live.value.is_signed_in()) co_return fail("Sign in before refreshing channels");
    AgentState next = live.value;
    next.avs = std::move(**list);
    next.avs_last_fetched = now;
    CliAgentStateStore store(config);
    auto saved = co_await store.save_state(next);
    if (!saved) co_return saved;
    live.value = std::move(next);
    co_return Result<>{};
  };
  if (auto r = co_await attempt(); !r) {
    // The cause is one of our own fixed texts (status code, time-out, parse
    // failure): it names no token, URL or body.
    log::warn(log::target::av_manager,
              "Channel cache could not be refreshed; retry channel selection to fetch current channels: {}",
              r.error().message());
  }
}

asio::awaitable<Result<std::vector<AVChannel>>> fetch_av_channels(const BackendClient& backend,
                                                                  std::string session_token) {
  if (session_token.empty()) co_return fail("Sign in before refreshing channels");
  HttpRequest req;
  req.path = "/avs";
  req.token = std::move(session_token);
  auto response = co_await backend.send(std::move(req));
  if (!response) co_return fail(retitled("Error fetching avs: ", response.error()));
  auto text = co_await check_http_status(std::move(*response));
  if (!text) co_return fail(retitled("Failed to read response body: ", text.error()));
  co_return parse_av_channels_response(*text);
}

Result<std::vector<AVChannel>> parse_av_channels_response(const std::string& text) {
  if (text.empty()) return fail("AVs could not be loaded");
  auto parsed = AVChannelsResponse::deserialize_from_str(text);
  if (!parsed) return fail("Failed to parse channel response");
  return std::move(parsed->avs);
}

std::expected<nlohmann::json, std::string> build_agent_update_body(const AgentState& live, const AgentState& expected,
                                                                   const std::optional<std::string>& device,
                                                                   const std::optional<std::string>& channel_id) {
  if (auto changed = ensure_same_session(live, expected)) return std::unexpected(*changed);
  // A generic JSON object keeps its keys in byte order, as the body needs.
  nlohmann::json body = nlohmann::json::object();
  if (device != live.agent_details.current_audio_device_name)
    body["currentAudioDeviceName"] = device ? nlohmann::json(*device) : nlohmann::json(nullptr);
  if (channel_id != channel_of(live.agent_details))
    body["avChannelId"] = channel_id ? nlohmann::json(*channel_id) : nlohmann::json(nullptr);
  return body;
}

asio::awaitable<Result<AgentDetails>> update_agent(const BackendClient& backend, nlohmann::json body,
                                                   std::string session_token) {
  HttpRequest req;
  req.method = HttpMethod::patch;
  req.path = "/agent";
  req.headers = HttpHeaders{{"Content-Type", "application/json"}};
  req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  req.token = std::move(session_token);
  auto response = co_await backend.send(std::move(req));
  if (!response) co_return std::unexpected(response.error());
  auto text = co_await check_http_status(std::move(*response));
  if (!text) co_return fail(retitled("Failed to read response body: ", text.error()));
  auto answer = UpdateAgentResponse::deserialize_from_str(*text);
  if (!answer) co_return fail("Failed to parse agent response");
  if (!answer->success) co_return fail("Failed to patch agent options: success was false");
  co_return std::move(answer->agent);
}

asio::awaitable<std::expected<Result<AgentDetails>, AgentUpdateTimedOut>> with_agent_update_timeout(
    asio::awaitable<Result<AgentDetails>> call) {
  auto r = co_await within(kAgentUpdateLimit, std::move(call));
  if (!r) co_return std::unexpected(AgentUpdateTimedOut{});
  co_return std::move(*r);
}

asio::awaitable<Result<EventTokenResponse>> fetch_stream_token(const BackendClient& backend, std::string session_token,
                                                               std::string av_channel_id) {
  nlohmann::json payload = {{"avChannelId", std::move(av_channel_id)}};
  std::string body;
  try {
    body = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    co_return fail(std::string("Failed to serialize payload: ") + e.what());
  }
  HttpRequest req;
  req.method = HttpMethod::post;
  req.path = "/agent/session-token";
  req.headers = HttpHeaders{{"Content-Type", "application/json"}};
  req.body = std::move(body);
  req.token = std::move(session_token);
  auto response = co_await backend.send(std::move(req));
  if (!response) co_return std::unexpected(response.error());
  auto text = co_await check_http_status(std::move(*response));
  if (!text) co_return std::unexpected(text.error());
  auto token = EventTokenResponse::deserialize_from_str(*text);
  if (!token) co_return fail("Failed to parse session response");
  co_return std::move(*token);
}

}  // namespace tl::core
