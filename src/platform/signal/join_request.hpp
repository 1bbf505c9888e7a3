#pragma once
// What the client puts in a join or resume request: the WrappedJoinRequest of
// the single-connection path, the query of the classic path, and which
// requests may wait in the queue while no connection is up.

#include <optional>
#include <string>

#include "livekit_rtc.pb.h"
#include "platform/signal/signal_options.hpp"
#include "platform/signal/signal_url.hpp"

namespace tl::signal {

// Whether a request may wait for a resume; offers, answers, candidates, sync
// state, leave and pings are only worth sending on the connection they were
// made for.
bool is_queueable(const livekit::SignalRequest& r);

// URL-safe base64 of the encoded WrappedJoinRequest for /rtc/v1.
std::string wrapped_join_request(const SignalOptions& o, const std::optional<livekit::SessionDescription>& offer,
                                 bool reconnect, const std::string& participant_sid);

JoinQuery v1_query(std::string join_request);
JoinQuery resume_query(const std::string& sid);

}  // namespace tl::signal
