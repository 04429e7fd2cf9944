// USB printers plugged in and pulled out, as the kernel tells it, without looking at the disk
// every so often: a source of device events and the thread that waits on it.
//
// The well-kept way is udev's monitor (libudev): it tells after udev's rules have run, so a node
// is announced once its owner and mode are set. Where no udev daemon runs (a container), nothing
// would ever come from it, and the device folder is watched with inotify instead: a node made or
// removed in DEV/usb, a change of its owner or mode, and the folder itself coming and going.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "printer/usb_identity.h"

namespace nubo {

class DeviceEventSource {
 public:
  virtual ~DeviceEventSource() = default;
  // A descriptor that becomes readable when an event is pending.
  virtual int fd() const = 0;
  // Takes every pending event; true when one of them concerns a USB printer.
  virtual bool drain() = 0;
  // What it listens to, for the log: "udev" or "inotify".
  virtual const char* name() const = 0;
};

// udev's monitor of USB printer devices; nothing when no udev daemon runs or the monitor cannot
// be made. udevControl is the daemon's control socket, whose presence says it runs.
std::unique_ptr<DeviceEventSource> openUdevEvents(
    const std::string& udevControl = "/run/udev/control");
// An inotify watch of DEV/usb (and of DEV, for the folder's coming and going); nothing when
// inotify cannot be used.
std::unique_ptr<DeviceEventSource> openDeviceFolderEvents(const DeviceRoots& roots);
// udev's monitor for the system's own folders where udev runs, else the folder watch.
std::unique_ptr<DeviceEventSource> openDeviceEvents(const DeviceRoots& roots);

// A source that tests fire by hand.
class TestDeviceEvents final : public DeviceEventSource {
 public:
  TestDeviceEvents();
  ~TestDeviceEvents() override;
  int fd() const override { return fd_; }
  bool drain() override;
  const char* name() const override { return "test"; }
  // An event about a USB printer, or (relevant false) about another device.
  void fire(bool relevant = true);

 private:
  int fd_ = -1;
  std::atomic<bool> relevant_{false};
};

// A thread that waits on the source and calls onChange once after each burst of events about
// USB printers (the events pending when it wakes, and those that come while onChange runs, make
// one more call, not one each). Stops and joins when destroyed; the stop does not wait for events.
class HotplugWatch {
 public:
  HotplugWatch(std::unique_ptr<DeviceEventSource> source, std::function<void()> onChange);
  ~HotplugWatch();
  HotplugWatch(const HotplugWatch&) = delete;
  HotplugWatch& operator=(const HotplugWatch&) = delete;

  // Whether it listens: false when no source could be made (nothing is then watched).
  bool listening() const { return source_ != nullptr; }

 private:
  void run();

  std::unique_ptr<DeviceEventSource> source_;
  std::function<void()> onChange_;
  int stop_ = -1;  // an eventfd
  std::thread thread_;
};

}  // namespace nubo
