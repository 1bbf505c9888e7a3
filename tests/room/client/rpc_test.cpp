#include <gtest/gtest.h>

#include "room/client/rpc_pending_calls.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace tl::room;
using tl::async::RecvError;

livekit::RpcRequest request(std::string id, std::uint32_t version) {
  livekit::RpcRequest r;
  r.set_id(std::move(id));
  r.set_method("greet");
  r.set_payload("hi");
  r.set_version(version);
  return r;
}

TEST(RpcPackets, EveryRequestIsAcknowledgedThenRefusedByVersion) {
  const struct {
    std::uint32_t version;
    std::uint32_t code;
    const char* message;
  } cases[] = {
      {1, 1400, "Method not supported at destination"},
      {2, 1404, "Unsupported RPC version"},
      {0, 1404, "Unsupported RPC version"},
  };
  for (const auto& c : cases) {
    auto packets = answer_rpc_request("caller", request("req-1", c.version));
    ASSERT_EQ(packets.size(), 2u) << c.version;
    const auto& ack = packets[0];
    ASSERT_EQ(ack.value_case(), livekit::DataPacket::kRpcAck);
    EXPECT_EQ(ack.rpc_ack().request_id(), "req-1");
    const auto& response = packets[1];
    ASSERT_EQ(response.value_case(), livekit::DataPacket::kRpcResponse);
    EXPECT_EQ(response.rpc_response().request_id(), "req-1");
    ASSERT_TRUE(response.rpc_response().has_error());
    EXPECT_EQ(response.rpc_response().error().code(), c.code);
    EXPECT_EQ(response.rpc_response().error().message(), c.message);
    EXPECT_EQ(response.rpc_response().error().data(), "");
    for (const auto& p : packets) {
      // Addressed to the caller alone, every other field left empty.
      EXPECT_EQ(std::vector<std::string>(p.destination_identities().begin(), p.destination_identities().end()),
                std::vector<std::string>{"caller"});
      EXPECT_EQ(p.participant_identity(), "");
      EXPECT_EQ(p.participant_sid(), "");
      EXPECT_EQ(p.sequence(), 0u);
      EXPECT_EQ(p.kind(), livekit::DataPacket::RELIABLE);
    }
  }
}

TEST(RpcPackets, ResponsesCarryAPayloadOrAnError) {
  auto ok = rpc_response_packet("bob", "r", std::string("result"));
  EXPECT_EQ(ok.rpc_response().value_case(), livekit::RpcResponse::kPayload);
  EXPECT_EQ(ok.rpc_response().payload(), "result");
  auto failed = rpc_response_packet("bob", "r", RpcError{1500, "Application error in method handler", "details"});
  EXPECT_EQ(failed.rpc_response().error().data(), "details");
  EXPECT_EQ(rpc_response_value(ok.rpc_response()), RpcPendingCalls::Response("result"));
  EXPECT_EQ(
      rpc_response_value(failed.rpc_response()),
      RpcPendingCalls::Response(std::unexpected(RpcError{1500, "Application error in method handler", "details"})));
  EXPECT_EQ(RpcTransportError{"engine: closed"}.debug(), "RpcTransportError(engine: closed)");

  const std::pair<RpcErrorCode, const char*> table[] = {
      {RpcErrorCode::RecipientNotFound, "Recipient not found"},
      {RpcErrorCode::RequestPayloadTooLarge, "Request payload too large"},
      {RpcErrorCode::UnsupportedServer, "RPC not supported by server"},
      {RpcErrorCode::ConnectionTimeout, "Connection timeout"},
      {RpcErrorCode::ResponseTimeout, "Response timeout"},
      {RpcErrorCode::RecipientDisconnected, "Recipient disconnected"},
      {RpcErrorCode::ResponsePayloadTooLarge, "Response payload too large"},
      {RpcErrorCode::SendFailed, "Failed to send"},
  };
  for (auto [code, message] : table) EXPECT_EQ(rpc_error(code).message, message) << std::uint32_t(code);
}

TEST(RpcPendingCalls, AcksAndResponsesCompleteTheirCallsUnknownIdsAreLogged) {
  auto& log = tl::test::LogCapture::installed();
  auto mark = log.mark();
  RpcPendingCalls calls;
  auto call = calls.add("r1", "bob");
  EXPECT_EQ(call.ack.try_recv().error(), RecvError::empty);
  EXPECT_TRUE(calls.acknowledge("r1"));
  EXPECT_TRUE(call.ack.try_recv());
  EXPECT_FALSE(calls.acknowledge("r1"));
  EXPECT_TRUE(calls.respond("r1", std::string("done")));
  EXPECT_EQ(call.response.try_recv().value(), RpcPendingCalls::Response("done"));
  EXPECT_FALSE(calls.respond("r1", std::string("again")));
  EXPECT_EQ(log.count("livekit::room", "Ack received for unexpected RPC request: r1", mark), 1);
  EXPECT_EQ(log.count("livekit::room", "Response received for unexpected RPC request: r1", mark), 1);
}

TEST(RpcPendingCalls, ADepartingParticipantsCallsEndWith1503AndCloseDropsTheRest) {
  RpcPendingCalls calls;
  auto to_bob = calls.add("r1", "bob");
  auto to_bob_acked = calls.add("r2", "bob");
  ASSERT_TRUE(calls.acknowledge("r2"));
  auto to_carol = calls.add("r3", "carol");

  calls.participant_disconnected("bob");
  for (auto* c : {&to_bob, &to_bob_acked})
    EXPECT_EQ(c->response.try_recv().value(),
              RpcPendingCalls::Response(std::unexpected(RpcError{1503, "Recipient disconnected", ""})));
  EXPECT_EQ(to_bob.ack.try_recv().error(), RecvError::closed);
  EXPECT_EQ(to_carol.response.try_recv().error(), RecvError::empty);
  EXPECT_EQ(calls.awaiting_ack(), 1u);
  EXPECT_EQ(calls.awaiting_response(), 1u);

  calls.clear();
  EXPECT_EQ(calls.awaiting_ack(), 0u);
  EXPECT_EQ(calls.awaiting_response(), 0u);
  EXPECT_EQ(to_carol.ack.try_recv().error(), RecvError::closed);
  EXPECT_EQ(to_carol.response.try_recv().error(), RecvError::closed);
}

}  // namespace
