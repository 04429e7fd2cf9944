#include "printer/printer_platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_util.h"
#include "core/json_writer.h"

namespace nubo {

namespace {

// A target that is a FIFO (or a socket-backed device) whose reader goes away mid-document makes
// write() raise SIGPIPE, which would end the whole agent. The signal is held back in this thread
// for the write and a pending one is taken away, so the reader's leaving is only an EPIPE error.
int writeAllWithoutSigpipe(int fd, std::string_view data) {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &before);
  sigset_t pending;
  sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;

  int err = writeAllFd(fd, data.data(), data.size());

  if (err == EPIPE && !alreadyPending) {
    const timespec noWait{};
    while (sigtimedwait(&pipeOnly, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return err;
}

}  // namespace

void writeJSON(JsonWriter& w, const SetupResult& r) {
  w.beginObject()
      .member("target", r.Target)
      .member("created", r.Created)
      .member("message", r.Message)
      .endObject();
}

Error writeToPrinter(const std::string& target, std::string_view document,
                     std::string_view /*documentName*/) {
  if (target.empty() || target.front() != '/') {
    return Error::msg("fuera de Windows la impresora es una ruta (fichero o /dev/usb/lp0)");
  }
  // The open does not wait: a FIFO that nobody reads would otherwise block it forever with the
  // print lock held, stopping every later print and the job loop behind it; it fails at once
  // with "no such device or address" instead. A serial line likewise does not wait for its
  // carrier. Writes wait as usual, so the flag is cleared right after the open.
  int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                  0644);
  if (fd < 0) return pathError("open", target, errno);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  int err = writeAllWithoutSigpipe(fd, document);
  ::close(fd);  // its error tells nothing the write did not
  if (err != 0) return pathError("write", target, err);
  return {};
}

PrinterStatus checkPrinter(const std::string& target) {
  if (target.empty()) return PrinterStatus{"", "", false, "Sin impresora elegida"};
  // The target minus its last element; a target without a folder lies in the working folder.
  const std::string folder = folderPart(target);
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0)
    return PrinterStatus{target, "file", false, "Ruta no disponible"};
  return PrinterStatus{target, "file", true, "Lista"};
}

Error DevicePort::write(const std::string& target, std::string_view document,
                       std::string_view documentName) {
  return writeToPrinter(target, document, documentName);
}

PrinterStatus DevicePort::check(const std::string& target) {
  return checkPrinter(target);
}

Error setupPrinterAt(const std::string& device, SetupResult& result) {
  struct stat st;
  if (::stat(device.c_str(), &st) != 0) {
    result = SetupResult{};
    return Error::msg("fuera de Windows elige una ruta a mano");
  }
  result = SetupResult{device, false, "Impresora en " + device};
  return {};
}

Error setupPrinter(SetupResult& result) {
  return setupPrinterAt(kUsbPrinterDevice, result);
}

}  // namespace nubo
