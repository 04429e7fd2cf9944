// USB printers plugged in and pulled out, as the panel's state shows them: the folder watch that
// stands in for udev where no udev daemon runs (as here), over a device folder of the test's own.
#include <boost/json.hpp>

#include "printer/hotplug.h"
#include "printer/usb_presence.h"
#include "tests/panel/panel_fixture.h"
#include "tests/support/fake_usb_tree.h"

namespace nubo::testing {
namespace {

using namespace std::chrono_literals;

class PanelHotplug : public PanelServerTest {
 protected:
  DeviceRoots deviceRoots() override { return usb_.roots(); }

  boost::json::value state() {
    auto r = callGuarded("GET", "/api/state");
    if (!r || r->status != 200) return nullptr;
    return boost::json::parse(r->body);
  }

  // Waits until the state the panel reads says what pred wants, and notes how long that took
  // from the change: the product's promise is 2 s, which a busy machine may not keep for a test,
  // so the time is reported, not asserted.
  bool shows(const char* what, const std::function<bool(const boost::json::value&)>& pred) {
    const auto from = std::chrono::steady_clock::now();
    const bool seen = eventually([&] { return pred(state()); });
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - from);
    RecordProperty(what, std::to_string(took.count()) + " ms");
    std::printf("%s: %lld ms\n", what, static_cast<long long>(took.count()));
    return seen;
  }

  test::TempDir usbDir_;
  test::FakeUsbTree usb_{usbDir_.path()};
};

TEST_F(PanelHotplug, PluggingAndPullingOutShowInTheState) {
  HotplugWatch watch(openDeviceFolderEvents(usb_.roots()),
                     [&] { noticeUsbPrinters(agent_->printer, Context::background(), 1500ms); });
  ASSERT_TRUE(watch.listening());
  const std::string lp0 = usb_.device("lp0"), lp1 = usb_.device("lp1");

  // No printer chosen: the one plugged in is offered at once.
  usb_.plug("lp0", test::approxPos58());
  ASSERT_TRUE(shows("plugged in, offered", [&](const boost::json::value& s) {
    return s.is_object() && s.at("suggested_printer") == lp0.c_str();
  }));

  // Picked from the list: followed by what it is, shown by maker and model.
  auto chosen = callGuarded("POST", "/api/printer", R"({"target":")" + lp0 + R"(","follow":true})");
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(200, chosen->status);
  const boost::json::value after = state();
  EXPECT_EQ("Approx", after.at("printer_device").at("maker"));
  EXPECT_EQ("appPOS58MU", after.at("printer_device").at("model"));
  EXPECT_EQ(true, after.at("printer").at("ok"));

  usb_.unplug("lp0");
  ASSERT_TRUE(shows("pulled out, shown unplugged", [&](const boost::json::value& s) {
    return s.is_object() && s.at("printer").at("detail") == "Impresora desconectada" &&
           s.at("suggested_printer") == "";
  }));

  // Back, under another number.
  usb_.plug("lp1", test::approxPos58());
  ASSERT_TRUE(shows("plugged in again, followed", [&](const boost::json::value& s) {
    return s.is_object() && s.at("printer_target") == lp1.c_str() &&
           s.at("printer").at("ok") == true;
  }));
}

}  // namespace
}  // namespace nubo::testing
