#pragma once
// The peer connection's asynchronous operations as awaitables, for the
// engine's tasks. The completion arrives on a GStreamer thread and only wakes
// the waiting task, which resumes on its own executor.
// Pass descriptions as named values: GCC 12 mishandles a braced temporary
// given as a coroutine argument (it frees the string's inline buffer).

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "base/failure.hpp"
#include "platform/rtc/peer_connection.hpp"

namespace tl::engine {

boost::asio::awaitable<Result<rtc::SessionDescription>> create_offer(std::shared_ptr<rtc::PeerConnection> pc,
                                                                     rtc::OfferOptions options);
boost::asio::awaitable<Result<rtc::SessionDescription>> create_answer(std::shared_ptr<rtc::PeerConnection> pc);
boost::asio::awaitable<Result<void>> set_local_description(std::shared_ptr<rtc::PeerConnection> pc,
                                                           rtc::SessionDescription desc);
boost::asio::awaitable<Result<void>> set_remote_description(std::shared_ptr<rtc::PeerConnection> pc,
                                                            rtc::SessionDescription desc);

}  // namespace tl::engine
