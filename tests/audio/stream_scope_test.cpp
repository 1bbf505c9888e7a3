#include "audio/stream_scope.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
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

// The rules the Engine's stream and sound-check events follow, as the
// handlers meet them: each operation hands back the lease to act on.

constexpr std::int64_t kNow = 1'700'000'000'000;

core::SoundCheckStartNotice check_notice(std::string channel = "ch-1", std::string id = "sc") {
  return core::SoundCheckStartNotice{std::move(channel), std::move(id), kNow + 60'000};
}

// The plan of sound check "sc" begun on `scope` at kKey.
SoundCheckPlan begin_check(StreamScope& scope, SoundCheck& checks) {
  auto start = scope.on_sound_check_notice(check_notice(), kKey, false, kNow, checks);
  if (!start) throw std::logic_error("the sound check did not begin");
  return start->plan;
}

TEST(StreamScopeEvents, AStartClaimsTheMicrophoneAndANewKeyClearsTheSoundCheck) {
  StreamScope scope;
  SoundCheck checks;
  ASSERT_TRUE(scope.on_sound_check_notice(check_notice(), kKey, false, kNow, checks));
  auto lease = scope.on_event_start(kKey, "ev", false, checks);
  ASSERT_TRUE(lease);
  EXPECT_TRUE(checks.event_stream());
  EXPECT_TRUE(checks.current());  // same key: the sound check stays

  const StreamKey newer{"session", "ch-1", 6};
  auto refused = scope.on_event_start(newer, "", false, checks);
  EXPECT_FALSE(refused);
  EXPECT_TRUE(lease->is_cancelled());
  EXPECT_FALSE(checks.current());
  EXPECT_FALSE(checks.event_stream());
}

TEST(StreamScopeEvents, AnEndStopsTheStreamOnlyOfTheCurrentEventWithoutASoundCheckOnItsChannel) {
  struct Case {
    const char* name;
    std::string current;
    std::string ended;
    std::optional<std::string> check_channel;  // a sound check running there
    bool clears_current;
    bool end_stream;
  };
  const std::vector<Case> cases = {
      {"the current occurrence", occurrence("ev", kNine), occurrence("ev", kNine), {}, true, true},
      {"its bare id", occurrence("ev", kNine), "ev", {}, true, true},
      {"a start of the bare current", "ev", occurrence("ev", kNine), {}, true, true},
      {"another start of the event", occurrence("ev", kNine), occurrence("ev", kTen), {}, false, false},
      {"another event", "ev", "ev2", {}, false, false},
      {"a sound check on the channel keeps the microphone", "ev", "ev", "ch-1", true, false},
      {"a sound check elsewhere does not", "ev", "ev", "ch-2", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamScope scope;
    SoundCheck checks;
    scope.enter(kKey);
    if (c.check_channel) ASSERT_TRUE(checks.begin(check_notice(*c.check_channel), *c.check_channel, kNow));
    auto started = scope.on_event_start(kKey, c.current, false, checks);
    ASSERT_TRUE(started);

    auto end = scope.on_event_end(kKey, c.ended, checks);
    EXPECT_EQ(end.has_value(), c.end_stream);
    EXPECT_EQ(!scope.current_event, c.clears_current);
    // The end is remembered whatever it ended: the same start is refused.
    EXPECT_FALSE(scope.on_event_start(kKey, c.ended, false, checks));
    EXPECT_EQ(checks.event_stream(), !c.clears_current);
    if (end) {
      EXPECT_EQ(end->key(), kKey);
      EXPECT_FALSE(end->is_cancelled());
      EXPECT_TRUE(started->is_cancelled());  // the event's claim is withdrawn
      EXPECT_FALSE(scope.stream_active);
    } else {
      EXPECT_FALSE(started->is_cancelled());
    }
  }
}

TEST(StreamScopeEvents, AnEndOfAStaleKeyIsNotRemembered) {
  StreamScope scope;
  SoundCheck checks;
  ASSERT_TRUE(scope.on_event_start(kKey, "ev", false, checks));
  EXPECT_FALSE(scope.on_event_end({"session", "ch-1", 4}, "ev", checks));
  EXPECT_EQ(scope.current_event, "ev");
  EXPECT_TRUE(scope.recent_events.empty());
}

TEST(StreamScopeSoundChecks, ANoticePublishesWhenItsPlanAsksOrNothingStreams) {
  struct Case {
    const char* name;
    bool event_current;  // an event holds the microphone
    bool repeat;         // the same notice again
    bool publishing;     // a publish is under way
    bool connected;
    bool publish;
  };
  const std::vector<Case> cases = {
      {"first notice", false, false, false, false, true},
      {"first notice, a room connected", false, false, false, true, true},
      {"an event holds the microphone", true, false, false, false, false},
      {"a repeat while its publish runs", false, true, true, false, false},
      {"a repeat with nothing streaming", false, true, false, false, true},
      {"a repeat with a room connected", false, true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamScope scope;
    SoundCheck checks;
    scope.enter(kKey);
    if (c.event_current) ASSERT_TRUE(scope.on_event_start(kKey, "ev", false, checks));
    if (c.repeat) ASSERT_TRUE(scope.on_sound_check_notice(check_notice(), kKey, false, kNow, checks));
    scope.stream_active = c.publishing || c.event_current;
    auto start = scope.on_sound_check_notice(check_notice(), kKey, c.connected, kNow, checks);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->publish, c.publish);
  }

  StreamScope scope;
  SoundCheck checks;
  scope.enter(kKey);
  EXPECT_FALSE(scope.on_sound_check_notice(check_notice(), {"session", "ch-1", 4}, false, kNow, checks));
  EXPECT_FALSE(scope.on_sound_check_notice(check_notice("ch-2"), kKey, false, kNow, checks));
}

TEST(StreamScopeSoundChecks, AClaimNeedsTheSameSoundCheckAndAFreeMicrophone) {
  struct Case {
    const char* name;
    std::function<void(StreamScope&, SoundCheck&)> meanwhile;
    bool current;
    bool lease;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](StreamScope&, SoundCheck&) {}, true, true},
      {"replaced by another sound check",
       [](StreamScope& s, SoundCheck& c) {
         ASSERT_TRUE(s.on_sound_check_notice(check_notice("ch-1", "sc2"), kKey, false, kNow, c));
       },
       false, false},
      {"stopped",
       [](StreamScope& s, SoundCheck& c) {
         (void)s.on_sound_check_stop({"ch-1", "sc"}, kKey, c);
       },
       false, false},
      {"a publish already under way", [](StreamScope& s, SoundCheck&) { s.stream_active = true; }, true, false},
      {"an event took the microphone",
       [](StreamScope& s, SoundCheck& c) {
         ASSERT_TRUE(s.on_event_start(kKey, "ev", false, c));
         s.stream_active = false;
       },
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamScope scope;
    SoundCheck checks;
    SoundCheckPlan plan = begin_check(scope, checks);
    c.meanwhile(scope, checks);
    auto claim = scope.claim_sound_check(kKey, plan, true, checks);
    EXPECT_EQ(claim.current, c.current);
    EXPECT_EQ(claim.lease.has_value(), c.lease);
    if (claim.lease) EXPECT_TRUE(scope.stream_active);
  }
}

TEST(StreamScopeSoundChecks, AnEndStopsTheStreamOnlyWhileNoEventHoldsIt) {
  struct Case {
    const char* name;
    bool event_current;
    bool event_flag;  // the sound check knows of the event
    bool end_stream;
  };
  const std::vector<Case> cases = {
      {"no event", false, false, true},
      {"an event holds the microphone", true, true, false},
      // The scope's current event alone blocks it, even without the flag.
      {"an event current without its flag", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamScope scope;
    SoundCheck checks;
    SoundCheckPlan plan = begin_check(scope, checks);
    if (c.event_current) ASSERT_TRUE(scope.on_event_start(kKey, "ev", false, checks));
    if (!c.event_flag) checks.clear_event_stream();
    auto end = scope.on_sound_check_expired(plan, kKey, checks);
    EXPECT_EQ(end.has_value(), c.end_stream);
    EXPECT_FALSE(checks.current());
    // Ended once: the stop notice after it finds nothing to end.
    EXPECT_FALSE(scope.on_sound_check_stop({"ch-1", "sc"}, kKey, checks));
  }
}

TEST(StreamScopeSoundChecks, AFailedPublishGivesItsClaimBackUnlessTheStateMovedOn) {
  for (bool moved_on : {false, true}) {
    SCOPED_TRACE(moved_on ? "state moved on" : "state unchanged");
    StreamScope scope;
    SoundCheck checks;
    SoundCheckPlan plan = begin_check(scope, checks);
    auto claim = scope.claim_sound_check(kKey, plan, true, checks);
    ASSERT_TRUE(claim.lease);
    // The state the key was made from, or the same a revision later.
    core::AgentState snapshot;
    snapshot.session_token = kKey.session_token;
    snapshot.is_session_valid = true;
    snapshot.av_channel_id = kKey.av_channel_id;
    snapshot.revision = kKey.revision + (moved_on ? 1 : 0);
    auto end = scope.on_sound_check_publish_failed(*claim.lease, plan, kKey, snapshot, checks);
    EXPECT_EQ(end.has_value(), !moved_on);
    EXPECT_EQ(scope.stream_active, moved_on);
    EXPECT_EQ(checks.current().has_value(), moved_on);
  }
}

TEST(StreamingAllowed, NeedsASignInWithAudioEnabledAndNotMuted) {
  core::AgentState s;
  s.session_token = "t";
  s.is_session_valid = true;
  s.agent_details.is_audio_enabled = true;
  EXPECT_TRUE(streaming_allowed(s));
  struct Case {
    const char* name;
    void (*change)(core::AgentState&);
  };
  const std::vector<Case> cases = {
      {"invalid session", [](core::AgentState& x) { x.is_session_valid = false; }},
      {"no token", [](core::AgentState& x) { x.session_token.clear(); }},
      {"audio disabled", [](core::AgentState& x) { x.agent_details.is_audio_enabled = false; }},
      {"muted", [](core::AgentState& x) { x.agent_details.is_muted = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto other = s;
    c.change(other);
    EXPECT_FALSE(streaming_allowed(other));
  }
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
