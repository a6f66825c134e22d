// EngineError: the error value of every engine operation, a message with an optional cause chain.
// Its text (message()) is the outermost message alone: "loading image encoder", not the "ort: {}"
// cause under it. Immutable value; safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "common/result.h"

namespace spotra {

class EngineError {
 public:
  explicit EngineError(std::string message) : message_(std::move(message)) {}
  EngineError(std::string message, EngineError cause)
      : message_(std::move(message)), cause_(std::make_shared<const EngineError>(std::move(cause))) {}

  // What a host shows.
  const std::string& message() const { return message_; }
  // The error this one wraps, or nullptr.
  const EngineError* cause() const { return cause_.get(); }
  // Every message from the outermost inward, joined by ": " (for logs and tests).
  std::string chain() const {
    std::string out = message_;
    for (const EngineError* c = cause(); c != nullptr; c = c->cause()) out += ": " + c->message();
    return out;
  }

 private:
  std::string message_;
  std::shared_ptr<const EngineError> cause_;
};

template <typename T>
using EngineResult = Result<T, EngineError>;

}  // namespace spotra
