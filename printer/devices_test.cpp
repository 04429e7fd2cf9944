/*
 * Exercises target recognition, ticket-word matching, classification of a listing, the choice of a
 * suggestion and the JSON form. Listings are either built by hand, with the computed fields left
 * false, or read by platformListing from a temporary tree that imitates /dev and /sys, so those
 * cases need no printer attached. The listing then passes through discoverDevices, which fills the
 * computed fields and the suggestion, and the result is compared field by field or as one JSON
 * text. One test reads the real /dev/usb instead and derives its expectation from what it finds
 * there.
 */
#include "printer/devices.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/json_writer.h"
#include "printer/printer_platform.h"
#include "tests/support/printer_fixture.h"
#include "tests/support/temp_dir.h"

namespace nubo {
namespace {

TEST(PrinterTarget, AbsolutePathOrComWithUpToThreeDigits) {
  struct Case {
    std::string target;
    bool looks;
  } cases[] = {
      {"/dev/usb/lp0", true},
      {"COM3", true},
      {"com12", true},
      {"cOm999", true},
      {"/", true},
      {"/a b/é", true},
      {"/dev/usb/lp0\r", true},
      {"COM1234", false},
      {"COM", false},
      {"LPT1", false},
      {"", false},
      {"POS-58", false},
      {"dev/usb/lp0", false},
      {" /dev/usb/lp0", false},
      {"/dev/usb/lp0\n", false},
      {"/dev\n/lp0", false},
      {"COM3 ", false},
      {"COM3/x", false},
      {"COM١", false},  // digits other than ASCII ones
      {"tcp://192.168.1.50:9100", true},
      {"tcp://impresora", true},
      {"TCP://caja.local:9101", true},
      {"tcp://[fe80::1]:9100", true},
      {"tcp://[::1]", true},
      {"tcp://impresora:99999", false},
      {"tcp://impresora:0", false},
      {"tcp://", false},
      {"tcp://a b", false},
      {"tcp://impresora\n", false},
      {"tcp://impresora:9100/cola", false},
      {"udp://impresora:9100", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(c.looks, looksLikeTicketPrinter(c.target));
  }
}

// The words are searched for inside the text, so no word boundary is needed. "tÉrmica" matches
// because the bytes C3 89 are first turned into C3 A9, the only accented spelling the pattern has.
// "Térmico" fails on its last letter, and the generic driver name allows at most one blank on each
// side of its slash.
TEST(TicketWords, AnyWordAnywhereInAnyCase) {
  struct Case {
    std::string text;
    bool matches;
  } cases[] = {
      {"POS-58", true},
      {"EPSON TM-T20", false},
      {"Impresora TÉRMICA", true},
      {"impresora térmica", true},
      {"Impresora Termica", true},
      {"tÉrmica", true},
      {"Térmico", false},
      {"Receipt", true},
      {"XPrinter XP-80", true},
      {"Generic / Text Only", true},
      {"Generic/Text Only", true},
      {"generic  / text", false},  // two blanks before the slash
      {"Approx appPOS80AM", true},
      {"Thermal", true},
      {"Brother HL-L2350", false},
      {"Velanu Ticket 58mm", true},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.matches, hasTicketWords(c.text));
  }
}

// Leaves the three computed flags false, so a true one in a result must have been set by
// discoverDevices. The status "Idle" is there to show that classification passes it on unchanged.
PrinterInfo printer(std::string name, std::string driver, std::string port) {
  return PrinterInfo{
      std::move(name), std::move(driver), std::move(port), false, false, "Idle", false};
}

TEST(Discovery, ClassifiesTheListing) {
  Devices listing;
  // Each printer tries one rule. "Receipt PDF" has ticket words but "pdf" rules it out. The
  // lower-case "velanu ticket 58mm" is likely by its words, yet it is not the agent's own queue,
  // because that name is compared exactly. Ports are written in mixed case because they are
  // matched without regard to it.
  listing.Printers = {
      printer("POS-58", "Generic", "usb001"),
      printer("Receipt PDF", "Thermal", "FILE:"),
      printer("Office", "HP Universal", "USB002"),
      printer("Velanu Ticket 58mm", "Generic / Text Only", "USB003"),
      printer("velanu ticket 58mm", "Generic", "USB004"),
      printer("Second on 002", "Thermal", "usb002"),
  };
  // USB003 and USB004 are missing here, so the printers on them count as not present. USB009 is
  // plugged in but has no printer, which must leave its InUseBy empty.
  listing.USB = {
      USBPort{"USB001", true, "USB Printing Support", "POS58", ""},
      USBPort{"USB002", true, "", "", ""},
      USBPort{"USB002", false, "", "", ""},  // the later port of a name counts
      USBPort{"USB009", true, "", "", ""},
  };
  listing.COM = {COMPort{"COM3", "Prolific USB-to-Serial"}};

  const Devices d = discoverDevices(listing);
  // One row per printer, in the order of listing.Printers. Rows three and six are not present
  // because the second USB002 entry overwrites the first one's true with false.
  struct Want {
    bool likely, present, isVelanu;
  } want[] = {
      {true, true, false}, {false, false, false}, {false, false, false},
      {true, false, true}, {true, false, false},  {true, false, false},
  };
  // Stops the test on a wrong size, since the loop below uses the same index for want, which has
  // six rows.
  ASSERT_EQ(6u, d.Printers.size());
  for (std::size_t i = 0; i < d.Printers.size(); ++i) {
    SCOPED_TRACE(d.Printers[i].Name);
    EXPECT_EQ(want[i].likely, d.Printers[i].Likely);
    EXPECT_EQ(want[i].present, d.Printers[i].Present);
    EXPECT_EQ(want[i].isVelanu, d.Printers[i].IsVelanu);
    EXPECT_EQ("Idle", d.Printers[i].Status);
  }
  EXPECT_EQ("POS-58", d.USB[0].InUseBy);
  EXPECT_EQ("Second on 002", d.USB[1].InUseBy);  // the last printer on the port
  EXPECT_EQ("", d.USB[3].InUseBy);
  // POS-58 is the only printer both present and likely, so the first pass of pickPrinter takes it
  // before the own queue is considered.
  EXPECT_EQ("POS-58", d.Suggested);
}

// The passes run in order: a present printer that is likely or the own queue, then the own queue
// even when absent, then a likely printer whose driver does not name Microsoft. In "present own
// queue" the PDF driver makes Likely false, so being the own queue is what selects it. With no USB
// ports nothing is present, so the first pass finds nothing.
TEST(Discovery, SuggestionPasses) {
  struct Case {
    const char* name;
    std::vector<PrinterInfo> printers;
    std::vector<USBPort> usb;
    std::string suggested;
  } cases[] = {
      {"present likely beats the own queue",
       {printer("Velanu Ticket 58mm", "Generic", "USB009"), printer("POS80", "x", "USB001")},
       {USBPort{"USB001", true, "", "", ""}},
       "POS80"},
      {"present own queue",
       {printer("POS80", "x", "LPT1"), printer("Velanu Ticket 58mm", "PDF", "USB001")},
       {USBPort{"USB001", true, "", "", ""}},
       "Velanu Ticket 58mm"},
      {"own queue beats likely ones that are not present",
       {printer("POS80", "x", "LPT1"), printer("Velanu Ticket 58mm", "Generic", "USB001")},
       {},
       "Velanu Ticket 58mm"},
      {"Microsoft driver only when present",
       {printer("Receipt", "Microsoft Text Only", "USB001"), printer("Thermal", "x", "LPT1")},
       {},
       "Thermal"},
      {"Microsoft driver, present",
       {printer("Thermal", "x", "LPT1"), printer("Receipt", "MICROSOFT Text", "usb001")},
       {USBPort{"USB001", true, "", "", ""}},
       "Receipt"},
      {"nothing likely",
       {printer("Office", "HP", "USB001"), printer("Save as PDF", "POS", "")},
       {},
       ""},
      {"empty listing", {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Devices listing;
    listing.Printers = c.printers;
    listing.USB = c.usb;
    const Devices d = discoverDevices(listing);
    EXPECT_EQ(c.suggested, d.Suggested);
    // The flags are already computed in d, and pickPrinter reads those and not Suggested, so
    // asking again must give the same name.
    EXPECT_EQ(c.suggested, pickPrinter(d));
  }
}

// A device folder and a system folder laid out as the kernel lays them out for USB printers:
// /dev/usb/lpN, and /sys/class/usbmisc/lpN/device pointing at the USB interface, whose parent
// folder is the USB device with its manufacturer and product.
class UsbListingTree : public ::testing::Test {
 protected:
  // Adds lpN; an empty maker and product leave the system folder without it.
  void plug(const std::string& name, const std::string& maker, const std::string& product) {
    const std::string usb = tmp_.file("dev/usb");
    std::filesystem::create_directories(usb);
    // Opening the stream creates an empty plain file in place of the device node.
    std::ofstream(usb + "/" + name).flush();
    if (maker.empty() && product.empty()) return;
    // The name is part of the folder, so every plugged printer has its own device: lp0 gets 1-lp0,
    // with the interface 1-lp0:1.0 inside it.
    const std::string device = tmp_.file("sys/devices/pci0000:00/usb1/1-" + name);
    const std::string interface = device + "/1-" + name + ":1.0";
    std::filesystem::create_directories(interface + "/usbmisc/" + name);
    // The value ends in a line feed, as in the kernel's own files; the expected listings hold the
    // text without it.
    std::ofstream(device + "/manufacturer") << maker << "\n";
    std::ofstream(device + "/product") << product << "\n";
    std::filesystem::create_directories(tmp_.file("sys/class/usbmisc"));
    // Throws if the link already exists, so a name with an identity can be plugged only once per
    // test.
    std::filesystem::create_directory_symlink(interface + "/usbmisc/" + name,
                                              tmp_.file("sys/class/usbmisc/" + name));
    std::filesystem::create_directory_symlink(interface,
                                              interface + "/usbmisc/" + name + "/device");
  }
  std::string device(const std::string& name) const { return tmp_.file("dev/usb/" + name); }

  test::TempDir tmp_;
  // Must stay declared after tmp_: members are initialised in declaration order, and these paths
  // are taken from it.
  const DeviceRoots roots_{tmp_.file("dev"), tmp_.file("sys")};
};

// lp10 is created first but expected last, so the order cannot be that of creation. It has no
// identity, which must give an empty driver without the joining blank.
TEST_F(UsbListingTree, EveryUsbPrinterIsListedWithWhatItSaysOfItself) {
  plug("lp10", "", "");
  plug("lp0", "STMicroelectronics", "POS58 Printer USB");
  plug("lp1", "HP", "LaserJet 1020");
  plug("lp", "x", "y");    // not a printer device's name
  plug("lpt0", "x", "y");  // nor this
  plug("lp-1", "x", "y");  // nor this
  std::filesystem::create_directories(tmp_.file("dev/usb/hiddev0"));

  const Devices listing = platformListing(roots_);
  JsonWriter w;
  writeJSON(w, discoverDevices(listing));
  // The temporary folder's path differs between runs, so the device paths are spliced into the
  // expected text. The lists that platformListing leaves unfilled, com and network, must appear as
  // null.
  const std::string lp0 = device("lp0"), lp1 = device("lp1"), lp10 = device("lp10");
  EXPECT_EQ(R"({"printers":[)"
            R"({"name":")" +
                lp0 + R"(","driver":"STMicroelectronics POS58 Printer USB","port":")" + lp0 +
                R"(","likely":true,"present":true,"status":"Lista","is_velanu":false},)"
                R"({"name":")" +
                lp1 + R"(","driver":"HP LaserJet 1020","port":")" + lp1 +
                R"(","likely":false,"present":true,"status":"Lista","is_velanu":false},)"
                R"({"name":")" +
                lp10 + R"(","driver":"","port":")" + lp10 +
                R"(","likely":false,"present":true,"status":"Lista","is_velanu":false}],)"
                R"("usb":[{"port":")" +
                lp0 +
                R"(","present":true,"description":"STMicroelectronics",)"
                R"("device":"POS58 Printer USB","in_use_by":")" +
                lp0 +
                R"("},)"
                R"({"port":")" +
                lp1 +
                R"(","present":true,"description":"HP","device":"LaserJet 1020",)"
                R"("in_use_by":")" +
                lp1 +
                R"("},)"
                R"({"port":")" +
                lp10 +
                R"(","present":true,"description":"","device":"",)"
                R"("in_use_by":")" +
                lp10 +
                R"("}],)"
                R"("com":null,"suggested":")" +
                lp0 + R"(","network":null})",
            w.str());
}

// Both devices are present, so only the words decide: "HP LaserJet 1020" has none, while "Approx
// appPOS58MU" has several. Setup must reach the same device as autodetection.
TEST_F(UsbListingTree, AThermalPrinterIsChosenEvenWhenItIsNotTheFirst) {
  plug("lp0", "HP", "LaserJet 1020");
  plug("lp3", "Approx", "appPOS58MU");
  EXPECT_EQ(device("lp3"), autodetectExisting(roots_));
  SetupResult found;
  ASSERT_TRUE(setupPrinterIn(roots_, found).ok());
  EXPECT_EQ((std::tuple{device("lp3"), false, "Impresora en " + device("lp3")}),
            (std::tuple{found.Target, found.Created, found.Message}));
}

// "Acme Model 7" has no ticket word, so being present is not enough for a suggestion and
// autodetection returns an empty name. Setup, which is asked for explicitly, still takes the
// device.
TEST_F(UsbListingTree, SetupTakesAnyUsbPrinterThatStartUpWouldNotGuess) {
  plug("lp2", "Acme", "Model 7");
  EXPECT_EQ("", autodetectExisting(roots_));
  SetupResult found;
  ASSERT_TRUE(setupPrinterIn(roots_, found).ok());
  EXPECT_EQ(device("lp2"), found.Target);
  EXPECT_EQ("Impresora en " + device("lp2"), found.Message);
}

TEST_F(UsbListingTree, NoUsbPrinterListsNothing) {
  // The round without the folder has to come first, because the folder stays once it is created.
  for (bool withFolder : {false, true}) {
    SCOPED_TRACE(withFolder ? "empty /dev/usb" : "no /dev/usb");
    if (withFolder) std::filesystem::create_directories(tmp_.file("dev/usb"));
    JsonWriter w;
    writeJSON(w, discoverDevices(platformListing(roots_)));
    EXPECT_EQ(R"({"printers":null,"usb":null,"com":null,"suggested":"","network":null})", w.str());
    EXPECT_EQ("", autodetectExisting(roots_));
    // Filled with old values so that the checks below show that a failed setup clears Target and
    // Message.
    SetupResult missing{"stale", true, "stale"};
    EXPECT_EQ("fuera de Windows elige una ruta a mano", setupPrinterIn(roots_, missing).text());
    EXPECT_EQ("", missing.Target);
    EXPECT_EQ("", missing.Message);
  }
}

// Discovery runs for every panel that lists printers; opening a device then could make the
// document being printed fail (a USB printer takes one user at a time) or send it bytes.
TEST_F(UsbListingTree, DiscoveryNeverOpensADevice) {
  plug("lp0", "Approx", "appPOS58MU");
  plug("lp1", "", "");
  // Non-blocking, so that the read loop below ends once the queue is empty instead of waiting for
  // another event.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Added only after plug has run, since plug itself opens the files it creates and those events
  // would be counted. Watching the folder reports events on the files in it by name.
  ASSERT_GE(::inotify_add_watch(watch, tmp_.file("dev/usb").c_str(), IN_OPEN | IN_MODIFY), 0);
  const Devices d = discoverDevices(platformListing(roots_));
  // Shows that discovery did list both devices; otherwise an empty list of opened files would
  // prove nothing.
  EXPECT_EQ(2u, d.Printers.size());
  alignas(inotify_event) char buf[4096];
  std::vector<std::string> opened;
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
    for (char* at = buf; at < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(at);
      if (e->len > 0) opened.emplace_back(e->name);  // the folder's own listing has no name
      // Records vary in length: a fixed header, then len bytes of name with its zero padding. A
      // read returns whole records only, so the step lands on the next header or on the end.
      at += sizeof(inotify_event) + e->len;
    }
  }
  ::close(watch);
  EXPECT_EQ(std::vector<std::string>{}, opened);
}

// The expectation is counted from the computer itself, so the test holds with or without printers;
// when /dev/usb is missing, both sides are zero.
TEST(Discovery, ThisComputersListingIsItsUsbPrinters) {
  const Devices d = discoverDevices();
  std::size_t devices = 0;
  if (std::filesystem::is_directory("/dev/usb")) {
    for (const auto& entry : std::filesystem::directory_iterator("/dev/usb")) {
      devices += entry.path().filename().string().starts_with("lp");
    }
  }
  EXPECT_EQ(devices, d.Printers.size());
  EXPECT_EQ(d.Suggested, autodetectExisting());
}

TEST(Discovery, JsonFormsKeepFieldOrder) {
  Devices d;
  d.Printers = {PrinterInfo{"POS-58", "Generic", "USB001", true, true, "Listo", false}};
  d.USB = {USBPort{"USB001", true, "USB <Printing>", "POS58", "POS-58"},
           USBPort{"USB002", false, "", "", ""}};
  d.Suggested = "POS-58";
  d.Network = {NetworkPrinter{"Caja <2>", "192.168.1.50", 9100, "tcp://192.168.1.50:9100", "mdns"}};
  JsonWriter w;
  writeJSON(w, d);
  EXPECT_EQ(R"({"printers":[{"name":"POS-58","driver":"Generic","port":"USB001","likely":true,)"
            R"("present":true,"status":"Listo","is_velanu":false}],)"
            R"("usb":[{"port":"USB001","present":true,"description":"USB \u003cPrinting\u003e",)"
            R"("device":"POS58","in_use_by":"POS-58"},)"
            R"({"port":"USB002","present":false,"description":"","device":""}],)"
            R"("com":null,"suggested":"POS-58",)"
            R"("network":[{"name":"Caja \u003c2\u003e","address":"192.168.1.50","port":9100,)"
            R"("target":"tcp://192.168.1.50:9100","found":"mdns"}]})",
            w.str());
  // The serial port is written on its own because the com list above is left empty to show its
  // null form.
  JsonWriter c;
  writeJSON(c, COMPort{"COM3", "Prolific"});
  EXPECT_EQ(R"({"port":"COM3","device":"Prolific"})", c.str());
}

}  // namespace
}  // namespace nubo
