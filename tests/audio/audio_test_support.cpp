#include "audio/audio_test_support.hpp"

#include <memory>
#include <stdexcept>

#include "core/state/live_agent_state.hpp"
#include "support/run_async.hpp"

namespace asio = boost::asio;

namespace tl::audio::testing {

std::vector<std::string> logged_since(std::size_t mark) {
  std::vector<std::string> out;
  for (const auto& record : test::LogCapture::installed().records(mark)) out.push_back(record.message);
  return out;
}

core::AgentState signed_in_state(std::string session_token) {
  core::AgentState s;
  s.session_token = std::move(session_token);
  s.is_session_valid = true;
  s.av_channel_id = "ch-1";
  s.agent_details.is_audio_enabled = true;
  return s;
}

namespace {
asio::awaitable<int> replace_live(core::LiveAgentState& live, core::AgentState given) {
  core::AgentState next(std::move(given));
  auto guard = co_await live.lock.write();
  core::AgentState::advance_revision(live.value, next);
  live.value = std::move(next);
  co_return 0;
}
}  // namespace

void set_live_state(core::LiveAgentState& live, core::AgentState state) {
  test::run_async(replace_live(live, std::move(state)));
}

StreamKey live_key(core::LiveAgentState& live) {
  auto key = StreamKey::from_state(test::run_async(live.snapshot()));
  if (!key) throw std::logic_error("the live state has no stream key");
  return *key;
}

namespace {
asio::awaitable<int> as_int(asio::awaitable<void> task) {
  co_await std::move(task);
  co_return 0;
}
}  // namespace

void run_to_end(asio::awaitable<void> task) { test::run_async(as_int(std::move(task))); }

asio::awaitable<void> bump_live_revision(core::LiveAgentState& live) {
  auto guard = co_await live.lock.write();
  live.value.revision += 1;
}

}  // namespace tl::audio::testing
