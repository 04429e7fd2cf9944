// Error values: operations return an Error that is empty on success. Its text is what the user
// sees, unchanged, in the log and in the panel.
#pragma once

#include <string>
#include <utility>

namespace nubo {

enum class ErrorKind {
  None,
  Plain,
  Unpaired,          // the service no longer knows our token (errUnpaired)
  Cancelled,         // the caller's context was cancelled
  DeadlineExceeded,  // the caller's context ran out of time
};

class Error {
 public:
  Error() = default;  // success

  static Error msg(std::string text) { return Error(ErrorKind::Plain, std::move(text)); }
  static Error of(ErrorKind kind, std::string text) { return Error(kind, std::move(text)); }

  // True when this is a failure.
  explicit operator bool() const { return kind_ != ErrorKind::None; }
  bool ok() const { return kind_ == ErrorKind::None; }

  ErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 private:
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  ErrorKind kind_ = ErrorKind::None;
  std::string text_;
};

// "OP PATH: cause" from an errno value, the cause in lower case as the system words it
// ("open /dev/usb/lp0: no such file or directory").
Error pathError(const std::string& op, const std::string& path, int errnum);

// The system's description of errno in lower case.
std::string errnoText(int errnum);

}  // namespace nubo
