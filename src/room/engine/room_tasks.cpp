#include "room/engine/room_tasks.hpp"

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/async/next_or_stop.hpp"

namespace tl::engine {

namespace asio = boost::asio;

asio::awaitable<void> data_track_send_task(std::shared_ptr<RtcEngine> engine,
                                           signal::LocalDataTrackManager::Output::Receiver output,
                                           LocalDataTrackInputSink manager_input, async::CancelToken room_close) {
  while (auto item = co_await async::next_or_stop(output, room_close)) {
    auto guard = co_await engine->session();
    if (!guard) continue;
    auto session = guard->session;
    guard->reconnect_hold.unlock();
    if (auto* publish = std::get_if<signal::PublishRequest>(&*item)) {
      auto channel = session->publisher_channel("_data_track");
      if (channel) {
        auto ready = co_await session->ensure_publisher_connected(*channel);
        if (!ready) {
          log::error(log::target::rtc_session, "Failed to open data track publish transport: {}", ready.error().text());
        }
      }
      auto request = signal::to_signal_request(*publish);
      co_await session->send_request(std::move(request));
    } else if (auto* unpublish = std::get_if<signal::UnpublishRequest>(&*item)) {
      auto request = signal::to_signal_request(*unpublish);
      co_await session->send_request(std::move(request));
    } else {
      auto& frame = std::get<signal::DataTrackFrame>(*item);
      if (frame.packets.empty()) continue;
      session->queue_data_track_frame(std::move(frame.packets));
    }
  }
  if (room_close.is_cancelled() && manager_input) (void)manager_input(signal::StopInput{});
}

asio::awaitable<void> remote_data_track_task(std::shared_ptr<RtcEngine> engine,
                                             signal::RemoteDataTrackManager::Output::Receiver output,
                                             RemoteDataTrackInputSink manager_input,
                                             std::shared_ptr<RemoteDataTrackNoticeSink> notices,
                                             async::CancelToken room_close) {
  while (auto item = co_await async::next_or_stop(output, room_close)) {
    if (auto* change = std::get_if<signal::SubscriptionChange>(&*item)) {
      auto guard = co_await engine->session();
      if (!guard) continue;
      auto session = guard->session;
      guard->reconnect_hold.unlock();
      auto request = signal::to_signal_request(*change);
      co_await session->send_request(std::move(request));
    } else if (auto* published = std::get_if<signal::RemoteTrackPublished>(&*item)) {
      if (notices) notices->dispatch(std::move(*published));
    } else {
      if (notices) notices->dispatch(std::get<signal::RemoteTrackUnpublished>(std::move(*item)));
    }
  }
  if (room_close.is_cancelled() && manager_input) (void)manager_input(signal::StopInput{});
}

asio::awaitable<void> update_subscription_task(std::shared_ptr<RtcEngine> engine, std::string participant_sid,
                                               std::shared_ptr<const TrackPublicationRef> publication, bool subscribe) {
  std::string track_sid = publication->sid();
  livekit::SignalRequest request;
  auto* update = request.mutable_subscription();
  update->add_track_sids(track_sid);
  update->set_subscribe(subscribe);
  auto* tracks = update->add_participant_tracks();
  tracks->set_participant_sid(std::move(participant_sid));
  tracks->add_track_sids(std::move(track_sid));
  co_await engine->send_request(std::move(request));
}

}  // namespace tl::engine
