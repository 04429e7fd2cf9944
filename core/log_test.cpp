#include "core/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <thread>

#include "core/file_util.h"

namespace nubo {
namespace {

TEST(Quote, EscapesOnlyWhatIsNotPrintable) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "POS-58", "\"POS-58\""},
      {"letters of other languages stay", "Panadería Ñandú 日本", "\"Panadería Ñandú 日本\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"short escapes", "\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {"other controls", "\x1b[0m\x7f", "\"\\x1b[0m\\x7f\""},
      {"zero width space", "a\u200bb", "\"a\\u200bb\""},
      {"invalid byte", std::string("a\xffz", 3), "\"a\\xffz\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.out, quote(c.in));
  }
}

TEST(Sformat, FillsPlaceholdersInOrder) {
  EXPECT_EQ("trabajo j1 (ticket) falló: sin papel",
            sformat("trabajo %s (%s) falló: %v", "j1", "ticket", Error::msg("sin papel")));
  EXPECT_EQ("se descarta \"POS\\n58\" 3 100%", sformat("se descarta %q %d 100%%", "POS\n58", 3));
}

TEST(Logger, LineFormatIsDateTimeMessage) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ("2025/03/05 09:07:03 hola\n", Logger::format("hola", 1741165623));
  // One entry stays one line even when the message carries line breaks.
  EXPECT_EQ("2025/03/05 09:07:03 uno\\ndos\n", Logger::format("uno\ndos\n", 1741165623));
  unsetenv("TZ");
  tzset();
}

TEST(Logger, ThreadsNeverInterleaveLines) {
  char path[] = "/tmp/nubo-log-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  Logger::setFd(fd);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      std::string payload(200, static_cast<char>('a' + t));
      for (int i = 0; i < 200; ++i) logf("hilo %d %s", t, payload);
    });
  }
  for (auto& th : threads) th.join();
  Logger::setFd(-1);
  std::string text;
  ASSERT_TRUE(readFile(path, text));
  ::close(fd);
  ::unlink(path);
  std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d hilo (\d) ([a-d]{200}))");
  int lines = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    ASSERT_NE(std::string::npos, end);
    std::string l = text.substr(pos, end - pos);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    EXPECT_EQ(std::string(200, static_cast<char>('a' + (m[1].str()[0] - '0'))), m[2].str());
    ++lines;
    pos = end + 1;
  }
  EXPECT_EQ(800, lines);
}

}  // namespace
}  // namespace nubo
