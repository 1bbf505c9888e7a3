#pragma once
// The libraries that keep state for the whole process whether we like it or
// not (OpenSSL, GStreamer, its SCTP stack, the WebRTC log sink, PortAudio,
// curl, libsodium), begun and counted in one place. Each layer describes how its
// library begins and, if it can, ends (a `LibraryDriver`); whoever uses the
// library holds a `LibraryUse` for as long as it does. The first use begins
// the library, the last one ends it if it can be ended, so nothing else in the
// tree keeps a once-flag or a "was it initialised" global for a library.
//
// Threading: every member may be called from any thread. Uses of different
// libraries never wait for each other; the first uses of one library wait
// until the first of them has begun it (or failed to).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/failure.hpp"

namespace tl {

// The one fixed order: a library may need only libraries listed before it,
// so whatever is begun is begun in this order and ended in the reverse.
enum class Library : std::uint8_t {
  openssl,  // begun before GStreamer's DTLS and libcurl use it
  gstreamer,
  sctp_stack,       // GStreamer's usrsctp, held open once started
  webrtc_log_sink,  // GStreamer's debug log, routed to our logger
  port_audio,
  curl,
  sodium,
};
inline constexpr std::size_t kLibraryCount = 7;

struct LibraryDriver {
  Library id;
  std::string_view name;
  // Begins the library; a failure is reported to that acquire and the next
  // acquire tries again.
  std::function<Result<>()> begin;
  // Ends it after its last use. Empty: the library cannot be begun again once
  // ended (or ending it is not safe with other threads running), so once
  // begun it stays until the process exits.
  std::function<void()> end;
  // Acquired before this one begins, released after it ends; each must come
  // earlier in `Library`.
  std::vector<const LibraryDriver*> needs;
};

class ProcessLibraries;

// One user's hold on one library (and on what it needs). Movable; releasing
// it (destroying or reset()) may end the library.
class LibraryUse {
 public:
  LibraryUse() = default;
  LibraryUse(LibraryUse&& other) noexcept;
  LibraryUse& operator=(LibraryUse&& other) noexcept;
  LibraryUse(const LibraryUse&) = delete;
  LibraryUse& operator=(const LibraryUse&) = delete;
  ~LibraryUse();

  explicit operator bool() const { return owner_ != nullptr; }
  void reset();

 private:
  friend class ProcessLibraries;
  LibraryUse(ProcessLibraries* owner, Library id, std::vector<LibraryUse> needs)
      : owner_(owner), id_(id), needs_(std::move(needs)) {}

  ProcessLibraries* owner_ = nullptr;
  Library id_ = Library::gstreamer;
  std::vector<LibraryUse> needs_;
};

class ProcessLibraries {
 public:
  // The process's one set, which the agent's layers use. Never destroyed:
  // a use held by a static object may be released during static destruction.
  static ProcessLibraries& process();

  // A set of its own, for testing the counting with fake drivers; it must
  // outlive every use taken from it.
  ProcessLibraries();
  ~ProcessLibraries();
  ProcessLibraries(const ProcessLibraries&) = delete;
  ProcessLibraries& operator=(const ProcessLibraries&) = delete;

  // Begins the library on its first use (its needs first); later uses only
  // count. The same id must always come with the same driver.
  Result<LibraryUse> acquire(const LibraryDriver& driver);

  std::size_t users(Library id) const;
  bool begun(Library id) const;

 private:
  friend class LibraryUse;
  struct Slot;
  void release(Library id);

  std::unique_ptr<Slot[]> slots_;
};

}  // namespace tl
