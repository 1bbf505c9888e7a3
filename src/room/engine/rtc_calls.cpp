#include "room/engine/rtc_calls.hpp"

#include "platform/async/one_shot.hpp"

namespace tl::engine {

namespace {

// Starts `op` with a completion that sends its result to the awaiting task.
template <class T, class Op>
boost::asio::awaitable<Result<T>> await_completion(Op op) {
  auto [tx, rx] = async::OneShot<Result<T>>::create();
  // std::function needs a copyable callable; the sender itself is move-only.
  auto sender = std::make_shared<typename async::OneShot<Result<T>>::Sender>(std::move(tx));
  op([sender](Result<T> r) { (void)sender->send(std::move(r)); });
  auto got = co_await rx.recv();
  if (!got) co_return fail("the WebRTC operation was abandoned");
  co_return std::move(*got);
}

}  // namespace

boost::asio::awaitable<Result<rtc::SessionDescription>> create_offer(std::shared_ptr<rtc::PeerConnection> pc,
                                                                     rtc::OfferOptions options) {
  co_return co_await await_completion<rtc::SessionDescription>(
      [&](auto done) { pc->create_offer(options, std::move(done)); });
}

boost::asio::awaitable<Result<rtc::SessionDescription>> create_answer(std::shared_ptr<rtc::PeerConnection> pc) {
  co_return co_await await_completion<rtc::SessionDescription>([&](auto done) { pc->create_answer(std::move(done)); });
}

boost::asio::awaitable<Result<void>> set_local_description(std::shared_ptr<rtc::PeerConnection> pc,
                                                           rtc::SessionDescription desc) {
  co_return co_await await_completion<void>(
      [&](auto done) { pc->set_local_description(std::move(desc), std::move(done)); });
}

boost::asio::awaitable<Result<void>> set_remote_description(std::shared_ptr<rtc::PeerConnection> pc,
                                                            rtc::SessionDescription desc) {
  co_return co_await await_completion<void>(
      [&](auto done) { pc->set_remote_description(std::move(desc), std::move(done)); });
}

}  // namespace tl::engine
