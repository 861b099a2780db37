// Errors as values.
//
// An Error is either empty ("no error") or carries a message and, when it was
// made by wrapping, the inner error as its cause. Errors are cheap to copy
// (one shared pointer) and compare by identity: a copy of an error is the
// same error, which lets callers check that an error was passed on unchanged.
#pragma once

#include <memory>
#include <optional>
#include <vector>
#include <string>
#include <string_view>
#include <utility>

namespace sdk {

// Status codes the framework attaches to errors that must reach the host
// with a particular gRPC code. Plugin code never needs to set them.
enum class ErrorCode : int {
  kNone = 0,
  kCancelled = 1,
  kUnknown = 2,
  kDeadlineExceeded = 4,
  kUnimplemented = 12,
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  // A new error with the given message and no cause.
  static Error New(std::string message, ErrorCode code = ErrorCode::kNone) {
    return Error(std::make_shared<const Impl>(Impl{std::move(message), {}, code, {}}));
  }

  // Builds "<format with %w replaced by cause's message>" and keeps cause as
  // the inner error. A format without %w gets ": " + message appended.
  static Error Wrap(std::string_view format, const Error& cause) {
    std::string msg;
    auto pos = format.find("%w");
    if (pos == std::string_view::npos) {
      msg.assign(format);
      msg += ": ";
      msg += cause.message();
    } else {
      msg.reserve(format.size() + cause.message().size());
      msg.append(format.substr(0, pos));
      msg += cause.message();
      msg.append(format.substr(pos + 2));
    }
    return Error(std::make_shared<const Impl>(Impl{std::move(msg), cause.impl_, cause.code(), {}}));
  }

  explicit operator bool() const noexcept { return impl_ != nullptr; }
  bool ok() const noexcept { return impl_ == nullptr; }

  const std::string& message() const noexcept {
    static const std::string empty;
    return impl_ ? impl_->message : empty;
  }
  // The inner error, or an empty error.
  Error cause() const { return impl_ ? Error(impl_->cause) : Error(); }

  // Named details beside the message (which stays as it is), for the host
  // log: an entry that carries an error also carries the fields of that
  // error and of the errors it wraps, the outermost first. A new error: the
  // copy is no longer this one.
  using Field = std::pair<std::string, std::string>;
  [[nodiscard]] Error WithField(std::string key, std::string value) const {
    if (!impl_) return {};
    Impl copy = *impl_;
    copy.fields.emplace_back(std::move(key), std::move(value));
    return Error(std::make_shared<const Impl>(std::move(copy)));
  }
  // This error's own fields (not those of its cause).
  const std::vector<Field>& fields() const noexcept {
    static const std::vector<Field> none;
    return impl_ ? impl_->fields : none;
  }
  ErrorCode code() const noexcept { return impl_ ? impl_->code : ErrorCode::kNone; }

  // True when this error is `other` or wraps it somewhere down its chain.
  bool Is(const Error& other) const noexcept {
    if (!other.impl_) return !impl_;
    for (auto p = impl_; p; p = p->cause) {
      if (p == other.impl_) return true;
    }
    return false;
  }
  // Identity: the very same error value (not just the same text).
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.impl_ == b.impl_; }

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<const Impl> cause;
    ErrorCode code;
    std::vector<Field> fields;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// A value or an error. Construct from either; check ok() before value().
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const noexcept { return !error_; }
  const Error& error() const noexcept { return error_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace sdk
