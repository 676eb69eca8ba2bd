// A value or an Error. Functions that produce nothing return a plain Error (empty = success).
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "base/error.h"

namespace nuvani::base {

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {   // NOLINT: implicit by design
        assert(std::get<1>(v_) && "a Result's error must not be empty");
    }

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    // The error, or an empty Error when the result holds a value.
    Error error() const { return ok() ? Error{} : std::get<1>(v_); }
    T valueOr(T fallback) const { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, Error> v_;
};

}  // namespace nuvani::base
