// The backend's confirmation of a channel is bounded by ten seconds of the
// runtime's clock; past them nothing is saved and the live state stays.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "commands/select_av_channel.hpp"
#include "core/api/backend_api.hpp"
#include "core/state/cli_agent_state_store.hpp"
#include "core/state/live_agent_state.hpp"
#include "platform/async/clock.hpp"
#include "support/fake_backend.hpp"
#include "support/run_async.hpp"

namespace tl::commands {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

asio::awaitable<Result<>> sign_in(core::LiveAgentState& live, core::ConfigManager config) {
  core::AgentState s;
  s.session_token = "tok-1";
  s.is_session_valid = true;
  s.av_channel_id = "ch-1";
  core::CliAgentStateStore store(config);
  auto save = live.save(std::move(s), store);
  co_return co_await std::move(save);
}

// Lets the ten seconds pass once the backend holds the request.
asio::awaitable<void> expire_once_sent(const test::FakeBackend& server, std::shared_ptr<async::ManualClock> clock) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (server.requests().empty() || clock->sleepers() == 0) {
    tick.expires_after(5ms);
    co_await tick.async_wait(asio::use_awaitable);
  }
  clock->advance(core::kAgentUpdateLimit);
}

TEST(SelectChannel, ConfirmationLaterThanTenSecondsSavesNothing) {
  test::TempDir dir;
  auto config = *core::ConfigManager::create(dir.path() / "config.json");
  core::LiveAgentState live;
  ASSERT_TRUE(test::run_async(sign_in(live, config)));
  const std::string saved_before = slurp(config.path());
  const core::AgentState live_before = test::run_async(live.snapshot());

  test::FakeBackend server(
      json{{"routes",
            json::array({{{"method", "PATCH"}, {"path", "/agent"}, {"responses", json::array({{{"hang", true}}})}}})}});
  ::setenv("TESSARALOOM_TEST_API_URL", server.base_url().c_str(), 1);
  core::BackendClient backend = core::BackendClient::create();

  asio::io_context io;
  auto clock = std::make_shared<async::ManualClock>();
  async::set_time_source(io.get_executor(), clock);
  std::optional<Result<>> outcome;
  asio::co_spawn(io, confirm_av_channel(backend, live, config, live_before, core::AVChannel{.id = "ch-2"}),
                 [&](std::exception_ptr, Result<> r) { outcome = std::move(r); });
  asio::co_spawn(io, expire_once_sent(server, clock), [](std::exception_ptr) {});
  io.run_for(20s);

  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().message(), "Channel update timed out; check the channel in TessaraLoom before retrying");
  EXPECT_EQ(outcome->error().kind(), FailureKind::timed_out);
  EXPECT_EQ(slurp(config.path()), saved_before);
  EXPECT_EQ(test::run_async(live.snapshot()), live_before);
  backend.stop();
}

}  // namespace
}  // namespace tl::commands
