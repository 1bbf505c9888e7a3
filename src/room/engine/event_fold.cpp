#include "room/engine/event_fold.hpp"

#include "base/input_limits.hpp"
#include "platform/signal/update_fold.hpp"

#include <string_view>
#include <utility>
#include <vector>

namespace tl::engine {

namespace {

signal::PublicationsUpdate* publications_of(events::RemoteDataTrackInput* e) {
  return e ? std::get_if<signal::PublicationsUpdate>(&e->item) : nullptr;
}

void fold_infos(std::vector<Proto<livekit::ParticipantInfo>>& older,
                std::vector<Proto<livekit::ParticipantInfo>>&& newer) {
  const std::size_t first_new = older.size();
  for (auto& info : newer) older.push_back(std::move(info));
  signal::drop_superseded_infos(older, first_new);
}

// An identity whose list went empty (it left, or unpublished all) keeps the
// list before it, so that the manager announces what it published and then
// takes it back, as handling both would.
void fold_publications(std::vector<signal::IdentityPublications>& older,
                       std::vector<signal::IdentityPublications>&& newer) {
  const std::size_t first_new = older.size();
  for (auto& entry : newer) older.push_back(std::move(entry));
  signal::drop_superseded(
      older, first_new, [](const signal::IdentityPublications& e) { return std::string_view(e.identity); },
      [](const signal::IdentityPublications& e) { return e.tracks.empty(); });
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
      fold_publications(queued_publications->publications, std::move(publications->publications));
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
