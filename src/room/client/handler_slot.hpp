#pragma once
// HandlerSlot<F>: one replaceable handler that any thread may call.
//
// The handler is called outside the slot's lock: the call takes a reference
// to the handler set at that moment and runs it unlocked. No lock of the
// room client is therefore ever held while a handler runs, so a handler may
// call back into the object that called it (a mute reaching the publication
// that holds the track) and no two of the client's locks are ever taken in
// opposite orders. A handler replaced while a call is under way may still
// finish that call; handlers hold what they touch weakly or by value.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace tl::room {

template <class F>
class HandlerSlot {
 public:
  using Handler = std::function<F>;

  void set(Handler handler) {
    auto next = handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr;
    std::lock_guard lock(mutex_);
    handler_.swap(next);
    // The handler replaced goes here, unlocked, when `next` does.
  }
  // The handler set now; none when the slot is empty.
  std::shared_ptr<const Handler> get() const {
    std::lock_guard lock(mutex_);
    return handler_;
  }
  bool empty() const { return !get(); }
  template <class... A>
  void call(A&&... args) const {
    if (auto h = get()) (*h)(std::forward<A>(args)...);
  }

 private:
  // Guards handler_ (the pointer, not the call). Inside a room the slots
  // are set and called on its owner; a track or publication no room holds
  // is driven by its user, who may set a slot on one thread while a mute
  // calls it on another.
  mutable std::mutex mutex_;
  std::shared_ptr<const Handler> handler_;
};

}  // namespace tl::room
