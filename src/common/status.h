// Errors as values: a Status is ok or carries one message; a Result<T> holds
// either a value or a failed Status. Nothing in the daemon throws across a
// module boundary; failures travel back to the caller through these types.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>

namespace common {

class Status {
 public:
  Status() = default;  // ok
  static Status Error(std::string message) { return Status(std::move(message)); }

  bool ok() const { return !message_.has_value(); }
  // The error text; empty for an ok status.
  const std::string& message() const {
    static const std::string kEmpty;
    return message_ ? *message_ : kEmpty;
  }

 private:
  explicit Status(std::string message) : message_(std::move(message)) {}
  std::optional<std::string> message_;
};

namespace internal {
// Reading the value of a failed Result is a bug in the caller: says so with
// the error's message on standard error and aborts, in every build type.
[[noreturn]] void DieOnValueOfError(const Status& status);
}  // namespace internal

template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  // status must be an error; an ok one (a bug in the caller) becomes one.
  Result(Status status) : status_(std::move(status)) {  // NOLINT
    assert(!status_.ok());
    if (status_.ok()) status_ = Status::Error("Result built from an ok status");
  }

  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }

  // The value; the Result must be ok().
  T& value() & {
    CheckOk();
    return *value_;
  }
  const T& value() const& {
    CheckOk();
    return *value_;
  }
  T&& value() && {
    CheckOk();
    return std::move(*value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  void CheckOk() const {
    if (!ok()) [[unlikely]]
      internal::DieOnValueOfError(status_);
  }

  Status status_;
  std::optional<T> value_;
};

}  // namespace common
