// Device and system folders laid out as the kernel lays them out for USB printers, under a folder
// of the test's own: DEV/usb/lpN, and SYS/class/usbmisc/lpN whose "device" is the printer's USB
// interface (with ieee1284_id) inside its USB device (idVendor, idProduct, serial, manufacturer,
// product). Printers come and go as a test plugs and unplugs them.
#pragma once

#include <string>

#include "printer/usb_identity.h"

namespace nubo::test {

// What a fake USB printer says of itself; an empty text leaves its file out.
struct FakeUsbPrinter {
  std::string deviceId;  // ieee1284_id
  std::string vendorId = "0416";
  std::string productId = "5011";
  std::string serial;
  std::string manufacturer;
  std::string product;
};

// An Approx appPOS58MU without a serial number, and others like it.
FakeUsbPrinter approxPos58(std::string serial = "");
FakeUsbPrinter laserPrinter();

class FakeUsbTree {
 public:
  // The folders go under root (root/dev, root/sys); root is the test's.
  explicit FakeUsbTree(std::string root);

  DeviceRoots roots() const { return {root_ + "/dev", root_ + "/sys"}; }
  // DEV/usb/name.
  std::string device(const std::string& name) const;

  // Plugs printer in as name (lpN). The node is a plain file, or a link to node when it is given
  // (a pseudo-terminal that stands in for a printer that answers).
  void plug(const std::string& name, const FakeUsbPrinter& printer, const std::string& node = "");
  // Only the node, with no system entry (a container with its own /dev).
  void plugNodeOnly(const std::string& name);
  void unplug(const std::string& name);

  // The folder of the USB interface of name, where ieee1284_id is.
  std::string interfaceOf(const std::string& name) const;

 private:
  std::string root_;
  int plugged_ = 0;  // each plug gets a USB device folder of its own
};

}  // namespace nubo::test
