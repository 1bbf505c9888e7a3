// Folding a ParticipantUpdate into an unread one it supersedes: for every
// participant sid the newest info stays, in the order handling both updates
// one after the other would have met them; and which queued messages an
// update may go past to get there.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/input_limits.hpp"
#include "platform/signal/update_fold.hpp"

namespace tl::signal {
namespace {

using tl::async::FoldStep;

// "sid:metadata" per info; the metadata "left" marks a Disconnected info.
livekit::ParticipantUpdate update(const std::vector<std::string>& infos) {
  livekit::ParticipantUpdate u;
  for (const auto& i : infos) {
    auto* p = u.add_participants();
    p->set_sid(i.substr(0, i.find(':')));
    p->set_metadata(i.substr(i.find(':') + 1));
    if (p->metadata() == "left") p->set_state(livekit::ParticipantInfo::DISCONNECTED);
  }
  return u;
}

std::vector<std::string> infos(const livekit::ParticipantUpdate& u) {
  std::vector<std::string> out;
  for (const auto& p : u.participants()) out.push_back(p.sid() + ":" + p.metadata());
  return out;
}

TEST(UpdateFold, TheNewestInfoOfEachSidStaysInTheOrderHandlingBothWouldMeetThem) {
  using V = std::vector<std::string>;
  const struct {
    const char* name;
    V older, newer, folded;
  } cases[] = {
      {"renewed sids move to the newer update's place",
       {"PA_a:1", "PA_b:1", "PA_c:1"},
       {"PA_c:2", "PA_a:2"},
       {"PA_b:1", "PA_c:2", "PA_a:2"}},
      {"new participants follow", {"PA_a:1"}, {"PA_b:1"}, {"PA_a:1", "PA_b:1"}},
      {"a sid twice in the newer keeps both, in order", {"PA_a:1"}, {"PA_a:2", "PA_a:3"}, {"PA_a:2", "PA_a:3"}},
      {"infos without a sid supersede nothing and stay", {":x", "PA_a:1"}, {":y", "PA_a:2"}, {":x", ":y", "PA_a:2"}},
      {"an empty newer update changes nothing", {"PA_a:1"}, {}, {"PA_a:1"}},
      // A room ignores the departure of a participant it never saw.
      {"a departure keeps the info before it", {"PA_a:1", "PA_b:1"}, {"PA_a:left"}, {"PA_a:1", "PA_b:1", "PA_a:left"}},
      {"a return keeps the departure before it", {"PA_a:left"}, {"PA_a:2"}, {"PA_a:left", "PA_a:2"}},
      {"a departure supersedes a departure",
       {"PA_a:1", "PA_a:left", "PA_b:1"},
       {"PA_a:left"},
       {"PA_a:1", "PA_b:1", "PA_a:left"}},
      {"only the newest info of a sid can be superseded",
       {"PA_a:1", "PA_a:left"},
       {"PA_a:2"},
       {"PA_a:1", "PA_a:left", "PA_a:2"}},
      {"a sid that goes and comes back within the newer update keeps each step",
       {"PA_a:1"},
       {"PA_a:2", "PA_a:left", "PA_a:3"},
       {"PA_a:2", "PA_a:left", "PA_a:3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto older = update(c.older);
    fold_participant_update(older, update(c.newer));
    EXPECT_EQ(infos(older), c.folded);
  }
}

// Comings and goings supersede nothing, yet still fold: an unread update
// takes them up to the limit, and only then does a new one queue.
TEST(UpdateFold, AParticipantThatKeepsComingAndGoingFillsUpdatesToTheLimit) {
  std::vector<livekit::SignalResponse> unread(1);
  *unread.back().mutable_update() = update({"PA_a:1"});
  const std::size_t sent = 3 * limits::signal_folded_infos;
  for (std::size_t i = 1; i < sent; ++i) {
    livekit::SignalResponse next;
    *next.mutable_update() = update({i % 2 ? "PA_a:left" : "PA_a:" + std::to_string(i)});
    if (fold_superseded_update(unread.back(), next) != FoldStep::folded) unread.push_back(std::move(next));
  }
  ASSERT_EQ(unread.size(), 3u);
  for (const auto& m : unread)
    EXPECT_EQ(static_cast<std::size_t>(m.update().participants_size()), limits::signal_folded_infos);
}

TEST(UpdateFold, AnUpdateGoesPastKeepaliveAnswersOnlyAndNothingElseFolds) {
  livekit::SignalResponse next_update;
  *next_update.mutable_update() = update({"PA_a:2"});
  livekit::SignalResponse queued_update;
  *queued_update.mutable_update() = update({"PA_a:1", "PA_b:1"});
  livekit::SignalResponse full;
  for (std::size_t i = 0; i < limits::signal_folded_infos; ++i)
    full.mutable_update()->add_participants()->set_sid("PA_" + std::to_string(i));
  livekit::SignalResponse pong, pong_resp, room, leave;
  pong.set_pong(1);
  pong_resp.mutable_pong_resp()->set_timestamp(1);
  room.mutable_room_update()->mutable_room()->set_sid("RM_X");
  leave.mutable_leave()->set_reason(livekit::SERVER_SHUTDOWN);
  const struct {
    const char* name;
    livekit::SignalResponse queued, next;
    FoldStep step;
  } cases[] = {
      {"update into update", queued_update, next_update, FoldStep::folded},
      {"an update grown to the limit takes no more, nor lets one past", full, next_update, FoldStep::stop},
      {"update past a pong", pong, next_update, FoldStep::pass},
      {"update past a pong answer", pong_resp, next_update, FoldStep::pass},
      {"update behind a room update", room, next_update, FoldStep::stop},
      {"update behind a leave", leave, next_update, FoldStep::stop},
      {"a room update never folds", queued_update, room, FoldStep::stop},
      {"a leave never folds", pong, leave, FoldStep::stop},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    const livekit::SignalResponse next_before = c.next;
    const livekit::SignalResponse queued_before = c.queued;
    EXPECT_EQ(fold_superseded_update(c.queued, c.next), c.step);
    if (c.step == FoldStep::folded) {
      EXPECT_EQ(infos(c.queued.update()), (std::vector<std::string>{"PA_b:1", "PA_a:2"}));
    } else {
      EXPECT_EQ(c.queued.SerializeAsString(), queued_before.SerializeAsString()) << "left as it was";
      EXPECT_EQ(c.next.SerializeAsString(), next_before.SerializeAsString()) << "left as it was";
    }
  }
}

}  // namespace
}  // namespace tl::signal
