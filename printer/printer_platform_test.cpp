/*
 * Sends documents to real files, folders, links, FIFOs and device nodes, asks for their readiness,
 * and compares the exact error texts, statuses and bytes that come back. The table tests run their
 * cases one after another under a SCOPED_TRACE, and several then look at the file system again,
 * because a refused write or a check must leave nothing behind. Where a FIFO stands in for the
 * printer, the writer runs on a second thread and the test thread plays the reader. The umask and
 * the working folder belong to the whole process, so the tests that change them put them back.
 */
#include "printer/printer_platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/json_writer.h"
#include "printer/printer_target.h"
#include "tests/support/as_other_user.h"
#include "tests/support/printer_fixture.h"

namespace nubo {
namespace {

using namespace std::chrono_literals;

class PrinterPlatform : public PrinterFixture {};

TEST_F(PrinterPlatform, WriteCreatesFileWith0644AndAppends) {
  const std::string target = inDir("ticket.bin");
  // A new file gets the requested mode less the umask, so the umask is fixed here: 0644 less 022
  // stays 0644, while an inherited 077 would give 0600. The second write finds the file already
  // made and so does not depend on it.
  const mode_t before = umask(022);
  ASSERT_TRUE(writeToPrinter(target, std::string("one\0", 4), "Velanu prueba").ok());
  umask(before);
  ASSERT_TRUE(writeToPrinter(target, "two", "Velanu cajón").ok());
  // Seven bytes: the NUL must be written like any other byte, and the second document must follow
  // the first instead of replacing it.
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
  // /dev/full can be opened but refuses the bytes with ENOSPC, so it is the case that gets as far
  // as the write; the others end earlier, at the form of the target or at the open.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error, writeToPrinter(c.target, "x", "Velanu prueba").text());
  }
  // A relative target taken as a path would have been made in the working folder, which is where
  // these two lines look.
  EXPECT_FALSE(std::filesystem::exists("COM3"));
  EXPECT_FALSE(std::filesystem::exists("usb"));
}

// A NUL inside a stored target would cut the path short at the system call, so the bytes would
// land in another file than the one shown and stored.
TEST_F(PrinterPlatform, TargetWithANulNeverReachesAnotherFile) {
  ASSERT_EQ(0, ::mkdir(inDir("sub").c_str(), 0755));
  struct Case {
    const char* name;
    std::string target;
    std::string shown;  // as errors show it
  } cases[] = {
      {"before an extension", inDir("caja") + std::string("\0.bin", 5),
       inDir("caja") + "\\x00.bin"},
      {"at the end", inDir("caja") + std::string(1, '\0'), inDir("caja") + "\\x00"},
      {"inside a folder name", inDir("sub") + std::string("\0/lp0", 5), inDir("sub") + "\\x00/lp0"},
      {"after a device", std::string("/dev/null\0.bin", 14), "/dev/null\\x00.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = "open \"" + c.shown + "\": invalid argument";
    EXPECT_EQ(error, writeToPrinter(c.target, "ticket", "Velanu prueba").text());
    // The status keeps the target with its NUL, as given; only the detail shown to the user has it
    // escaped.
    EXPECT_EQ((PrinterStatus{c.target, "file", false, "Ruta no válida: \"" + c.shown + "\""}),
              checkPrinter(c.target));
  }
  // Cut at the NUL, the first two targets would name the file caja. With the NUL dropped, the
  // third would become sub/lp0, so the folder must stay empty as well.
  EXPECT_FALSE(std::filesystem::exists(inDir("caja")));
  EXPECT_TRUE(std::filesystem::is_empty(inDir("sub")));
}

TEST_F(PrinterPlatform, ReadOnlyPlaceGivesTheSystemsOpenError) {
  // Root writes into a folder of mode 0555 anyway; sysfs refuses new files even to root.
  ASSERT_EQ(0, ::mkdir(inDir("ro").c_str(), 0555));
  for (const std::string& target : {inDir("ro/lp0"), std::string("/sys/nubo-printer-test")}) {
    // A plain create-and-append open finds out whether this place refuses a new file to the user
    // running the test. If it does not, the probe file is removed and the next place is tried.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(target.c_str());
      continue;
    }
    // Kept at once, before another call can change errno. The expected text is built from it
    // because the cause depends on the place and the user.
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
  // On its own thread, because an ordinary open of a FIFO for writing blocks until a reader comes,
  // and that would hang the test instead of failing it.
  auto result = std::async(std::launch::async,
                           [&] { return writeToPrinter(fifo, "ticket", "Velanu prueba"); });
  if (result.wait_for(5s) != std::future_status::ready) {
    // Let the blocked open through so the test can end, then fail.
    int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    // The reader stays open until the writer is done, so that the thread can finish before FAIL
    // leaves the test.
    result.wait();
    ::close(fd);
    FAIL() << "the open waited for a reader";
  }
  // This is ENXIO, which a non-blocking, write-only open gives for a FIFO without a reader.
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
  // Checked only after the reader is closed. A failed ASSERT returns, and the future of std::async
  // then waits in its destructor for the writer, which could stay stuck on a full pipe while a
  // reader is open.
  ASSERT_TRUE(started);
  // Writing to a pipe without readers gives EPIPE and also raises SIGPIPE, whose default action
  // ends the process; getting this text back shows that the test process outlived it.
  EXPECT_EQ("write " + fifo + ": broken pipe", result.get().text());
}

TEST_F(PrinterPlatform, HugeDocumentArrivesWholeThroughASlowReader) {
  std::string document(8 << 20, '\0');
  // The pattern repeats every 251 bytes, so a lost or doubled piece shifts what follows unless its
  // length is a multiple of 251. A missing block of 3000 bytes, for example, leaves the rest 239
  // places out of step.
  for (std::size_t i = 0; i < document.size(); ++i) document[i] = static_cast<char>(i * 7 % 251);

  const std::string file = inDir("big.bin");
  ASSERT_TRUE(writeToPrinter(file, document, "Velanu ticket").ok());
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 8 MiB.
  EXPECT_TRUE(readAll(file) == document);

  const std::string fifo = inDir("fifo");
  int reader = fifoReader(fifo);
  ASSERT_GE(reader, 0);
  auto result =
      std::async(std::launch::async, [&] { return writeToPrinter(fifo, document, "Velanu"); });
  std::string received;
  char buf[3000];  // small reads keep the pipe full, so the writer goes on after partial waits
  if (waitForBytes(reader)) {
    // read gives 0 once the writer has closed its end, which marks the end of the document. An
    // interrupted read is tried again; another error ends the loop.
    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) != 0;) {
      if (n > 0) received.append(buf, static_cast<std::size_t>(n));
      if (n < 0 && errno != EINTR) break;
    }
  }
  ::close(reader);
  // The reader is closed by now, so if the loop broke off early, a writer with bytes left gets an
  // error instead of keeping get() waiting.
  EXPECT_TRUE(result.get().ok());
  EXPECT_EQ(document.size(), received.size());
  EXPECT_TRUE(received == document);
}

TEST_F(PrinterPlatform, ReadinessTellsWhetherADocumentWouldGetThrough) {
  ASSERT_EQ(0, ::mkdir(inDir("sub").c_str(), 0755));
  ASSERT_TRUE(writeToPrinter(inDir("made.bin"), "x", "Velanu prueba").ok());
  // A link to itself can never be resolved and gives ELOOP; the next one names a file in a folder
  // that does not exist.
  ASSERT_EQ(0, ::symlink(inDir("loop").c_str(), inDir("loop").c_str()));
  ASSERT_EQ(0, ::symlink(inDir("nowhere/lp0").c_str(), inDir("dangling").c_str()));
  ASSERT_EQ(0, ::mkfifo(inDir("fifo").c_str(), 0644));
  const auto before = std::filesystem::current_path();
  // Makes made.bin reachable by its bare name, so the last case shows that a relative target is
  // refused for its form and not because the file is missing.
  std::filesystem::current_path(dir_);
  struct Case {
    const char* name;
    std::string target;
    bool ok;
    std::string detail;
  } cases[] = {
      {"none chosen", "", false, "Sin impresora elegida"},
      {"file not yet made: the first document makes it", inDir("new.bin"), true, "Lista"},
      {"file already there", inDir("made.bin"), true, "Lista"},
      {"folder missing", inDir("nope/lp0"), false, "Ruta no disponible"},
      {"folder reached through a missing one", inDir("nope/../x"), false, "Ruta no disponible"},
      {"folder reached through one that is there", inDir("sub/../x"), true, "Lista"},
      {"folder part is a file", inDir("made.bin/lp0"), false, "Ruta no disponible"},
      {"root folder", "/nubo-test-lp0", true, "Lista"},
      {"a folder", dir_, false, "Es una carpeta: " + dir_},
      {"link loop", inDir("loop"), false, "Demasiados enlaces encadenados: " + inDir("loop")},
      {"link to nowhere: never made through it", inDir("dangling"), false,
       "No existe: " + inDir("dangling")},
      {"FIFO nobody reads", inDir("fifo"), false, "El dispositivo no responde: " + inDir("fifo")},
      {"device node missing", "/dev/nubo-no-such-printer", false, "Impresora desconectada"},
      {"USB printer unplugged", "/dev/usb/lp97", false, "Impresora desconectada"},
      {"device that answers no status", "/dev/null", true, "Lista"},
      {"line break in a missing device", "/dev/usb/lp0\n", false, "Impresora desconectada"},
      {"line break in a file name", inDir("a\nb"), true, "Lista"},
      {"serial port name", "COM3", false, kNotAPathText},
      {"relative path, though the working folder has it", "made.bin", false, kNotAPathText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The kind is empty only when no target is chosen; missing, malformed and device paths in the
    // table still report "file".
    EXPECT_EQ((PrinterStatus{c.target, c.target.empty() ? "" : "file", c.ok, c.detail}),
              checkPrinter(c.target));
  }
  std::filesystem::current_path(before);
  // Checking made nothing and wrote nothing.
  EXPECT_FALSE(std::filesystem::exists(inDir("new.bin")));
  EXPECT_FALSE(std::filesystem::exists("/nubo-test-lp0"));
  // A truncating open would have emptied this file, and a trial write would have made it longer.
  EXPECT_EQ("x", readAll(inDir("made.bin")));
  EXPECT_FALSE(std::filesystem::exists("/dev/nubo-no-such-printer"));
}

TEST_F(PrinterPlatform, QuietCheckNeverOpensTheTarget) {
  // A FIFO that nobody reads cannot be opened for writing; only a real open finds that out.
  ASSERT_EQ(0, ::mkfifo(inDir("fifo").c_str(), 0644));
  // checkPrinter reports such a FIFO as not responding; the quiet check has only the file system
  // to go by and says "Lista".
  EXPECT_EQ((PrinterStatus{inDir("fifo"), "file", true, "Lista"}),
            checkPrinterQuietly(inDir("fifo")));
  for (const std::string& target :
       {inDir("new.bin"), inDir("nope/lp0"), dir_, std::string("/dev/usb/lp97"),
        std::string("COM3"), std::string("")}) {
    SCOPED_TRACE(target);
    // What is wrong or right with these targets shows without opening them, so both checks must
    // give equal statuses.
    EXPECT_EQ(checkPrinter(target), checkPrinterQuietly(target));
  }
}

// Root passes every permission check, so these run in a child as an unprivileged user.
TEST_F(PrinterPlatform, APermissionProblemIsNamedAsSuch) {
  // The child must be able to pass through this folder, or the cases would fail here and not at
  // the permission each one sets up.
  ASSERT_EQ(0, ::chmod(dir_.c_str(), 0755));
  ASSERT_EQ(0, ::mkdir(inDir("closed").c_str(), 0700));
  ASSERT_EQ(0, ::mkdir(inDir("readonly").c_str(), 0755));
  // Empty documents make the files without content, owned by the user running the test. Another
  // user may not write to root.bin, and cannot even reach the file inside closed, whose mode is
  // 0700.
  ASSERT_TRUE(writeToPrinter(inDir("root.bin"), "", "x").ok());
  ASSERT_TRUE(writeToPrinter(inDir("closed/lp0"), "", "x").ok());
  ASSERT_TRUE(writeToPrinter(inDir("open.bin"), "", "x").ok());
  ASSERT_EQ(0, ::chmod(inDir("open.bin").c_str(), 0666));
  // The device of a pseudo-terminal, like /dev/usb/lp0 without the distribution's group rule.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(0, ::grantpt(master));
  ASSERT_EQ(0, ::unlockpt(master));
  // Copied because ptsname may reuse its buffer. The master stays open through all the cases,
  // since the device goes away once it is closed.
  const std::string device = ::ptsname(master);
  ASSERT_EQ(0, ::chmod(device.c_str(), 0600));

  struct Case {
    const char* name;
    std::string target;
    bool ok;
    std::string detail;
    std::string printError;
  } cases[] = {
      {"device of another user", device, false, kNoPermissionText,
       "open " + device + ": permission denied"},
      {"file of another user", inDir("root.bin"), false, kNoPermissionText,
       "open " + inDir("root.bin") + ": permission denied"},
      {"file in a folder closed to us", inDir("closed/lp0"), false, kNoPermissionText,
       "open " + inDir("closed/lp0") + ": permission denied"},
      {"new file in a folder we may not write", inDir("readonly/lp0"), false, kNoPermissionText,
       "open " + inDir("readonly/lp0") + ": permission denied"},
      {"file anyone may write", inDir("open.bin"), true, "Lista", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The child hands back one string: readiness, detail and print error, joined by bars. The file
    // anyone may write gives "1|Lista|", with nothing after the last bar because a successful
    // write has no error text.
    auto seen = test::asUnprivilegedUser([&] {
      const PrinterStatus s = checkPrinter(c.target);
      return std::string(s.OK ? "1" : "0") + "|" + s.Detail + "|" +
             writeToPrinter(c.target, "ticket", "Velanu prueba").text();
    });
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(std::string(c.ok ? "1" : "0") + "|" + c.detail + "|" + c.printError, *seen);
  }
  ::close(master);
  // One ticket exactly: the write added it, and the check before it added nothing.
  EXPECT_EQ("ticket", readAll(inDir("open.bin")));
  EXPECT_EQ("", readAll(inDir("root.bin")));
  EXPECT_FALSE(std::filesystem::exists(inDir("readonly/lp0")));
}

TEST_F(PrinterPlatform, NothingIsEverCreatedInTheDeviceFolder) {
  // These links reach /dev under another name, so comparing the first characters of the target is
  // not enough. Opening the second with O_CREAT would follow it and make a plain file where the
  // device node should be.
  ASSERT_EQ(0, ::symlink("/dev", inDir("devices").c_str()));
  ASSERT_EQ(0, ::symlink("/dev/nubo-no-such-printer", inDir("printer").c_str()));
  struct Case {
    const char* name;
    std::string target;
  } cases[] = {
      {"missing device node", "/dev/nubo-no-such-printer"},
      {"missing USB printer", "/dev/usb/lp97"},
      {"through a link to the folder", inDir("devices/nubo-no-such-printer")},
      {"link to a missing node", inDir("printer")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ("open " + c.target + ": no such file or directory",
              writeToPrinter(c.target, "ticket", "Velanu prueba").text());
  }
  EXPECT_FALSE(std::filesystem::exists("/dev/nubo-no-such-printer"));
  EXPECT_FALSE(std::filesystem::exists("/dev/usb/lp97"));
}

TEST_F(PrinterPlatform, LineBreaksInATargetShowEscapedInErrors) {
  // The path is put in quotes when something in it had to be escaped; ordinary paths stand bare in
  // the errors of the other tests.
  EXPECT_EQ("open \"/dev/usb/lp0\\n\": no such file or directory",
            writeToPrinter("/dev/usb/lp0\n", "x", "Velanu prueba").text());
  // A quote inside the path gets a backslash, so it cannot be taken for the end of the path.
  EXPECT_EQ("open \"" + inDir("no\\\"pe") + "/lp0\": no such file or directory",
            writeToPrinter(inDir("no\"pe/lp0"), "x", "Velanu prueba").text());
  // A plain file may have any name the file system takes.
  EXPECT_TRUE(writeToPrinter(inDir("a\nb"), "x", "Velanu prueba").ok());
  EXPECT_EQ("x", readAll(inDir("a\nb")));
}

}  // namespace
}  // namespace nubo
