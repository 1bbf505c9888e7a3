#include "platform/async/owner_check.hpp"

#include "base/log.hpp"
#include "base/log_targets.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <cstdio>
#include <cstdlib>

#ifndef TL_OWNER_CHECKS
#define TL_OWNER_CHECKS 0
#endif

namespace tl::async {

bool OwnerCheck::on_owner() const {
  if (!owner_) return true;
  if (auto* s = owner_.target<asio::strand<asio::io_context::executor_type>>()) return s->running_in_this_thread();
  if (auto* s = owner_.target<asio::strand<asio::any_io_executor>>()) return s->running_in_this_thread();
  if (auto* io = owner_.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  return true;
}

bool OwnerCheck::on_owner_runtime() const {
  if (!owner_) return true;
  if (auto* s = owner_.target<asio::strand<asio::io_context::executor_type>>())
    return s->get_inner_executor().running_in_this_thread();
  asio::any_io_executor loop = owner_;
  if (auto* s = owner_.target<asio::strand<asio::any_io_executor>>()) loop = s->get_inner_executor();
  if (auto* io = loop.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  return true;
}

bool owner_checks_on() { return TL_OWNER_CHECKS != 0; }

void OwnerCheck::check(const char* what) const {
  if (!TL_OWNER_CHECKS || on_owner()) return;
  // The log may not be installed yet (or may buffer); stderr is read even
  // when the process dies on the next line.
  std::fprintf(stderr, "owned state touched off its owner: %s\n", what);
  std::fflush(stderr);
  log::error(log::target::async, "owned state touched off its owner: {}", what);
  std::abort();
}

}  // namespace tl::async
