#pragma once
// Fetching the token of a stream the daemon accepted and handing the stream
// start to the LiveKit manager thread, as long as the lease still holds.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "audio/live_kit_command_sender.hpp"
#include "audio/stream_key.hpp"
#include "base/failure.hpp"
#include "core/http/backend_client.hpp"

namespace tl::audio {

inline constexpr std::chrono::milliseconds kStreamTokenLimit{10000};

// Success also when the stream was given up because its lease went stale
// (checked against `live` before and after the request).
// `device` is the microphone preference handed on with the stream start.
// `limit` bounds the token request (on the runtime's clock); a request past it
// fails with the kind timed_out.
boost::asio::awaitable<Result<>> request_stream_token(const core::BackendClient& backend, core::LiveAgentState& live,
                                                      StreamLease lease, std::optional<std::string> device,
                                                      LiveKitCommandSender commands,
                                                      std::chrono::milliseconds limit = kStreamTokenLimit);

}  // namespace tl::audio
