#pragma once
// What a send into a closed queue, channel or one-shot hands back: the value
// that could not be delivered, so the caller decides whether it matters.

#include <utility>

namespace tl::async {

template <class T>
struct Closed {
  T value;
};

// Why a non-waiting receive produced nothing.
enum class RecvError { empty, closed };

}  // namespace tl::async
