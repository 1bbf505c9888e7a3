#pragma once
// One visitor from several lambdas, for std::visit over an event variant:
// each alternative needs its own overload, so a variant that gains an event
// nobody handles stops compiling instead of dropping the event.

namespace tl {

template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace tl
