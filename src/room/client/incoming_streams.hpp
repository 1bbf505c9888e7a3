#pragma once
// Incoming data streams: a header opens a stream, chunks feed it, a trailer
// ends it. Each stream is handed out once as a reader. Inputs are applied
// when given; nothing here runs as a task.
//
// What a reader has not read yet is buffered here, bounded per stream and
// per sender (IncomingStreamLimits, the room's option): a stream that would pass either bound
// ends with an error and its further content is dropped, as is the content
// of a stream whose reader is gone. Open streams are bounded too, per sender
// and overall: a header that would pass either bound first ends the oldest
// open stream concerned with an error.
//
// Threading: the manager is owned by the room's owner (bind_owner), where
// the packets arrive; unbound (the tests' own), it runs on the thread that
// made it. A stream's reader drains it on any thread, awaiting from a
// coroutine: the only state shared with the owner is the stream's counters.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "base/failure.hpp"
#include "livekit_models.pb.h"
#include "platform/async/owner_check.hpp"
#include "platform/async/queue.hpp"
#include "room/client/incoming_stream_limits.hpp"

namespace tl::room {

struct IncomingStreamInfo {
  std::string stream_id;
  std::string topic;
  std::string mime_type;
  std::string sender_identity;
  bool text = false;
  std::optional<std::uint64_t> total_length;
  std::map<std::string, std::string> attributes;
};

namespace detail {
// The edge between the owner, which appends and ends the stream, and the
// reader, which drains it and asks for its error on its own thread.
struct StreamCounters {
  std::atomic<std::size_t> buffered{0};
  std::mutex mutex;                  // guards error
  std::optional<std::string> error;  // under mutex
};
}  // namespace detail

class IncomingStream {
 public:
  IncomingStream(IncomingStreamInfo info, async::Queue<std::vector<std::uint8_t>>::Receiver chunks,
                 std::shared_ptr<detail::StreamCounters> counters)
      : info_(std::move(info)), chunks_(std::move(chunks)), counters_(std::move(counters)) {}

  const IncomingStreamInfo& info() const { return info_; }
  // The next piece of content; none at the end of the stream, after which
  // error() says whether it ended badly.
  boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> read_chunk();
  // The rest of the content, or the stream's error.
  boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_all();
  std::optional<std::string> error() const;

 private:
  IncomingStreamInfo info_;
  async::Queue<std::vector<std::uint8_t>>::Receiver chunks_;
  std::shared_ptr<detail::StreamCounters> counters_;
};

class IncomingStreamManager {
 public:
  explicit IncomingStreamManager(IncomingStreamLimits limits = {});

  // Makes `owner` (the room's strand) the manager's owner; before it is used.
  void bind_owner(const boost::asio::any_io_executor& owner) { owner_.bind(owner); }

  void handle_header(const livekit::DataStream_Header& header, const std::string& sender_identity);
  void handle_chunk(const livekit::DataStream_Chunk& chunk, const std::string& sender_identity);
  void handle_trailer(const livekit::DataStream_Trailer& trailer, const std::string& sender_identity);
  // The sender left: its open streams end with an error, so no reader waits
  // for content that cannot come, and what they buffered is no longer counted.
  void participant_disconnected(const std::string& sender_identity);
  // Ends every open stream with an error and the output after what it holds.
  void close();

  // Each opened stream, once.
  async::Queue<std::shared_ptr<IncomingStream>>::Receiver output() const { return output_rx_; }
  std::size_t open_streams() const;

 private:
  struct Entry {
    std::string sender;
    async::Queue<std::vector<std::uint8_t>>::Sender chunks;
    std::shared_ptr<detail::StreamCounters> counters;
    std::uint64_t opened = 0;  // the order streams were opened in
  };
  // False when the stream had to end.
  bool push(const std::string& stream_id, Entry& entry, std::vector<std::uint8_t> content);
  void end(const std::string& stream_id, std::optional<std::string> error);
  // Ends the oldest stream of `open` when it holds `limit` streams.
  void make_room(const std::map<std::uint64_t, std::string>& open, std::size_t limit, bool& logged, const char* why);

  std::size_t stream_limit_;
  std::size_t sender_limit_;
  std::size_t sender_streams_;
  std::size_t streams_limit_;
  async::OwnerCheck owner_;
  // The open streams by id, by opening order, and by sender.
  std::map<std::string, Entry> streams_;
  std::map<std::uint64_t, std::string> order_;
  std::map<std::string, std::map<std::uint64_t, std::string>> by_sender_;
  std::uint64_t next_opened_ = 0;
  bool sender_cap_logged_ = false;
  bool cap_logged_ = false;
  bool closed_ = false;
  async::Queue<std::shared_ptr<IncomingStream>>::Sender output_;
  async::Queue<std::shared_ptr<IncomingStream>>::Receiver output_rx_;
};

}  // namespace tl::room
