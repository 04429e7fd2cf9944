// The network printers that announce raw printing over mDNS/DNS-SD (_pdl-datastream._tcp), as
// the Avahi daemon hears them. Browsing runs on Avahi's own thread; where the daemon does not run
// the list stays empty, and a daemon that starts later is picked up. Announcements that cannot
// be a printer to print to (this computer's own address, a multicast address, port 0 or 631)
// are left out.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/mutex.h"
#include "printer/network_discovery.h"

struct AvahiClient;
struct AvahiThreadedPoll;

namespace nubo {

// The DNS-SD service type of printers that take raw jobs on a TCP port.
inline constexpr const char* kRawPrintService = "_pdl-datastream._tcp";

class MdnsBrowser {
 public:
  // onChange runs on the browser's thread after each change of the list.
  explicit MdnsBrowser(std::function<void()> onChange);
  ~MdnsBrowser();
  MdnsBrowser(const MdnsBrowser&) = delete;
  MdnsBrowser& operator=(const MdnsBrowser&) = delete;

  // Whether it could reach the system's message bus (the daemon itself may come later).
  bool started() const { return poll_ != nullptr; }
  // The printers announced now, by name.
  std::vector<NetworkPrinter> printers() const EXCLUDES(mu_);
  // How many announcements it has resolved so far, offered or left out.
  std::size_t heard() const EXCLUDES(mu_);

  // Called from Avahi's thread (public only for its C callbacks).
  struct Key {
    int interface;
    std::string name, domain;
    auto operator<=>(const Key&) const = default;
  };
  void connect(AvahiClient* client);
  void reconnect();
  void found(const Key& key, NetworkPrinter printer) EXCLUDES(mu_);
  void lost(const Key& key) EXCLUDES(mu_);
  void resolved() EXCLUDES(mu_);
  void forgetAll() EXCLUDES(mu_);

 private:
  const std::function<void()> onChange_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ =
      nullptr;  // touched on Avahi's thread, or before it starts and after it ends

  mutable Mutex mu_;
  std::map<Key, NetworkPrinter> found_ GUARDED_BY(mu_);
  std::size_t heard_ GUARDED_BY(mu_) = 0;
};

}  // namespace nubo
