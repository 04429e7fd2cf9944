#include "printer/chosen_printer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/log.h"
#include "tests/support/printer_emulator.h"
#include "tests/support/printer_fixture.h"

namespace nubo {
namespace {

class ChosenPrinterTest : public PrinterFixture {
 protected:
  void SetUp() override {
    logFd_ = ::open(inDir("log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    Logger::setFd(logFd_);
  }
  void TearDown() override {
    Logger::setFd(-1);
    ::close(logFd_);
  }
  std::string logged() { return readAll(inDir("log")); }

  // Chooses name as a printer picked from the list: followed by what it is.
  void chooseUsb(const std::string& name) {
    const std::string node = usb_.device(name);
    const auto id = identityOfTarget(usb_.roots(), node);
    ASSERT_TRUE(id.has_value());
    app.updateConfig([&](Config& c) {
      c.Printer = node;
      c.PrinterIdentity = *id;
    });
  }

  int logFd_ = -1;
};

// The printer chosen as lp0 is pulled and comes back as lp1 (something held lp0 open, or another
// device came first): documents follow it with no one doing anything, and the move is said once.
TEST_F(ChosenPrinterTest, APrinterThatComesBackUnderAnotherNumberKeepsPrinting) {
  test::PtyPrinter first, again;
  ASSERT_TRUE(first.ok() && again.ok());
  usb_.plug("lp0", test::approxPos58(), first.path());
  chooseUsb("lp0");
  ASSERT_TRUE(printer.print(Context::background(), "uno\n", "Velanu 1").ok());
  ASSERT_TRUE(first.waitPrinted(4));

  usb_.unplug("lp0");
  usb_.plug("lp0", test::laserPrinter());  // another printer takes the number
  usb_.plug("lp1", test::approxPos58(), again.path());
  // The job loop's way: handed over without waiting.
  std::optional<PrintJob> job = printer.start("dos\n", "Velanu 2");
  ASSERT_TRUE(job.has_value());
  ASSERT_EQ(PrintJob::Stage::Done, job->wait(Context::background()));
  EXPECT_TRUE(job->outcome().err.ok());
  EXPECT_TRUE(job->outcome().confirmed);
  ASSERT_TRUE(again.waitPrinted(4));
  EXPECT_EQ("dos\n", again.printed());
  EXPECT_EQ("uno\n", first.printed());
  EXPECT_EQ("", readAll(usb_.device("lp0")));  // the other printer got nothing

  EXPECT_EQ(usb_.device("lp1"), app.config().Printer);
  EXPECT_EQ(usb_.device("lp1"), loadConfig(app.cfgPath()).config.Printer);
  const PrinterStatus status = printer.checkPrinterNow(Context::background());
  // The printer learned at lp1 answers for its tickets there too.
  EXPECT_EQ((PrinterStatus{usb_.device("lp1"), "file", true, "Lista", kProofConfirms}), status);
  ASSERT_TRUE(printer.print(Context::background(), "tres\n", "Velanu 3").ok());
  ASSERT_TRUE(again.waitPrinted(9));

  const std::string line =
      "la impresora ha pasado de " + usb_.device("lp0") + " a " + usb_.device("lp1");
  const std::string log = logged();
  const auto at = log.find(line);
  EXPECT_NE(std::string::npos, at) << log;
  EXPECT_EQ(std::string::npos, log.find(line, at + 1)) << log;
}

TEST_F(ChosenPrinterTest, WhereDocumentsGo) {
  struct Case {
    const char* name;
    std::function<void()> arrange;  // after lp0 is plugged in and chosen
    std::string target;             // the node documents go to
    bool refused;
    bool twins;
  } cases[] = {
      {"the printer where it was", [] {}, "lp0", false, false},
      {"an identical printer beside it", [&] { usb_.plug("lp1", test::approxPos58()); }, "lp0",
       false, true},
      {"gone, with another printer at its number",
       [&] {
         usb_.unplug("lp0");
         usb_.plug("lp0", test::laserPrinter());
       },
       "lp0", true, false},
      {"gone, nothing at its number", [&] { usb_.unplug("lp0"); }, "lp0", true, false},
      {"gone, and two identical ones elsewhere: which is it?",
       [&] {
         usb_.unplug("lp0");
         usb_.plug("lp1", test::approxPos58());
         usb_.plug("lp2", test::approxPos58());
       },
       "lp0", true, true},
      {"moved, with another printer at its number",
       [&] {
         usb_.unplug("lp0");
         usb_.plug("lp0", test::laserPrinter());
         usb_.plug("lp3", test::approxPos58());
       },
       "lp3", false, false},
      {"its number now unknown to the system folder",
       [&] {
         usb_.unplug("lp0");
         usb_.plugNodeOnly("lp0");
         usb_.plug("lp1", test::approxPos58());
       },
       "lp0", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"lp0", "lp1", "lp2", "lp3"}) usb_.unplug(name);
    usb_.plug("lp0", test::approxPos58());
    chooseUsb("lp0");
    c.arrange();
    const ChosenPrinter chosen = followChosenPrinter(app, usb_.roots());
    EXPECT_EQ(usb_.device(c.target), chosen.target);
    EXPECT_EQ(c.refused, !chosen.refusal.ok());
    EXPECT_EQ(usb_.device(c.target), app.config().Printer);
    EXPECT_EQ((PrinterDevice{"Approx", "appPOS58MU", "", c.twins}), app.printerDevice());
    if (c.refused) {
      const bool other = std::filesystem::exists(usb_.device("lp0"));
      const Error err = printer.print(Context::background(), "x", "Velanu");
      EXPECT_EQ(
          other ? "la impresora elegida no está conectada (en " + usb_.device("lp0") + " hay otra)"
                : "open " + usb_.device("lp0") + ": no such file or directory",
          err.text());
      Error refusal;
      EXPECT_FALSE(printer.start("x", "Velanu", &refusal).has_value());
      EXPECT_EQ(err.text(), refusal.text());
      EXPECT_EQ(other, std::filesystem::exists(usb_.device("lp0")));  // nothing made in its place
      EXPECT_EQ("", readAll(usb_.device("lp0")));
      EXPECT_EQ((PrinterStatus{usb_.device("lp0"), "file", false, "Impresora desconectada"}),
                printer.checkPrinterNow(Context::background()));
    }
  }
}

// Identical printers with serial numbers are told apart by them.
TEST_F(ChosenPrinterTest, SerialNumbersTellIdenticalPrintersApart) {
  usb_.plug("lp0", test::approxPos58("AAA"));
  usb_.plug("lp1", test::approxPos58("BBB"));
  chooseUsb("lp1");
  usb_.unplug("lp0");
  usb_.unplug("lp1");
  usb_.plug("lp0", test::approxPos58("BBB"));
  usb_.plug("lp1", test::approxPos58("AAA"));
  EXPECT_EQ(usb_.device("lp0"), followChosenPrinter(app, usb_.roots()).target);
  EXPECT_EQ((PrinterDevice{"Approx", "appPOS58MU", "BBB", false}), app.printerDevice());
}

// Without an identity beside it, a target means exactly what it says, even a USB printer's node
// now holding another printer; so does a target with an identity that is not a USB node.
TEST_F(ChosenPrinterTest, ATargetWithoutIdentityIsUsedAsItStands) {
  usb_.plug("lp0", test::laserPrinter());
  usb_.plug("lp1", test::approxPos58());
  choosePrinter(usb_.device("lp0"));
  ChosenPrinter chosen = followChosenPrinter(app, usb_.roots());
  EXPECT_EQ(usb_.device("lp0"), chosen.target);
  EXPECT_TRUE(chosen.refusal.ok());
  EXPECT_EQ(PrinterDevice{}, app.printerDevice());

  const std::string file = inDir("ticket.bin");
  app.updateConfig([&](Config& c) {
    c.Printer = file;
    c.PrinterIdentity = *identityOfTarget(usb_.roots(), usb_.device("lp1"));
  });
  chosen = followChosenPrinter(app, usb_.roots());
  EXPECT_EQ(file, chosen.target);
  EXPECT_TRUE(chosen.refusal.ok());
  ASSERT_TRUE(printer.print(Context::background(), "x", "Velanu").ok());
  EXPECT_EQ("x", readAll(file));
}

}  // namespace
}  // namespace nubo
