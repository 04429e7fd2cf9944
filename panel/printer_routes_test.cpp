/*
 * Calls the printer handlers directly, with no router or socket, and checks each reply against the
 * effects it left behind. Those effects are the live configuration, the saved file, the published
 * status, the log, or the bytes that reached the printer. Handlers share one PanelParts, so a
 * change made through app is seen by the next request in the same test. Most printers here are
 * plain files in the fixture's folder, which lets a test read back what was printed. Tests that
 * expect nothing to change take savedFile() after choosing the printer and before the request.
 */
#include "panel/printer_routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "cloud/cloud_client.h"
#include "cloud/cloud_link.h"
#include "panel/small_routes.h"
#include "printer/devices.h"
#include "printer/drawer.h"
#include "printer/test_ticket.h"
#include "printer/usb_identity.h"
#include "tests/support/panel_requests.h"
#include "tests/support/printer_fixture.h"

namespace nubo {
namespace {

using test::jsonBody;
using test::post;

class PrinterRoutes : public PrinterFixture {
 protected:
  // The file as it was before the request, to show that the request did not write it.
  std::string savedFile() { return readAll(app.cfgPath()); }

  // Nothing listens at the agent's server URL.
  CloudLink cloud_{app, cloudClient()};
  // Must stay below cloud_: members are built in declaration order, and this one is built from
  // cloud_.
  PanelParts parts{app, printer, cloud_};
};

TEST_F(PrinterRoutes, SetupStoresTheFoundTargetAndPublishesIt) {
  // Set before the request so the later check can show that a printer found by the setup does not
  // clear the flag.
  app.updateConfig([](Config& c) { c.PrinterManual = true; });
  // Subscribing after the update above keeps that update's own notice from being taken for the
  // setup's.
  auto sub = app.subscribe();
  // A USB printer plugged in, in a device folder of our own.
  const std::string device = inDir("dev/usb/lp1");
  std::filesystem::create_directories(inDir("dev/usb"));
  // This write creates the file that stands in for the printer; only its folder exists until then.
  ASSERT_TRUE(writeToPrinter(device, "", "x").ok());
  const DeviceRoots roots{inDir("dev"), inDir("sys")};
  // The search is passed in as a function, so the handler runs its real path while the search sees
  // only the test's folders and not the computer's devices.
  HttpResponse r = handleSetupWith(parts, Context::background(),
                                   [&](SetupResult& out) { return setupPrinterIn(roots, out); });
  EXPECT_EQ(200, r.status);
  EXPECT_EQ("application/json", r.header("Content-Type"));
  EXPECT_EQ(R"({"target":")" + device + R"(","created":false,"message":"Impresora en )" + device +
                "\"}\n",
            r.body);
  // Open panels were told, and the checks below show both the live configuration and the file
  // reread from disk hold the new target.
  EXPECT_TRUE(sub->tryTake());
  app.unsubscribe(sub);
  EXPECT_EQ(device, app.config().Printer);
  EXPECT_TRUE(app.config().PrinterManual);
  // The status is already filled in when the setup returns; no separate printer check was
  // requested.
  EXPECT_EQ((PrinterStatus{device, "file", true, "Lista"}), app.printerStatus());
  EXPECT_EQ(device, loadConfig(app.cfgPath()).config.Printer);
}

// Neither folder given as a root is created here, so the search finds nothing. A failed setup must
// leave the earlier choice alone, both in memory and on disk, and must publish no status.
TEST_F(PrinterRoutes, SetupWithoutDeviceChangesNothing) {
  choosePrinter("/keep/me");
  const std::string before = savedFile();
  HttpResponse r = handleSetupWith(parts, Context::background(), [&](SetupResult& out) {
    return setupPrinterIn(DeviceRoots{inDir("dev"), inDir("sys")}, out);
  });
  EXPECT_EQ(400, r.status);
  EXPECT_EQ("{\"error\":\"fuera de Windows elige una ruta a mano\"}\n", r.body);
  EXPECT_EQ(before, savedFile());
  EXPECT_EQ("/keep/me", app.config().Printer);
  EXPECT_EQ(PrinterStatus{}, app.printerStatus());
}

TEST_F(PrinterRoutes, SetupOnThisComputer) {
  HttpResponse r = handleSetup(parts, post("/api/setup"));
  // The expected status comes from the same machine the handler searches, since a printer may or
  // may not be attached: 400 when the list is empty, 200 otherwise.
  EXPECT_EQ(discoverDevices().Printers.empty() ? 400 : 200, r.status);
}

TEST_F(PrinterRoutes, TestTicketIsPrintedAndShown) {
  app.updateConfig([&](Config& c) {
    // Characters chosen to need conversion on the ticket: é is printed as e, € as EUR, and the
    // line break inside the agent name as a question mark, so a name cannot start a line of its
    // own.
    c.OrgName = "Café 3€";
    c.AgentName = "Caja\n1";
    c.Printer = inDir("printer.bin");
  });
  // The body is not JSON and the request still succeeds, because this route takes nothing from it.
  HttpResponse r = handleTest(parts, post("/api/test", "ignored"));
  EXPECT_EQ(200, r.status);
  EXPECT_EQ("{\"ok\":true}\n", r.body);
  const std::string printed = readAll(inDir("printer.bin"));
  EXPECT_NE(std::string::npos, printed.find("Negocio:   Cafe 3EUR\nEquipo:    Caja?1\nImpresora: " +
                                            inDir("printer.bin") + "\n"));
  // The search above covers three lines only; comparing the length with a page built from the same
  // three values shows that the rest of the ticket arrived too.
  EXPECT_EQ(localTestPage("Café 3€", "Caja\n1", inDir("printer.bin")).size(), printed.size());
  // One request leaves one log entry, marked as a local test so that it can be told from a cloud
  // ticket.
  auto log = recent();
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ("test", log[0].Kind);
  EXPECT_TRUE(log[0].OK);
  EXPECT_EQ("local", log[0].Source);
  EXPECT_EQ(8u, log[0].ID.size());
}

// The three targets fail at different points: nothing chosen, a name that is not a path, and a
// path that opens but refuses the data, as /dev/full does on Linux for every write. Each must give
// the same text in the reply and in the log.
TEST_F(PrinterRoutes, TestTicketFailuresAreShownAndReturned) {
  struct Case {
    const char* name;
    std::string target;
    std::string error;  // as the panel shows it
  } cases[] = {
      {"no printer", "", "no hay impresora elegida en Velanu Nubo"},
      {"not a path", "COM3", "fuera de Windows la impresora es una ruta (fichero o /dev/usb/lp0)"},
      {"device refuses", "/dev/full", "No queda espacio en el disco: /dev/full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    choosePrinter(c.target);
    HttpResponse r = handleTest(parts, post("/api/test"));
    EXPECT_EQ(400, r.status);
    EXPECT_EQ(c.error, jsonBody(r).at("error").as_string());
    // The log is not emptied between cases, so finding this case's error at index 0 also shows
    // that the newest entry comes first.
    auto log = recent();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ("test", log[0].Kind);
    EXPECT_FALSE(log[0].OK);
    EXPECT_EQ(c.error, log[0].Error);
  }
}

// Only a JSON number in the body overrides the stored pin. It is cut towards zero, so 1.9 gives 1
// and -0.5 gives 0, and a number too large for 64 bits ends as 0. Text, true, null or a body that
// is not JSON leaves the stored pin in force, and a stored value of 2 pulses pin 0.
TEST_F(PrinterRoutes, DrawerUsesTheStoredPinUnlessTheBodyGivesANumber) {
  choosePrinter(inDir("printer.bin"));
  struct Case {
    const char* name;
    int64_t stored;
    std::string body;
    int64_t sentPin;  // the pin the pulse is for
  } cases[] = {
      {"stored 0, no body", 0, "", 0},
      {"stored 1, no body", 1, "", 1},
      {"stored 2 acts as 0", 2, "{}", 0},
      {"pin 1 over stored 0", 0, R"({"pin":1})", 1},
      {"pin 0 over stored 1", 1, R"({"pin":0})", 0},
      {"pin as text is ignored", 0, R"({"pin":"1"})", 0},
      {"pin true is ignored", 1, R"({"pin":true})", 1},
      {"pin null is ignored", 1, R"({"pin":null})", 1},
      {"pin 1.9", 0, R"({"pin":1.9})", 1},
      {"pin -0.5", 1, R"({"pin":-0.5})", 0},
      {"pin past 64 bits", 1, R"({"pin":1e300})", 0},
      {"body not JSON", 1, "pin=0", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file first means the bytes read back belong to this case alone.
    std::filesystem::remove(inDir("printer.bin"));
    app.updateConfig([&](Config& cfg) { cfg.DrawerPin = c.stored; });
    HttpResponse r = handleDrawer(parts, post("/api/drawer", c.body));
    EXPECT_EQ(200, r.status);
    EXPECT_EQ(drawerPulse(c.sentPin), readAll(inDir("printer.bin")));
    // A pin given in the body serves for one pulse and is not stored; a stored 2 also stays 2
    // although it acts as 0.
    EXPECT_EQ(c.stored, app.drawerPin());
  }
  // Each opening leaves one entry waiting in the configuration, so the twelve cases leave twelve.
  EXPECT_EQ(std::size(cases), app.config().PendingDrawerLogs.size());
  EXPECT_EQ("Prueba desde el ordenador", app.config().PendingDrawerLogs.back().Reason);
}

// No printer is chosen in this test, so a valid pin does not help: the request fails with the
// reason as its text.
TEST_F(PrinterRoutes, DrawerFailureIs400WithTheErrorText) {
  HttpResponse r = handleDrawer(parts, post("/api/drawer", R"({"pin":1})"));
  EXPECT_EQ(400, r.status);
  EXPECT_EQ("{\"error\":\"no hay impresora elegida en Velanu Nubo\"}\n", r.body);
}

// "Comprobar" checks at once: a typed target is checked and neither chosen nor stored, a target no
// printer can have is refused with the reason, and without a target the chosen printer is checked
// and its status kept.
TEST_F(PrinterRoutes, PrinterCheckAnswersAtOnceAndChoosesNothing) {
  const std::string chosen = inDir("elegida.bin");
  choosePrinter(chosen);
  const std::string before = savedFile();
  // The test never creates this file. Its folder exists, and that is enough for the check to
  // report it ready; the next path has no folder and is reported unavailable.
  const std::string typed = inDir("otra.bin");
  const std::string missing = inDir("no-existe/lp0");
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string reply;
  };
  // A printer that is not ready still gets 200 with ok false, because the check itself worked. 400
  // is kept for a target that is blank or has the wrong form. The first target is padded with
  // spaces and comes back trimmed in the name.
  const Case cases[] = {
      {"a file that takes bytes", R"({"target":" )" + typed + R"( "})", 200,
       R"({"name":")" + typed + R"(","kind":"file","ok":true,"detail":"Lista"})"},
      {"a folder that does not exist", R"({"target":")" + missing + R"("})", 200,
       R"({"name":")" + missing + R"(","kind":"file","ok":false,"detail":"Ruta no disponible"})"},
      {"empty", R"({"target":"  "})", 400, R"({"error":"elige una impresora"})"},
      {"a name of another platform", R"({"target":"COM3"})", 400,
       std::string(R"({"error":")") + kNotAPrinterFormText + "\"}"},
      {"a relative path", R"({"target":"usb/lp0"})", 400,
       std::string(R"({"error":")") + kNotAPrinterFormText + "\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = handlePrinterCheck(parts, post("/api/printer-check", c.body));
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.reply + "\n", r.body);
    EXPECT_EQ(chosen, app.config().Printer);
    EXPECT_EQ(before, savedFile());
  }
  // Checking a typed file wrote nothing to it, and touched nothing that does not exist.
  EXPECT_EQ("", readAll(typed));
  EXPECT_FALSE(std::filesystem::exists(inDir("no-existe")));

  // Without a target: the chosen printer, its status kept for the panel.
  EXPECT_EQ(PrinterStatus{}, app.printerStatus());
  // An object with no target selects the chosen printer, unlike the blank target in the table
  // above, which is refused.
  HttpResponse r = handlePrinterCheck(parts, post("/api/printer-check", "{}"));
  EXPECT_EQ(200, r.status);
  EXPECT_EQ(R"({"name":")" + chosen +
                R"(","kind":"file","ok":true,"detail":"Lista"})"
                "\n",
            r.body);
  EXPECT_EQ((PrinterStatus{chosen, "file", true, "Lista"}), app.printerStatus());
}

// A default request is enough, since these handlers need nothing from it. Lists with no entries
// are sent as null and not as an empty array, so whoever reads the reply has to accept null.
TEST_F(PrinterRoutes, DevicesOnThisPlatform) {
  HttpResponse r = handleDevices(parts, HttpRequest{});
  EXPECT_EQ(200, r.status);
  EXPECT_EQ("{\"printers\":null,\"usb\":null,\"com\":null,\"suggested\":\"\",\"network\":null}\n",
            r.body);
  r = handleNetworkScan(parts, HttpRequest{});
  EXPECT_EQ(200, r.status);
  EXPECT_EQ("{\"printers\":null}\n", r.body);
}

// Spaces are trimmed at both ends, including the Unicode ones in the second case. A target that is
// not a string is stored as its JSON text, so 3 becomes "3", and 18446744073709551615, the largest
// unsigned 64-bit number, keeps every digit. The form is not checked here: COM3 is stored,
// although the printer check refuses it.
TEST_F(PrinterRoutes, PrinterStoresTheTrimmedTargetAsChosenByHand) {
  struct Case {
    const char* name;
    std::string body;
    std::string stored;
  } cases[] = {
      {"padded path", R"({"target":"  /dev/usb/lp0 \t\n"})", "/dev/usb/lp0"},
      {"no-break spaces", "{\"target\":\"\xC2\xA0/dev/usb/lp1\xE3\x80\x80\"}", "/dev/usb/lp1"},
      {"number", R"({"target":3})", "3"},
      {"fraction", R"({"target":1.5})", "1.5"},
      {"large number", R"({"target":18446744073709551615})", "18446744073709551615"},
      {"true", R"({"target":true})", "true"},
      {"list", R"({"target":[1,"a"]})", R"([1,"a"])"},
      {"object", R"({"target":{"a":null}})", R"({"a":null})"},
      {"printer name", R"({"target":"POS-58"})", "POS-58"},
      {"extra bytes after the object", R"({"target":"COM3"} trailing)", "COM3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for every case, so a true value afterwards can only come from this request. The
    // subscription follows it so that this update's notice is not counted.
    app.updateConfig([](Config& cfg) { cfg.PrinterManual = false; });
    auto sub = app.subscribe();
    HttpResponse r = handlePrinter(parts, post("/api/printer", c.body));
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("{\"ok\":true}\n", r.body);
    EXPECT_TRUE(sub->tryTake());
    app.unsubscribe(sub);
    {
      EXPECT_EQ(c.stored, app.config().Printer);
      EXPECT_TRUE(app.config().PrinterManual);
      EXPECT_EQ(c.stored, app.printerStatus().Name);
    }
    // Rereading the file shows that the choice was saved before the reply and not only held in
    // memory.
    const Config saved = loadConfig(app.cfgPath()).config;
    EXPECT_EQ(c.stored, saved.Printer);
    EXPECT_TRUE(saved.PrinterManual);
  }
}

// A USB printer picked from the list, or found by the setup, is kept with what it is; a target
// typed by hand, even the same node, is kept without, and so means just what was typed.
TEST_F(PrinterRoutes, APrinterPickedOrFoundIsFollowedAndATypedOneIsNot) {
  // The laser printer takes the first node on purpose: the setup case expects lp1, so the search
  // has to choose by what the device is and not by its position.
  usb_.plug("lp0", test::laserPrinter());
  usb_.plug("lp1", test::approxPos58());
  const std::string lp1 = usb_.device("lp1");
  // Taken from the same simulated devices the handlers see. The printer must already be plugged
  // in, because the result is dereferenced without a test.
  const UsbIdentity pos = *identityOfTarget(usb_.roots(), lp1);
  struct Case {
    const char* name;
    // Holding the request as a function lets one table cover both routes that can choose a
    // printer.
    std::function<HttpResponse()> choose;
    std::string target;
    UsbIdentity kept;
  } cases[] = {
      {"picked from the list",
       [&] {
         return handlePrinter(parts,
                              post("/api/printer", R"({"target":")" + lp1 + R"(","follow":true})"));
       },
       lp1, pos},
      {"typed",
       [&] { return handlePrinter(parts, post("/api/printer", R"({"target":")" + lp1 + R"("})")); },
       lp1, UsbIdentity{}},
      {"follow that is not true",
       [&] {
         return handlePrinter(
             parts, post("/api/printer", R"({"target":")" + lp1 + R"(","follow":"yes"})"));
       },
       lp1, UsbIdentity{}},
      {"picked, but not a USB printer",
       [&] {
         return handlePrinter(parts, post("/api/printer", R"({"target":")" + inDir("t.bin") +
                                                              R"(","follow":true})"));
       },
       inDir("t.bin"), UsbIdentity{}},
      {"found by the setup",
       [&] {
         return handleSetupWith(parts, Context::background(), [&](SetupResult& out) {
           return setupPrinterIn(usb_.roots(), out);
         });
       },
       lp1, pos},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A leftover identity is planted before each case, so an empty one afterwards proves that the
    // request cleared it and did not merely leave it unset.
    app.updateConfig(
        [&](Config& cfg) { cfg.PrinterIdentity = UsbIdentity{"stale", "", "", "", "", ""}; });
    EXPECT_EQ(200, c.choose().status);
    EXPECT_EQ(c.target, app.config().Printer);
    EXPECT_EQ(c.kept, app.config().PrinterIdentity);
    EXPECT_EQ(c.kept, loadConfig(app.cfgPath()).config.PrinterIdentity);
    // The device shown to the panel follows the stored identity: without one it is blank, even
    // when the typed target is the same node.
    const PrinterDevice shown =
        c.kept.empty() ? PrinterDevice{} : PrinterDevice{"Approx", "appPOS58MU", "", false};
    EXPECT_EQ(shown, app.printerDevice());
  }
}

TEST_F(PrinterRoutes, PrinterWithoutUsableTargetChangesNothing) {
  choosePrinter("/dev/usb/lp0");
  const std::string before = savedFile();
  // The text <nil> counts as no target, also when padded, so trimming comes before that
  // comparison. An array, plain text and an empty body end in the same refusal as a missing
  // target.
  for (const char* body :
       {R"({"target":null})", "{}", R"({"target":"<nil>"})", R"({"target":"  <nil> "})",
        R"({"target":" \t"})", R"({"target":""})", R"(["/dev/usb/lp1"])", "not json", ""}) {
    SCOPED_TRACE(body);
    HttpResponse r = handlePrinter(parts, post("/api/printer", body));
    EXPECT_EQ(400, r.status);
    EXPECT_EQ("{\"error\":\"elige una impresora\"}\n", r.body);
  }
  // Compared once after all nine bodies, which is enough to show that none of them wrote the file.
  EXPECT_EQ(before, savedFile());
  EXPECT_EQ("/dev/usb/lp0", app.config().Printer);
  EXPECT_FALSE(app.config().PrinterManual);
}

// The drawer pin and the end of the setup reach the panel once per request: once when they
// change the record, and once when they do not (the page redraws on the answer).
TEST_F(PrinterRoutes, DrawerPinAndSetupDoneTellThePanelOncePerRequest) {
  int notices = 0;
  app.setChangeObserver([&] { ++notices; });
  // The order matters: each second case repeats the request before it, and so finds the record
  // already holding the value it sets.
  const struct {
    const char* name;
    std::function<HttpResponse()> route;
  } cases[] = {
      {"pin changed",
       [&] { return handleDrawerPin(parts, post("/api/drawer-pin", R"({"pin":1})")); }},
      {"pin unchanged",
       [&] { return handleDrawerPin(parts, post("/api/drawer-pin", R"({"pin":1})")); }},
      {"setup done", [&] { return handleSetupDone(app, post("/api/setup-done")); }},
      {"setup done again", [&] { return handleSetupDone(app, post("/api/setup-done")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    notices = 0;
    EXPECT_EQ(c.route().status, 200);
    // Counted as soon as the route returns, so the notice has to be given before the reply and not
    // later.
    EXPECT_EQ(notices, 1);
  }
  EXPECT_EQ(app.drawerPin(), 1);
  EXPECT_TRUE(app.config().SetupDone);
}

}  // namespace
}  // namespace nubo
