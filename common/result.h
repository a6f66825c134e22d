// Status and Result<T>: the error values shared by everything outside the engine.
//
// A Status is ok, or carries a kind and the message a user sees ("could not open image: {}").
// Result<T> holds a T or a failed Status. Both are plain values: copy and move them freely;
// a single object is not safe to change from two threads at once.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace spotra {

class [[nodiscard]] Status {
 public:
  enum class Code { kOk, kNotFound, kInvalidArgument, kIoError, kCancelled, kFailed };

  Status() = default;  // ok

  static Status ok_status() { return Status(); }
  static Status not_found(std::string message) { return Status(Code::kNotFound, std::move(message)); }
  static Status invalid_argument(std::string message) { return Status(Code::kInvalidArgument, std::move(message)); }
  static Status io_error(std::string message) { return Status(Code::kIoError, std::move(message)); }
  static Status cancelled(std::string message) { return Status(Code::kCancelled, std::move(message)); }
  // Any other failure: the message says what went wrong.
  static Status error(std::string message) { return Status(Code::kFailed, std::move(message)); }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  bool is_not_found() const { return code_ == Code::kNotFound; }
  bool is_invalid_argument() const { return code_ == Code::kInvalidArgument; }
  bool is_io_error() const { return code_ == Code::kIoError; }
  bool is_cancelled() const { return code_ == Code::kCancelled; }
  // The text shown to users; empty when ok.
  const std::string& message() const { return message_; }

 private:
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  Code code_ = Code::kOk;
  std::string message_;
};

// Result<T> holds a T or a failed Status; Result<T, E> holds a T or an error value E of another
// kind (the engine's EngineError), which must have message().
template <typename T, typename E = Status>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  // REQUIRES: the error is a failure (for Status: !error.ok())
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  // REQUIRES: !ok()
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }
  // The failure as a Status; an ok Status when a value is held.
  Status status() const requires std::is_same_v<E, Status> { return ok() ? Status() : std::get<1>(v_); }
  // The failure's text; empty when a value is held.
  const std::string& message() const {
    static const std::string empty;
    return ok() ? empty : std::get<1>(v_).message();
  }

  // REQUIRES: ok()
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, E> v_;
};

}  // namespace spotra
