#pragma once
// OwnerCheck: states which executor owns a piece of state and, in builds
// with owner checks (the default outside Release), stops the process when
// that state is touched anywhere else.
//
// State with one owner needs no lock only while every access really runs on
// that owner. A stray call from a foreign thread or another task's strand is
// a data race that tests rarely catch; the check turns it into an immediate,
// named failure instead. It costs one call-stack lookup per check, and a
// call that returns at once in Release builds (owner_checks_on() false).
//
// The owner is a strand or a single-thread runtime's executor. A
// single-thread runtime owns everything run on its thread, its tasks'
// strands included. An executor of another kind cannot be asked where it
// runs, so a check bound to one always passes.
//
// Threading: bind() before the object is shared; on_owner() and check()
// from anywhere.

#include <boost/asio/any_io_executor.hpp>

#include <utility>

namespace tl::async {

namespace asio = boost::asio;

// Whether check() stops the process in this build.
bool owner_checks_on();

class OwnerCheck {
 public:
  // Unbound: every thread passes until bind().
  OwnerCheck() = default;
  explicit OwnerCheck(asio::any_io_executor owner) : owner_(std::move(owner)) {}

  void bind(asio::any_io_executor owner) { owner_ = std::move(owner); }
  bool bound() const { return static_cast<bool>(owner_); }

  // True on the owner (or when it cannot be told, see above).
  bool on_owner() const;
  // True on a thread that runs the owner's event loop, on the owner or
  // beside it (or when it cannot be told): a caller there must not block
  // until the owner has run something, as the owner may need this very
  // thread.
  bool on_owner_runtime() const;

  // Off the owner, with owner checks on: names `what` (the touched state or
  // operation) on stderr and in the log, then aborts.
  void check(const char* what) const;

 private:
  asio::any_io_executor owner_;
};

}  // namespace tl::async
