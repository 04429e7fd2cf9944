/*
 * Checks the identity code against fake device and system folders laid out in a temporary folder,
 * so no printer is needed. The fixture plugs printers into that tree and can overwrite a device ID
 * with raw bytes; its tests then read the tree back through the fixture's roots. Field lookup and
 * printer comparison are tested on values built in place. The last test changes the tree from a
 * second thread in the middle of a reading.
 */
#include "printer/usb_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/fake_usb_tree.h"
#include "tests/support/temp_dir.h"

namespace nubo {
namespace {

namespace fs = std::filesystem;

class UsbIdentityTree : public ::testing::Test {
 protected:
  // Replaces the whole of the old ID; binary mode keeps bytes such as CR and LF as given.
  void writeDeviceId(const std::string& name, const std::string& bytes) {
    std::ofstream(usb_.interfaceOf(name) + "/ieee1284_id", std::ios::binary | std::ios::trunc)
        << bytes;
  }

  // The order matters: usb_ is built in the folder of tmp_ and roots_ is taken from usb_, and
  // members are set up in the order they are declared and destroyed in reverse.
  test::TempDir tmp_;
  test::FakeUsbTree usb_{tmp_.path()};
  const DeviceRoots roots_ = usb_.roots();
};

TEST_F(UsbIdentityTree, ReadsWhatThePrinterSaysItIs) {
  usb_.plug("lp0", test::approxPos58());
  usb_.plug("lp1", test::laserPrinter());
  const auto pos = readUsbIdentity(roots_, "lp0");
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ((UsbIdentity{"MFG:Approx;CMD:ESC/POS;MDL:appPOS58MU;CLS:PRINTER;", "0416", "5011", "",
                         "Approx", "POS58 Printer USB"}),
            *pos);
  EXPECT_EQ("Approx", makerOf(*pos));
  EXPECT_EQ("appPOS58MU", modelOf(*pos));
  // There is no USB serial number, and no SN, SERN or SERIALNUMBER field to fall back on.
  EXPECT_EQ("", serialOf(*pos));
  const auto laser = identityOfTarget(roots_, usb_.device("lp1"));
  ASSERT_TRUE(laser.has_value());
  EXPECT_EQ("CNB1234567", serialOf(*laser));
  EXPECT_EQ("LaserJet 1020", modelOf(*laser));

  const std::vector<UsbPrinterNode> nodes = usbPrinterNodes(roots_);
  ASSERT_EQ(2u, nodes.size());
  EXPECT_EQ(usb_.device("lp0"), nodes[0].path);
  EXPECT_EQ(pos, nodes[0].identity);
  EXPECT_EQ(laser, nodes[1].identity);
}

TEST_F(UsbIdentityTree, OnlyUsbPrinterNodesHaveAnIdentity) {
  usb_.plug("lp0", test::approxPos58());
  // lp2 has a device node but no entry in the system folder, so it passes the name and existence
  // checks and fails only in the reading.
  usb_.plugNodeOnly("lp2");
  struct Case {
    const char* name;
    std::string target;
    bool has;
  } cases[] = {
      {"a USB printer node", usb_.device("lp0"), true},
      {"a node the system folder does not know", usb_.device("lp2"), false},
      {"a node that is not there", usb_.device("lp5"), false},
      {"the same printer by another spelling", roots_.dev + "/usb//lp0", false},
      {"a plain file", tmp_.file("ticket.bin"), false},
      {"a network printer", "tcp://192.168.1.50:9100", false},
      {"not a printer's name", roots_.dev + "/usb/lp0x", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.has, identityOfTarget(roots_, c.target).has_value());
  }
}

// What the kernel gives is the printer's own bytes: whatever they are, what is kept is valid
// UTF-8 of bounded size that reads the same every time.
TEST_F(UsbIdentityTree, DeviceIdsOfAnyShape) {
  // Its USB product string, POS58 Printer USB, is the model expected whenever the device ID has no
  // MDL or MODEL field.
  usb_.plug("lp0", test::approxPos58());
  struct Case {
    const char* name;
    std::string bytes;
    std::string kept;
    std::string model;
  } cases[] = {
      {"empty", "", "", "POS58 Printer USB"},
      {"not UTF-8", "MFG:Caf\xe9;MDL:T\xff\xfe;",
       "MFG:Caf\xef\xbf\xbd;MDL:T\xef\xbf\xbd\xef\xbf\xbd;", "T\xef\xbf\xbd\xef\xbf\xbd"},
      {"control characters", "MFG:A\x01\x1b;MDL:B\tC\r\n", "MFG:A;MDL:BC", "BC"},
      {"huge", "MDL:X;" + std::string(100000, 'a'), "MDL:X;" + std::string(1018, 'a'), "X"},
      {"keys in any case, blanks around", " mfg : Acme ;Model: Z 9 ;", "mfg : Acme ;Model: Z 9 ;",
       "Z 9"},
      {"no fields", "nothing here", "nothing here", "POS58 Printer USB"},
  };
  // The huge ID is cut at 1024 raw bytes: 6 for "MDL:X;" and 1018 of the letter a. The conversion
  // drops control characters and the leading blank; the lookup then trims the blanks around keys
  // and values.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeDeviceId("lp0", c.bytes);
    const auto id = readUsbIdentity(roots_, "lp0");
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(c.kept, id->DeviceID);
    EXPECT_EQ(c.model, modelOf(*id));
    EXPECT_EQ(id, readUsbIdentity(roots_, "lp0"));
  }
}

TEST(DeviceId, Fields) {
  struct Case {
    const char* name;
    std::string id;
    std::string maker;
  } cases[] = {
      {"short key", "MFG:EPSON;MDL:TM-T20;", "EPSON"},
      {"long key", "MANUFACTURER:Star;MODEL:TSP100;", "Star"},
      {"short key first when both", "MANUFACTURER:Long;MFG:Short;", "Short"},
      {"no trailing semicolon", "CMD:ESC/POS;MFG:Xprinter", "Xprinter"},
      {"empty value", "MFG:;MDL:x;", ""},
      {"colon inside the value", "MFG:A:B;", "A:B"},
      {"missing", "CMD:ESC/POS;", ""},
      {"empty id", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // MFG comes first in the keys, so it wins over a MANUFACTURER field that stands earlier in the
    // ID.
    EXPECT_EQ(c.maker, deviceIdField(c.id, {"MFG", "MANUFACTURER"}));
  }
  EXPECT_EQ("A1B2", serialOf(UsbIdentity{"MFG:x;SN:A1B2;", "", "", "", "", ""}));
  EXPECT_EQ("usb", serialOf(UsbIdentity{"MFG:x;SN:A1B2;", "", "", "usb", "", ""}));
}

TEST(SamePrinter, ByNumbersSerialMakerAndModel) {
  // Has no serial number in either place, so a case with an empty serial matches on that count and
  // S1 does not.
  const UsbIdentity chosen{"MFG:Approx;MDL:appPOS58MU;", "0416", "5011", "", "Approx", "POS58"};
  struct Case {
    const char* name;
    UsbIdentity seen;
    bool same;
  } cases[] = {
      {"identical", chosen, true},
      {"other USB strings, same printer",
       {"MFG:Approx;MDL:appPOS58MU;", "0416", "5011", "", "x", "y"},
       true},
      {"other commands in the device ID",
       {"MFG:Approx;CMD:ESC/POS;MDL:appPOS58MU;", "0416", "5011", "", "Approx", "POS58"},
       true},
      {"another product number",
       {"MFG:Approx;MDL:appPOS58MU;", "0416", "5012", "", "Approx", "POS58"},
       false},
      {"another vendor",
       {"MFG:Approx;MDL:appPOS58MU;", "0417", "5011", "", "Approx", "POS58"},
       false},
      {"a serial number where there was none",
       {"MFG:Approx;MDL:appPOS58MU;", "0416", "5011", "S1", "Approx", "POS58"},
       false},
      {"another model, same chip",
       {"MFG:Approx;MDL:appPOS80AM;", "0416", "5011", "", "Approx", "POS58"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.same, samePrinter(chosen, c.seen));
  }
}

// The printer at lp0 is pulled and another takes lp0 while its identity is being read: what was
// read then mixes two printers and must not count. ieee1284_id is made a FIFO so that the
// reading waits, at that exact point, for the test to make the swap.
TEST_F(UsbIdentityTree, ATreeThatChangesWhileReadTellsNothing) {
  usb_.plug("lp0", test::approxPos58());
  // readUsbIdentity has resolved the link by the time it opens this file, the first of its list,
  // so the swap falls between its two looks at the link.
  const std::string fifo = usb_.interfaceOf("lp0") + "/ieee1284_id";
  fs::remove(fifo);
  // Checked before the thread starts: leaving the test with a thread not yet joined would end the
  // program.
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0644));
  std::thread swapper([&] {
    std::ofstream writer(fifo);  // opens once the reader has
    usb_.unplug("lp0");
    usb_.plug("lp0", test::laserPrinter());
    // The text may stay in the stream's buffer until writer is destroyed; closing it also gives
    // the reader its end of file.
    writer << "MFG:Approx;MDL:appPOS58MU;";
  });
  const auto id = readUsbIdentity(roots_, "lp0");
  // The thread uses usb_ by reference, so it must be done before the tree is read again.
  swapper.join();
  EXPECT_FALSE(id.has_value());
  // Once the tree is still, the new printer reads as itself.
  const auto now = readUsbIdentity(roots_, "lp0");
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ("LaserJet 1020", modelOf(*now));
}

}  // namespace
}  // namespace nubo
