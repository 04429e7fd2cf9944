/*
 * Pins the folding row by row and the test ticket byte for byte. The ticket shows local time, so
 * the fixture switches the process to UTC before each ticket test and puts the old zone back
 * afterwards. With the zone fixed, the moment in at_ gives the same date text on every machine.
 */
#include "printer/test_ticket.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace nubo {
namespace {

TEST(AsciiOnly, FoldsTheTableAndMarksEverythingElse) {
  struct Case {
    const char* name;
    // A std::string, so that a row can hold a NUL when it gives its length.
    std::string in;
    std::string out;
  } cases[] = {
      {"Spanish name", "Panadería Núñez", "Panaderia Nunez"},
      {"euro sign", "Café 3€", "Cafe 3EUR"},
      {"all lower", "áéíóúñü", "aeiounu"},
      {"all upper", "ÁÉÍÓÚÑ", "AEIOUN"},
      {"capital Ü is not in the table", "Ünico", "?nico"},
      {"cedilla and grave", "Çà", "??"},
      {"line break stays on one line", "Caja\n1\r\t", "Caja?1??"},
      {"DEL and NUL", std::string("a\x7f\0b", 4), "a??b"},
      {"four-byte character is one mark", "pan 🥖", "pan ?"},
      {"each invalid byte is one mark",
       "a\xff\xfe"
       "b",
       "a??b"},
      {"cut-off euro sign", "\xe2\x82", "??"},
      {"folded text is not scanned again", "€€", "EUREUR"},
      {"plain ASCII is kept", " !~Az09", " !~Az09"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    // Names the row in a failure, since all rows share one EXPECT_EQ.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.out, asciiOnly(c.in));
  }
}

class TestPage : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (tz) oldTZ_ = tz;
    hadTZ_ = tz != nullptr;
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTZ_) {
      setenv("TZ", oldTZ_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // 5 March 2025, 09:07:59 UTC.
  const std::chrono::system_clock::time_point at_ =
      std::chrono::sys_days(std::chrono::year(2025) / 3 / 5) + std::chrono::hours(9) +
      std::chrono::minutes(7) + std::chrono::seconds(59);
  // Tells an unset TZ from an empty one, so that each is restored as it was.
  bool hadTZ_ = false;
  std::string oldTZ_;
};

// The label is 11 characters with its blanks and the date 16, as in "05/03/2025 09:07". The page
// must contain the label.
std::string dateOf(const std::string& page) {
  return page.substr(page.find("Fecha:     ") + 11, 16);
}

TEST_F(TestPage, ExactBytes) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL that ends two of the commands. The 59 seconds of at_ are dropped,
  // not rounded up to 09:08.
  const std::string want = "\x1b@"s +
                           "\x1b"
                           "a\x01"s +
                           "\x1b!\x30"s + "VELANU NUBO\n"s + "\x1b!\0"s +
                           "Prueba desde este ordenador\n\n"s +
                           "\x1b"
                           "a\0"s +
                           "Negocio:   Panaderia Nunez\n"
                           "Equipo:    Caja ?\n"
                           "Impresora: /dev/usb/lp0\n"
                           "Fecha:     05/03/2025 09:07\n\n"s +
                           "\x1b"
                           "a\x01"s +
                           "Si lees esto, la impresora\nesta bien conectada.\n"s +
                           "\x1b"
                           "d\x04"s;
  EXPECT_EQ(want, localTestPage("Panadería Núñez", "Caja \n", "/dev/usb/lp0", at_));
}

TEST_F(TestPage, EmptyValuesGive174Bytes) {
  const std::string page = localTestPage("", "", "", at_);
  EXPECT_EQ(174u, page.size());
  EXPECT_NE(std::string::npos, page.find("Negocio:   \nEquipo:    \nImpresora: \nFecha:     "));
  // Each value appears once and plain ASCII keeps its length, so 3, 5 and 12 bytes more make 194.
  EXPECT_EQ(174u + 3 + 5 + 12, localTestPage("Bar", "Caja1", "/dev/usb/lp0", at_).size());
}

TEST_F(TestPage, ReadsTheClockWhenNotGivenOne) {
  const auto before = std::chrono::system_clock::now();
  const std::string date = dateOf(localTestPage("", "", ""));
  const auto after = std::chrono::system_clock::now();
  // The minute may change during the test, so the date may match the moment before the call or the
  // one after.
  EXPECT_TRUE(date == dateOf(localTestPage("", "", "", before)) ||
              date == dateOf(localTestPage("", "", "", after)))
      << date;
}

}  // namespace
}  // namespace nubo
