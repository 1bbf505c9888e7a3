#include "audio/stream_scope.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace tl::audio {
namespace {

const StreamKey kKey{"session", "ch-1", 5};

// An occurrence key: event id, NUL, startedAt.
std::string occurrence(const std::string& id, const std::string& started_at) { return id + "\0"s + started_at; }

const std::string kNine = "2026-03-01T09:00:00.000Z";
const std::string kTen = "2026-03-01T10:00:00.000Z";

TEST(StreamScopeEnter, MovesOnlyToANewerOrDifferentKey) {
  struct Case {
    const char* name;
    StreamKey next;
    bool changes;
  };
  const std::vector<Case> cases = {
      {"same key", kKey, false},
      {"older revision", {"session", "ch-1", 4}, false},
      {"same revision, other channel", {"session", "ch-2", 5}, true},
      {"same revision, other session", {"other", "ch-1", 5}, true},
      {"newer revision", {"session", "ch-1", 6}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamScope scope;
    ASSERT_TRUE(scope.enter(kKey));
    auto lease = scope.accept_event_start(kKey, "ev", false);
    ASSERT_TRUE(lease);
    scope.remember_ended_event("old");

    EXPECT_EQ(scope.enter(c.next), c.changes);
    EXPECT_EQ(scope.is_current(c.next), c.changes || c.next == kKey);
    EXPECT_EQ(lease->is_cancelled(), c.changes);
    if (c.changes) {
      EXPECT_FALSE(scope.current_event);
      EXPECT_FALSE(scope.stream_active);
      EXPECT_TRUE(scope.recent_events.empty());
      EXPECT_FALSE(scope.pending_lease);
      EXPECT_FALSE(scope.latest_started_at);
    } else {
      EXPECT_TRUE(scope.is_current(kKey));
      EXPECT_EQ(scope.current_event, "ev");
    }
  }
}

TEST(StreamScopeEventStart, RepeatsAreRefusedOnlyWhileServed) {
  StreamScope scope;
  auto first = scope.accept_event_start(kKey, "ev", false);
  ASSERT_TRUE(first);
  EXPECT_TRUE(scope.stream_active);
  // The publish is still pending.
  EXPECT_FALSE(scope.accept_event_start(kKey, "ev", false));

  scope.finish_pending(*first);
  EXPECT_FALSE(scope.stream_active);
  // Finished, but the manager reports the room connected: still served.
  EXPECT_FALSE(scope.accept_event_start(kKey, "ev", true));
  // Finished and no room: the start is served again, the first claim withdrawn.
  auto second = scope.accept_event_start(kKey, "ev", false);
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->is_cancelled());
  EXPECT_FALSE(second->is_cancelled());
}

TEST(StreamScopeEventStart, StaleKeyOrEmptyOccurrenceIsRefused) {
  StreamScope scope;
  scope.enter(kKey);
  EXPECT_FALSE(scope.accept_event_start({"session", "ch-1", 4}, "ev", false));
  EXPECT_FALSE(scope.accept_event_start(kKey, "", false));
  EXPECT_TRUE(scope.accept_event_start(kKey, "ev", false));
}

TEST(StreamScopeEventStart, EndedOccurrences) {
  struct Case {
    const char* name;
    std::string ended;
    std::string start;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"bare id ended, same bare id", "ev", "ev", false},
      {"bare id ended, an occurrence of it", "ev", occurrence("ev", kTen), false},
      {"bare id ended, another event", "ev", "ev2", true},
      {"occurrence ended, the same occurrence", occurrence("ev", kNine), occurrence("ev", kNine), false},
      {"occurrence ended, the bare id", occurrence("ev", kNine), "ev", false},
      {"occurrence ended, another start of the event", occurrence("ev", kNine), occurrence("ev", kTen), true},
      {"occurrence ended, an id it begins with", occurrence("ev", kNine), "e", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamScope scope;
    scope.enter(kKey);
    scope.remember_ended_event(c.ended);
    EXPECT_EQ(scope.accept_event_start(kKey, c.start, false).has_value(), c.accepted);
  }
}

TEST(StreamScopeEventStart, OlderOccurrencesThanTheLatestAreRefused) {
  StreamScope scope;
  ASSERT_TRUE(scope.accept_event_start(kKey, occurrence("ev", kTen), false));
  // Same event or another, nine o'clock the same day: older than accepted.
  EXPECT_FALSE(scope.accept_event_start(kKey, occurrence("ev", kNine), false));
  EXPECT_FALSE(scope.accept_event_start(kKey, occurrence("other", kNine), false));
  // Equal is not older.
  EXPECT_TRUE(scope.accept_event_start(kKey, occurrence("other", kTen), false));
  // A bare id neither reads nor moves the latest start.
  EXPECT_TRUE(scope.accept_event_start(kKey, "bare", false));
  EXPECT_EQ(scope.latest_started_at, kTen);
  // A proper prefix sorts first.
  EXPECT_FALSE(scope.accept_event_start(kKey, occurrence("ev", kTen.substr(0, 10)), false));
}

TEST(StreamScopeRecentEvents, KeepsTheNewest128Once) {
  StreamScope scope;
  scope.enter(kKey);
  scope.remember_ended_event("ev-0");
  scope.remember_ended_event("ev-0");
  EXPECT_EQ(scope.recent_events.size(), 1u);
  for (int i = 1; i < 128; ++i) scope.remember_ended_event("ev-" + std::to_string(i));
  EXPECT_EQ(scope.recent_events.size(), 128u);
  EXPECT_FALSE(scope.accept_event_start(kKey, "ev-0", false));

  // The 129th pushes the oldest out, which may then start again.
  scope.remember_ended_event("ev-128");
  EXPECT_EQ(scope.recent_events.size(), 128u);
  EXPECT_EQ(scope.recent_events.front(), "ev-1");
  EXPECT_FALSE(scope.accept_event_start(kKey, "ev-1", false));
  EXPECT_TRUE(scope.accept_event_start(kKey, "ev-0", false));
}

TEST(StreamScopeLeases, IdleLeaseOnlyWithoutACurrentEvent) {
  StreamScope scope;
  auto idle = scope.lease_if_idle(kKey);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(scope.stream_active);

  ASSERT_TRUE(scope.accept_event_start(kKey, "ev", false));
  EXPECT_TRUE(idle->is_cancelled());
  EXPECT_FALSE(scope.lease_if_idle(kKey));
  // An older key is never current.
  scope.current_event.reset();
  EXPECT_FALSE(scope.lease_if_idle({"session", "ch-1", 4}));
}

TEST(StreamScopeLeases, FinishPendingOfAWithdrawnLeaseLeavesTheNewerClaim) {
  StreamScope scope;
  auto first = scope.accept_event_start(kKey, occurrence("ev", kNine), false);
  ASSERT_TRUE(first);
  auto newer = scope.accept_event_start(kKey, occurrence("ev", kTen), false);
  ASSERT_TRUE(newer);
  scope.finish_pending(*first);
  EXPECT_TRUE(scope.stream_active);
  scope.finish_pending(*newer);
  EXPECT_FALSE(scope.stream_active);
}

TEST(StreamScopeLeases, ClonesShareOneCancellation) {
  StreamScope scope;
  StreamLease lease = scope.issue_lease(kKey);
  StreamLease clone = lease.clone();
  ASSERT_TRUE(scope.pending_lease);
  scope.pending_lease->cancel();
  EXPECT_TRUE(lease.is_cancelled());
  EXPECT_TRUE(clone.is_cancelled());
}

TEST(StreamScopeMatch, NeedsAnUncancelledLeaseWithTheLiveKey) {
  core::AgentState s;
  s.session_token = "t";
  s.is_session_valid = true;
  s.av_channel_id = "c";
  s.revision = 3;
  async::CancelToken cancellation;
  StreamLease lease(StreamKey{"t", "c", 3}, cancellation);
  EXPECT_TRUE(StreamScope::matches_state(lease, s));

  struct Case {
    const char* name;
    void (*change)(core::AgentState&);
  };
  const std::vector<Case> cases = {
      {"no channel", [](core::AgentState& x) { x.av_channel_id.reset(); }},
      {"empty channel", [](core::AgentState& x) { x.av_channel_id = ""; }},
      {"invalid session", [](core::AgentState& x) { x.is_session_valid = false; }},
      {"signed out", [](core::AgentState& x) { x.session_token.clear(); }},
      {"other channel", [](core::AgentState& x) { x.av_channel_id = "d"; }},
      {"newer revision", [](core::AgentState& x) { x.revision = 4; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto other = s;
    c.change(other);
    EXPECT_FALSE(StreamScope::matches_state(lease, other));
  }
  cancellation.cancel();
  EXPECT_FALSE(StreamScope::matches_state(lease, s));
}

TEST(OccurrenceKey, SplitsAtTheFirstNul) {
  const std::string key = "ev\0T1\0x"s;
  EXPECT_EQ(occurrence_id_part(key), "ev");
  EXPECT_EQ(occurrence_start_part(key), "T1\0x"s);
  EXPECT_EQ(occurrence_id_part("ev"), "ev");
  EXPECT_FALSE(occurrence_start_part("ev"));
}

}  // namespace
}  // namespace tl::audio
