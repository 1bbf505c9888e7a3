#include "room/engine/event_fold.hpp"

#include "base/input_limits.hpp"

#include <set>
#include <string>
#include <utility>

namespace tl::engine {

namespace {

signal::PublicationsUpdate* publications_of(events::RemoteDataTrackInput* e) {
  return e ? std::get_if<signal::PublicationsUpdate>(&e->item) : nullptr;
}

void fold_infos(std::vector<Proto<livekit::ParticipantInfo>>& older,
                std::vector<Proto<livekit::ParticipantInfo>>&& newer) {
  std::set<std::string> renewed;
  for (const auto& info : newer)
    if (info && !info->sid().empty()) renewed.insert(info->sid());
  std::erase_if(older, [&](const auto& info) { return info && renewed.contains(info->sid()); });
  for (auto& info : newer) older.push_back(std::move(info));
}

template <class Event>
async::FoldStep fold(Event& queued, Event& next) {
  auto* queued_update = std::get_if<events::ParticipantUpdate>(&queued);
  auto* queued_publications = publications_of(std::get_if<events::RemoteDataTrackInput>(&queued));
  if (auto* update = std::get_if<events::ParticipantUpdate>(&next)) {
    if (queued_update && queued_update->updates.size() < limits::signal_folded_infos) {
      fold_infos(queued_update->updates, std::move(update->updates));
      return async::FoldStep::folded;
    }
    if (queued_update) return async::FoldStep::stop;
    return queued_publications ? async::FoldStep::pass : async::FoldStep::stop;
  }
  if (auto* publications = publications_of(std::get_if<events::RemoteDataTrackInput>(&next))) {
    if (queued_publications && queued_publications->publications.size() < limits::signal_folded_infos) {
      for (auto& [identity, list] : publications->publications)
        queued_publications->publications[identity] = std::move(list);
      return async::FoldStep::folded;
    }
    if (queued_publications) return async::FoldStep::stop;
    return queued_update ? async::FoldStep::pass : async::FoldStep::stop;
  }
  return async::FoldStep::stop;
}

}  // namespace

async::FoldStep fold_superseded(SessionEvent& queued, SessionEvent& next) { return fold(queued, next); }
async::FoldStep fold_superseded(EngineEvent& queued, EngineEvent& next) { return fold(queued, next); }

}  // namespace tl::engine
