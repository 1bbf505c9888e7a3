#include "platform/signal/update_fold.hpp"

#include "base/input_limits.hpp"

#include <set>
#include <string>
#include <utility>

namespace tl::signal {

void fold_participant_update(livekit::ParticipantUpdate& older, livekit::ParticipantUpdate&& newer) {
  std::set<std::string> renewed;
  for (const auto& info : newer.participants())
    if (!info.sid().empty()) renewed.insert(info.sid());
  auto* kept = older.mutable_participants();
  // Kept in their order, superseded ones left out.
  int to = 0;
  for (int from = 0; from < kept->size(); ++from) {
    if (renewed.contains(kept->Get(from).sid())) continue;
    if (to != from) kept->SwapElements(to, from);
    ++to;
  }
  kept->DeleteSubrange(to, kept->size() - to);
  for (auto& info : *newer.mutable_participants()) *kept->Add() = std::move(info);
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
