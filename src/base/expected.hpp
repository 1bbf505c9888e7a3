#pragma once
// std::expected for every compiler we build with. Include this header instead
// of <expected>.
//
// libstdc++ 12 only declares std::expected when __cpp_concepts >= 202002L,
// which GCC 12 reports but clang (14 to 16) does not, although clang 16 has
// every language feature the header needs. So:
// - GCC, and any library that already exposes it: the standard header as is.
// - clang 16 and later on libstdc++ 12: the standard header, with the concepts
//   level it checks raised for the length of the include.
// - older clang on libstdc++ 12: the header cannot compile there (its special
//   members rely on constrained destructors, which clang 14 lacks), so a small
//   replacement with the members this code base uses is declared in its place.
//   It exists so that analysers and fuzzers built with clang 14 see the same
//   code; release builds use GCC.

#include <version>

#if defined(__clang__) && defined(_GLIBCXX_RELEASE) && !defined(__cpp_lib_expected) && __cpp_concepts < 202002L
#if __clang_major__ >= 16
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wbuiltin-macro-redefined"
#pragma push_macro("__cpp_concepts")
#undef __cpp_concepts
#define __cpp_concepts 202002L
#include <expected>
#pragma pop_macro("__cpp_concepts")
#pragma clang diagnostic pop
#else
#define TL_EXPECTED_REPLACEMENT 1
#endif
#else
#include <expected>
#endif

#ifdef TL_EXPECTED_REPLACEMENT
#include <exception>
#include <initializer_list>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

// Declared in std so that code written against the standard compiles
// unchanged; only ever seen by compilers whose library hides its own.
namespace std {

template <class E>
class unexpected {
 public:
  constexpr unexpected(const unexpected&) = default;
  constexpr unexpected(unexpected&&) = default;
  template <class Err = E>
  requires(!is_same_v<remove_cvref_t<Err>, unexpected> && !is_same_v<remove_cvref_t<Err>, in_place_t> &&
           is_constructible_v<E, Err>) constexpr explicit unexpected(Err&& e)
      : error_(std::forward<Err>(e)) {}
  template <class... Args>
  constexpr explicit unexpected(in_place_t, Args&&... args) : error_(std::forward<Args>(args)...) {}

  constexpr unexpected& operator=(const unexpected&) = default;
  constexpr unexpected& operator=(unexpected&&) = default;

  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }
  constexpr const E&& error() const&& noexcept { return std::move(error_); }

  template <class G>
  friend constexpr bool operator==(const unexpected& x, const unexpected<G>& y) {
    return x.error() == y.error();
  }

 private:
  E error_;
};

template <class E>
unexpected(E) -> unexpected<E>;

template <class E>
class bad_expected_access;

template <>
class bad_expected_access<void> : public exception {
 public:
  const char* what() const noexcept override { return "bad access to std::expected without expected value"; }
};

template <class E>
class bad_expected_access : public bad_expected_access<void> {
 public:
  explicit bad_expected_access(E e) : error_(std::move(e)) {}
  const E& error() const& noexcept { return error_; }
  E& error() & noexcept { return error_; }

 private:
  E error_;
};

struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class T, class E>
class expected;

namespace tl_expected_detail {
template <class X>
inline constexpr bool is_expected = false;
template <class T, class E>
inline constexpr bool is_expected<expected<T, E>> = true;
template <class X>
inline constexpr bool is_unexpected = false;
template <class E>
inline constexpr bool is_unexpected<unexpected<E>> = true;
}  // namespace tl_expected_detail

template <class T, class E>
class expected {
  // Index 0 holds the value, index 1 the error.
  using Storage = variant<T, unexpected<E>>;

 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  constexpr expected() requires is_default_constructible_v<T> : storage_(in_place_index<0>) {}
  constexpr expected(const expected&) = default;
  constexpr expected(expected&&) = default;

  template <class U = T>
  requires(!is_same_v<remove_cvref_t<U>, in_place_t> && !is_same_v<remove_cvref_t<U>, expected> &&
           !is_same_v<remove_cvref_t<U>, unexpect_t> && !tl_expected_detail::is_unexpected<remove_cvref_t<U>> &&
           is_constructible_v<T, U>) constexpr explicit(!is_convertible_v<U, T>) expected(U&& v)
      : storage_(in_place_index<0>, std::forward<U>(v)) {}

  template <class U, class G>
  requires(!is_same_v<expected<U, G>, expected> && is_constructible_v<T, const U&> &&
           is_constructible_v<E, const G&>) constexpr expected(const expected<U, G>& other)
      : storage_(other.has_value() ? Storage(in_place_index<0>, *other)
                                   : Storage(in_place_index<1>, unexpected<E>(other.error()))) {}

  template <class U, class G>
  requires(!is_same_v<expected<U, G>, expected> && is_constructible_v<T, U> &&
           is_constructible_v<E, G>) constexpr expected(expected<U, G>&& other)
      : storage_(other.has_value() ? Storage(in_place_index<0>, std::move(*other))
                                   : Storage(in_place_index<1>, unexpected<E>(std::move(other.error())))) {}

  template <class G>
  requires is_constructible_v<E, const G&>
  constexpr explicit(!is_convertible_v<const G&, E>) expected(const unexpected<G>& u)
      : storage_(in_place_index<1>, unexpected<E>(u.error())) {}
  template <class G>
  requires is_constructible_v<E, G>
  constexpr explicit(!is_convertible_v<G, E>) expected(unexpected<G>&& u)
      : storage_(in_place_index<1>, unexpected<E>(std::move(u).error())) {}

  template <class... Args>
  constexpr explicit expected(in_place_t, Args&&... args) : storage_(in_place_index<0>, std::forward<Args>(args)...) {}
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args)
      : storage_(in_place_index<1>, unexpected<E>(in_place, std::forward<Args>(args)...)) {}

  constexpr expected& operator=(const expected&) = default;
  constexpr expected& operator=(expected&&) = default;
  template <class U = T>
  requires(!is_same_v<remove_cvref_t<U>, expected> && !tl_expected_detail::is_unexpected<remove_cvref_t<U>> &&
           is_constructible_v<T, U> && is_assignable_v<T&, U>) constexpr expected&
  operator=(U&& v) {
    storage_.template emplace<0>(std::forward<U>(v));
    return *this;
  }
  template <class G>
  constexpr expected& operator=(const unexpected<G>& u) {
    storage_.template emplace<1>(unexpected<E>(u.error()));
    return *this;
  }
  template <class G>
  constexpr expected& operator=(unexpected<G>&& u) {
    storage_.template emplace<1>(unexpected<E>(std::move(u).error()));
    return *this;
  }

  template <class... Args>
  constexpr T& emplace(Args&&... args) {
    return storage_.template emplace<0>(std::forward<Args>(args)...);
  }

  constexpr bool has_value() const noexcept { return storage_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  constexpr const T* operator->() const noexcept { return std::get_if<0>(&storage_); }
  constexpr T* operator->() noexcept { return std::get_if<0>(&storage_); }
  constexpr const T& operator*() const& noexcept { return *std::get_if<0>(&storage_); }
  constexpr T& operator*() & noexcept { return *std::get_if<0>(&storage_); }
  constexpr T&& operator*() && noexcept { return std::move(*std::get_if<0>(&storage_)); }
  constexpr const T&& operator*() const&& noexcept { return std::move(*std::get_if<0>(&storage_)); }

  constexpr const T& value() const& {
    check();
    return **this;
  }
  constexpr T& value() & {
    check();
    return **this;
  }
  constexpr T&& value() && {
    check();
    return std::move(**this);
  }

  constexpr const E& error() const& noexcept { return std::get_if<1>(&storage_)->error(); }
  constexpr E& error() & noexcept { return std::get_if<1>(&storage_)->error(); }
  constexpr E&& error() && noexcept { return std::move(std::get_if<1>(&storage_)->error()); }

  template <class U>
  constexpr T value_or(U&& fallback) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  constexpr T value_or(U&& fallback) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(fallback));
  }

  template <class T2, class E2>
  requires(!is_void_v<T2>) friend constexpr bool operator==(const expected& x, const expected<T2, E2>& y) {
    if (x.has_value() != y.has_value()) return false;
    return x.has_value() ? *x == *y : x.error() == y.error();
  }
  template <class T2>
  requires(!tl_expected_detail::is_expected<T2>) friend constexpr bool operator==(const expected& x, const T2& v) {
    return x.has_value() && *x == v;
  }
  template <class E2>
  friend constexpr bool operator==(const expected& x, const unexpected<E2>& u) {
    return !x.has_value() && x.error() == u.error();
  }

 private:
  constexpr void check() const {
    if (!has_value()) throw bad_expected_access<E>(error());
  }

  Storage storage_;
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  constexpr expected() noexcept = default;
  constexpr expected(const expected&) = default;
  constexpr expected(expected&&) = default;
  template <class G>
  requires is_constructible_v<E, const G&>
  constexpr explicit(!is_convertible_v<const G&, E>) expected(const unexpected<G>& u) : error_(in_place, u.error()) {}
  template <class G>
  requires is_constructible_v<E, G>
  constexpr explicit(!is_convertible_v<G, E>) expected(unexpected<G>&& u) : error_(in_place, std::move(u).error()) {}
  template <class G>
  requires is_constructible_v<E, const G&>
  constexpr expected(const expected<void, G>& other) {
    if (!other.has_value()) error_.emplace(other.error());
  }
  constexpr explicit expected(in_place_t) noexcept {}
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args) : error_(in_place, std::forward<Args>(args)...) {}

  constexpr expected& operator=(const expected&) = default;
  constexpr expected& operator=(expected&&) = default;
  template <class G>
  constexpr expected& operator=(const unexpected<G>& u) {
    error_.emplace(u.error());
    return *this;
  }
  template <class G>
  constexpr expected& operator=(unexpected<G>&& u) {
    error_.emplace(std::move(u).error());
    return *this;
  }

  constexpr void emplace() noexcept { error_.reset(); }

  constexpr bool has_value() const noexcept { return !error_.has_value(); }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr void operator*() const noexcept {}
  constexpr void value() const {
    if (!has_value()) throw bad_expected_access<E>(*error_);
  }

  constexpr const E& error() const& noexcept { return *error_; }
  constexpr E& error() & noexcept { return *error_; }
  constexpr E&& error() && noexcept { return std::move(*error_); }

  template <class T2, class E2>
  requires is_void_v<T2>
  friend constexpr bool operator==(const expected& x, const expected<T2, E2>& y) {
    if (x.has_value() != y.has_value()) return false;
    return x.has_value() || x.error() == y.error();
  }
  template <class E2>
  friend constexpr bool operator==(const expected& x, const unexpected<E2>& u) {
    return !x.has_value() && x.error() == u.error();
  }

 private:
  optional<E> error_;
};

}  // namespace std
#endif
