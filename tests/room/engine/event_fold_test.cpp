// Which session and engine events fold into an unread one they supersede,
// and which they may go past: participant infos by sid, data-track
// publications by identity, each of the two past the other, nothing past
// anything else.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/input_limits.hpp"
#include "room/engine/event_fold.hpp"

namespace tl::engine {
namespace {

using async::FoldStep;

// "sid:metadata" per info; the metadata "left" marks a Disconnected info.
events::ParticipantUpdate update(const std::vector<std::string>& infos) {
  events::ParticipantUpdate u;
  for (const auto& i : infos) {
    auto p = std::make_shared<livekit::ParticipantInfo>();
    p->set_sid(i.substr(0, i.find(':')));
    p->set_metadata(i.substr(i.find(':') + 1));
    if (p->metadata() == "left") p->set_state(livekit::ParticipantInfo::DISCONNECTED);
    u.updates.push_back(std::move(p));
  }
  return u;
}

std::vector<std::string> infos(const events::ParticipantUpdate& u) {
  std::vector<std::string> out;
  for (const auto& p : u.updates) out.push_back(p->sid() + ":" + p->metadata());
  return out;
}

// (identity, the sids of its data tracks), in order.
using Publications = std::vector<std::pair<std::string, std::vector<std::string>>>;

events::RemoteDataTrackInput publications(const Publications& by_identity) {
  signal::PublicationsUpdate u;
  for (const auto& [identity, sids] : by_identity) {
    auto& entry = u.publications.emplace_back(signal::IdentityPublications{identity, {}});
    for (const auto& sid : sids) entry.tracks.emplace_back().set_sid(sid);
  }
  return events::RemoteDataTrackInput{std::move(u)};
}

Publications publications_of(const events::RemoteDataTrackInput& e) {
  Publications out;
  for (const auto& [identity, list] : std::get<signal::PublicationsUpdate>(e.item).publications) {
    auto& sids = out.emplace_back(identity, std::vector<std::string>{}).second;
    for (const auto& t : list) sids.push_back(t.sid());
  }
  return out;
}

// Events are made afresh for every case: engine events carry one-shot
// replies and cannot be copied.
template <class Event>
void check_steps() {
  using Make = std::function<Event()>;
  const Make an_update = [] { return Event(update({"PA_a:2"})); };
  const Make two_infos = [] { return Event(update({"PA_a:1", "PA_b:1"})); };
  const Make publications_update = [] { return Event(publications({{"alice", {}}})); };
  const Make two_publishers = [] { return Event(publications({{"alice", {"DTR_1"}}, {"bob", {"DTR_2"}}})); };
  const Make full = [] {
    std::vector<std::string> infos;
    for (std::size_t i = 0; i < limits::signal_folded_infos; ++i) infos.push_back("PA_" + std::to_string(i) + ":1");
    return Event(update(infos));
  };
  const struct {
    const char* name;
    Make queued, next;
    FoldStep step;
  } cases[] = {
      {"update into update", two_infos, an_update, FoldStep::folded},
      {"publications into publications", two_publishers, publications_update, FoldStep::folded},
      {"update past publications", publications_update, an_update, FoldStep::pass},
      {"publications past an update", an_update, publications_update, FoldStep::pass},
      {"an update grown to the limit takes no more, nor lets one past", full, an_update, FoldStep::stop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Event queued = c.queued();
    Event next = c.next();
    EXPECT_EQ(fold_superseded(queued, next), c.step);
  }
  const Make room_update = [] { return Event(events::RoomUpdate{std::make_shared<livekit::Room>()}); };
  const Make mute = [] { return Event(events::TrackMuted{"TR_a", true}); };
  const Make handles = [] { return Event(events::RemoteDataTrackInput{signal::SubscriberHandles{}}); };
  const Make speakers = [] { return Event(events::SpeakersChanged{}); };
  const Make others[] = {room_update, mute, handles, speakers};
  for (const auto& other : others) {
    for (const auto& participants : {an_update, publications_update}) {
      Event queued = other();
      Event next = participants();
      EXPECT_EQ(fold_superseded(queued, next), FoldStep::stop) << queued.index() << " holds back " << next.index();
      Event queued_participants = participants();
      Event later = other();
      EXPECT_EQ(fold_superseded(queued_participants, later), FoldStep::stop) << later.index() << " never folds";
    }
  }
}

TEST(EventFold, UpdatesAndPublicationsFoldAndPassEachOtherButNothingElse) {
  check_steps<SessionEvent>();
  check_steps<EngineEvent>();
  // A restart drops every remote participant the room knows: an update
  // that came after it must not be handled before it.
  EngineEvent restarting(events::Restarting{Reply::create().first});
  EngineEvent next(update({"PA_a:2"}));
  EXPECT_EQ(fold_superseded(restarting, next), FoldStep::stop);
}

TEST(EventFold, TheNewestStateOfEachParticipantStays) {
  SessionEvent queued(update({"PA_a:1", "PA_b:1", ":x"}));
  SessionEvent next(update({"PA_a:2", ":y", "PA_c:1"}));
  ASSERT_EQ(fold_superseded(queued, next), FoldStep::folded);
  EXPECT_EQ(infos(std::get<events::ParticipantUpdate>(queued)),
            (std::vector<std::string>{"PA_b:1", ":x", "PA_a:2", ":y", "PA_c:1"}));

  EngineEvent older(publications({{"alice", {"DTR_1"}}, {"bob", {"DTR_2"}}}));
  EngineEvent newer(publications({{"alice", {"DTR_4"}}, {"carol", {"DTR_3"}}}));
  ASSERT_EQ(fold_superseded(older, newer), FoldStep::folded);
  EXPECT_EQ(publications_of(std::get<events::RemoteDataTrackInput>(older)),
            (Publications{{"bob", {"DTR_2"}}, {"alice", {"DTR_4"}}, {"carol", {"DTR_3"}}}));
}

// A participant that published and left while both waited unread: the room
// never knew it and ignores its departure, and the data-track manager has
// nothing to take back, unless what came before the departure stays too.
TEST(EventFold, ADepartureNeverHidesTheStateBeforeIt) {
  using V = std::vector<std::string>;
  const struct {
    const char* name;
    V older, newer, folded;
  } infos_cases[] = {
      {"a departure keeps the info before it", {"PA_a:1", "PA_b:1"}, {"PA_a:left"}, {"PA_a:1", "PA_b:1", "PA_a:left"}},
      {"a return keeps the departure before it", {"PA_a:left"}, {"PA_a:2"}, {"PA_a:left", "PA_a:2"}},
      {"a departure supersedes a departure",
       {"PA_a:1", "PA_a:left", "PA_b:1"},
       {"PA_a:left"},
       {"PA_a:1", "PA_b:1", "PA_a:left"}},
  };
  for (const auto& c : infos_cases) {
    SCOPED_TRACE(c.name);
    EngineEvent queued(update(c.older));
    EngineEvent next(update(c.newer));
    ASSERT_EQ(fold_superseded(queued, next), FoldStep::folded);
    EXPECT_EQ(infos(std::get<events::ParticipantUpdate>(queued)), c.folded);
  }

  const struct {
    const char* name;
    Publications older, newer, folded;
  } publications_cases[] = {
      {"an emptied list keeps the publications before it",
       {{"alice", {"DTR_1"}}, {"bob", {"DTR_2"}}},
       {{"alice", {}}},
       {{"alice", {"DTR_1"}}, {"bob", {"DTR_2"}}, {"alice", {}}}},
      {"publications after an empty list keep it",
       {{"alice", {}}},
       {{"alice", {"DTR_1"}}},
       {{"alice", {}}, {"alice", {"DTR_1"}}}},
      {"an empty list supersedes an empty list",
       {{"alice", {"DTR_1"}}, {"alice", {}}, {"bob", {}}},
       {{"alice", {}}},
       {{"alice", {"DTR_1"}}, {"bob", {}}, {"alice", {}}}},
  };
  for (const auto& c : publications_cases) {
    SCOPED_TRACE(c.name);
    SessionEvent queued(publications(c.older));
    SessionEvent next(publications(c.newer));
    ASSERT_EQ(fold_superseded(queued, next), FoldStep::folded);
    EXPECT_EQ(publications_of(std::get<events::RemoteDataTrackInput>(queued)), c.folded);
  }
}

}  // namespace
}  // namespace tl::engine
