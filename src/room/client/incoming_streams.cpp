#include "room/client/incoming_streams.hpp"

#include "base/log.hpp"
#include "base/log_targets.hpp"

namespace tl::room {

namespace asio = boost::asio;

asio::awaitable<std::optional<std::vector<std::uint8_t>>> IncomingStream::read_chunk() {
  auto chunk = co_await chunks_.recv();
  if (chunk) counters_->buffered.fetch_sub(chunk->size(), std::memory_order_acq_rel);
  co_return chunk;
}

asio::awaitable<Result<std::vector<std::uint8_t>>> IncomingStream::read_all() {
  std::vector<std::uint8_t> all;
  while (auto chunk = co_await read_chunk()) all.insert(all.end(), chunk->begin(), chunk->end());
  if (auto e = error()) co_return std::unexpected(Failure(*e));
  co_return all;
}

std::optional<std::string> IncomingStream::error() const {
  std::lock_guard lock(counters_->mutex);
  return counters_->error;
}

IncomingStreamManager::IncomingStreamManager(IncomingStreamLimits limits)
    : stream_limit_(limits.stream_bytes),
      sender_limit_(limits.sender_bytes),
      sender_streams_(limits.sender_streams == 0 ? 1 : limits.sender_streams),
      streams_limit_(limits.streams == 0 ? 1 : limits.streams) {
  auto [tx, rx] = async::Queue<std::shared_ptr<IncomingStream>>::create();
  output_ = std::move(tx);
  output_rx_ = std::move(rx);
}

std::size_t IncomingStreamManager::open_streams() const {
  owner_.check("IncomingStreamManager::open_streams");
  return streams_.size();
}

void IncomingStreamManager::handle_header(const livekit::DataStream_Header& header, const std::string& sender) {
  owner_.check("IncomingStreamManager::handle_header");
  if (closed_ || header.stream_id().empty() || streams_.contains(header.stream_id())) return;
  IncomingStreamInfo info{header.stream_id(),
                          header.topic(),
                          header.mime_type(),
                          sender,
                          header.has_text_header(),
                          std::nullopt,
                          {header.attributes().begin(), header.attributes().end()}};
  if (header.has_total_length()) info.total_length = header.total_length();
  if (auto it = by_sender_.find(sender); it != by_sender_.end())
    make_room(it->second, sender_streams_, sender_cap_logged_, "too many open streams from this sender");
  make_room(order_, streams_limit_, cap_logged_, "too many open streams");
  auto [tx, rx] = async::Queue<std::vector<std::uint8_t>>::create();
  auto counters = std::make_shared<detail::StreamCounters>();
  auto reader = std::make_shared<IncomingStream>(std::move(info), std::move(rx), counters);
  const std::uint64_t opened = next_opened_++;
  auto& entry = streams_.emplace(header.stream_id(), Entry{sender, std::move(tx), counters, opened}).first->second;
  order_.emplace(opened, header.stream_id());
  by_sender_[sender].emplace(opened, header.stream_id());
  if (!output_.push(std::move(reader))) {
    end(header.stream_id(), std::nullopt);
    return;
  }
  if (header.has_inline_content())
    (void)push(header.stream_id(), entry, {header.inline_content().begin(), header.inline_content().end()});
}

void IncomingStreamManager::handle_chunk(const livekit::DataStream_Chunk& chunk, const std::string& sender) {
  owner_.check("IncomingStreamManager::handle_chunk");
  auto it = streams_.find(chunk.stream_id());
  // Another participant cannot write into this sender's stream.
  if (it == streams_.end() || it->second.sender != sender) return;
  (void)push(chunk.stream_id(), it->second, {chunk.content().begin(), chunk.content().end()});
}

void IncomingStreamManager::handle_trailer(const livekit::DataStream_Trailer& trailer, const std::string& sender) {
  owner_.check("IncomingStreamManager::handle_trailer");
  auto it = streams_.find(trailer.stream_id());
  if (it == streams_.end() || it->second.sender != sender) return;
  end(trailer.stream_id(), std::nullopt);
}

void IncomingStreamManager::participant_disconnected(const std::string& sender) {
  owner_.check("IncomingStreamManager::participant_disconnected");
  auto it = by_sender_.find(sender);
  if (it == by_sender_.end()) return;
  const std::map<std::uint64_t, std::string> open = it->second;  // end() edits the index
  for (const auto& [opened, id] : open) end(id, "the sender left before the stream ended");
}

void IncomingStreamManager::close() {
  owner_.check("IncomingStreamManager::close");
  closed_ = true;
  while (!streams_.empty()) end(streams_.begin()->first, "the room closed before the stream ended");
  output_.close();
}

bool IncomingStreamManager::push(const std::string& stream_id, Entry& entry, std::vector<std::uint8_t> content) {
  const std::size_t size = content.size();
  std::size_t sender_total = 0;
  for (const auto& [opened, id] : by_sender_[entry.sender])
    sender_total += streams_.at(id).counters->buffered.load(std::memory_order_acquire);
  const std::size_t stream_total = entry.counters->buffered.load(std::memory_order_acquire);
  if (stream_total + size > stream_limit_ || sender_total + size > sender_limit_) {
    log::warn(log::target::data_stream, "stream {} from {} ended: more unread content than the buffer holds", stream_id,
              entry.sender);
    end(stream_id, "stream exceeded the incoming buffer limit");
    return false;
  }
  entry.counters->buffered.fetch_add(size, std::memory_order_acq_rel);
  if (!entry.chunks.push(std::move(content))) {
    // The reader is gone: what follows goes nowhere.
    entry.counters->buffered.fetch_sub(size, std::memory_order_acq_rel);
    end(stream_id, std::nullopt);
    return false;
  }
  return true;
}

void IncomingStreamManager::end(const std::string& stream_id, std::optional<std::string> error) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return;
  if (error) {
    std::lock_guard lock(it->second.counters->mutex);
    it->second.counters->error = std::move(error);
  }
  it->second.chunks.close();
  order_.erase(it->second.opened);
  if (auto sender = by_sender_.find(it->second.sender); sender != by_sender_.end()) {
    sender->second.erase(it->second.opened);
    if (sender->second.empty()) by_sender_.erase(sender);
  }
  streams_.erase(it);
}

void IncomingStreamManager::make_room(const std::map<std::uint64_t, std::string>& open, std::size_t limit, bool& logged,
                                      const char* why) {
  if (open.size() < limit) return;
  const std::string oldest = open.begin()->second;
  if (!logged) {
    logged = true;
    log::warn(log::target::data_stream, "{}: ending the oldest open stream to open a new one", why);
  }
  end(oldest, why);
}

}  // namespace tl::room
