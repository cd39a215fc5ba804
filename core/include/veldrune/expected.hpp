/*
 * Holds either a T or an E in one variant, index 0 for the value and index 1 for the error.
 * Success is built from a plain T, and failure from an Unexpected made by unexpected(). The
 * accessors go through std::get, so reading the side that is not held throws bad_variant_access.
 * The void form keeps only a flag and a default-built E.
 */
#pragma once
// A small value-or-error type: the project builds as C++20, which has no std::expected.

#include <type_traits>
#include <utility>
#include <variant>

namespace veldrune {

template <typename E>
struct Unexpected {
    E error;
};

template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return {std::forward<E>(e)};
}

template <typename T, typename E>
class [[nodiscard]] Expected {
  public:
    // Offered only when T itself can be default-built; it holds a default T as success.
    Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <typename G>
    Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    // On an rvalue Expected, this moves the value out instead of copying it.
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

  private:
    std::variant<T, E> v_;
};

// Success-or-error for operations without a result value.
template <typename E>
class [[nodiscard]] Expected<void, E> {
  public:
    Expected() = default;
    template <typename G>
    Expected(Unexpected<G> u) : err_(std::move(u.error)), ok_(false) {}

    bool has_value() const noexcept { return ok_; }
    explicit operator bool() const noexcept { return ok_; }
    E& error() & { return err_; }
    const E& error() const& { return err_; }

  private:
    // Default-built until an Unexpected replaces it, so E must be default-constructible; ok_
    // starts true, meaning success.
    E err_{};
    bool ok_ = true;
};

}  // namespace veldrune
