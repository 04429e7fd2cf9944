#include "cloud/printed_jobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/timestamp.h"
#include "tests/support/as_other_user.h"
#include "tests/support/temp_dir.h"

namespace nubo {
namespace {

using namespace std::chrono_literals;
using Time = PrintedJobs::Time;
using IDs = std::map<std::string, Time>;

// A moment with a fraction of a second, so that a time read back must keep every digit.
const Time t0 = Time(std::chrono::seconds(1'781'000'000)) + 123'456'789ns;

// One line of the file as the agent writes it.
std::string line(const std::string& id, Time at) {
  return Timestamp::local(at).rfc3339() + " " + base64Encode(id) + "\n";
}

void writeRaw(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::size_t lineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class PrintedJobsFile : public ::testing::Test {
 protected:
  // What a fresh start would find in the file at now, read from a copy: a load may rewrite the
  // file, and the object under test must keep its own view of it.
  IDs reloaded(Time now) {
    const std::string copy = dir.file("copy");
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
    PrintedJobs again(copy);
    again.load(now);
    return again.ids();
  }

  test::TempDir dir;
  const std::string path = dir.file(kPrintedJobsFile);
  const std::string damaged = path + kPrintedJobsDamagedSuffix;
};

// Ids of any bytes (a line break, a space, bytes that are no UTF-8, nothing at all) come back as
// they went in, with their times to the nanosecond, from a file only its owner can read.
TEST_F(PrintedJobsFile, WhatIsRecordedComesBackAfterARestart) {
  PrintedJobs jobs(path);
  EXPECT_EQ(jobs.load(t0).kept, 0u);
  EXPECT_FALSE(std::filesystem::exists(path)) << "loading a missing file creates nothing";

  const IDs want = {{"j-1", t0},
                    {"dos\nlíneas y espacios", t0 + 1s},
                    {std::string("\xff\xfe\0x", 4), t0 + 2min},
                    {"", t0 + 3min}};
  for (const auto& [id, at] : want) {
    Error e = jobs.record(id, at);
    ASSERT_TRUE(e.ok()) << e.text();
  }
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(lineCount(test::readWholeFile(path)), want.size());
  EXPECT_EQ(jobs.ids(), want);

  PrintedJobs again(path);
  PrintedJobs::Loaded l = again.load(t0 + 5min);
  EXPECT_EQ(again.ids(), want);
  EXPECT_EQ(l.kept, want.size());
  EXPECT_EQ(l.dropped, 0u);
  EXPECT_FALSE(l.tornTail);
  EXPECT_EQ(l.unreadable, 0u);
  EXPECT_TRUE(l.err.ok()) << l.err.text();
}

// A start keeps the last hour and rewrites the file with it alone; an id printed again after its
// hour keeps its latest time.
TEST_F(PrintedJobsFile, AStartKeepsTheLastHourOnly) {
  writeRaw(path, line("old", t0) + line("again", t0) + line("half", t0 + 30min) +
                     line("again", t0 + 70min) + line("new", t0 + 80min));
  ::chmod(path.c_str(), 0644);

  PrintedJobs jobs(path);
  PrintedJobs::Loaded l = jobs.load(t0 + 90min);
  const IDs want = {{"half", t0 + 30min}, {"again", t0 + 70min}, {"new", t0 + 80min}};
  EXPECT_EQ(jobs.ids(), want);
  EXPECT_EQ(l.kept, 3u);
  EXPECT_EQ(l.dropped, 2u);
  EXPECT_TRUE(l.err.ok()) << l.err.text();
  EXPECT_EQ(test::readWholeFile(path),
            line("half", t0 + 30min) + line("again", t0 + 70min) + line("new", t0 + 80min));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(jobs.fileLines(), 3u);

  // Exactly an hour still counts; a moment more does not.
  EXPECT_EQ(reloaded(t0 + 90min).size(), 3u);
  EXPECT_EQ(reloaded(t0 + 30min + 1h).size(), 3u);
  EXPECT_EQ(reloaded(t0 + 30min + 1h + 1ns).size(), 2u);
}

TEST_F(PrintedJobsFile, DamagedFiles) {
  const std::string a = line("a", t0), b = line("b", t0 + 1s);
  const struct {
    const char* name;
    std::string content;
    IDs ids;
    bool tornTail;
    std::size_t unreadable;
    std::string after;  // the file once loaded
  } cases[] = {
      {"whole lines", a + b, {{"a", t0}, {"b", t0 + 1s}}, false, 0, a + b},
      {"an append cut short", a + b.substr(0, 10), {{"a", t0}}, true, 0, a},
      // Its id may read, but may be cut: without its line break no line counts.
      {"a last line without its line break",
       a + b.substr(0, b.size() - 1),
       {{"a", t0}},
       true,
       0,
       a},
      {"zeros where a power cut lost an append",
       a + std::string(40, '\0'),
       {{"a", t0}},
       true,
       0,
       a},
      {"empty lines", "\n" + a + "\n\n", {{"a", t0}}, false, 0, a},
      {"a garbage line among good ones",
       a + "esto no es\n" + b,
       {{"a", t0}, {"b", t0 + 1s}},
       false,
       1,
       a + b},
      {"zeros with a line break", std::string(8, '\0') + "\n" + b, {{"b", t0 + 1s}}, false, 1, b},
      {"an id that is no base64", a + "2026-06-09T10:00:00Z a$b\n", {{"a", t0}}, false, 1, a},
      {"no time", "YQ==\n" + b, {{"b", t0 + 1s}}, false, 1, b},
      {"a time the clock cannot hold",
       "9999-12-31T23:59:59Z YQ==\n" + b,
       {{"b", t0 + 1s}},
       false,
       1,
       b},
      {"garbage and a cut line", a + "x\n" + b.substr(0, 5), {{"a", t0}}, true, 1, a},
      {"nothing readable at all", "\x01\x02\n", {}, false, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(damaged);
    writeRaw(path, c.content);

    PrintedJobs jobs(path);
    PrintedJobs::Loaded l = jobs.load(t0 + 2s);
    EXPECT_TRUE(l.err.ok()) << l.err.text();
    EXPECT_EQ(jobs.ids(), c.ids);
    EXPECT_EQ(l.tornTail, c.tornTail);
    EXPECT_EQ(l.unreadable, c.unreadable);
    EXPECT_EQ(test::readWholeFile(path), c.after);
    // A cut line alone is a normal end after a power cut; only unreadable lines are kept aside.
    EXPECT_EQ(std::filesystem::exists(damaged), c.unreadable > 0);
    if (c.unreadable > 0) {
      EXPECT_EQ(test::readWholeFile(damaged), c.content);
      EXPECT_EQ(modeOf(damaged), 0600u);
    }
    // Appends after the load make whole lines again.
    ASSERT_TRUE(jobs.record("c", t0 + 3s).ok());
    IDs want = c.ids;
    want["c"] = t0 + 3s;
    EXPECT_EQ(reloaded(t0 + 3s), want);
  }
}

// When the file could not be rewritten after a cut line, the next append starts on a line of its
// own: the cut piece costs only itself, and the new id is whole.
TEST_F(PrintedJobsFile, AnAppendAfterACutLineThatStayedStartsALineOfItsOwn) {
  const std::string a = line("a", t0);
  writeRaw(path, a + line("b", t0).substr(0, 12));
  // The rewrite goes through path.tmp; a folder there makes it fail.
  std::filesystem::create_directory(path + ".tmp");

  PrintedJobs jobs(path);
  PrintedJobs::Loaded l = jobs.load(t0);
  EXPECT_TRUE(l.tornTail);
  EXPECT_TRUE(l.err) << "the rewrite cannot have worked";
  ASSERT_TRUE(jobs.record("c", t0 + 1s).ok());
  EXPECT_EQ(reloaded(t0 + 1s), (IDs{{"a", t0}, {"c", t0 + 1s}}));

  // Still due for a rewrite, which works once the way is clear.
  std::filesystem::remove(path + ".tmp");
  EXPECT_TRUE(jobs.compactIfDue().ok());
  EXPECT_EQ(test::readWholeFile(path), a + line("c", t0 + 1s));
}

// Each step of a job's road is on disk when its call returns, and a start reads the road's end:
// printed, unsure (begun, never ended), or nothing (nothing of it reached the printer).
TEST_F(PrintedJobsFile, TheRoadOfAJobComesBackAfterARestart) {
  struct Case {
    const char* name;
    std::function<void(PrintedJobs&)> steps;
    bool printed, unsure;
  } cases[] = {
      {"sending, then printed",
       [](PrintedJobs& j) {
         ASSERT_TRUE(j.recordSending("a", t0).ok());
         ASSERT_TRUE(j.record("a", t0 + 1s).ok());
       },
       true, false},
      {"sending alone", [](PrintedJobs& j) { ASSERT_TRUE(j.recordSending("a", t0).ok()); }, false,
       true},
      {"sending, then unsent",
       [](PrintedJobs& j) {
         ASSERT_TRUE(j.recordSending("a", t0).ok());
         ASSERT_TRUE(j.recordUnsent("a", t0 + 1s).ok());
       },
       false, false},
      {"unsent, then sending again",
       [](PrintedJobs& j) {
         ASSERT_TRUE(j.recordSending("a", t0).ok());
         ASSERT_TRUE(j.recordUnsent("a", t0 + 1s).ok());
         ASSERT_TRUE(j.recordSending("a", t0 + 2s).ok());
       },
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    PrintedJobs jobs(path);
    jobs.load(t0);
    c.steps(jobs);
    EXPECT_EQ(jobs.contains("a"), c.printed);
    EXPECT_EQ(jobs.unsure("a"), c.unsure);
    PrintedJobs again(path);
    again.load(t0 + 5min);
    EXPECT_EQ(again.contains("a"), c.printed);
    EXPECT_EQ(again.unsure("a"), c.unsure);
    // The start's rewrite keeps the road's end, and so does the start after it.
    PrintedJobs third(path);
    EXPECT_EQ(third.load(t0 + 6min).unsure, c.unsure ? 1u : 0u);
    EXPECT_EQ(third.contains("a"), c.printed);
    // An hour on, it is forgotten like a printed one.
    PrintedJobs late(path);
    late.load(t0 + 2h);
    EXPECT_FALSE(late.contains("a") || late.unsure("a"));
  }
  // A step this agent does not know is a line it cannot read.
  writeRaw(path, line("b", t0).substr(0, line("b", t0).size() - 1) + " maybe\n");
  PrintedJobs odd(path);
  EXPECT_EQ(odd.load(t0).unreadable, 1u);
}

// A job every ten minutes for eight hours: the file never holds more forgotten lines than recent
// ids, and always holds every recent id.
TEST_F(PrintedJobsFile, TheFileStaysTheSizeOfAnHour) {
  PrintedJobs jobs(path);
  jobs.load(t0);
  std::size_t rewrites = 0;
  for (int i = 0; i < 6 * 8; ++i) {
    SCOPED_TRACE(i);
    const Time now = t0 + i * 10min;
    ASSERT_TRUE(jobs.record("j" + std::to_string(i), now).ok());
    jobs.forgetOld(now);
    const std::size_t before = lineCount(test::readWholeFile(path));
    ASSERT_TRUE(jobs.compactIfDue().ok());
    const std::size_t lines = lineCount(test::readWholeFile(path));
    if (lines < before) ++rewrites;
    EXPECT_EQ(lines, jobs.fileLines());
    EXPECT_LE(lines, 2 * jobs.ids().size());
    EXPECT_EQ(reloaded(now), jobs.ids());
  }
  // Seven ids live at a time; a rewrite about every eighth job, not at every one.
  EXPECT_EQ(jobs.ids().size(), 7u);
  EXPECT_GE(rewrites, 3u);
  EXPECT_LE(rewrites, 8u);
}

// Whatever stands in the file's place and cannot be read or appended is a standing problem:
// ready() names it before a ticket would print (without ever waiting on a FIFO), nothing is
// written through a link, and the problem ends as soon as its cause is gone.
TEST_F(PrintedJobsFile, ARecordThatCannotBeKeptIsAStandingProblem) {
  const std::string elsewhere = dir.file("elsewhere");
  const struct {
    const char* name;
    std::function<void()> make;
    std::string cause;      // the problem's text
    std::string userCause;  // its plain wording
    IDs read;               // what the load found
  } cases[] = {
      {"a folder",
       [&] { std::filesystem::create_directory(path); },
       "read " + path + ": is a directory",
       "Es una carpeta: " + path,
       {}},
      {"a FIFO",
       [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "open " + path + ": no es un fichero normal",
       "No es un fichero normal: " + path,
       {}},
      {"a dangling link",
       [&] { std::filesystem::create_symlink(elsewhere, path); },
       "open " + path + ": es un enlace simbólico",
       "Es un enlace simbólico: " + path,
       {}},
      {"a link to a file",
       [&] {
         writeRaw(elsewhere, line("a", t0));
         std::filesystem::create_symlink(elsewhere, path);
       },
       "open " + path + ": es un enlace simbólico",
       "Es un enlace simbólico: " + path,
       {{"a", t0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path);
    std::filesystem::remove(elsewhere);
    c.make();

    PrintedJobs jobs(path);
    jobs.load(t0);
    Error e = jobs.ready(t0);
    EXPECT_EQ(e.text(), c.cause);
    EXPECT_EQ(e.userText(), c.userCause);
    EXPECT_EQ(jobs.problem().text(), c.cause);
    // Asked again, it is still there.
    EXPECT_EQ(jobs.ready(t0 + 1s).text(), c.cause);
    EXPECT_FALSE(jobs.record("b", t0 + 1s).ok());
    EXPECT_FALSE(std::filesystem::exists(elsewhere) &&
                 test::readWholeFile(elsewhere).find(base64Encode("b")) != std::string::npos)
        << "written through the link";

    // Gone: the record works again, and the id whose append failed is in the file as well.
    std::filesystem::remove_all(path);
    EXPECT_TRUE(jobs.ready(t0 + 2s).ok());
    EXPECT_TRUE(jobs.problem().ok());
    ASSERT_TRUE(jobs.record("c", t0 + 2s).ok());
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
    IDs want = c.read;
    want.insert({{"b", t0 + 1s}, {"c", t0 + 2s}});
    EXPECT_EQ(reloaded(t0 + 3s), want);
  }
}

// The same for files the agent's own account may not use.
TEST_F(PrintedJobsFile, ARecordItMayNotUse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another account";
  // The account's own folder, reachable through the test's folder.
  ::chmod(dir.path().c_str(), 0711);
  const std::string folder = dir.file("cuenta");
  std::filesystem::create_directory(folder);
  ASSERT_EQ(::chown(folder.c_str(), test::kUnprivileged, test::kUnprivileged), 0);
  const std::string file = folder + "/" + kPrintedJobsFile;
  const struct {
    const char* name;
    uid_t owner;
    unsigned mode;
    std::string cause;
  } cases[] = {
      {"read-only", test::kUnprivileged, 0400, "open " + file + ": permission denied"},
      {"another account's", 0, 0600, "open " + file + ": permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeRaw(file, line("a", t0));
    ASSERT_EQ(::chown(file.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    auto said = test::asUnprivilegedUser([&] {
      PrintedJobs jobs(file);
      jobs.load(t0);
      Error e = jobs.ready(t0);
      return e.text() + "|" + e.userText();
    });
    ASSERT_TRUE(said.has_value());
    EXPECT_EQ(*said, c.cause + "|Sin permiso: " + file);
    EXPECT_EQ(test::readWholeFile(file), line("a", t0)) << "the file is left as it was";
  }
}

TEST_F(PrintedJobsFile, WithoutAPathNothingTouchesTheDisk) {
  PrintedJobs jobs;
  jobs.load(t0);
  ASSERT_TRUE(jobs.record("a", t0).ok());
  EXPECT_TRUE(jobs.contains("a"));
  jobs.forgetOld(t0 + 2h);
  EXPECT_FALSE(jobs.contains("a"));
  EXPECT_TRUE(jobs.compactIfDue().ok());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace nubo
