// Error values: operations return an Error that is empty on success. Its text is the cause as
// it happened (the system's or the network library's words), kept in the log and in what is
// reported to the service. Where a common cause has a plainer Spanish wording, the error also
// carries it, and the panel shows that instead (userText).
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
  // A failure whose cause reads differently to the user: text for the log and the service,
  // userText for the panel.
  static Error withUserText(std::string text, std::string userText) {
    Error e(ErrorKind::Plain, std::move(text));
    e.userText_ = std::move(userText);
    return e;
  }

  // True when this is a failure.
  explicit operator bool() const { return kind_ != ErrorKind::None; }
  bool ok() const { return kind_ == ErrorKind::None; }

  ErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // Whether a plain wording was given (it may equal the text, when the text is already plain).
  bool hasUserText() const { return !userText_.empty(); }
  // What the panel shows: the plain wording when there is one, else the text.
  const std::string& userText() const { return userText_.empty() ? text_ : userText_; }
  // The log's form: the original text with the plain wording beside it, or the text alone.
  std::string logText() const {
    return userText_.empty() || userText_ == text_ ? text_ : text_ + " (" + userText_ + ")";
  }

 private:
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  ErrorKind kind_ = ErrorKind::None;
  std::string text_;
  std::string userText_;  // empty when the text is already what the user should read
};

// "OP PATH: cause" from an errno value, the cause in lower case as the system words it
// ("open /dev/usb/lp0: no such file or directory"). Common causes also carry a Spanish wording
// for the panel ("Sin permiso: /dev/usb/lp0").
Error pathError(const std::string& op, const std::string& path, int errnum);

// The system's description of errno in lower case.
std::string errnoText(int errnum);

}  // namespace nubo
