#include "core/state/agent_state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/records/agent_state_raw.hpp"
#include "core/state/agent_state_store.hpp"
#include "core/state/cli_agent_state_store.hpp"
#include "core/state/live_agent_state.hpp"
#include "support/run_async.hpp"

namespace tl::core {
namespace {

namespace asio = boost::asio;
using test::run_async;

AgentState signed_in(std::string token, std::optional<std::string> channel) {
  AgentState s;
  s.session_token = std::move(token);
  s.is_session_valid = true;
  s.av_channel_id = std::move(channel);
  return s;
}

TEST(AdvanceRevision, RisesOnceForAnyChangeOfSessionIdentity) {
  struct Case {
    const char* what;
    AgentState next;
    std::uint64_t want;
  };
  AgentState old = signed_in("t1", std::nullopt);
  old.revision = 4;
  AgentState details_only = old;
  details_only.agent_details.name = "renamed";
  details_only.avs.push_back(AVChannel{.id = "c"});
  Case cases[] = {
      {"details and channel list", details_only, 4},
      {"channel from absent", signed_in("t1", "c1"), 5},
      {"token and channel together", signed_in("t2", "c1"), 5},
      {"validity",
       [&] {
         auto s = old;
         s.is_session_valid = false;
         return s;
       }(),
       5},
  };
  for (auto& c : cases) {
    c.next.revision = 99;
    AgentState::advance_revision(old, c.next);
    EXPECT_EQ(c.next.revision, c.want) << c.what;
  }
}

TEST(TakeAndGuards, ClearSessionAndDetectChanges) {
  AgentState s = signed_in("tok", "c1");
  s.revision = 7;
  s.force_mono = true;
  s.session_expire_at = 5;
  s.avs.push_back(AVChannel{.id = "c1"});
  s.avs_last_fetched = 10;
  AgentState out = AgentState::take(s);
  EXPECT_FALSE(out.is_signed_in());
  EXPECT_EQ(out.revision, 7u);
  EXPECT_EQ(out.force_mono, true);
  EXPECT_TRUE(out.avs.empty());
  EXPECT_FALSE(out.av_channel_id);
  EXPECT_EQ(out.session_expire_at, 0u);

  EXPECT_EQ(ensure_same_session(s, s), std::nullopt);
  AgentState bumped = s;
  bumped.revision += 1;  // back to the same token and channel, but changed meanwhile
  EXPECT_EQ(ensure_same_session(bumped, s), "Session or channel changed; reopen the menu and try again");
}

TEST(ApplyAgentUpdate, AppliesDeviceAndChannelOrRefuses) {
  AgentState live = signed_in("tok", "c1");
  live.agent_details.av_channel = AVChannelRef{"c1", "One"};
  AgentState expected = live;
  AgentDetails answer;
  answer.current_audio_device_name = "Mic 2";
  // A channel change whose answer has no channel clears it.
  EXPECT_EQ(apply_agent_update(live, expected, answer, true, true), std::nullopt);
  EXPECT_EQ(live.agent_details.current_audio_device_name, "Mic 2");
  EXPECT_FALSE(live.av_channel_id);
  EXPECT_FALSE(live.agent_details.av_channel);
  EXPECT_EQ(live.revision, expected.revision + 1);

  AgentState out;
  EXPECT_EQ(apply_agent_update(out, out, answer, true, false), "Sign in before changing settings");
  EXPECT_EQ(apply_agent_update(live, expected, answer, true, false),
            "Session or channel changed; reopen the menu and try again");
}

// A store kept in memory: the file store has its own tests against real files.
class MemoryStore : public AgentStateStore {
 public:
  std::optional<AgentState> saved;
  std::optional<std::string> fail_with;
  asio::awaitable<Result<>> save_state(const AgentState& s) override {
    if (fail_with) co_return fail(*fail_with);
    saved = s;
    co_return Result<>{};
  }
  asio::awaitable<Result<bool>> save_state_if_session(const AgentState& s, const std::string& token) override {
    if (fail_with) co_return fail(*fail_with);
    if (!saved || !saved->is_session_valid || saved->session_token != token) co_return false;
    saved = s;
    co_return true;
  }
  asio::awaitable<Result<std::optional<AgentState>>> load_state() override { co_return saved; }
};

asio::awaitable<AgentState> save_then_snapshot(LiveAgentState& live, AgentState next, AgentStateStore& store,
                                               Result<>* out) {
  *out = co_await live.save(std::move(next), store);
  co_return co_await live.snapshot();
}

TEST(LiveState, SaveReachesTheStoreFirstAndKeepsLiveForceMono) {
  MemoryStore store;
  LiveAgentState state;
  Result<> r;
  AgentState before = run_async(state.snapshot());
  AgentState next = signed_in("tok-a", "c1");
  next.force_mono = true;  // ignored: the live value wins
  AgentState live = run_async(save_then_snapshot(state, next, store, &r));
  ASSERT_TRUE(r);
  EXPECT_EQ(live.session_token, "tok-a");
  EXPECT_EQ(live.force_mono, before.force_mono);
  EXPECT_EQ(store.saved->force_mono, before.force_mono);
  EXPECT_EQ(live.revision, before.revision + 1);

  store.fail_with = "Failed to save agent state: Timed out locking config";
  AgentState after = run_async(save_then_snapshot(state, signed_in("tok-b", "c2"), store, &r));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to save agent state: Timed out locking config");
  EXPECT_EQ(after, live);

  // Loading the saved state again changes nothing about the identity.
  store.fail_with.reset();
  ASSERT_TRUE(run_async(state.load_saved(store)));
  EXPECT_EQ(run_async(state.snapshot()).revision, live.revision);
}

// The status value of the live state: the stored record's keys and value
// forms with camelCase agent details, and nothing of it lost.
TEST(AgentStateValue, WritesTheStoredFormsWithCamelCaseDetailsAndRoundTrips) {
  AgentState full = signed_in("tok-\u00e9", "ch-1");
  full.session_expire_at = 4294967295u;
  full.session_authenticated_at = 1765000000;
  full.agent_details.id = "agent-1";
  full.agent_details.name = "Hall";
  full.agent_details.is_muted = true;
  full.agent_details.client_os = "macos";
  full.agent_details.current_audio_device_name = "USB Mic";
  full.agent_details.tenant = {"t", "n"};
  full.agent_details.current_event_occurrence = StreamSession{"occ"};
  full.agent_details.av_channel = AVChannelRef{"ch-1", "Main"};
  full.avs = {AVChannel{"ch-1", "L", "en", "2026-12-16T10:00:00Z", "Main", std::nullopt, "live"}, AVChannel{"ch-2"}};
  full.force_mono = false;
  full.avs_last_fetched = 18446744073709551615ull;
  full.revision = 7;

  for (const AgentState& state : {full, AgentState{}}) {
    SCOPED_TRACE(state.session_token);
    auto value = state.to_value();
    ASSERT_TRUE(value) << value.error().message();
    ASSERT_TRUE(value->is_object());
    auto stored = to_agent_state_raw(state).to_value();
    ASSERT_TRUE(stored);

    // The same nine keys; only the agent details differ, and no revision.
    ASSERT_EQ(value->size(), 9u);
    for (const auto& [key, v] : stored->items()) {
      ASSERT_TRUE(value->contains(key)) << key;
      if (key != "agent_details") {
        EXPECT_EQ((*value)[key], v) << key;
      }
    }
    const nlohmann::json& details = (*value)["agent_details"];
    EXPECT_TRUE(details.contains("isMuted"));
    EXPECT_TRUE(details.contains("currentAudioDeviceName"));
    EXPECT_FALSE(details.contains("is_muted"));
    auto read_details = AgentDetails::deserialize_from_str(details.dump());
    ASSERT_TRUE(read_details) << read_details.error().message();
    EXPECT_EQ(*read_details, state.agent_details);

    // With the details in the stored key style, the record reads back whole.
    nlohmann::json back = *value;
    back["agent_details"] = (*stored)["agent_details"];
    auto raw = AgentStateRaw::deserialize_from_value(back);
    ASSERT_TRUE(raw) << raw.error().message();
    AgentState expected = state;
    expected.revision = 0;
    EXPECT_EQ(from_agent_state_raw(*raw), expected);
  }
}

}  // namespace
}  // namespace tl::core
