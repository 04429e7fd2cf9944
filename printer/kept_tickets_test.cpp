/*
 * Runs KeptTickets against a real folder inside a temporary directory and checks both what list,
 * find and bytesOf answer and which files lie on disk. Every call that depends on age is given its
 * time, so a day passes by adding 25h to kNow instead of waiting. Each test calls load before it
 * keeps anything, and a second KeptTickets over the same folder plays the part of a restart.
 * Errors are values: ASSERT_FALSE on a call means that it succeeded.
 */
#include "printer/kept_tickets.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace nubo {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Time = KeptTickets::Time;

const Time kNow = Time(std::chrono::seconds(1'780'000'000));

// Size is left unset here. The first test expects it to come back equal to the number of bytes
// kept, so it must come from the bytes and not from the caller.
KeptTicket ticket(const std::string& id, Time at, bool ok = true, const std::string& error = {}) {
  KeptTicket t;
  t.ID = id;
  t.Kind = "ticket";
  t.At = Timestamp::local(at);
  t.OK = ok;
  t.Error = error;
  return t;
}

// The order is whatever readdir gives, so callers index the result only when it holds one file. A
// folder that cannot be opened gives an empty list, the same as an empty one.
std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> out;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    }
    ::closedir(dir);
  }
  return out;
}

std::vector<std::string> ids(const std::vector<KeptTicket>& list) {
  std::vector<std::string> out;
  for (const KeptTicket& t : list) out.push_back(t.ID);
  return out;
}

class KeptTicketsTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  const std::string folder_ = dir_.file(kKeptTicketsFolder);
};

TEST_F(KeptTicketsTest, KeepsTheBytesExactlyPrivately) {
  KeptTickets kept(folder_);
  ASSERT_FALSE(kept.load(kNow).err);
  // The s suffix keeps all 14 bytes. Built from a plain literal, the string would end at the first
  // \x00, after 7 bytes, and the test would no longer cover zero bytes inside a ticket.
  const std::string bytes = "\x1b@Hola\n\x00\xff\x1bp\x00\x19\xfa"s;
  ASSERT_FALSE(kept.keep(ticket("job-1", kNow, false, "sin papel"), bytes, kNow));

  std::string back;
  ASSERT_FALSE(kept.bytesOf("job-1", kNow, back));
  EXPECT_EQ(back, bytes);
  const auto found = kept.find("job-1", kNow);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Kind, "ticket");
  EXPECT_FALSE(found->OK);
  EXPECT_EQ(found->Error, "sin papel");
  EXPECT_EQ(found->Size, bytes.size());
  EXPECT_EQ(found->At, Timestamp::local(kNow));

  struct stat st {};
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto files = filesIn(folder_);
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(::stat((folder_ + "/" + files[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A restart reads them back.
  KeptTickets again(folder_);
  const auto loaded = again.load(kNow + 1h);
  EXPECT_EQ(loaded.kept, 1u);
  ASSERT_FALSE(again.bytesOf("job-1", kNow + 1h, back));
  EXPECT_EQ(back, bytes);

  // An id not kept.
  EXPECT_EQ(again.bytesOf("job-2", kNow, back).text(), kTicketGone);
}

TEST_F(KeptTicketsTest, KeepsTheNewestWithinTheLimits) {
  KeptTickets kept(folder_);
  ASSERT_FALSE(kept.load(kNow).err);
  // Tickets t0 to t51 come one second apart. With the limit at 50 the two oldest, t0 and t1, must
  // go, which leaves t51 first and t2 last.
  for (int i = 0; i < 52; ++i) {
    ASSERT_FALSE(kept.keep(ticket("t" + std::to_string(i), kNow + i * 1s), "x", kNow + i * 1s));
  }
  auto list = kept.list(kNow + 60s);
  ASSERT_EQ(list.size(), kMaxKeptTickets);
  EXPECT_EQ(list.front().ID, "t51");
  EXPECT_EQ(list.back().ID, "t2");
  EXPECT_EQ(filesIn(folder_).size(), kMaxKeptTickets);

  // The same id again replaces the older one.
  ASSERT_FALSE(kept.keep(ticket("t10", kNow + 100s), "new", kNow + 100s));
  list = kept.list(kNow + 100s);
  // t10 was still among the fifty, so replacing it must not push another ticket out; it only moves
  // to the front with its new time.
  EXPECT_EQ(list.size(), kMaxKeptTickets);
  EXPECT_EQ(list.front().ID, "t10");
  const std::vector<std::string> listed = ids(list);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "t10"), 1);
  std::string back;
  ASSERT_FALSE(kept.bytesOf("t10", kNow + 100s, back));
  EXPECT_EQ(back, "new");

  // A day later none is shown; the next ticket kept removes them.
  EXPECT_TRUE(kept.list(kNow + 25h).empty());
  EXPECT_EQ(kept.bytesOf("t51", kNow + 25h, back).text(), kTicketGone);
  ASSERT_FALSE(kept.keep(ticket("late", kNow + 25h), "y", kNow + 25h));
  EXPECT_EQ(ids(kept.list(kNow + 25h)), std::vector<std::string>{"late"});
  EXPECT_EQ(filesIn(folder_).size(), 1u);
}

TEST_F(KeptTicketsTest, KeepsAtMostEightMebibytes) {
  KeptTickets kept(folder_);
  ASSERT_FALSE(kept.load(kNow).err);
  const std::string three(3u << 20, 'a');
  // Three tickets of 3 MiB make 9 MiB, over the allowance of 8, so the first one goes and 6 MiB
  // remain. All three carry the same time, so the expected order, c before b, has to come from the
  // order of keeping.
  for (const char* id : {"a", "b", "c"}) ASSERT_FALSE(kept.keep(ticket(id, kNow), three, kNow));
  EXPECT_EQ(ids(kept.list(kNow)), (std::vector<std::string>{"c", "b"}));
  // One ticket above the whole allowance is not kept at all.
  ASSERT_FALSE(kept.keep(ticket("huge", kNow), std::string(kMaxKeptBytes + 1, 'h'), kNow));
  // Leaving out the huge ticket counts as success, and it must not push out the smaller ones to
  // make room.
  EXPECT_EQ(ids(kept.list(kNow)), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(filesIn(folder_).size(), 2u);
}

TEST_F(KeptTicketsTest, ADamagedFolderIsSetAside) {
  const struct {
    const char* name;
    void (*damage)(const std::string& folder);
  } cases[] = {
      {"a file that is no ticket",
       [](const std::string& folder) { std::ofstream(folder + "/x.ticket") << "not json\n"; }},
      {"a ticket shorter than it says",
       [](const std::string& folder) {
         // The first line claims 9 bytes, but only the 3 of abc follow it.
         std::ofstream(folder + "/y.ticket")
             << R"({"id":"a","kind":"ticket","at":"2026-01-01T10:00:00Z","ok":true,"error":"","size":9})"
             << "\nabc";
       }},
      {"a file of someone else's",
       [](const std::string& folder) { std::ofstream(folder + "/notes.txt") << "hello"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string folder = dir.file(kKeptTicketsFolder);
    {
      // This instance ends with its block, before the damage is done, so the next load finds the
      // folder as a restart would.
      KeptTickets kept(folder);
      ASSERT_FALSE(kept.load(kNow).err);
      ASSERT_FALSE(kept.keep(ticket("good", kNow), "bytes", kNow));
    }
    c.damage(folder);
    KeptTickets kept(folder);
    const auto loaded = kept.load(kNow);
    EXPECT_FALSE(loaded.err);
    EXPECT_TRUE(loaded.setAside);
    EXPECT_TRUE(kept.list(kNow).empty());
    EXPECT_TRUE(filesIn(folder).empty());
    // The two files are the good ticket and the damaging one: the folder is set aside whole, and
    // the good ticket leaves the list with it.
    EXPECT_EQ(filesIn(folder + kKeptTicketsDamagedSuffix).size(), 2u);
    // And goes on keeping.
    ASSERT_FALSE(kept.keep(ticket("next", kNow), "b", kNow));
    EXPECT_EQ(ids(kept.list(kNow)), std::vector<std::string>{"next"});
  }

  // The folder's name taken by a plain file.
  std::ofstream(folder_) << "x";
  KeptTickets kept(folder_);
  const auto loaded = kept.load(kNow);
  EXPECT_FALSE(loaded.err);
  EXPECT_TRUE(loaded.setAside);
  ASSERT_FALSE(kept.keep(ticket("z", kNow), "b", kNow));
  EXPECT_EQ(kept.list(kNow).size(), 1u);
}

TEST_F(KeptTicketsTest, ATornWriteIsDroppedAndClearEmptiesAll) {
  KeptTickets kept(folder_);
  ASSERT_FALSE(kept.load(kNow).err);
  ASSERT_FALSE(kept.keep(ticket("a", kNow), "bytes", kNow));
  // A leftover .tmp file is an unfinished write, not damage: load removes it and keeps the ticket
  // beside it, where an unknown name such as notes.txt sets the whole folder aside.
  std::ofstream(folder_ + "/00000000000000000001-abcd.ticket.tmp") << "half";
  KeptTickets again(folder_);
  const auto loaded = again.load(kNow);
  EXPECT_FALSE(loaded.setAside);
  EXPECT_EQ(loaded.kept, 1u);
  EXPECT_EQ(filesIn(folder_).size(), 1u);

  // The file of a listed ticket lost underneath: its bytes are gone, said so.
  ::unlink((folder_ + "/" + filesIn(folder_)[0]).c_str());
  std::string back;
  EXPECT_EQ(again.bytesOf("a", kNow, back).text(), kTicketGone);

  // The file of ticket a is already gone here, and neither keep nor clear may fail over that.
  ASSERT_FALSE(again.keep(ticket("b", kNow), "bytes", kNow));
  ASSERT_FALSE(again.clear());
  EXPECT_TRUE(again.list(kNow).empty());
  EXPECT_TRUE(filesIn(folder_).empty());
}

}  // namespace
}  // namespace nubo
