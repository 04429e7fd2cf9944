#include "core/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string_view>
#include <thread>

#include "core/file_util.h"
#include "tests/support/temp_dir.h"

namespace nubo {
namespace {

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What follows a line's time stamp ("2026/12/18 05:03:15 "); nothing when it has none.
std::optional<std::string_view> afterStamp(std::string_view line) {
  constexpr std::string_view shape = "0000/00/00 00:00:00 ";
  if (line.size() < shape.size()) return std::nullopt;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == '0' ? !isDigits(line.substr(i, 1)) : line[i] != shape[i]) return std::nullopt;
  }
  return line.substr(shape.size());
}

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

TEST(Word, PlainWordsStayAndEverythingElseIsQuoted) {
  const struct {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"plain", "j-1.a_b:c/d@e+f=g~h", "j-1.a_b:c/d@e+f=g~h"},
      {"empty", "", "\"\""},
      {"space", "a b", "\"a b\""},
      {"parenthesis", "a)", "\"a)\""},
      {"letters of other languages", "año", "\"año\""},
      {"escape", "\x1b[2J", "\"\\x1b[2J\""},
      {"right-to-left override", "a\u202eb", "\"a\\u202eb\""},
      {"nul", std::string("a\0b", 3), "\"a\\x00b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.out, word(c.in));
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
  // One entry stays one line even when the message carries line breaks, and nothing in it acts on
  // a terminal or turns the text around; quotes and backslashes stay as they are.
  const struct {
    const char* name;
    std::string message, line;
  } cases[] = {
      {"line breaks", "uno\ndos\r\n", "uno\\ndos\\r"},
      {"terminal escape and bell", "a\x1b[2Jb\a", "a\\x1b[2Jb\\a"},
      {"nul", std::string("a\0b", 3), "a\\x00b"},
      {"right-to-left override", "a\u202eb", "a\\u202eb"},
      {"byte that is not UTF-8",
       "a\xff"
       "b",
       "a\\xffb"},
      {"quotes, backslashes and letters", "\"C:\\x\" año", "\"C:\\x\" año"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ("2025/03/05 09:07:03 " + c.line + "\n", Logger::format(c.message, 1741165623));
  }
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
  ASSERT_TRUE(readFile(path, text).ok());
  ::close(fd);
  ::unlink(path);
  int lines = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    ASSERT_NE(std::string::npos, end);
    const std::string l = text.substr(pos, end - pos);
    // "hilo T " and the thread's own letter 200 times, whole.
    const std::optional<std::string_view> body = afterStamp(l);
    ASSERT_TRUE(body && body->size() == 207 && body->starts_with("hilo ") && (*body)[6] == ' ')
        << l;
    const int t = (*body)[5] - '0';
    ASSERT_TRUE(t >= 0 && t < 4) << l;
    EXPECT_EQ(std::string(200, static_cast<char>('a' + t)), body->substr(7)) << l;
    ++lines;
    pos = end + 1;
  }
  EXPECT_EQ(800, lines);
}

// A fresh folder for the log files, removed afterwards; the logger goes back to standard error.
class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp.path();
    path = dir + "/velanu-nubo.log";
    moved = path + ".1";
  }
  void TearDown() override { Logger::setFd(-1); }

  test::TempDir tmp;

  // Nothing when there is no such file.
  static std::optional<std::string> contents(const std::string& p) {
    if (!std::filesystem::exists(p)) return std::nullopt;
    return test::readWholeFile(p);
  }
  static void put(const std::string& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    std::filesystem::permissions(p, std::filesystem::perms(0644));
  }

  std::string dir, path, moved;
};

TEST_F(LogFile, ConcurrentWritersAcrossTheLimitLoseNothing) {
  put(moved, "viejo\n");
  // Lines of one length, so the limit falls exactly after 100 of them.
  const std::string payload(60, 'x');
  const std::size_t lineSize = Logger::format(sformat("hilo 0 000 %s", payload), 0).size();
  ASSERT_TRUE(Logger::setFile(path, 100 * lineSize));
  constexpr int threadCount = 4, perThread = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([t, &payload] {
      char n[12];
      for (int i = 0; i < perThread; ++i) {
        std::snprintf(n, sizeof n, "%03d", i);
        logf("hilo %d %s %s", t, n, payload);
      }
    });
  }
  for (auto& th : threads) th.join();
  Logger::setFd(-1);

  auto older = contents(moved);
  auto newer = contents(path);
  ASSERT_TRUE(older && newer);
  // The file moved aside before it would have passed the limit, not earlier; the older file went.
  EXPECT_EQ(100 * lineSize, older->size());
  EXPECT_EQ((threadCount * perThread - 100) * lineSize, newer->size());
  std::map<int, int> nextOf;  // per thread, the number its next line must carry
  for (const std::string* text : {&*older, &*newer}) {
    std::size_t pos = 0;
    while (pos < text->size()) {
      auto end = text->find('\n', pos);
      ASSERT_NE(std::string::npos, end);
      const std::string l = text->substr(pos, end - pos);
      // "hilo T NNN " and the payload, whole.
      const std::optional<std::string_view> body = afterStamp(l);
      ASSERT_TRUE(body && body->size() == 71 && body->starts_with("hilo ") &&
                  isDigits(body->substr(5, 1)) && (*body)[6] == ' ' &&
                  isDigits(body->substr(7, 3)) && body->substr(10) == " " + payload)
          << l;
      const int t = (*body)[5] - '0';
      const int n = std::stoi(std::string(body->substr(7, 3)));
      EXPECT_EQ(nextOf[t], n) << "thread " << t;
      nextOf[t] = n + 1;
      pos = end + 1;
    }
  }
  for (int t = 0; t < threadCount; ++t) EXPECT_EQ(perThread, nextOf[t]) << "thread " << t;
}

TEST_F(LogFile, LimitCountsWhatTheFileHeldBefore) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the log file's content before setFile; none: absent
    std::size_t limit;
    std::string message;
    std::optional<std::string> movedAfter;  // the content of path.1 afterwards; none: absent
    std::string keptAfter;  // what the log file holds before the new line afterwards
  };
  const std::string line30 = std::string(29, 'a') + "\n";
  const Case cases[] = {
      {"a missing file is created", std::nullopt, 100, "uno", std::nullopt, ""},
      {"a line that fits is appended", line30, 100, "uno", std::nullopt, line30},
      {"a line that would pass the limit starts a fresh file", line30, 40, "uno", line30, ""},
      {"a line longer than the limit goes whole into the fresh file", line30, 40,
       std::string(80, 'b'), line30, ""},
      {"an empty file takes a line longer than the limit", "", 10, "uno", std::nullopt, ""},
  };
  const std::size_t stampSize = std::string("2025/03/05 09:07:03 ").size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    std::filesystem::remove(moved);
    if (c.before) put(path, *c.before);
    mode_t oldMask = umask(022);
    ASSERT_TRUE(Logger::setFile(path, c.limit));
    logf("%s", c.message);
    umask(oldMask);
    Logger::setFd(-1);
    EXPECT_EQ(c.movedAfter, contents(moved));
    auto after = contents(path);
    ASSERT_TRUE(after);
    ASSERT_EQ(c.keptAfter.size() + stampSize + c.message.size() + 1, after->size()) << *after;
    EXPECT_EQ(c.keptAfter, after->substr(0, c.keptAfter.size()));
    EXPECT_EQ(c.message + "\n", after->substr(c.keptAfter.size() + stampSize));
    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    // A file made by the logger is private to the user; one that existed keeps its mode.
    EXPECT_EQ(c.before && !c.movedAfter ? 0644u : 0600u, st.st_mode & 0777u);
  }
}

TEST_F(LogFile, FileMovedAsideByAnotherProcessIsNotMovedAgain) {
  const std::size_t lineSize = Logger::format("uno", 0).size();
  ASSERT_TRUE(Logger::setFile(path, 2 * lineSize));
  logf("uno");
  // Another writer of the same log moves it aside and starts the fresh file.
  ASSERT_EQ(0, ::rename(path.c_str(), moved.c_str()));
  put(path, "otro\n");
  logf("dos");  // still fits into the file this logger holds, now path.1
  logf("tre");  // would pass the limit: the logger moves to the fresh file, path.1 stays
  Logger::setFd(-1);
  auto older = contents(moved);
  auto newer = contents(path);
  ASSERT_TRUE(older && newer);
  EXPECT_EQ(2 * lineSize, older->size());
  EXPECT_NE(std::string::npos, older->find(" uno\n")) << *older;
  EXPECT_NE(std::string::npos, older->find(" dos\n")) << *older;
  EXPECT_EQ(0u, newer->find("otro\n")) << *newer;
  EXPECT_NE(std::string::npos, newer->find(" tre\n")) << *newer;
}

// A link in the log's place, to another file or to nowhere, is never written through.
TEST_F(LogFile, ALinkInTheLogsPlaceIsNeverWrittenThrough) {
  const std::string outside = dir + "/fuera";
  for (bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling" : "to another file");
    std::filesystem::remove(path);
    std::filesystem::remove(outside);
    if (!dangling) put(outside, "intacto");
    ASSERT_EQ(0, ::symlink(outside.c_str(), path.c_str()));
    EXPECT_FALSE(Logger::setFile(path));
    logf("no va al enlace");
    EXPECT_EQ(contents(outside), dangling ? std::nullopt : std::optional<std::string>("intacto"));
  }
}

TEST_F(LogFile, UnopenablePathLeavesTheLogWhereItWas) {
  ASSERT_TRUE(Logger::setFile(path));
  EXPECT_FALSE(Logger::setFile(dir + "/falta/velanu-nubo.log"));
  logf("sigue aquí");
  Logger::setFd(-1);
  auto text = contents(path);
  ASSERT_TRUE(text);
  EXPECT_NE(std::string::npos, text->find(" sigue aquí\n")) << *text;
}

}  // namespace
}  // namespace nubo
