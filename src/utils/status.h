#pragma once
// Errors are values: an operation that can fail returns a Status (or a Result<T>);
// the message travels to the caller, a node's runtime record or an API answer.

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vireon {

class Status {
 public:
  enum class Code { kOk, kError, kNotFound };

  Status() = default;
  static Status Error(std::string message) { return Status(Code::kError, std::move(message)); }
  // The storage layer's "no row" answer: callers may treat it as an ordinary case.
  static Status NotFound(std::string message = "no row found") {
    return Status(Code::kNotFound, std::move(message));
  }

  bool ok() const { return code_ == Code::kOk; }
  bool IsNotFound() const { return code_ == Code::kNotFound; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  Code code_ = Code::kOk;
  std::string message_;
};

// A value or the error that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Status status) : v_(std::move(status)) {}  // NOLINT

  bool ok() const { return std::holds_alternative<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T& value() & { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }
  Status status() const { return ok() ? Status() : std::get<Status>(v_); }

 private:
  std::variant<T, Status> v_;
};

// A status as the log lines write it: "<nil>" for no error, else its message.
inline std::string ErrText(const Status& st) { return st.ok() ? std::string("<nil>") : st.message(); }

}  // namespace vireon
