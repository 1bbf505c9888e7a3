#pragma once
// ParticipantUpdates that a later one supersedes. Each info of an update is
// the participant's whole state, so for every participant sid only the
// newest info counts. While updates wait unread in a queue, a newer one can
// be folded into the update queued before it when nothing that could depend
// on their order lies between them: what handling the folded update leaves
// is what handling both in order would leave, and the queue holds one update
// instead of many.

#include "livekit_rtc.pb.h"
#include "platform/async/queue.hpp"

namespace tl::signal {

// Folds `newer` into `older`: the infos of `older` whose sid `newer` lists
// again go, and the infos of `newer` follow the rest in their own order.
// Infos without a sid stay as they are (nothing can supersede them).
void fold_participant_update(livekit::ParticipantUpdate& older, livekit::ParticipantUpdate&& newer);

// For a queue of server messages (Queue::fold_back): a ParticipantUpdate
// folds into the unread update before it while that lists fewer than
// limits::signal_folded_infos infos, going past keepalive answers only,
// which nothing orders against it; any other message stays where it is.
tl::async::FoldStep fold_superseded_update(livekit::SignalResponse& queued, livekit::SignalResponse& next);

}  // namespace tl::signal
