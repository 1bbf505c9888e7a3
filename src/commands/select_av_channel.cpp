#include "commands/select_av_channel.hpp"

#include <fmt/format.h>

#include <functional>

#include "base/utf8.hpp"
#include "commands/menu_number.hpp"
#include "commands/print_out.hpp"
#include "core/api/backend_api.hpp"
#include "core/auth/terminal.hpp"
#include "core/state/live_agent_state.hpp"

namespace asio = boost::asio;

namespace tl::commands {

namespace {

using core::AgentState;

constexpr const char* kInvalidSelection = "Invalid channel selection; enter a number from the list";

// The backend's words, made safe for a terminal.
std::string display_name(const core::AVChannel& channel) {
  if (channel.name) return utf8::printable(*channel.name);
  if (channel.label) return utf8::printable(*channel.label);
  return utf8::printable(channel.id);
}

std::string channel_menu(const std::vector<core::AVChannel>& channels) {
  std::string out = "\nAvailable AV Channels:\n";
  for (std::size_t i = 0; i < channels.size(); ++i) {
    out += fmt::format("{}. {}", i + 1, display_name(channels[i]));
    if (channels[i].description && !channels[i].description->empty())
      out += " - " + utf8::printable(*channels[i].description);
    out += "\n";
  }
  return out;
}

// Another process (a logout, a second selection) may have changed the saved
// session while the user was choosing; the live state of this process cannot
// see that, the file can. Checked before the backend is asked, so such a
// choice never reaches it.
std::optional<std::string> saved_session_moved(const core::ConfigManager& config, const AgentState& snapshot) {
  auto file = core::load_config_file(config.path());
  if (!file) return file.error().message();
  // No saved session reads as a signed-out one; the snapshot is signed in.
  const core::AgentStateRaw saved = file->agent_state.value_or(core::AgentStateRaw{});
  AgentState seen = snapshot;
  seen.session_token = saved.session_token;
  seen.is_session_valid = saved.is_session_valid;
  seen.av_channel_id = saved.av_channel_id;
  return ensure_same_session(seen, snapshot);
}

Result<void> store_channel(core::AgentConfig& file, const AgentState& snapshot, const AgentState& next) {
  if (!file.agent_state) return fail("Saved session is missing");
  core::AgentStateRaw& saved = *file.agent_state;
  if (saved.session_token != snapshot.session_token || saved.is_session_valid != snapshot.is_session_valid ||
      saved.av_channel_id != snapshot.av_channel_id)
    return fail("Saved session or channel changed; rerun channel selection");
  saved.av_channel_id = next.av_channel_id;
  saved.agent_details.av_channel = next.agent_details.av_channel;
  return {};
}

}  // namespace

asio::awaitable<Result<>> select_av_channel(const core::BackendClient& backend, core::LiveAgentState& live,
                                            const core::ConfigManager& config) {
  AgentState snapshot = co_await live.snapshot();
  if (!snapshot.is_signed_in()) co_return fail("Sign in before selecting a channel: tessaraloom-agent login");

  std::string token = snapshot.session_token;
  auto fetch = core::fetch_av_channels(backend, std::move(token));
  auto channels = co_await std::move(fetch);
  if (!channels) co_return std::unexpected(channels.error());
  if (channels->empty())
    co_return fail("No channels are available for this account. Check channel access in TessaraLoom, then retry.");

  if (auto shown = print_out(channel_menu(*channels)); !shown) co_return shown;
  if (auto asked = core::print_prompt("Select an AV channel by number: "); !asked) co_return asked;
  auto line = core::read_trimmed_line();
  if (!line) co_return std::unexpected(line.error());
  std::optional<std::uint64_t> number = parse_menu_number(*line);
  if (!number || *number == 0 || *number > channels->size()) co_return fail(kInvalidSelection);

  core::AVChannel chosen = (*channels)[*number - 1];
  auto confirm = confirm_av_channel(backend, live, config, std::move(snapshot), std::move(chosen));
  co_return co_await std::move(confirm);
}

asio::awaitable<Result<>> confirm_av_channel(const core::BackendClient& backend, core::LiveAgentState& live,
                                             const core::ConfigManager& config, AgentState snapshot,
                                             core::AVChannel channel) {
  {
    auto guard = co_await live.lock.read();
    if (auto changed = ensure_same_session(live.value, snapshot)) co_return fail(*changed);
    if (!snapshot.is_signed_in()) co_return fail("Sign in before selecting a channel");
  }
  if (auto moved = saved_session_moved(config, snapshot)) co_return fail(*moved);

  nlohmann::json body = {{"avChannelId", channel.id}};
  auto call = core::update_agent(backend, std::move(body), snapshot.session_token);
  auto bounded = core::with_agent_update_timeout(std::move(call));
  auto answered = co_await std::move(bounded);
  if (!answered)
    co_return fail(Failure("Channel update timed out; check the channel in TessaraLoom before retrying")
                       .with_kind(FailureKind::timed_out));
  if (!*answered)
    co_return fail(
        Failure::context("Engine could not confirm the channel; check your connection and channel access, then retry",
                         std::move(answered->error())));
  core::AgentDetails details = std::move(**answered);

  {
    // Held until the live state takes the new channel, so nothing moves the
    // live state between the file write and the swap.
    auto write_guard = co_await live.lock.write();
    AgentState next = live.value;
    if (auto refused = core::apply_agent_update(next, snapshot, std::move(details), false, true))
      co_return fail(
          Failure::context("Engine responded after this session changed; rerun channel selection", Failure(*refused)));

    std::function<Result<void>(core::AgentConfig&)> change = [&snapshot, &next](core::AgentConfig& file) {
      return store_channel(file, snapshot, next);
    };
    core::ConfigManager writer = config;
    auto saved = co_await writer.async_locked_update(std::move(change));
    if (!saved)
      co_return fail(Failure::context(
          "Engine changed the channel, but local saving failed. Check config permissions and rerun channel "
          "selection to reconcile",
          std::move(saved.error())));
    live.value = std::move(next);
  }

  std::string shown = utf8::printable(channel.name.value_or(channel.id));
  co_return print_out("Channel confirmed by Engine and saved: " + shown +
                      "\nMicrophone preference preserved. Use tessaraloom-agent status to inspect live capture.\n");
}

}  // namespace tl::commands
