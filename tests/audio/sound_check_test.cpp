#include "audio/sound_check.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <vector>

#include "audio/audio_test_support.hpp"
#include "audio/stream_scope.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task_group.hpp"

namespace tl::audio {
namespace {

using namespace std::chrono_literals;
using testing::live_key;
using testing::set_live_state;
using testing::signed_in_state;

core::SoundCheckStartNotice start_notice(std::optional<std::string> id, std::optional<std::int64_t> ends_at,
                                         std::string channel = "ch-1") {
  return core::SoundCheckStartNotice{std::move(channel), std::move(id), ends_at};
}

core::SoundCheckStopNotice stop_notice(std::optional<std::string> id, std::string channel = "ch-1") {
  return core::SoundCheckStopNotice{std::move(channel), std::move(id)};
}

constexpr std::int64_t kNow = 1'700'000'000'000;

TEST(SoundCheckBegin, PlansOnlyForTheChannelAndAFutureEnd) {
  struct Case {
    const char* name;
    core::SoundCheckStartNotice notice;
    std::int64_t now;
    bool plans;
  };
  const std::vector<Case> cases = {
      {"ends in 1.5 s", start_notice("sc", kNow + 1500), kNow, true},
      {"ends now", start_notice("sc", kNow), kNow, false},
      {"ended", start_notice("sc", kNow - 1), kNow, false},
      {"no end", start_notice("sc", std::nullopt), kNow, false},
      {"other channel", start_notice("sc", kNow + 1500, "ch-2"), kNow, false},
      {"channel differs in case", start_notice("sc", kNow + 1500, "CH-1"), kNow, false},
      {"end minus now overflows", start_notice("sc", std::numeric_limits<std::int64_t>::max()), -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SoundCheck record;
    auto plan = record.begin(c.notice, "ch-1", c.now);
    EXPECT_EQ(plan.has_value(), c.plans);
    EXPECT_EQ(record.current().has_value(), c.plans);
  }
}

TEST(SoundCheckBegin, PlanCarriesTheNoticeAndTheTimeLeft) {
  SoundCheck record;
  auto plan = record.begin(start_notice("sc", kNow + 1500), "ch-1", kNow);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->av_channel_id, "ch-1");
  EXPECT_EQ(plan->sound_check_id, "sc");
  EXPECT_EQ(plan->ends_at, kNow + 1500);
  EXPECT_EQ(plan->duration, 1500ms);
  EXPECT_TRUE(plan->publish);
}

TEST(SoundCheckBegin, RepeatedNoticeDoesNotPublishAgain) {
  SoundCheck record;
  ASSERT_TRUE(record.begin(start_notice("sc", kNow + 1500), "ch-1", kNow)->publish);
  EXPECT_FALSE(record.begin(start_notice("sc", kNow + 1500), "ch-1", kNow + 10)->publish);
  // Extended: a new end time is a new sound check.
  EXPECT_TRUE(record.begin(start_notice("sc", kNow + 3000), "ch-1", kNow + 20)->publish);
  EXPECT_TRUE(record.begin(start_notice(std::nullopt, kNow + 3000), "ch-1", kNow + 30)->publish);
  EXPECT_FALSE(record.begin(start_notice(std::nullopt, kNow + 3000), "ch-1", kNow + 40)->publish);
}

TEST(SoundCheckEnd, WhileAnEventHoldsTheMicrophoneTheStreamIsLeft) {
  SoundCheck record;
  record.mark_event_stream();
  auto plan = record.begin(start_notice("sc", kNow + 1500), "ch-1", kNow);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->publish);
  EXPECT_EQ(record.end_if_unchanged(*plan, "ch-1"), SoundCheckEnd::LeaveStream);
  EXPECT_FALSE(record.current());
  // Ending a sound check leaves the event's claim alone.
  EXPECT_TRUE(record.event_stream());
}

TEST(SoundCheckEnd, StopNotices) {
  struct Case {
    const char* name;
    core::SoundCheckStopNotice stop;
    SoundCheckEnd outcome;
  };
  const std::vector<Case> cases = {
      {"same id", stop_notice("sc"), SoundCheckEnd::StopStream},
      {"no id matches any", stop_notice(std::nullopt), SoundCheckEnd::StopStream},
      {"other id", stop_notice("other"), SoundCheckEnd::NotEnded},
      {"other channel", stop_notice("sc", "ch-2"), SoundCheckEnd::NotEnded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SoundCheck record;
    ASSERT_TRUE(record.begin(start_notice("sc", kNow + 1500), "ch-1", kNow));
    EXPECT_EQ(record.end_if_session(c.stop, "ch-1"), c.outcome);
    EXPECT_EQ(record.current().has_value(), c.outcome == SoundCheckEnd::NotEnded);
    // Nothing is left to end a second time.
    EXPECT_EQ(record.end_if_session(stop_notice(std::nullopt), "ch-1") == SoundCheckEnd::NotEnded,
              c.outcome != SoundCheckEnd::NotEnded);
  }
}

TEST(SoundCheckEnd, OnlyTheUnchangedSoundCheckEndsByItsPlan) {
  SoundCheck record;
  auto first = record.begin(start_notice("sc", kNow + 1500), "ch-1", kNow);
  ASSERT_TRUE(first);
  auto extended = record.begin(start_notice("sc", kNow + 9000), "ch-1", kNow + 100);
  ASSERT_TRUE(extended);
  EXPECT_EQ(record.end_if_unchanged(*first, "ch-1"), SoundCheckEnd::NotEnded);
  // The key's channel moved: the sound check ends, the stream is left.
  EXPECT_EQ(record.end_if_unchanged(*extended, "ch-2"), SoundCheckEnd::LeaveStream);
}

// The automatic stop with the fixture's own live state and scope.
class SoundCheckAutoStop : public ::testing::Test {
 protected:
  void SetUp() override {
    static int session = 0;
    set_live_state(*live_, signed_in_state("sound-check-" + std::to_string(++session)));
    key_ = live_key(*live_);
    auto scope = streams_->lock();
    scope->enter(key_);
  }

  SoundCheckPlan begin_ending_in(std::chrono::milliseconds left) {
    std::int64_t now = unix_time_ms();
    auto plan = record_.begin(start_notice("sc", now + left.count()), "ch-1", now);
    if (!plan) throw std::logic_error("no plan");
    return *plan;
  }

  std::vector<LiveKitCommand> queued() {
    std::vector<LiveKitCommand> out;
    while (auto c = queue_.second.try_recv()) out.push_back(std::move(*c));
    return out;
  }

  std::shared_ptr<core::LiveAgentState> live_ = std::make_shared<core::LiveAgentState>();
  StreamKey key_;
  // The fixture's own scope and sound-check record.
  std::shared_ptr<StreamScopeCell> streams_ = std::make_shared<StreamScopeCell>();
  SoundCheck& record_ = streams_->sound_check();
  std::pair<LiveKitCommandSender, LiveKitCommandReceiver> queue_ = LiveKitCommandQueue::create();
};

TEST_F(SoundCheckAutoStop, EndsTheStreamOnceAtItsEnd) {
  auto plan = begin_ending_in(300ms);
  auto started = std::chrono::steady_clock::now();
  testing::run_to_end(sound_check_auto_stop(key_, plan, plan.duration, queue_.first, live_, streams_));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  auto commands = queued();
  ASSERT_EQ(commands.size(), 1u);
  auto* end = std::get_if<LiveKitCommand::EndStream>(&commands[0].value);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->lease.key(), key_);
  EXPECT_FALSE(record_.current());
}

TEST_F(SoundCheckAutoStop, SendsNothingWhileAnEventHoldsTheMicrophone) {
  auto plan = begin_ending_in(300ms);
  {
    auto scope = streams_->lock();
    ASSERT_TRUE(scope->accept_event_start(key_, "ev", false));
  }
  record_.mark_event_stream();
  testing::run_to_end(sound_check_auto_stop(key_, plan, plan.duration, queue_.first, live_, streams_));
  EXPECT_TRUE(queued().empty());
  EXPECT_FALSE(record_.current());
}

TEST_F(SoundCheckAutoStop, EventCurrentWithoutItsFlagStillBlocksTheLease) {
  auto plan = begin_ending_in(50ms);
  {
    auto scope = streams_->lock();
    ASSERT_TRUE(scope->accept_event_start(key_, "ev", false));
  }
  testing::run_to_end(sound_check_auto_stop(key_, plan, plan.duration, queue_.first, live_, streams_));
  EXPECT_TRUE(queued().empty());
  EXPECT_FALSE(record_.current());
}

TEST_F(SoundCheckAutoStop, StaleKeySendsNothingAndLeavesTheSession) {
  auto plan = begin_ending_in(50ms);
  set_live_state(*live_, signed_in_state("someone-else"));
  testing::run_to_end(sound_check_auto_stop(key_, plan, plan.duration, queue_.first, live_, streams_));
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(record_.current());
}

TEST_F(SoundCheckAutoStop, ClosedChannelIsWarned) {
  auto mark = test::LogCapture::installed().mark();
  auto plan = begin_ending_in(50ms);
  queue_.second.close();
  testing::run_to_end(sound_check_auto_stop(key_, plan, plan.duration, queue_.first, live_, streams_));
  EXPECT_EQ(testing::logged_since(mark),
            std::vector<std::string>{"Audio controller unavailable while ending sound check"});
}

TEST_F(SoundCheckAutoStop, RunsAsATaskOfTheGivenGroup) {
  auto runtime = async::MultiThreadRuntime::build(1);
  ASSERT_TRUE(runtime);
  async::TaskGroup daemon_tasks((*runtime)->executor());
  auto plan = begin_ending_in(100ms);
  start_sound_check(plan, plan.duration, key_, queue_.first, live_, streams_, daemon_tasks);
  EXPECT_EQ(daemon_tasks.running(), 1u);
  auto command = queue_.second.recv_blocking_until(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(command);
  EXPECT_TRUE(std::holds_alternative<LiveKitCommand::EndStream>(command->value));
}

TEST_F(SoundCheckAutoStop, AFarFutureEndDoesNotWrapIntoAnEarlyStop) {
  auto runtime = async::MultiThreadRuntime::build(1);
  ASSERT_TRUE(runtime);
  async::TaskGroup daemon_tasks((*runtime)->executor());
  std::int64_t now = unix_time_ms();
  auto plan = record_.begin(start_notice("sc", std::numeric_limits<std::int64_t>::max()), "ch-1", now);
  ASSERT_TRUE(plan);
  start_sound_check(*plan, plan->duration, key_, queue_.first, live_, streams_, daemon_tasks);
  // Unclamped, the wait would wrap to a negative length and stop at once.
  auto command = queue_.second.recv_blocking_until(std::chrono::steady_clock::now() + 300ms);
  EXPECT_FALSE(command);
  ASSERT_TRUE((*runtime)->block_on(daemon_tasks.close(100ms)));
  EXPECT_TRUE(record_.current());
}

TEST_F(SoundCheckAutoStop, ClosingTheGroupEndsAPendingStopWithoutEffect) {
  auto runtime = async::MultiThreadRuntime::build(1);
  ASSERT_TRUE(runtime);
  async::TaskGroup daemon_tasks((*runtime)->executor());
  auto plan = begin_ending_in(std::chrono::hours(1));
  start_sound_check(plan, plan.duration, key_, queue_.first, live_, streams_, daemon_tasks);
  auto closed = (*runtime)->block_on(daemon_tasks.close(100ms));
  ASSERT_TRUE(closed);
  EXPECT_EQ(daemon_tasks.running(), 0u);
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(record_.current());
}

}  // namespace
}  // namespace tl::audio
