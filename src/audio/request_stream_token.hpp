#pragma once
// Fetching the token of a stream the daemon accepted and handing the stream
// start to the LiveKit manager thread, as long as the lease still holds.

#include <boost/asio/awaitable.hpp>

#include "audio/audio_controller.hpp"
#include "audio/stream_key.hpp"
#include "base/failure.hpp"
#include "core/http/backend_client.hpp"

namespace tl::audio {

// Success also when the stream was given up because its lease went stale.
boost::asio::awaitable<Result<>> request_stream_token(const core::BackendClient& backend, StreamLease lease,
                                                      const AudioController& controller);

}  // namespace tl::audio
