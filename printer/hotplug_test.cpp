#include "printer/hotplug.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "printer/usb_presence.h"
#include "tests/support/eventually.h"
#include "tests/support/printer_fixture.h"

namespace nubo {
namespace {

namespace fs = std::filesystem;
using test::eventually;

// The calls a watch made, and a wait for the next one.
struct Calls {
  std::atomic<int> count{0};
  std::function<void()> onChange() {
    return [this] { ++count; };
  }
  bool reach(int n) {
    return eventually([&] { return count.load() >= n; });
  }
};

TEST(HotplugWatch, ABurstOfEventsIsOneCallAndOtherDevicesNone) {
  auto source = std::make_unique<TestDeviceEvents>();
  TestDeviceEvents& events = *source;
  Calls calls;
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  HotplugWatch watch(std::move(source), [&] {
    inside = true;
    // Holds the call until the test has fired more events, which must then make one call.
    ASSERT_TRUE(eventually([&] { return release.load(); }));
    inside = false;
    ++calls.count;
  });
  ASSERT_TRUE(watch.listening());
  events.fire();
  ASSERT_TRUE(eventually([&] { return inside.load(); }));
  events.fire();
  events.fire();
  events.fire(false);
  release = true;
  ASSERT_TRUE(calls.reach(2));
  // An event about another device only: no call. A later printer event shows the watch still
  // waited through it.
  events.fire(false);
  events.fire();
  ASSERT_TRUE(calls.reach(3));
  EXPECT_EQ(3, calls.count.load());
}

TEST(HotplugWatch, WithoutASourceNothingIsWatched) {
  Calls calls;
  HotplugWatch watch(nullptr, calls.onChange());
  EXPECT_FALSE(watch.listening());
  EXPECT_EQ(nullptr, openUdevEvents("/nonexistent/udev/control"));
  EXPECT_EQ(nullptr, openDeviceFolderEvents(DeviceRoots{"/nonexistent/dev", "/nonexistent/sys"}));
}

// Where no udev daemon runs, the device folder itself is watched: a printer node made or
// removed, a change of its mode, the USB folder removed with the last printer and made again
// with the next one; never the other devices of the folders. The kernel queues each event in the
// call that makes it, so every step is read back at once.
TEST(DeviceFolderEvents, EveryChangeOfAUsbPrinterNodeAndNothingElse) {
  test::TempDir tmp;
  test::FakeUsbTree usb(tmp.path());
  auto source = openDeviceFolderEvents(usb.roots());
  ASSERT_NE(nullptr, source);
  EXPECT_STREQ("inotify", source->name());
  const std::string dev = usb.roots().dev;
  const struct {
    const char* name;
    std::function<void()> change;
    bool relevant;
  } steps[] = {
      {"nothing yet", [] {}, false},
      {"plugged in", [&] { usb.plug("lp0", test::approxPos58()); }, true},
      {"another USB device", [&] { std::ofstream(dev + "/usb/hiddev0").flush(); }, false},
      {"another device", [&] { std::ofstream(dev + "/ttyS9").flush(); }, false},
      {"another USB device goes", [&] { fs::remove(dev + "/usb/hiddev0"); }, false},
      {"the printer's mode changed",
       [&] { fs::permissions(usb.device("lp0"), fs::perms::owner_read); }, true},
      {"pulled out", [&] { usb.unplug("lp0"); }, true},
      {"the folder goes", [&] { fs::remove(dev + "/usb"); }, true},
      {"the folder comes back with a printer", [&] { usb.plug("lp1", test::approxPos58()); }, true},
      {"a printer in the folder that came back", [&] { usb.plug("lp2", test::laserPrinter()); },
       true},
      {"read once, nothing is left", [] {}, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(step.relevant, source->drain());
  }
}

// The same folder watch behind the thread: each printer plugged in or pulled out makes a call.
TEST(DeviceFolderEvents, TheWatchCallsForEachPrinterThatComesOrGoes) {
  test::TempDir tmp;
  test::FakeUsbTree usb(tmp.path());
  Calls calls;
  HotplugWatch watch(openDeviceFolderEvents(usb.roots()), calls.onChange());
  ASSERT_TRUE(watch.listening());
  usb.plug("lp0", test::approxPos58());
  ASSERT_TRUE(calls.reach(1));
  const int afterPlug = calls.count.load();
  usb.unplug("lp0");
  ASSERT_TRUE(calls.reach(afterPlug + 1));
}

class UsbPresence : public PrinterFixture {
 protected:
  std::string suggested() {
    return std::string(boost::json::parse(app.stateJSON()).at("suggested_printer").as_string());
  }
};

// A printer plugged in on a till with none chosen is offered at once; pulled out, it is offered
// no more. The chosen printer pulled out reads as unplugged, and plugged in again (under another
// number) as ready there.
TEST_F(UsbPresence, ThePanelHearsOfPrintersComingAndGoing) {
  auto sub = app.subscribe();
  usb_.plug("lp0", test::laserPrinter());
  noticeUsbPrinters(printer, Context::background(), std::chrono::seconds(10));
  EXPECT_TRUE(sub->tryTake());
  EXPECT_EQ(usb_.device("lp0"), suggested());
  usb_.plug("lp1", test::approxPos58());
  noticeUsbPrinters(printer, Context::background(), std::chrono::seconds(10));
  EXPECT_EQ(usb_.device("lp1"), suggested());

  app.updateConfig([&](Config& c) {
    c.Printer = usb_.device("lp1");
    c.PrinterIdentity = *identityOfTarget(usb_.roots(), usb_.device("lp1"));
  });
  usb_.unplug("lp1");
  noticeUsbPrinters(printer, Context::background(), std::chrono::seconds(10));
  EXPECT_EQ((PrinterStatus{usb_.device("lp1"), "file", false, "Impresora desconectada"}),
            app.printerStatus());
  EXPECT_EQ(usb_.device("lp0"), suggested());

  usb_.plug("lp2", test::approxPos58());
  noticeUsbPrinters(printer, Context::background(), std::chrono::seconds(10));
  EXPECT_EQ((PrinterStatus{usb_.device("lp2"), "file", true, "Lista"}), app.printerStatus());
  EXPECT_EQ(usb_.device("lp2"), app.config().Printer);

  usb_.unplug("lp0");
  usb_.unplug("lp2");
  noticeUsbPrinters(printer, Context::background(), std::chrono::seconds(10));
  EXPECT_EQ("", suggested());
  app.unsubscribe(sub);
}

}  // namespace
}  // namespace nubo
