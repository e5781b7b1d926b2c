#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/core/error.hpp"

namespace trevask {

// A value or an Error. The interface follows std::expected (has_value, value, error, *, ->,
// value_or) so that call sites read the same; it is our own type because clang 14, which builds
// the fuzzers, cannot instantiate libstdc++ 12's std::expected. An Error converts implicitly, so
// `return Errorf(...)` and `return value` both work.
template <class T>
class [[nodiscard]] Result {
    static_assert(!std::is_same_v<std::remove_cvref_t<T>, Error>, "Result<Error> is ambiguous");

 public:
    using value_type = T;

    Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    Result(const T& value) : v_(std::in_place_index<0>, value) {}
    Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, Error> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>) Result(U&& value)
        : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {
        assert(std::get<1>(v_) && "a failed Result needs an error");
    }

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    template <class U>
    T value_or(U&& fallback) const& {
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

    // The error; "no error" when the Result holds a value.
    const Error& error() const {
        static const Error kNone;
        return has_value() ? kNone : std::get<1>(v_);
    }

 private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
    using value_type = void;

    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool has_value() const { return !error_; }
    explicit operator bool() const { return has_value(); }
    const Error& error() const { return error_; }

 private:
    Error error_;
};

using Status = Result<void>;

inline Status Ok() {
    return {};
}

}  // namespace trevask
