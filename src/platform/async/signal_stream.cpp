#include "platform/async/signal_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <string>

namespace tl::async {

struct SignalStream::Impl {
  explicit Impl(const asio::any_io_executor& ex) : set(ex) {}
  asio::signal_set set;
  bool closed = false;
};

SignalStream::SignalStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SignalStream::SignalStream(SignalStream&&) noexcept = default;
SignalStream& SignalStream::operator=(SignalStream&&) noexcept = default;
SignalStream::~SignalStream() = default;

Result<SignalStream> SignalStream::listen(const asio::any_io_executor& ex, int signal_number) {
  auto impl = std::make_unique<Impl>(ex);
  boost::system::error_code ec;
  impl->set.add(signal_number, ec);
  if (ec) {
    return fail(Failure::context("Cannot listen for signal " + std::to_string(signal_number),
                                 std::error_code(ec.value(), std::system_category())));
  }
  return SignalStream(std::move(impl));
}

asio::awaitable<bool> SignalStream::recv() {
  if (impl_->closed) co_return false;
  auto [ec, signo] = co_await impl_->set.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!ec) co_return true;
  // close() cancels the wait with the same error a task cancellation gives;
  // the flag tells them apart.
  if (ec == asio::error::operation_aborted && impl_->closed) co_return false;
  throw boost::system::system_error(ec);
}

void SignalStream::close() {
  impl_->closed = true;
  boost::system::error_code ignored;
  impl_->set.clear(ignored);
  impl_->set.cancel(ignored);
}

}  // namespace tl::async
