#include "platform/signal/update_fold.hpp"

#include "base/input_limits.hpp"

#include <utility>

namespace tl::signal {

void fold_participant_update(livekit::ParticipantUpdate& older, livekit::ParticipantUpdate&& newer) {
  auto* infos = older.mutable_participants();
  const auto first_new = static_cast<std::size_t>(infos->size());
  for (auto& info : *newer.mutable_participants()) infos->Add(std::move(info));
  drop_superseded_infos(*infos, first_new);
}

tl::async::FoldStep fold_superseded_update(livekit::SignalResponse& queued, livekit::SignalResponse& next) {
  using M = livekit::SignalResponse;
  if (!next.has_update()) return tl::async::FoldStep::stop;
  if (queued.has_update() &&
      static_cast<std::size_t>(queued.update().participants_size()) < limits::signal_folded_infos) {
    fold_participant_update(*queued.mutable_update(), std::move(*next.mutable_update()));
    return tl::async::FoldStep::folded;
  }
  const bool keepalive = queued.message_case() == M::kPong || queued.message_case() == M::kPongResp;
  return keepalive ? tl::async::FoldStep::pass : tl::async::FoldStep::stop;
}

}  // namespace tl::signal
