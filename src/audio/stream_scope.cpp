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

bool StreamScope::matches_state(const StreamLease& lease, const core::AgentState& snapshot) {
  if (lease.is_cancelled()) return false;
  auto key = StreamKey::from_state(snapshot);
  return key && *key == lease.key();
}

boost::asio::awaitable<bool> StreamScope::lease_matches_current_state(const StreamLease* lease) {
  if (lease == nullptr) co_return true;
  core::AgentState snapshot = co_await core::agent_state_snapshot();
  co_return matches_state(*lease, snapshot);
}

StreamScopeGuard StreamScope::lock() {
  // Never destroyed: tasks on other threads may still lock it while the
  // process exits.
  static std::mutex* mutex = new std::mutex;
  static StreamScope* scope = new StreamScope;
  return StreamScopeGuard(*mutex, *scope);
}

void release_pending_publish(const std::optional<StreamLease>& lease) {
  if (!lease) return;
  auto scope = StreamScope::lock();
  scope->finish_pending(*lease);
}

}  // namespace tl::audio
