#pragma once
// The Engine's sound-check notices. A start plans the sound check on the
// agent's channel, publishes the microphone through the stream scope unless
// an event holds it or the same sound check already publishes, and arms the
// automatic stop at its end time; a stop ends it early. Both run among the
// ordered stream events, under the event guard.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "daemon/engine_handlers.hpp"

namespace tl::daemon {

boost::asio::awaitable<void> start_sound_check_from_notice(std::shared_ptr<EngineLink> link, SocketEvent event);
boost::asio::awaitable<void> stop_sound_check_from_notice(std::shared_ptr<EngineLink> link, SocketEvent event);

}  // namespace tl::daemon
