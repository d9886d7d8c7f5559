#pragma once
// The one way a step reports a failure the user must act on: done, or failed
// with the line to print (without its newline), already in the user's words.

#include <cassert>
#include <string>
#include <utility>

namespace orvane {

class [[nodiscard]] Status {
public:
  // Done.
  Status() = default;
  // Failed; `message` names the file or value and says what went wrong.
  static Status failure(std::string message) {
    assert(!message.empty());
    Status s;
    s.message_ = std::move(message);
    return s;
  }

  bool ok() const { return message_.empty(); }
  // Empty when ok().
  const std::string &message() const { return message_; }

private:
  std::string message_;
};

} // namespace orvane
