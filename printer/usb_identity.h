// USB printers as the kernel shows them: a device node /dev/usb/lpN per printer, numbered in the
// order the printers were plugged in, and in the system folder what each printer says it is (its
// IEEE 1284 device ID, its USB vendor and product numbers, its serial number). The number is not
// a name for a printer; what it says it is, is. Everything here only reads folders and files; no
// device is ever opened.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"

namespace nubo {

// Where the kernel's folders are: the device folder and the system folder. Tests lay out trees of
// their own.
struct DeviceRoots {
  std::string dev = "/dev";
  std::string sys = "/sys";
};

// One USB printer device node.
struct UsbPrinterNode {
  std::string name;  // lpN
  std::string path;  // DEV/usb/lpN
  // Nothing when the system folder does not say: no entry for it, or one that changed while it
  // was read (the printer went, or another took its number).
  std::optional<UsbIdentity> identity;
};

// The USB printer device nodes there are now, by number.
std::vector<UsbPrinterNode> usbPrinterNodes(const DeviceRoots& roots);

// N of a kernel printer device's name lpN; nothing for any other name.
std::optional<int> usbPrinterNumber(std::string_view name);

// lpN when target is the device node DEV/usb/lpN under roots; empty for any other target.
std::string usbNodeName(const DeviceRoots& roots, std::string_view target);

// What the printer at node name (lpN) says it is, from the system folder: nothing when there is
// no entry for it, when it tells nothing, or when the entry was replaced while it was read.
// Texts are cut at a bound, made valid UTF-8 (a byte that is not becomes U+FFFD) and freed of
// control characters, so what is read can be stored and compared with a later reading.
std::optional<UsbIdentity> readUsbIdentity(const DeviceRoots& roots, std::string_view name);

// The identity of target when it is a USB printer device node under roots that says what it is.
std::optional<UsbIdentity> identityOfTarget(const DeviceRoots& roots, std::string_view target);

// The value of the first of keys (compared without regard to letter case) in an IEEE 1284 device
// ID, "KEY:value;KEY:value;", without surrounding blanks; empty when none is there.
std::string deviceIdField(std::string_view deviceId, std::initializer_list<std::string_view> keys);

// The maker, model and serial number to show: from the 1284 device ID, else from the USB strings.
std::string makerOf(const UsbIdentity& id);
std::string modelOf(const UsbIdentity& id);
std::string serialOf(const UsbIdentity& id);

// Whether seen is the printer chosen: the same USB vendor and product, the same serial number
// (none on both counts), the same maker and model in the 1284 device ID.
bool samePrinter(const UsbIdentity& chosen, const UsbIdentity& seen);

}  // namespace nubo
