#include "daemon/saved_session.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/config/agent_config.hpp"
#include "core/state/cli_agent_state_store.hpp"
#include "support/fake_backend.hpp"

namespace tl::daemon {
namespace {

core::AgentState signed_in(std::string token, std::uint32_t expires = 0, std::optional<std::string> channel = "ch-1") {
  core::AgentState s;
  s.session_token = std::move(token);
  s.is_session_valid = true;
  s.session_expire_at = expires;
  s.av_channel_id = std::move(channel);
  return s;
}

void write_config(const std::filesystem::path& path, const std::optional<core::AgentState>& state) {
  auto config = core::AgentConfig::make_default();
  config.agent_state.reset();
  if (state) config.agent_state = core::to_agent_state_raw(*state);
  auto text = config.write_pretty();
  ASSERT_TRUE(text);
  std::ofstream(path) << *text;
}

TEST(SavedSocketSession, ReadsTheFileWithoutItsLock) {
  test::TempDir dir;
  auto path = dir.path() / "config.json";
  EXPECT_EQ(load_saved_socket_session(path).error().message(), "Cannot read saved socket credentials; sign in again");
  std::ofstream(path) << "{ not json";
  EXPECT_EQ(load_saved_socket_session(path).error().message(), "Saved socket credentials are invalid; sign in again");
  write_config(path, std::nullopt);
  EXPECT_EQ(load_saved_socket_session(path).error().message(), "No saved socket credentials; sign in first");
  write_config(path, signed_in("tok-A", 0, "ch-9"));
  auto saved = load_saved_socket_session(path);
  ASSERT_TRUE(saved) << saved.error().full();
  EXPECT_EQ(saved->session_token, "tok-A");
  EXPECT_TRUE(saved->is_session_valid);
  EXPECT_EQ(saved->av_channel_id, "ch-9");
  EXPECT_EQ(saved->revision, 0u);
}

TEST(SavedSocketSession, ReconcilesTheLiveState) {
  const std::uint64_t now = 1'800'000'000;
  auto live = signed_in("tok-A");
  live.revision = 7;
  auto invalid = signed_in("tok-A");
  invalid.is_session_valid = false;
  struct Case {
    const char* name;
    std::optional<core::AgentState> saved;
    std::string token;
    bool changed;
    std::uint64_t revision;
  };
  const Case cases[] = {
      {"same session", signed_in("tok-A"), "tok-A", false, 7},
      {"not expired yet", signed_in("tok-A", now + 1), "tok-A", false, 7},
      {"new token", signed_in("tok-B"), "tok-B", true, 8},
      {"channel moved", signed_in("tok-A", 0, "ch-2"), "tok-A", false, 8},
      {"signed out", invalid, "", true, 8},
      {"expired", signed_in("tok-A", now), "", true, 8},
      {"nothing saved", std::nullopt, "", true, 8},
      {"empty token", signed_in(""), "", true, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = reconcile_saved_session(live, c.saved, now);
    EXPECT_EQ(r.next.session_token, c.token);
    EXPECT_EQ(r.token_or_validity_changed, c.changed);
    EXPECT_EQ(r.next.revision, c.revision);
    EXPECT_EQ(r.old, live);
    if (c.token.empty()) {
      EXPECT_FALSE(r.next.is_session_valid);
      EXPECT_FALSE(r.next.av_channel_id);
    }
  }
  // A clock before 1970 counts as 0: an expiry in the future of 0 holds.
  EXPECT_EQ(reconcile_saved_session(live, signed_in("tok-A", 5), std::nullopt).next.session_token, "tok-A");
}

}  // namespace
}  // namespace tl::daemon
