// An error with the chain of causes beneath it, outermost first: what a daemon's start-up reports
// as "Error: " and its causes, and what the operations beneath it return.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace common {

struct Error {
  std::string message;
  std::shared_ptr<const Error> cause;

  Error() = default;
  explicit Error(std::string message) : message(std::move(message)) {}
  Error(std::string message, Error cause)
      : message(std::move(message)), cause(std::make_shared<const Error>(std::move(cause))) {}

  // The message and every cause, "outer: cause: cause".
  std::string chain() const {
    std::string text = message;
    for (auto c = cause; c; c = c->cause) text += ": " + c->message;
    return text;
  }
};

}  // namespace common
