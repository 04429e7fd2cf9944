#include "printer/devices.h"

#include <gtest/gtest.h>

#include "core/json_writer.h"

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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(c.looks, looksLikeTicketPrinter(c.target));
  }
}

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

PrinterInfo printer(std::string name, std::string driver, std::string port) {
  return PrinterInfo{
      std::move(name), std::move(driver), std::move(port), false, false, "Idle", false};
}

TEST(Discovery, ClassifiesTheListing) {
  Devices listing;
  listing.Printers = {
      printer("POS-58", "Generic", "usb001"),
      printer("Receipt PDF", "Thermal", "FILE:"),
      printer("Office", "HP Universal", "USB002"),
      printer("Velanu Ticket 58mm", "Generic / Text Only", "USB003"),
      printer("velanu ticket 58mm", "Generic", "USB004"),
      printer("Second on 002", "Thermal", "usb002"),
  };
  listing.USB = {
      USBPort{"USB001", true, "USB Printing Support", "POS58", ""},
      USBPort{"USB002", true, "", "", ""},
      USBPort{"USB002", false, "", "", ""},  // the later port of a name counts
      USBPort{"USB009", true, "", "", ""},
  };
  listing.COM = {COMPort{"COM3", "Prolific USB-to-Serial"}};

  const Devices d = discoverDevices(listing);
  struct Want {
    bool likely, present, isVelanu;
  } want[] = {
      {true, true, false}, {false, false, false}, {false, false, false},
      {true, false, true}, {true, false, false},  {true, false, false},
  };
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
  EXPECT_EQ("POS-58", d.Suggested);
}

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
    EXPECT_EQ(c.suggested, pickPrinter(d));
  }
}

TEST(Discovery, ThisPlatformListsNothing) {
  const Devices d = discoverDevices();
  JsonWriter w;
  writeJSON(w, d);
  EXPECT_EQ(R"({"printers":null,"usb":null,"com":null,"suggested":""})", w.str());
  EXPECT_EQ("", autodetectExisting());
}

TEST(Discovery, JsonFormsKeepFieldOrder) {
  Devices d;
  d.Printers = {PrinterInfo{"POS-58", "Generic", "USB001", true, true, "Listo", false}};
  d.USB = {USBPort{"USB001", true, "USB <Printing>", "POS58", "POS-58"},
           USBPort{"USB002", false, "", "", ""}};
  d.Suggested = "POS-58";
  JsonWriter w;
  writeJSON(w, d);
  EXPECT_EQ(R"({"printers":[{"name":"POS-58","driver":"Generic","port":"USB001","likely":true,)"
            R"("present":true,"status":"Listo","is_velanu":false}],)"
            R"("usb":[{"port":"USB001","present":true,"description":"USB \u003cPrinting\u003e",)"
            R"("device":"POS58","in_use_by":"POS-58"},)"
            R"({"port":"USB002","present":false,"description":"","device":""}],)"
            R"("com":null,"suggested":"POS-58"})",
            w.str());
  JsonWriter c;
  writeJSON(c, COMPort{"COM3", "Prolific"});
  EXPECT_EQ(R"({"port":"COM3","device":"Prolific"})", c.str());
}

}  // namespace
}  // namespace nubo
