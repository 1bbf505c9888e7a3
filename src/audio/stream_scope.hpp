#pragma once
// The agent's one decision of which Engine event or sound check owns the
// microphone. Every operation works on the locked record: callers take
// StreamScopeCell::lock(), do their short synchronous bookkeeping and release it;
// the lock is a plain mutex, never held across a co_await, and nothing is
// sent to the LiveKit manager while it is held: the operations hand back the
// lease to act on, and the caller acts once the lock is gone. When the sound
// check's record is needed too, the scope is locked first.
//
// Occurrence keys identify one occurrence of an Engine event: the event id,
// a NUL byte and the occurrence's startedAt text, or the bare id. They are
// sized strings: the NUL is data, so they are never passed as C strings.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "audio/sound_check.hpp"
#include "audio/stream_key.hpp"
#include "core/records/sound_check_notice.hpp"
#include "core/state/agent_state.hpp"

namespace tl::audio {

class StreamScopeGuard;

// Whether the state lets the agent stream at all: signed in, audio enabled by
// the backend and not muted.
bool streaming_allowed(const core::AgentState& snapshot);

struct StreamScope {
  // How many ended occurrences are remembered per key.
  static constexpr std::size_t kRecentEventsLimit = 128;

  std::optional<StreamKey> current_key;
  // Occurrence key of the event start accepted last for the current key.
  std::optional<std::string> current_event;
  // The scope's clone of the newest lease it issued.
  std::optional<StreamLease> pending_lease;
  // A publish for the current key was started and has not finished.
  bool stream_active = false;
  // Occurrence keys of events that ended for the current key, oldest first.
  std::deque<std::string> recent_events;
  // The greatest startedAt accepted for the current key.
  std::optional<std::string> latest_started_at;

  // Moves the scope to `key` unless it already is there or holds a newer
  // revision (an older key never replaces a newer one). True on a change,
  // which throws away everything of the old key and withdraws its lease.
  bool enter(const StreamKey& key);
  bool is_current(const StreamKey& key) const;
  // Withdraws the previous lease and issues a new one for `key`.
  StreamLease issue_lease(const StreamKey& key);
  // A lease for a sound check: only when `key` is current and no event holds
  // the microphone.
  std::optional<StreamLease> lease_if_idle(const StreamKey& key);
  // A lease for an event start, or none for a stale key, a repeat of the start
  // being served, an occurrence that already ended, or one older than an
  // occurrence already accepted. `connected`: the manager reports a room.
  std::optional<StreamLease> accept_event_start(const StreamKey& key, std::string_view occurrence, bool connected);
  // The publish of `lease` ended: clears the active flag, unless a newer claim
  // or key has taken over meanwhile.
  void finish_pending(const StreamLease& lease);
  // Records an ended occurrence: once only, the oldest dropped when full.
  void remember_ended_event(std::string occurrence);

  // What the Engine's stream and sound-check events do to the scope. Each
  // moves the scope to `key` first (a change clears the sound-check record)
  // and takes the sound-check record's lock inside the scope's.

  // An event's start: the lease to publish its audio with (the sound check
  // learns that an event holds the microphone), or none, as
  // accept_event_start decides.
  std::optional<StreamLease> on_event_start(const StreamKey& key, std::string_view occurrence, bool connected,
                                            SoundCheck& checks);
  // An event's end: the occurrence is remembered as ended; when it was the
  // current event, the lease to send EndStream with, unless a sound check
  // running on the key's channel keeps the microphone.
  std::optional<StreamLease> on_event_end(const StreamKey& key, std::string_view occurrence, SoundCheck& checks);

  struct SoundCheckStart {
    SoundCheckPlan plan;
    bool publish = false;
  };
  // A sound-check start notice: the plan, publishing when it asks to or when
  // nothing streams at all (no room, no current event, no publish under
  // way); none for a stale key or a notice that plans nothing.
  std::optional<SoundCheckStart> on_sound_check_notice(const core::SoundCheckStartNotice& notice, const StreamKey& key,
                                                       bool connected, std::int64_t now_ms, SoundCheck& checks);
  struct SoundCheckClaim {
    bool current = false;  // the plan is still the running sound check
    std::optional<StreamLease> lease;
  };
  // After the start's awaits: whether the plan is still the running sound
  // check, and with `publish` the lease to publish with while no publish is
  // under way and no event holds the microphone.
  SoundCheckClaim claim_sound_check(const StreamKey& key, const SoundCheckPlan& plan, bool publish, SoundCheck& checks);
  // A sound check ended with `outcome`: the lease to send EndStream with when
  // the outcome stops the stream and no event holds the microphone.
  std::optional<StreamLease> on_sound_check_end(SoundCheckEnd outcome, const StreamKey& key);
  // A stop notice for the running sound check, on a current key.
  std::optional<StreamLease> on_sound_check_stop(const core::SoundCheckStopNotice& notice, const StreamKey& key,
                                                 SoundCheck& checks);
  // The automatic stop of `plan`, on a current key, unless the sound check
  // was replaced, extended or stopped meanwhile.
  std::optional<StreamLease> on_sound_check_expired(const SoundCheckPlan& plan, const StreamKey& key,
                                                    SoundCheck& checks);
  // A sound check's publish failed: its claim is given back and the sound
  // check ended, unless `snapshot` or the sound check moved on meanwhile.
  std::optional<StreamLease> on_sound_check_publish_failed(const StreamLease& lease, const SoundCheckPlan& plan,
                                                           const StreamKey& key, const core::AgentState& snapshot,
                                                           SoundCheck& checks);

  // False once the lease is cancelled; otherwise whether the snapshot's key
  // equals the lease's. The scope itself is not consulted.
  static bool matches_state(const StreamLease& lease, const core::AgentState& snapshot);
  // No lease matches; otherwise matches_state against a fresh snapshot of `live`.
  static boost::asio::awaitable<bool> lease_matches_current_state(core::LiveAgentState& live, const StreamLease* lease);
};

// The id part (before the first NUL) and the start part (after it) of an
// occurrence key; the start part is none without a NUL.
std::string_view occurrence_id_part(std::string_view occurrence);
std::optional<std::string_view> occurrence_start_part(std::string_view occurrence);

// A locked scope.
class StreamScopeGuard {
 public:
  StreamScopeGuard(std::mutex& mutex, StreamScope& scope) : lock_(mutex), scope_(&scope) {}
  StreamScope* operator->() const { return scope_; }
  StreamScope& operator*() const { return *scope_; }

 private:
  std::unique_lock<std::mutex> lock_;
  StreamScope* scope_;
};

// One agent's microphone bookkeeping: its stream scope, behind the mutex
// every operation of the scope runs under, and its sound-check record. The
// daemon makes one and shares it with the Engine link's handlers and tasks
// and the LiveKit manager; a test makes its own.
class StreamScopeCell {
 public:
  StreamScopeCell() = default;
  StreamScopeCell(const StreamScopeCell&) = delete;
  StreamScopeCell& operator=(const StreamScopeCell&) = delete;

  // The scope, locked until the guard goes.
  StreamScopeGuard lock() { return StreamScopeGuard(mutex_, scope_); }
  // The sound-check record; it locks itself. Whoever needs both locks the
  // scope first.
  SoundCheck& sound_check() { return sound_check_; }

 private:
  std::mutex mutex_;
  StreamScope scope_;  // under mutex_
  SoundCheck sound_check_;
};

// With a lease: under the scope's lock, finish_pending. The manager calls it at
// the end of every stream start that went on to connect, whatever the outcome.
void release_pending_publish(StreamScopeCell& streams, const std::optional<StreamLease>& lease);

}  // namespace tl::audio
