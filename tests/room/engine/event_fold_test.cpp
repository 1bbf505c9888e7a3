// Which session and engine events fold into an unread one they supersede,
// and which they may go past: participant infos by sid, data-track
// publications by identity, each of the two past the other, nothing past
// anything else.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/input_limits.hpp"
#include "room/engine/event_fold.hpp"

namespace tl::engine {
namespace {

using async::FoldStep;

// "sid:metadata" per info.
events::ParticipantUpdate update(const std::vector<std::string>& infos) {
  events::ParticipantUpdate u;
  for (const auto& i : infos) {
    auto p = std::make_shared<livekit::ParticipantInfo>();
    p->set_sid(i.substr(0, i.find(':')));
    p->set_metadata(i.substr(i.find(':') + 1));
    u.updates.push_back(std::move(p));
  }
  return u;
}

std::vector<std::string> infos(const events::ParticipantUpdate& u) {
  std::vector<std::string> out;
  for (const auto& p : u.updates) out.push_back(p->sid() + ":" + p->metadata());
  return out;
}

// identity -> the sids of its data tracks.
events::RemoteDataTrackInput publications(const std::map<std::string, std::vector<std::string>>& by_identity) {
  signal::PublicationsUpdate u;
  for (const auto& [identity, sids] : by_identity) {
    auto& list = u.publications[identity];
    for (const auto& sid : sids) list.emplace_back().set_sid(sid);
  }
  return events::RemoteDataTrackInput{std::move(u)};
}

std::map<std::string, std::vector<std::string>> publications_of(const events::RemoteDataTrackInput& e) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [identity, list] : std::get<signal::PublicationsUpdate>(e.item).publications) {
    auto& sids = out[identity];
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
  EngineEvent newer(publications({{"alice", {}}, {"carol", {"DTR_3"}}}));
  ASSERT_EQ(fold_superseded(older, newer), FoldStep::folded);
  EXPECT_EQ(publications_of(std::get<events::RemoteDataTrackInput>(older)),
            (std::map<std::string, std::vector<std::string>>{{"alice", {}}, {"bob", {"DTR_2"}}, {"carol", {"DTR_3"}}}));
}

}  // namespace
}  // namespace tl::engine
