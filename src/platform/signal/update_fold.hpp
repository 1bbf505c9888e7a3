#pragma once
// ParticipantUpdates that a later one supersedes. Each info of an update is
// the participant's whole state, so for every participant sid only the
// newest info counts, with one exception: a departure. A room that never
// saw a participant ignores its Disconnected info, so an info saying it is
// there and the Disconnected one after it must both reach the room, in
// order. While updates wait unread in a queue, a newer one can be folded
// into the update queued before it when nothing that could depend on their
// order lies between them: what handling the folded update leaves is what
// handling both in order would leave, and the queue holds one update
// instead of many.

#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "livekit_rtc.pb.h"
#include "platform/async/queue.hpp"
#include "platform/signal/participant_info_of.hpp"

namespace tl::signal {

namespace detail {
// The newest entry of a key met so far.
struct NewestEntry {
  static constexpr std::size_t none = static_cast<std::size_t>(-1);
  std::size_t index = none;
  bool gone = false;
};
}  // namespace detail

// The rule for any list of whole states (participant infos by sid, data-track
// publications by identity), once the entries of a newer message were
// appended to an unread one from `first_new` on. An appended entry
// supersedes the newest entry of its key before it when that one is of the
// unread message and both are gone or both are not; the superseded entries
// go, the rest keep their order. A gone entry never supersedes a present
// one, nor the reverse: the reader must see the participant come and go
// (or go and come back). Entries the newer message lists twice stay as it
// sent them, and an entry without a key stays (nothing can supersede it).
template <class Entries, class Key, class Gone>
void drop_superseded(Entries& entries, std::size_t first_new, Key key, Gone gone) {
  using Newest = detail::NewestEntry;
  // Only keys the newer message lists can supersede anything.
  std::unordered_map<std::string_view, Newest> newest;
  std::size_t i = 0;
  for (const auto& entry : std::as_const(entries))
    if (i++ >= first_new)
      if (const std::string_view k = key(entry); !k.empty()) newest.try_emplace(k);
  if (newest.empty()) return;
  std::vector<bool> dropped(i);
  i = 0;
  for (const auto& entry : std::as_const(entries)) {
    const std::size_t at = i++;
    auto it = newest.find(key(entry));
    if (it == newest.end()) continue;
    const bool g = gone(entry);
    Newest& before = it->second;
    if (at >= first_new && before.index != Newest::none && before.index < first_new && before.gone == g)
      dropped[before.index] = true;
    before = Newest{at, g};
  }
  auto to = entries.begin();
  i = 0;
  for (auto from = entries.begin(); from != entries.end(); ++from)
    if (!dropped[i++]) {
      if (to != from) {
        using std::swap;
        swap(*to, *from);
      }
      ++to;
    }
  entries.erase(to, entries.end());
}

// The rule for participant infos, as an update's own list or as shared
// infos: keyed by sid, gone when Disconnected.
template <class Infos>
void drop_superseded_infos(Infos& infos, std::size_t first_new) {
  drop_superseded(
      infos, first_new,
      [](const auto& entry) {
        const livekit::ParticipantInfo* info = info_of(entry);
        return info ? std::string_view(info->sid()) : std::string_view();
      },
      [](const auto& entry) {
        const livekit::ParticipantInfo* info = info_of(entry);
        return info && info->state() == livekit::ParticipantInfo::DISCONNECTED;
      });
}

// Folds `newer` into `older` by drop_superseded_infos: the newer infos
// follow the older ones that stay, in their own order.
void fold_participant_update(livekit::ParticipantUpdate& older, livekit::ParticipantUpdate&& newer);

// For a queue of server messages (Queue::fold_back): a ParticipantUpdate
// folds into the unread update before it while that lists fewer than
// limits::signal_folded_infos infos, going past keepalive answers only,
// which nothing orders against it; any other message stays where it is.
tl::async::FoldStep fold_superseded_update(livekit::SignalResponse& queued, livekit::SignalResponse& next);

}  // namespace tl::signal
