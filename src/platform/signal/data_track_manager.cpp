#include "platform/signal/data_track_manager.hpp"

#include <fmt/format.h>

#include <optional>
#include <set>

namespace tl::signal {

namespace {

// Stop and restart mean the same to either manager: a stop closes the output
// for good and refuses what follows, a restart is the manager's own. Answers
// nothing for every other input.
template <class Input, class Sender, class Restart>
std::optional<bool> control_input(const Input& input, bool& stopped, Sender& output, Restart restart) {
  if (stopped) return false;
  if (std::holds_alternative<StopInput>(input)) {
    stopped = true;
    output.close();
    return true;
  }
  if (std::holds_alternative<RestartInput>(input)) {
    restart();
    return true;
  }
  return std::nullopt;
}

}  // namespace

// ---- local ----

LocalDataTrackManager::LocalDataTrackManager() {
  auto [tx, rx] = Output::create();
  output_ = std::move(tx);
  output_rx_ = std::move(rx);
}

bool LocalDataTrackManager::send_input(LocalDataTrackInput input) {
  std::lock_guard lock(mu_);
  if (auto handled = control_input(input, stopped_, output_, [this] { restart(); })) return *handled;
  if (auto* r = std::get_if<PublishResult>(&input)) {
    auto it = entries_.find(r->handle);
    if (it == entries_.end()) return true;  // not ours (any more): nothing waits for it
    if (auto* info = std::get_if<livekit::DataTrackInfo>(&r->result)) {
      it->second.accepted = true;
      it->second.info = *info;
    } else {
      entries_.erase(it);
      entries_[r->handle].failure = std::get<PublishFailure>(r->result);
    }
    return true;
  }
  const auto& notice = std::get<UnpublishNotice>(input);
  entries_.erase(static_cast<std::uint16_t>(notice.info.pub_handle()));
  return true;
}

tl::Result<void> LocalDataTrackManager::publish(PublishRequest request) {
  std::lock_guard lock(mu_);
  if (stopped_) return tl::fail("data track manager stopped");
  if (request.handle == 0) return tl::fail("invalid data track handle: 0");
  if (request.name.empty() || request.name.size() > 256) return tl::fail("invalid data track name");
  auto it = entries_.find(request.handle);
  if (it != entries_.end() && !it->second.failure)
    return tl::fail(fmt::format("data track handle {} in use", request.handle));
  Entry entry;
  entry.request = request;
  entries_[request.handle] = std::move(entry);
  (void)output_.push(std::move(request));
  return {};
}

void LocalDataTrackManager::restart() {
  for (auto& [handle, entry] : entries_) {
    if (entry.failure) continue;
    entry.accepted = false;
    entry.info.Clear();
    (void)output_.push(entry.request);
  }
}

tl::Result<void> LocalDataTrackManager::unpublish(std::uint16_t handle) {
  std::lock_guard lock(mu_);
  if (stopped_) return tl::fail("data track manager stopped");
  if (entries_.erase(handle) == 0) return tl::fail(fmt::format("no data track with handle {}", handle));
  (void)output_.push(UnpublishRequest{handle});
  return {};
}

tl::Result<void> LocalDataTrackManager::push_frame(std::uint16_t handle, DataTrackFrame frame) {
  std::lock_guard lock(mu_);
  if (stopped_) return tl::fail("data track manager stopped");
  auto it = entries_.find(handle);
  if (it == entries_.end() || !it->second.accepted)
    return tl::fail(fmt::format("data track {} is not published", handle));
  (void)output_.push(std::move(frame));
  return {};
}

std::optional<livekit::DataTrackInfo> LocalDataTrackManager::publication(std::uint16_t handle) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(handle);
  if (it == entries_.end() || !it->second.accepted) return std::nullopt;
  return it->second.info;
}

std::optional<PublishFailure> LocalDataTrackManager::failure(std::uint16_t handle) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(handle);
  if (it == entries_.end()) return std::nullopt;
  return it->second.failure;
}

std::vector<livekit::DataTrackInfo> LocalDataTrackManager::published() const {
  std::lock_guard lock(mu_);
  std::vector<livekit::DataTrackInfo> out;
  for (const auto& [handle, entry] : entries_)
    if (entry.accepted) out.push_back(entry.info);
  return out;
}

// ---- remote ----

RemoteDataTrackManager::RemoteDataTrackManager() {
  auto [tx, rx] = Output::create();
  output_ = std::move(tx);
  output_rx_ = std::move(rx);
}

bool RemoteDataTrackManager::send_input(RemoteDataTrackInput input) {
  std::lock_guard lock(mu_);
  if (auto handled = control_input(input, stopped_, output_, [this] { restart(); })) return *handled;
  if (auto* h = std::get_if<SubscriberHandles>(&input)) {
    for (auto& [handle, track] : h->handles) handles_[handle] = track;
    return true;
  }
  // The agent subscribes to no data track: a packet finds no subscription.
  if (std::holds_alternative<ReceivedPacket>(input)) return true;
  for (auto& [identity, now] : std::get<PublicationsUpdate>(input).publications) {
    auto& before = publications_[identity];
    std::set<std::string> old_sids, new_sids;
    for (const auto& t : before) old_sids.insert(t.sid());
    for (const auto& t : now) new_sids.insert(t.sid());
    for (const auto& t : before)
      if (!new_sids.contains(t.sid())) (void)output_.push(RemoteTrackUnpublished{identity, t.sid()});
    for (const auto& t : now)
      if (!old_sids.contains(t.sid())) (void)output_.push(RemoteTrackPublished{identity, t});
    before = now;
    if (before.empty()) publications_.erase(identity);
  }
  return true;
}

void RemoteDataTrackManager::restart() {
  handles_.clear();
  for (const auto& [identity, tracks] : publications_)
    for (const auto& t : tracks) (void)output_.push(RemoteTrackUnpublished{identity, t.sid()});
  publications_.clear();
}

tl::Result<void> RemoteDataTrackManager::set_subscribed(std::string track_sid, bool subscribe) {
  std::lock_guard lock(mu_);
  if (stopped_) return tl::fail("data track manager stopped");
  (void)output_.push(SubscriptionChange{std::move(track_sid), subscribe});
  return {};
}

std::optional<SubscriberHandle> RemoteDataTrackManager::track_of(std::uint16_t handle) const {
  std::lock_guard lock(mu_);
  auto it = handles_.find(handle);
  if (it == handles_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::vector<livekit::DataTrackInfo>> RemoteDataTrackManager::publications() const {
  std::lock_guard lock(mu_);
  return publications_;
}

}  // namespace tl::signal
