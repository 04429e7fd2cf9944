/*
 * Builds and removes the files of fake printers on the real file system under root_. plug() writes
 * a USB device folder with its interface inside, ties it to the class folder by links in both
 * directions, and adds the node; unplug() follows the same links back to find what to delete.
 * plugged_ numbers the device folders, so a name plugged in again gets a new one.
 */
#include "tests/support/fake_usb_tree.h"

#include <filesystem>
#include <fstream>

namespace nubo::test {

namespace fs = std::filesystem;

// The vendor and product ids are the defaults of FakeUsbPrinter.
FakeUsbPrinter approxPos58(std::string serial) {
  FakeUsbPrinter p;
  p.deviceId = "MFG:Approx;CMD:ESC/POS;MDL:appPOS58MU;CLS:PRINTER;";
  p.serial = std::move(serial);
  p.manufacturer = "Approx";
  p.product = "POS58 Printer USB";
  return p;
}

FakeUsbPrinter laserPrinter() {
  FakeUsbPrinter p;
  p.deviceId = "MFG:HP;CMD:PJL,PCL;MDL:LaserJet 1020;CLS:PRINTER;";
  p.vendorId = "03f0";
  p.productId = "2b17";
  p.serial = "CNB1234567";
  p.manufacturer = "Hewlett-Packard";
  p.product = "HP LaserJet 1020";
  return p;
}

FakeUsbTree::FakeUsbTree(std::string root) : root_(std::move(root)) {
  fs::create_directories(root_ + "/dev/usb");
  fs::create_directories(root_ + "/sys/class/usbmisc");
}

std::string FakeUsbTree::device(const std::string& name) const {
  return root_ + "/dev/usb/" + name;
}

// Follows the class link and then "device"; canonical() throws when name has no system entry.
std::string FakeUsbTree::interfaceOf(const std::string& name) const {
  return fs::canonical(root_ + "/sys/class/usbmisc/" + name + "/device").string();
}

void FakeUsbTree::plugNodeOnly(const std::string& name) {
  fs::create_directories(root_ + "/dev/usb");
  std::ofstream(device(name)).flush();
}

void FakeUsbTree::plug(const std::string& name, const FakeUsbPrinter& p, const std::string& node) {
  // The first plug gives 1-1 with the interface 1-1:1.0 inside it. The link targets below start
  // with root_ as given, so root must be an absolute path.
  const std::string usbDevice =
      root_ + "/sys/devices/pci0000:00/usb1/1-" + std::to_string(++plugged_);
  const std::string interface = usbDevice + "/" + fs::path(usbDevice).filename().string() + ":1.0";
  fs::create_directories(interface + "/usbmisc/" + name);
  const auto put = [](const std::string& path, const std::string& text) {
    if (!text.empty()) std::ofstream(path) << text << "\n";
  };
  put(interface + "/ieee1284_id", p.deviceId);
  put(usbDevice + "/idVendor", p.vendorId);
  put(usbDevice + "/idProduct", p.productId);
  put(usbDevice + "/serial", p.serial);
  put(usbDevice + "/manufacturer", p.manufacturer);
  put(usbDevice + "/product", p.product);
  fs::create_directory_symlink(interface + "/usbmisc/" + name,
                               root_ + "/sys/class/usbmisc/" + name);
  fs::create_directory_symlink(interface, interface + "/usbmisc/" + name + "/device");
  // As the kernel does it: the system entry first, the node last.
  fs::create_directories(root_ + "/dev/usb");
  if (node.empty()) {
    std::ofstream(device(name)).flush();
  } else {
    fs::create_symlink(node, device(name));
  }
}

void FakeUsbTree::unplug(const std::string& name) {
  // The node goes first, then the system entry.
  fs::remove(device(name));
  const std::string link = root_ + "/sys/class/usbmisc/" + name;
  std::error_code ec;
  // Resolved before the class link goes, as that link is the way to the device folder. A node from
  // plugNodeOnly() has none: ec is set and only the node is removed.
  const fs::path interface = fs::canonical(link + "/device", ec);
  fs::remove(link);
  if (!ec) fs::remove_all(interface.parent_path());
}

}  // namespace nubo::test
