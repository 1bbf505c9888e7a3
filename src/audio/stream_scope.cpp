#include "audio/stream_scope.hpp"

#include "core/state/live_agent_state.hpp"

namespace tl::audio {

namespace {
constexpr char kStartSeparator = '\0';
}

std::string_view occurrence_id_part(std::string_view occurrence) {
  return occurrence.substr(0, occurrence.find(kStartSeparator));
}

std::optional<std::string_view> occurrence_start_part(std::string_view occurrence) {
  auto at = occurrence.find(kStartSeparator);
  if (at == std::string_view::npos) return std::nullopt;
  return occurrence.substr(at + 1);
}

bool StreamScope::enter(const StreamKey& key) {
  if (current_key && (*current_key == key || current_key->revision > key.revision)) return false;
  if (pending_lease) pending_lease->cancel();
  pending_lease.reset();
  current_key = key;
  current_event.reset();
  stream_active = false;
  recent_events.clear();
  latest_started_at.reset();
  return true;
}

bool StreamScope::is_current(const StreamKey& key) const { return current_key && *current_key == key; }

StreamLease StreamScope::issue_lease(const StreamKey& key) {
  if (pending_lease) pending_lease->cancel();
  StreamLease lease(key, async::CancelToken());
  pending_lease = lease.clone();
  return lease;
}

std::optional<StreamLease> StreamScope::lease_if_idle(const StreamKey& key) {
  enter(key);
  if (!is_current(key) || current_event) return std::nullopt;
  stream_active = false;
  return issue_lease(key);
}

std::optional<StreamLease> StreamScope::accept_event_start(const StreamKey& key, std::string_view occurrence,
                                                           bool connected) {
  enter(key);
  if (!is_current(key) || occurrence.empty()) return std::nullopt;
  if (current_event && *current_event == occurrence && (stream_active || connected)) return std::nullopt;

  auto start = occurrence_start_part(occurrence);
  auto id = occurrence_id_part(occurrence);
  for (const auto& ended : recent_events) {
    if (ended == occurrence || ended == id) return std::nullopt;
    if (!start && occurrence_id_part(ended) == occurrence) return std::nullopt;
  }
  if (start) {
    // Byte-wise order: the Engine's fixed-width UTC stamps sort by time.
    if (latest_started_at && std::string_view(*latest_started_at) > *start) return std::nullopt;
    latest_started_at = std::string(*start);
  }
  current_event = std::string(occurrence);
  stream_active = true;
  return issue_lease(key);
}

void StreamScope::finish_pending(const StreamLease& lease) {
  if (lease.is_cancelled() || !is_current(lease.key())) return;
  stream_active = false;
}

void StreamScope::remember_ended_event(std::string occurrence) {
  for (const auto& ended : recent_events) {
    if (ended == occurrence) return;
  }
  if (recent_events.size() >= kRecentEventsLimit) recent_events.pop_front();
  recent_events.push_back(std::move(occurrence));
}

std::optional<StreamLease> StreamScope::on_event_start(const StreamKey& key, std::string_view occurrence,
                                                       bool connected, SoundCheck& checks) {
  if (enter(key)) checks.clear();
  auto lease = accept_event_start(key, occurrence, connected);
  if (lease) checks.mark_event_stream();
  return lease;
}

namespace {

// An end names the current event when both keys are equal, or when either
// lacks a start and the ids agree; two different starts never match.
bool ends_current(std::string_view current, std::string_view ended) {
  if (current == ended) return true;
  bool both_timed = occurrence_start_part(current) && occurrence_start_part(ended);
  return !both_timed && occurrence_id_part(current) == occurrence_id_part(ended);
}

bool sound_check_on(const SoundCheck& checks, const std::string& channel) {
  auto running = checks.current();
  return running && running->session && running->session->av_channel_id == channel;
}

}  // namespace

std::optional<StreamLease> StreamScope::on_event_end(const StreamKey& key, std::string_view occurrence,
                                                     SoundCheck& checks) {
  if (enter(key)) checks.clear();
  if (!is_current(key)) return std::nullopt;
  remember_ended_event(std::string(occurrence));
  if (!current_event || !ends_current(*current_event, occurrence)) return std::nullopt;
  current_event.reset();
  // Every change of the sound-check record happens under this scope's lock,
  // so what is read here holds until the lock goes.
  if (sound_check_on(checks, key.av_channel_id)) {
    // The sound check keeps the microphone; the event's claim is over.
    if (pending_lease) checks.clear_event_stream();
    return std::nullopt;
  }
  stream_active = false;
  auto lease = issue_lease(key);
  checks.clear_event_stream();
  return lease;
}

std::optional<StreamScope::SoundCheckStart> StreamScope::on_sound_check_notice(
    const core::SoundCheckStartNotice& notice, const StreamKey& key, bool connected, std::int64_t now_ms,
    SoundCheck& checks) {
  if (enter(key)) checks.clear();
  if (!is_current(key)) return std::nullopt;
  auto plan = checks.begin(notice, key.av_channel_id, now_ms);
  if (!plan) return std::nullopt;
  // A repeated notice still publishes when nothing streams any more.
  bool publish = plan->publish || (!connected && !current_event && !stream_active);
  return SoundCheckStart{std::move(*plan), publish};
}

StreamScope::SoundCheckClaim StreamScope::claim_sound_check(const StreamKey& key, const SoundCheckPlan& plan,
                                                            bool publish, SoundCheck& checks) {
  if (enter(key)) checks.clear();
  if (!is_current(key) || key.av_channel_id != plan.av_channel_id) return {};
  SoundCheckState begun{SoundCheckSession{plan.av_channel_id, plan.sound_check_id}, plan.ends_at};
  if (checks.current() != begun) return {};
  SoundCheckClaim claim;
  claim.current = true;
  if (publish && !stream_active) {
    claim.lease = lease_if_idle(key);
    if (claim.lease) stream_active = true;
  }
  return claim;
}

std::optional<StreamLease> StreamScope::on_sound_check_end(SoundCheckEnd outcome, const StreamKey& key) {
  if (outcome != SoundCheckEnd::StopStream) return std::nullopt;
  return lease_if_idle(key);
}

std::optional<StreamLease> StreamScope::on_sound_check_stop(const core::SoundCheckStopNotice& notice,
                                                            const StreamKey& key, SoundCheck& checks) {
  if (!is_current(key)) return std::nullopt;
  return on_sound_check_end(checks.end_if_session(notice, key.av_channel_id), key);
}

std::optional<StreamLease> StreamScope::on_sound_check_expired(const SoundCheckPlan& plan, const StreamKey& key,
                                                               SoundCheck& checks) {
  if (!is_current(key)) return std::nullopt;
  return on_sound_check_end(checks.end_if_unchanged(plan, key.av_channel_id), key);
}

std::optional<StreamLease> StreamScope::on_sound_check_publish_failed(const StreamLease& lease,
                                                                      const SoundCheckPlan& plan, const StreamKey& key,
                                                                      const core::AgentState& snapshot,
                                                                      SoundCheck& checks) {
  if (!matches_state(lease, snapshot)) return std::nullopt;
  finish_pending(lease);
  return on_sound_check_end(checks.end_if_unchanged(plan, key.av_channel_id), key);
}

bool streaming_allowed(const core::AgentState& snapshot) {
  return snapshot.is_signed_in() && snapshot.agent_details.is_audio_enabled && !snapshot.agent_details.is_muted;
}

bool StreamScope::matches_state(const StreamLease& lease, const core::AgentState& snapshot) {
  if (lease.is_cancelled()) return false;
  auto key = StreamKey::from_state(snapshot);
  return key && *key == lease.key();
}

boost::asio::awaitable<bool> StreamScope::lease_matches_current_state(core::LiveAgentState& live,
                                                                      const StreamLease* lease) {
  if (lease == nullptr) co_return true;
  core::AgentState snapshot = co_await live.snapshot();
  co_return matches_state(*lease, snapshot);
}

void release_pending_publish(StreamScopeCell& streams, const std::optional<StreamLease>& lease) {
  if (!lease) return;
  auto scope = streams.lock();
  scope->finish_pending(*lease);
}

}  // namespace tl::audio
