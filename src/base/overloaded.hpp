#pragma once
// Overloaded{f, g, ...}: one callable made of several lambdas, for
// std::visit over a variant. Visiting with it fails to compile when an
// alternative has no matching lambda, which is the point: a new event
// without a handler is a build error, not a silent drop.

namespace tl {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace tl
