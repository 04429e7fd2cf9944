#include "panel/connection_book.h"

#include <fcntl.h>
#include <unistd.h>

namespace nubo {

namespace {

// Descriptors kept back from the panel's connections for the rest of the agent: its log,
// configuration saves, the printer, the service's connections, a browser being started.
constexpr rlim_t kOtherDescriptors = 128;
// The cap when the process has no limit, or does not know it.
constexpr std::size_t kCapWithoutLimit = 1024;

}  // namespace

std::size_t ConnectionBook::capForLimit(rlim_t openFiles) {
  if (openFiles == RLIM_INFINITY) return kCapWithoutLimit;
  const rlim_t n = openFiles;
  return static_cast<std::size_t>(n > 2 * kOtherDescriptors ? n - kOtherDescriptors : n / 2);
}

std::size_t ConnectionBook::capForThisProcess() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return kCapWithoutLimit;
  return capForLimit(files.rlim_cur);
}

ConnectionBook::~ConnectionBook() {
  releaseSpare();
}

void ConnectionBook::add(ConnectionState& c) {
  entries_.emplace(c.order, &c);
}

void ConnectionBook::remove(const ConnectionState& c) {
  if (entries_.erase(c.order) > 0 && c.evicted) --evictedOpen_;
}

std::vector<ConnectionState*> ConnectionBook::all() const {
  std::vector<ConnectionState*> out;
  out.reserve(entries_.size());
  for (const auto& [order, c] : entries_) out.push_back(c);
  return out;
}

ConnectionState* ConnectionBook::victim() const {
  for (const auto& [order, c] : entries_) {
    if (!c->closed && c->expendable()) return c;
  }
  for (const auto& [order, c] : entries_) {
    if (!c->closed && c->idle) return c;
  }
  return nullptr;
}

void ConnectionBook::markEvicted(ConnectionState& c) {
  if (c.evicted) return;
  c.evicted = true;
  ++evictedOpen_;
}

int ConnectionBook::holdSpare() {
  if (spare_ < 0) spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return spare_;
}

bool ConnectionBook::releaseSpare() {
  if (spare_ < 0) return false;
  ::close(spare_);
  spare_ = -1;
  return true;
}

}  // namespace nubo
