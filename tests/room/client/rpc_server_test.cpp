// The answer to an incoming RPC request, through a transport that records
// what it is given and fails where a case says.

#include <gtest/gtest.h>

#include "room/client/rpc_server.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"

namespace {

using namespace tl::room;

TEST(RpcServer, AcknowledgesThenRefusesAndGoesOnAfterAFailedSend) {
  const struct {
    const char* what;
    std::uint32_t version;
    bool ack_fails, response_fails;
    std::uint32_t code;
    const char* logged;  // "" for nothing
  } cases[] = {
      {"version 1", 1, false, false, 1400, ""},
      {"version 2", 2, false, false, 1404, ""},
      {"the acknowledgement fails", 1, true, false, 1400, "Failed to publish RPC ACK: RpcTransportError(down)"},
      {"the response fails", 1, false, true, 1400, "Failed to publish RPC response: RpcTransportError(down)"},
  };
  auto& log = tl::test::LogCapture::installed();
  for (const auto& c : cases) {
    const auto mark = log.mark();
    std::vector<livekit::DataPacket> sent;
    RpcPublish publish = [&](livekit::DataPacket p) -> boost::asio::awaitable<std::expected<void, RpcTransportError>> {
      const bool fail = p.has_rpc_ack() ? c.ack_fails : c.response_fails;
      sent.push_back(std::move(p));
      if (fail) co_return std::unexpected(RpcTransportError{"down"});
      co_return std::expected<void, RpcTransportError>{};
    };
    tl::engine::events::RpcRequest request{"caller", "req-1", "greet", "hi", std::chrono::milliseconds(5000),
                                           c.version};
    tl::test::run_async([](RpcPublish p, tl::engine::events::RpcRequest r) -> boost::asio::awaitable<int> {
      co_await serve_rpc_request(std::move(p), std::move(r));
      co_return 0;
    }(publish, request));

    ASSERT_EQ(sent.size(), 2u) << c.what;
    EXPECT_EQ(sent[0].rpc_ack().request_id(), "req-1") << c.what;
    EXPECT_EQ(sent[1].rpc_response().request_id(), "req-1") << c.what;
    EXPECT_EQ(sent[1].rpc_response().error().code(), c.code) << c.what;
    for (const auto& p : sent) {
      ASSERT_EQ(p.destination_identities_size(), 1) << c.what;
      EXPECT_EQ(p.destination_identities(0), "caller") << c.what;
    }
    if (*c.logged) {
      EXPECT_EQ(log.count("livekit_rpc::server", c.logged, mark), 1) << c.what;
    } else {
      EXPECT_TRUE(log.of("livekit_rpc::server", mark).empty()) << c.what;
    }
  }
}

}  // namespace
