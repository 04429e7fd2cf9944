// The panel server's book of its connections: the most it holds at once, which one it gives up
// when it needs room, and a descriptor held in reserve for the moment the process has none left.
// It knows no sockets: the server keeps each connection's state true and closes the connection
// the book names. Only the server's I/O thread uses it.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace nubo {

// What the book knows of one connection; the server's session is one.
struct ConnectionState {
  explicit ConnectionState(std::uint64_t order) : order(order) {}

  const std::uint64_t order;  // of acceptance: the oldest goes first
  bool idle = true;           // waiting for a request's header
  bool readingBody = false;   // reading the body of an admitted request
  bool refused = false;       // answered with a refusal, draining before the close
  bool streaming = false;     // an open event stream: the shutdown closes it at once
  bool provedSecret = false;  // a request on it showed the token or the secret
  bool closed = false;        // closed by the shutdown or given up for another
  bool evicted = false;       // given up for another connection

  // What may be closed to make room when descriptors run short: a refusal being drained, or a
  // connection that has shown no secret and only waits for or reads a request.
  bool expendable() const { return refused || (!provedSecret && (idle || readingBody)); }
};

class ConnectionBook {
 public:
  // The most connections for an open-files limit (RLIM_INFINITY when there is none): the limit
  // less what the rest of the agent may need.
  static std::size_t capForLimit(rlim_t openFiles);
  // The same for this process's limit now.
  static std::size_t capForThisProcess();

  explicit ConnectionBook(std::size_t cap) : cap_(cap) {}
  ~ConnectionBook();  // closes the spare descriptor
  ConnectionBook(const ConnectionBook&) = delete;
  ConnectionBook& operator=(const ConnectionBook&) = delete;

  // A connection accepted, and one whose handling has ended (given up or not).
  void add(ConnectionState& c);
  void remove(const ConnectionState& c);

  // Connections whose handling has not ended, those given up included.
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Those not given up: what counts against the cap.
  std::size_t open() const { return entries_.size() - evictedOpen_; }
  bool full() const { return open() >= cap_; }
  std::size_t cap() const { return cap_; }
  // Every connection in the book, oldest first.
  std::vector<ConnectionState*> all() const;

  // The connection to give up for room: the oldest expendable one; failing that, the oldest
  // that waits for a next request of a client that showed a secret (a browser opens a new one
  // when it needs it). Never an event stream or a request at work, nor one already closed.
  // Null when there is none.
  ConnectionState* victim() const;
  // Marks c given up: it no longer counts against the cap, though its handling goes on until
  // the server has closed it and removes it.
  void markEvicted(ConnectionState& c);

  // The spare descriptor: held open until the process runs out, then closed for a moment to
  // take a waiting client off the queue and close it rather than leave it waiting for ever.
  // holdSpare opens it unless it is held; -1 while none could be opened.
  int holdSpare();
  int spare() const { return spare_; }
  // Closes it, freeing one descriptor; false when none was held.
  bool releaseSpare();

 private:
  std::map<std::uint64_t, ConnectionState*> entries_;  // by order of acceptance
  std::size_t evictedOpen_ = 0;                        // given up, handling not ended yet
  const std::size_t cap_;
  int spare_ = -1;
};

}  // namespace nubo
