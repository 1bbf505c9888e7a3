#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>

#include "room/engine/lk_runtime.hpp"
#include "room/engine/rtc_calls.hpp"
#include "support/run_async.hpp"

namespace {

using namespace tl::engine;

TEST(RtcCalls, OfferSetLocallyThenARefusedAnswer) {
  auto runtime = LkRuntime::instance();
  ASSERT_TRUE(runtime->pc_factory());
  auto pc = (*runtime->pc_factory())->create_peer_connection({});
  ASSERT_TRUE(pc);
  ASSERT_TRUE((*pc)->create_data_channel("_reliable", {}));

  auto outcome = tl::test::run_async([](std::shared_ptr<tl::rtc::PeerConnection> pc) -> boost::asio::awaitable<int> {
    auto offer = co_await create_offer(pc, {});
    if (!offer) co_return 1;
    if (!co_await set_local_description(pc, *offer)) co_return 2;
    if (pc->signaling_state() != tl::rtc::SignalingState::HaveLocalOffer) co_return 3;
    // An answer that is not SDP at all fails, and the failure reaches the task.
    // (Named, not a braced temporary: GCC 12 mishandles those as coroutine arguments.)
    tl::rtc::SessionDescription garbage{tl::rtc::SdpType::Answer, "not sdp"};
    auto refused = co_await set_remote_description(pc, std::move(garbage));
    if (refused) co_return 4;
    // ICE restart is a gap of webrtcbin: a clean failure.
    tl::rtc::OfferOptions restart;
    restart.ice_restart = true;
    if (co_await create_offer(pc, restart)) co_return 5;
    co_return 0;
  }(*pc));
  EXPECT_EQ(outcome, 0);
}

}  // namespace
