/*
 * Checks the three wordings an Error offers, text(), userText() and logText(), first on errors
 * that pathError builds from errno values, then on one made directly with Error::msg. The expected
 * causes are the system's English messages in lower case, so the table relies on strerror_r
 * answering in English.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace nubo {
namespace {

// The panel reads the common causes in Spanish; the log and the service keep the system's words.
TEST(ErrorText, CommonCausesHaveThePanelsWordsBesideTheSystemsOwn) {
  // Where a cause has a Spanish wording, logged is text followed by shown in parentheses; where it
  // has none, as with EXDEV, the three strings are equal.
  struct Case {
    int errnum;
    const char* text;
    const char* shown;
    const char* logged;
  } cases[] = {
      {EACCES, "open /dev/usb/lp0: permission denied", "Sin permiso: /dev/usb/lp0",
       "open /dev/usb/lp0: permission denied (Sin permiso: /dev/usb/lp0)"},
      {ENOENT, "open /dev/usb/lp0: no such file or directory", "No existe: /dev/usb/lp0",
       "open /dev/usb/lp0: no such file or directory (No existe: /dev/usb/lp0)"},
      {ENOSPC, "open /dev/usb/lp0: no space left on device",
       "No queda espacio en el disco: /dev/usb/lp0",
       "open /dev/usb/lp0: no space left on device (No queda espacio en el disco: /dev/usb/lp0)"},
      {ELOOP, "open /dev/usb/lp0: too many levels of symbolic links",
       "Demasiados enlaces encadenados: /dev/usb/lp0",
       "open /dev/usb/lp0: too many levels of symbolic links (Demasiados enlaces encadenados: "
       "/dev/usb/lp0)"},
      // A rare cause keeps the system's words everywhere.
      {EXDEV, "open /dev/usb/lp0: invalid cross-device link",
       "open /dev/usb/lp0: invalid cross-device link",
       "open /dev/usb/lp0: invalid cross-device link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Error e = pathError("open", "/dev/usb/lp0", c.errnum);
    EXPECT_EQ(c.text, e.text());
    EXPECT_EQ(c.shown, e.userText());
    EXPECT_EQ(c.logged, e.logText());
  }
  // With no wording for the panel, userText() falls back to the text and logText() adds no
  // parentheses, so the message is not printed twice.
  Error plain = Error::msg("no hay impresora elegida en Velanu Nubo");
  EXPECT_EQ(plain.text(), plain.userText());
  EXPECT_EQ(plain.text(), plain.logText());
  EXPECT_FALSE(plain.hasUserText());
}

}  // namespace
}  // namespace nubo
