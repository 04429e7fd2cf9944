/*
 * Turns the coming and going of USB printers into calls of a function. openDeviceEvents picks a
 * source, a udev monitor or an inotify watch on the device folder, and a HotplugWatch polls the
 * source's descriptor on its own thread, next to an eventfd that stops it. When the source is
 * readable, drain() empties it and says whether a printer was concerned; only then does the
 * callback run, on that same thread. The sources take no lock, so each is to be drained from one
 * thread.
 */
#include "printer/hotplug.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"

namespace nubo {

namespace {

class UdevEvents final : public DeviceEventSource {
 public:
  // Takes over the caller's references to both objects; the destructor gives them back.
  UdevEvents(udev* u, udev_monitor* monitor) : udev_(u), monitor_(monitor) {}
  ~UdevEvents() override {
    udev_monitor_unref(monitor_);
    udev_unref(udev_);
  }
  int fd() const override { return udev_monitor_get_fd(monitor_); }
  const char* name() const override { return "udev"; }

  bool drain() override {
    bool relevant = false;
    // The monitor's socket does not block: this ends when nothing is pending.
    while (udev_device* device = udev_monitor_receive_device(monitor_)) {
      // usbmisc also holds other USB devices (hiddevN); printers are lpN.
      const char* name = udev_device_get_sysname(device);
      // The loop goes on after a first printer is found, because a device left in the socket would
      // keep fd() readable and wake the watch again.
      if (name != nullptr && usbPrinterNumber(name)) relevant = true;
      udev_device_unref(device);
    }
    return relevant;
  }

 private:
  udev* udev_;
  udev_monitor* monitor_;
};

class FolderEvents final : public DeviceEventSource {
 public:
  explicit FolderEvents(DeviceRoots roots) : roots_(std::move(roots)) {}
  ~FolderEvents() override {
    if (fd_ >= 0) ::close(fd_);
  }

  bool open() {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return false;
    devWatch_ = ::inotify_add_watch(
        fd_, roots_.dev.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ONLYDIR);
    if (devWatch_ < 0) return false;
    // The usb folder may be missing now, so a failure here is not an error: the watch on its
    // parent reports when it is made.
    watchUsbFolder();
    return true;
  }

  int fd() const override { return fd_; }
  const char* name() const override { return "inotify"; }

  bool drain() override {
    bool relevant = false;
    alignas(inotify_event) char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (const char* at = buf; at < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(at);
        // The kernel pads a name with zero bytes and len counts them: lp0 comes with len 16, so
        // the step is 16 + 16 = 32 bytes, while the string_view stops at the first zero.
        at += sizeof(inotify_event) + e->len;
        const std::string_view name = e->len > 0 ? std::string_view(e->name) : std::string_view();
        // An overflow event has wd -1, the value usbWatch_ holds without a folder, so it is tested
        // before the watches are compared.
        if (e->mask & IN_Q_OVERFLOW) {
          // Events were lost: whatever they were, look again.
          relevant = true;
          if (usbWatch_ < 0) watchUsbFolder();
        } else if (e->wd == devWatch_ && name == "usb") {
          relevant = true;
          // Nodes made before this watch is in place raise no event, but relevant is already true,
          // so the caller still learns of a change.
          if (e->mask & (IN_CREATE | IN_MOVED_TO)) watchUsbFolder();
        } else if (e->wd == usbWatch_ && usbWatch_ >= 0) {
          if (e->mask & IN_IGNORED) {
            usbWatch_ = -1;  // the folder went; it is watched again when it comes back
            relevant = true;
          } else if (usbPrinterNumber(name)) {
            relevant = true;
          }
        }
      }
    }
    return relevant;
  }

 private:
  void watchUsbFolder() {
    const std::string usb = roots_.dev + "/usb";
    // Watching a folder that is already watched returns the same descriptor; a missing one gives
    // -1. IN_ATTRIB matters because a node can be made first and get its owner or mode later.
    usbWatch_ = ::inotify_add_watch(
        fd_, usb.c_str(),
        IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM | IN_ONLYDIR);
  }

  const DeviceRoots roots_;
  int fd_ = -1;
  int devWatch_ = -1;
  int usbWatch_ = -1;
};

}  // namespace

std::unique_ptr<DeviceEventSource> openUdevEvents(const std::string& udevControl) {
  // Without its daemon, udev's monitor would listen for good and hear nothing.
  if (::access(udevControl.c_str(), F_OK) != 0) return nullptr;
  udev* u = udev_new();
  if (u == nullptr) return nullptr;
  udev_monitor* monitor = udev_monitor_new_from_netlink(u, "udev");
  if (monitor == nullptr) {
    udev_unref(u);
    return nullptr;
  }
  // From here the source owns both references, so the failing return below releases them too.
  auto source = std::make_unique<UdevEvents>(u, monitor);
  if (udev_monitor_filter_add_match_subsystem_devtype(monitor, "usbmisc", nullptr) < 0 ||
      udev_monitor_enable_receiving(monitor) < 0) {
    return nullptr;
  }
  return source;
}

std::unique_ptr<DeviceEventSource> openDeviceFolderEvents(const DeviceRoots& roots) {
  auto source = std::make_unique<FolderEvents>(roots);
  if (!source->open()) return nullptr;
  return source;
}

std::unique_ptr<DeviceEventSource> openDeviceEvents(const DeviceRoots& roots) {
  // udev speaks of the system's own devices; a device folder of another place is watched itself.
  if (roots.dev == DeviceRoots{}.dev) {
    if (auto udev = openUdevEvents()) return udev;
  }
  return openDeviceFolderEvents(roots);
}

TestDeviceEvents::TestDeviceEvents() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

TestDeviceEvents::~TestDeviceEvents() {
  if (fd_ >= 0) ::close(fd_);
}

// One read resets the counter however many times fire() ran. It comes before the flag is taken: in
// the other order, a fire() between the two would lose its wake-up and leave its flag unseen.
bool TestDeviceEvents::drain() {
  std::uint64_t count = 0;
  while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
  return relevant_.exchange(false);
}

void TestDeviceEvents::fire(bool relevant) {
  // Set before the write, so that a thread woken by the write finds the flag up.
  if (relevant) relevant_ = true;
  const std::uint64_t one = 1;
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

HotplugWatch::HotplugWatch(std::unique_ptr<DeviceEventSource> source,
                           std::function<void()> onChange)
    : source_(std::move(source)),
      onChange_(std::move(onChange)),
      stop_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (source_ == nullptr || stop_ < 0) {
    // Dropping the source makes listening() false, and with no thread started the destructor has
    // nothing to join.
    source_.reset();
    return;
  }
  thread_ = std::thread([this] { run(); });
}

HotplugWatch::~HotplugWatch() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    while (::write(stop_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    // The thread polls stop_ and uses source_, so both must outlive it; a callback in progress is
    // waited for.
    thread_.join();
  }
  if (stop_ >= 0) ::close(stop_);
}

void HotplugWatch::run() {
  pollfd fds[2] = {{source_->fd(), POLLIN, 0}, {stop_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      logf("vigilar las impresoras USB: %s", std::string(std::strerror(errno)));
      return;
    }
    // Looked at first, so a stop wins over events still pending.
    if (fds[1].revents != 0) return;
    // These conditions would make poll return at once each time, so going on would spin.
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      logf("vigilar las impresoras USB: %s dejó de avisar", std::string(source_->name()));
      return;
    }
    if (!source_->drain()) continue;
    // An exception leaving the thread's function would end the process; a failed callback is
    // logged and the next event tried.
    try {
      onChange_();
    } catch (const std::exception& e) {
      logf("vigilar las impresoras USB: %v", std::string(e.what()));
    }
  }
}

}  // namespace nubo
