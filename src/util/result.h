/*
 * Holds either a result or an error text, so a function can report failure through its return
 * type. Both constructors are implicit, which lets a function end with a plain value or with
 * make_error. Callers test ok() first and then read the matching side.
 */
#pragma once
// A small value-or-error result until the project can use std::expected.
// The error is always a text: every error that reaches a page is a text too.

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quillmorne::util {

struct Error {
    std::string message;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
public:
    // The alternative is picked by position, not by conversion, so ok() can rely on index 0
    // meaning a value.
    Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return data_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // On an error std::get throws std::bad_variant_access.
    T& value() & { return std::get<0>(data_); }
    const T& value() const& { return std::get<0>(data_); }
    T&& value() && { return std::get<0>(std::move(data_)); }
    // Copies the stored value and leaves this object unchanged.
    T value_or(T fallback) const { return ok() ? std::get<0>(data_) : std::move(fallback); }

    const std::string& error() const { return std::get<1>(data_).message; }

    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

private:
    std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error.message)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    // Call it after ok() gave false: on success the optional is empty and must not be
    // dereferenced.
    const std::string& error() const { return *error_; }

private:
    std::optional<std::string> error_;
};

using Status = Result<void>;

}  // namespace quillmorne::util
