#pragma once
// SignalStream: process signals (SIGINT, SIGTERM) as a stream a task can
// wait on. Listening starts when the stream is created: a signal that arrives
// before the first recv() is kept for it, so create the streams before
// starting the work they are meant to interrupt.
//
// Threading: one task uses a stream; create and destroy it on any thread.

#include "base/failure.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace tl::async {

namespace asio = boost::asio;

class SignalStream {
 public:
  static Result<SignalStream> listen(const asio::any_io_executor& ex, int signal_number);
  SignalStream(SignalStream&&) noexcept;
  SignalStream& operator=(SignalStream&&) noexcept;
  ~SignalStream();

  // True once per delivery of the signal; false after close(). Throws
  // operation_aborted when the waiting coroutine is cancelled (a signal
  // delivered meanwhile stays for the next recv()).
  asio::awaitable<bool> recv();
  // Stops listening; a pending recv() ends with false.
  void close();

 private:
  struct Impl;
  explicit SignalStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tl::async
