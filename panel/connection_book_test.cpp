/*
 * Checks the connection book by itself: the cap derived from an open-files limit, the order in
 * which connections are given up, the counts around an eviction, and the spare descriptor's life.
 * The tests play the server's part: they own the states, set the flags and mark a victim closed,
 * while the book only holds pointers to them.
 */
#include "panel/connection_book.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace nubo {
namespace {

TEST(ConnectionBook, CapLeavesDescriptorsForTheRestOfTheAgent) {
  struct Case {
    const char* name;
    rlim_t limit;
    std::size_t cap;
  };
  // The rows at 257 and 256 sit on either side of the switch: 257 is more than twice the reserve
  // of 128, so 257 - 128 = 129, while 256 is not and is halved to 128.
  const Case cases[] = {
      {"the usual soft limit", 1024, 896},        {"a large limit", 65536, 65408},
      {"just above twice the reserve", 257, 129}, {"twice the reserve: half", 256, 128},
      {"a small limit: half", 100, 50},           {"no limit", RLIM_INFINITY, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConnectionBook::capForLimit(c.limit), c.cap);
  }
  EXPECT_GT(ConnectionBook::capForThisProcess(), 0u);
}

// A connection in the book, by what it is doing.
enum class Doing { WaitsAnonymous, ReadsBody, Works, WaitsWithSecret, Refused, Streams, Closed };

// Closed is also idle, so only its closed flag keeps victim() from choosing it. Refused has shown
// a secret, so only the refusal makes it expendable.
ConnectionState stateOf(std::uint64_t order, Doing d) {
  ConnectionState s(order);
  s.idle = d == Doing::WaitsAnonymous || d == Doing::WaitsWithSecret || d == Doing::Closed;
  s.readingBody = d == Doing::ReadsBody;
  s.refused = d == Doing::Refused;
  s.streaming = d == Doing::Streams;
  s.provedSecret = d == Doing::WaitsWithSecret || d == Doing::Works || d == Doing::Streams ||
                   d == Doing::Refused;
  s.closed = d == Doing::Closed;
  return s;
}

TEST(ConnectionBook, GivesUpTheOldestExpendableThenTheOldestIdleBrowser) {
  using enum Doing;
  struct Case {
    const char* name;
    std::vector<Doing> connections;      // oldest first
    std::vector<std::uint64_t> victims;  // the orders given up one after another, until none
  };
  // In the mix, 3 is the only expendable one; then the idle ones that showed a secret go by age, 1
  // before 5.
  const Case cases[] = {
      {"nothing to give up", {}, {}},
      {"oldest anonymous first", {WaitsAnonymous, WaitsAnonymous}, {0, 1}},
      {"an expendable one before an older browser's",
       {WaitsWithSecret, ReadsBody, Refused},
       {1, 2, 0}},
      {"a refusal goes even from a browser", {Refused}, {0}},
      {"never a stream nor a request at work", {Streams, Works}, {}},
      {"never one already closed", {Closed, WaitsWithSecret}, {1}},
      {"a mix",
       {Works, WaitsWithSecret, Streams, WaitsAnonymous, Closed, WaitsWithSecret},
       {3, 1, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The book keeps pointers, and a deque's push_back leaves earlier elements where they are; a
    // vector could move them.
    std::deque<ConnectionState> states;
    ConnectionBook book(100);
    for (std::size_t i = 0; i < c.connections.size(); ++i) {
      states.push_back(stateOf(i, c.connections[i]));
      book.add(states.back());
    }
    std::vector<std::uint64_t> victims;
    while (ConnectionState* v = book.victim()) {
      victims.push_back(v->order);
      book.markEvicted(*v);
      // victim() skips closed connections, not evicted ones, so without this it would name the
      // same one again.
      v->closed = true;  // as the server's close does
      // Ends the loop if victims repeat; the overlong list then fails the comparison.
      if (victims.size() > c.connections.size()) break;
    }
    EXPECT_EQ(victims, c.victims);
  }
}

TEST(ConnectionBook, GivenUpConnectionsStopCountingAgainstTheCap) {
  std::deque<ConnectionState> s;
  for (std::uint64_t i = 0; i < 3; ++i) s.push_back(stateOf(i, Doing::WaitsAnonymous));
  ConnectionBook book(2);
  book.add(s[0]);
  book.add(s[1]);
  EXPECT_TRUE(book.full());
  book.markEvicted(s[0]);
  s[0].closed = true;
  EXPECT_FALSE(book.full());
  EXPECT_EQ(book.size(), 2u);  // its handling has not ended yet
  book.add(s[2]);
  EXPECT_TRUE(book.full());
  // Removing an evicted connection lowers both the entries (3 to 2) and the evicted count (1 to
  // 0), so open() stays at 2.
  book.remove(s[0]);
  EXPECT_EQ(book.size(), 2u);
  EXPECT_EQ(book.open(), 2u);
  book.remove(s[1]);
  EXPECT_EQ(book.open(), 1u);
  std::vector<ConnectionState*> left = book.all();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]->order, 2u);
}

TEST(ConnectionBook, TheSpareIsHeldUntilReleasedAndThenTakenAgain) {
  ConnectionBook book(1);
  EXPECT_EQ(book.spare(), -1);
  EXPECT_FALSE(book.releaseSpare());
  const int fd = book.holdSpare();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(book.holdSpare(), fd);  // one spare, not one per call
  EXPECT_GE(::fcntl(fd, F_GETFD), 0);
  EXPECT_TRUE(book.releaseSpare());
  EXPECT_EQ(book.spare(), -1);
  // Holds only while nothing else in the process opens a descriptor in between and gets the same
  // number.
  EXPECT_LT(::fcntl(fd, F_GETFD), 0);  // the descriptor is free for the process again
  EXPECT_GE(book.holdSpare(), 0);
}

}  // namespace
}  // namespace nubo
