#pragma once
// Tasks the room client runs on an engine: the bridges between the room's
// data-track managers and the running session, and one subscription change.
// The room client owns and spawns them; each ends by itself.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "base/expected.hpp"
#include "platform/async/cancel_token.hpp"
#include "platform/signal/data_track_manager.hpp"
#include "room/engine/room_services.hpp"
#include "room/engine/rtc_engine.hpp"

namespace tl::engine {

using LocalDataTrackInputSink = std::function<bool(signal::LocalDataTrackInput)>;
using RemoteDataTrackInputSink = std::function<bool(signal::RemoteDataTrackInput)>;

// The local manager's publish and unpublish requests become signalling
// requests, its frames go to the running session's data-track sender. At the
// room's close it posts the manager's stop input.
boost::asio::awaitable<void> data_track_send_task(std::shared_ptr<RtcEngine> engine,
                                                  signal::LocalDataTrackManager::Output::Receiver output,
                                                  LocalDataTrackInputSink manager_input, async::CancelToken room_close);

// The remote manager's subscription changes become UpdateDataSubscription
// requests on the running session; its notices go to the room's dispatcher.
boost::asio::awaitable<void> remote_data_track_task(std::shared_ptr<RtcEngine> engine,
                                                    signal::RemoteDataTrackManager::Output::Receiver output,
                                                    RemoteDataTrackInputSink manager_input,
                                                    std::shared_ptr<RemoteDataTrackNoticeSink> notices,
                                                    async::CancelToken room_close);

// Subscribes to or unsubscribes from one remote publication, through
// whichever session is current (no wait for a reconnection).
boost::asio::awaitable<void> update_subscription_task(std::shared_ptr<RtcEngine> engine, std::string participant_sid,
                                                      std::shared_ptr<const TrackPublicationRef> publication,
                                                      bool subscribe);

}  // namespace tl::engine
