#pragma once
// Session and engine events that a later one supersedes, for the session's
// and the engine's event queues (Queue::fold_back). A server message listing
// participants becomes a ParticipantUpdate and, for the other participants,
// a RemoteDataTrackInput with their data-track publications; in both, each
// entry is a participant's whole state, so only the newest counts (by sid
// for infos, by identity for publications), except that a departure (a
// Disconnected info, an empty list) never hides the state before it, nor
// the reverse (signal::drop_superseded). While such events wait unread,
// a newer one folds into the older one of its kind: it may go past events of
// the other of the two kinds (both come from the same messages, and the
// data-track manager answers apart from the room's handling anyway), never
// past anything else. An event grows to limits::signal_folded_infos entries
// at most; a newer one then queues behind it.

#include "platform/async/queue.hpp"
#include "room/engine/events.hpp"

namespace tl::engine {

async::FoldStep fold_superseded(SessionEvent& queued, SessionEvent& next);
async::FoldStep fold_superseded(EngineEvent& queued, EngineEvent& next);

}  // namespace tl::engine
