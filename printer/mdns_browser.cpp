/*
 * Keeps a live map of the printers that announce themselves, fed by Avahi callbacks. onClient
 * starts browsing once the daemon runs, onBrowsed resolves each new service or drops one that
 * left, and onResolved turns an address into an entry of found_. The callbacks run on Avahi's
 * thread while others read through printers() and heard(), so found_ and heard_ are touched only
 * under mu_. onChange_ is called after mu_ is released, so it may call printers() itself.
 */
#include "printer/mdns_browser.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include "core/log.h"
#include "core/utf8.h"

namespace nubo {

namespace {

void onResolved(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                AvahiResolverEvent event, const char* name, const char*, const char* domain,
                const char*, const AvahiAddress* address, uint16_t port, AvahiStringList*,
                AvahiLookupResultFlags, void* self) {
  auto* browser = static_cast<MdnsBrowser*>(self);
  if (event == AVAHI_RESOLVER_FOUND && address != nullptr && address->proto == AVAHI_PROTO_INET) {
    const in_addr at{address->data.ipv4.address};
    // The key holds the raw name, not the printable one, because onBrowsed builds its key from the
    // raw name when the service is removed and the two must match.
    const MdnsBrowser::Key key{interface, name ? name : "", domain ? domain : ""};
    if (offerableAddress(at, port, ownAddresses())) {
      browser->found(key, NetworkPrinter{printableUtf8(key.name), ipv4Text(at), port,
                                         networkTarget(at, port), "mdns"});
    } else {
      // A service already listed may have moved to an address that cannot be offered, so its old
      // entry has to go.
      browser->lost(key);
    }
    // Counted after the map is updated: whoever sees heard() grow finds the result already in
    // printers().
    browser->resolved();
  }
  avahi_service_resolver_free(resolver);
}

void onBrowsed(AvahiServiceBrowser* b, AvahiIfIndex interface, AvahiProtocol protocol,
               AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
               AvahiLookupResultFlags, void* self) {
  auto* browser = static_cast<MdnsBrowser*>(self);
  switch (event) {
    case AVAHI_BROWSER_NEW:
      // Resolved afresh on every announcement: an address that changed replaces the old one.
      avahi_service_resolver_new(avahi_service_browser_get_client(b), interface, protocol, name,
                                 type, domain, AVAHI_PROTO_INET, AvahiLookupFlags(0), onResolved,
                                 self);
      break;
    case AVAHI_BROWSER_REMOVE:
      browser->lost(MdnsBrowser::Key{interface, name ? name : "", domain ? domain : ""});
      break;
    default:
      break;
  }
}

// Avahi may call this from inside avahi_client_new, before client_ is assigned, so connect gets
// the client as an argument.
void onClient(AvahiClient* client, AvahiClientState state, void* self) {
  auto* browser = static_cast<MdnsBrowser*>(self);
  if (state == AVAHI_CLIENT_S_RUNNING) {
    browser->connect(client);
  } else if (state == AVAHI_CLIENT_FAILURE &&
             avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) {
    // The daemon went away (it was restarted, or stopped): wait for it to come back.
    browser->reconnect();
  } else if (state == AVAHI_CLIENT_CONNECTING || state == AVAHI_CLIENT_FAILURE) {
    browser->forgetAll();
  }
}

}  // namespace

MdnsBrowser::MdnsBrowser(std::function<void()> onChange) : onChange_(std::move(onChange)) {
  poll_ = avahi_threaded_poll_new();
  if (poll_ == nullptr) return;
  int error = 0;
  // With NO_FAIL the client waits for a daemon that is not running yet instead of failing; it
  // fails only without a message bus at all.
  client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, onClient, this,
                             &error);
  if (client_ == nullptr || avahi_threaded_poll_start(poll_) < 0) {
    logf("las impresoras de red que se anuncian no se oirán: %s",
         std::string(avahi_strerror(error)));
    // The client has its watches in the poll, so it is freed first. Both pointers end up null,
    // which makes started() false and leaves the destructor nothing to do.
    if (client_ != nullptr) avahi_client_free(client_);
    client_ = nullptr;
    avahi_threaded_poll_free(poll_);
    poll_ = nullptr;
  }
}

MdnsBrowser::~MdnsBrowser() {
  if (poll_ == nullptr) return;
  // Stopping waits for Avahi's thread to end, so no callback can run while the client and the
  // members go away.
  avahi_threaded_poll_stop(poll_);
  if (client_ != nullptr) avahi_client_free(client_);
  avahi_threaded_poll_free(poll_);
}

void MdnsBrowser::connect(AvahiClient* client) {
  // The browser belongs to the client and goes with it.
  if (avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, kRawPrintService,
                                nullptr, AvahiLookupFlags(0), onBrowsed, this) == nullptr) {
    logf("buscar impresoras de red anunciadas: %s",
         std::string(avahi_strerror(avahi_client_errno(client))));
  }
}

// A disconnected client does not recover, so a new one replaces it. Freeing the old one also ends
// its browser; onClient starts another when the daemon is back.
void MdnsBrowser::reconnect() {
  forgetAll();
  avahi_client_free(client_);
  int error = 0;
  client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, onClient, this,
                             &error);
}

void MdnsBrowser::found(const Key& key, NetworkPrinter printer) {
  bool changed;
  {
    MutexLock lock(mu_);
    // try_emplace gets a copy, so printer is still whole for the comparison and the move below.
    // The same announcement heard again leaves changed false and calls nobody.
    auto [it, added] = found_.try_emplace(key, printer);
    changed = added || it->second != printer;
    it->second = std::move(printer);
  }
  if (changed && onChange_) onChange_();
}

void MdnsBrowser::lost(const Key& key) {
  bool changed;
  {
    MutexLock lock(mu_);
    changed = found_.erase(key) > 0;
  }
  if (changed && onChange_) onChange_();
}

void MdnsBrowser::forgetAll() {
  bool changed;
  {
    MutexLock lock(mu_);
    changed = !found_.empty();
    found_.clear();
  }
  if (changed && onChange_) onChange_();
}

void MdnsBrowser::resolved() {
  MutexLock lock(mu_);
  ++heard_;
}

std::size_t MdnsBrowser::heard() const {
  MutexLock lock(mu_);
  return heard_;
}

// The order is that of Key: interface, then name, then domain. A printer heard on two interfaces
// appears twice here; NetworkDiscovery::printers keeps one per target.
std::vector<NetworkPrinter> MdnsBrowser::printers() const {
  MutexLock lock(mu_);
  std::vector<NetworkPrinter> out;
  for (const auto& [key, printer] : found_) out.push_back(printer);
  return out;
}

}  // namespace nubo
