#include "printer/printer_platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/json_writer.h"
#include "printer/printer_fixture.h"

namespace nubo {
namespace {

using namespace std::chrono_literals;

class PrinterPlatform : public PrinterFixture {};

TEST_F(PrinterPlatform, WriteCreatesFileWith0644AndAppends) {
  const std::string target = inDir("ticket.bin");
  const mode_t before = umask(022);
  ASSERT_TRUE(writeToPrinter(target, std::string("one\0", 4), "Velanu prueba").ok());
  umask(before);
  ASSERT_TRUE(writeToPrinter(target, "two", "Velanu cajón").ok());
  EXPECT_EQ(std::string("one\0two", 7), readAll(target));
  struct stat st;
  ASSERT_EQ(0, ::stat(target.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);
}

TEST_F(PrinterPlatform, WriteFailuresNameTheOperationAndPath) {
  ASSERT_EQ(0, ::mkdir(inDir("folder").c_str(), 0755));
  struct Case {
    const char* name;
    std::string target;
    std::string error;
  } cases[] = {
      {"empty", "", "fuera de Windows la impresora es una ruta (fichero o /dev/usb/lp0)"},
      {"serial port name", "COM3",
       "fuera de Windows la impresora es una ruta (fichero o /dev/usb/lp0)"},
      {"relative path", "usb/lp0",
       "fuera de Windows la impresora es una ruta (fichero o /dev/usb/lp0)"},
      {"folder", inDir("folder"), "open " + inDir("folder") + ": is a directory"},
      {"missing device", inDir("usb/lp0"),
       "open " + inDir("usb/lp0") + ": no such file or directory"},
      {"every write fails", "/dev/full", "write /dev/full: no space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error, writeToPrinter(c.target, "x", "Velanu prueba").text());
  }
  EXPECT_FALSE(std::filesystem::exists("COM3"));
  EXPECT_FALSE(std::filesystem::exists("usb"));
}

TEST_F(PrinterPlatform, ReadOnlyPlaceGivesTheSystemsOpenError) {
  // Root writes into a folder of mode 0555 anyway; sysfs refuses new files even to root.
  ASSERT_EQ(0, ::mkdir(inDir("ro").c_str(), 0555));
  for (const std::string& target : {inDir("ro/lp0"), std::string("/sys/nubo-printer-test")}) {
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(target.c_str());
      continue;
    }
    const int refused = errno;
    EXPECT_EQ("open " + target + ": " + errnoText(refused),
              writeToPrinter(target, "x", "Velanu prueba").text());
    return;
  }
  GTEST_SKIP() << "no place here refuses a new file";
}

TEST_F(PrinterPlatform, FifoWithoutReaderFailsAtOnce) {
  const std::string fifo = inDir("fifo");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0644));
  auto result = std::async(std::launch::async,
                           [&] { return writeToPrinter(fifo, "ticket", "Velanu prueba"); });
  if (result.wait_for(5s) != std::future_status::ready) {
    // Let the blocked open through so the test can end, then fail.
    int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    result.wait();
    ::close(fd);
    FAIL() << "the open waited for a reader";
  }
  EXPECT_EQ("open " + fifo + ": no such device or address", result.get().text());
}

TEST_F(PrinterPlatform, ReaderLeavingMidDocumentIsAnErrorNotTheEndOfTheProcess) {
  const std::string fifo = inDir("fifo");
  int reader = fifoReader(fifo);
  ASSERT_GE(reader, 0);
  auto result = std::async(std::launch::async, [&] {
    return writeToPrinter(fifo, std::string(4 << 20, 'x'), "Velanu ticket");
  });
  // Once bytes arrive the writer is in the middle of the document: 4 MiB do not fit the pipe.
  char buf[1024];
  const bool started = waitForBytes(reader) && ::read(reader, buf, sizeof buf) > 0;
  ::close(reader);
  ASSERT_TRUE(started);
  EXPECT_EQ("write " + fifo + ": broken pipe", result.get().text());
}

TEST_F(PrinterPlatform, HugeDocumentArrivesWholeThroughASlowReader) {
  std::string document(8 << 20, '\0');
  for (std::size_t i = 0; i < document.size(); ++i) document[i] = static_cast<char>(i * 7 % 251);

  const std::string file = inDir("big.bin");
  ASSERT_TRUE(writeToPrinter(file, document, "Velanu ticket").ok());
  EXPECT_TRUE(readAll(file) == document);

  const std::string fifo = inDir("fifo");
  int reader = fifoReader(fifo);
  ASSERT_GE(reader, 0);
  auto result =
      std::async(std::launch::async, [&] { return writeToPrinter(fifo, document, "Velanu"); });
  std::string received;
  char buf[3000];  // small reads keep the pipe full, so the writer goes on after partial waits
  if (waitForBytes(reader)) {
    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) != 0;) {
      if (n > 0) received.append(buf, static_cast<std::size_t>(n));
      if (n < 0 && errno != EINTR) break;
    }
  }
  ::close(reader);
  EXPECT_TRUE(result.get().ok());
  EXPECT_EQ(document.size(), received.size());
  EXPECT_TRUE(received == document);
}

TEST_F(PrinterPlatform, CheckLooksOnlyAtTheFolder) {
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  struct Case {
    const char* name;
    std::string target;
    PrinterStatus status;
  } cases[] = {
      {"none chosen", "", {"", "", false, "Sin impresora elegida"}},
      {"file not yet made", inDir("new.bin"), {inDir("new.bin"), "file", true, "Lista"}},
      {"folder missing",
       inDir("nope/lp0"),
       {inDir("nope/lp0"), "file", false, "Ruta no disponible"}},
      {"serial port name: the working folder", "COM3", {"COM3", "file", true, "Lista"}},
      {"root folder", "/lp0", {"/lp0", "file", true, "Lista"}},
      {"dot segments", inDir("nope/../x"), {inDir("nope/../x"), "file", true, "Lista"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status, checkPrinter(c.target));
  }
  std::filesystem::current_path(before);
}

TEST_F(PrinterPlatform, SetupFindsTheUsbDeviceOrAsksForAPath) {
  SetupResult found;
  ASSERT_TRUE(setupPrinterAt(dir_, found).ok());
  EXPECT_EQ(dir_, found.Target);
  EXPECT_FALSE(found.Created);
  EXPECT_EQ("Impresora en " + dir_, found.Message);
  JsonWriter w;
  writeJSON(w, SetupResult{"/dev/usb/lp0", false, "Impresora en /dev/usb/lp0"});
  EXPECT_EQ(R"({"target":"/dev/usb/lp0","created":false,"message":"Impresora en /dev/usb/lp0"})",
            w.str());

  SetupResult missing{"stale", true, "stale"};
  EXPECT_EQ("fuera de Windows elige una ruta a mano",
            setupPrinterAt(inDir("usb/lp0"), missing).text());
  EXPECT_EQ("", missing.Target);
  EXPECT_EQ("", missing.Message);

  SetupResult real;
  Error err = setupPrinter(real);
  EXPECT_EQ(std::filesystem::exists(kUsbPrinterDevice), err.ok());
}

}  // namespace
}  // namespace nubo
