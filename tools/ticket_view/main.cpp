// velanu-ticket: shows as readable text what a ticket printer received, for instance the plain
// file that the agent prints to when it is tried against the simulated service.
//
//   velanu-ticket [--last] [--png PICTURE [--paper 58|80]] [FILE]
//                                     (no FILE, or "-": standard input)
//
// --last shows only the last document of the file (from its last ESC @ on). --png draws the
// ticket as the printer would print it into PICTURE (a PNG of 384 dots across, 576 with
// --paper 80) instead of writing the text.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/file_util.h"
#include "render/png_writer.h"
#include "render/ticket_render.h"
#include "tools/ticket_view/ticket_view.h"

namespace {

constexpr char kUsage[] =
    "uso: velanu-ticket [--last] [--png IMAGEN [--paper 58|80]] [FICHERO]\n"
    "     (sin FICHERO, o \"-\": la entrada)\n";

// The whole of fd; the failing call's cause in err otherwise.
bool readAll(int fd, std::string& out, std::string& err) {
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = std::strerror(errno);
      return false;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool last = false;
  std::string path, png;
  int paper = nubo::kPaper58Dots;
  bool havePath = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--last") {
      last = true;
    } else if ((arg == "--png" || arg == "--paper") && i + 1 < argc) {
      std::string value = argv[++i];
      if (arg == "--png") {
        png = value;
      } else if (value == "58" || value == "80") {
        paper = value == "58" ? nubo::kPaper58Dots : nubo::kPaper80Dots;
      } else {
        std::fprintf(stderr, "velanu-ticket: --paper: 58 u 80, no %s\n%s", value.c_str(), kUsage);
        return 2;
      }
    } else if ((arg.starts_with("-") && arg != "-") || havePath) {
      std::fprintf(stderr, "velanu-ticket: argumento de más o desconocido: %s\n%s", argv[i],
                   kUsage);
      return 2;
    } else {
      path = arg;
      havePath = true;
    }
  }

  std::string bytes, err;
  if (!havePath || path == "-") {
    if (!readAll(0, bytes, err)) {
      std::fprintf(stderr, "velanu-ticket: read entrada: %s\n", err.c_str());
      return 1;
    }
  } else {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "velanu-ticket: open %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
    bool ok = readAll(fd, bytes, err);
    ::close(fd);
    if (!ok) {
      std::fprintf(stderr, "velanu-ticket: read %s: %s\n", path.c_str(), err.c_str());
      return 1;
    }
  }

  if (!png.empty()) {
    nubo::RenderOptions options;
    options.paperDots = paper;
    options.lastDocumentOnly = last;
    const nubo::RenderedTicket ticket = nubo::renderTicket(bytes, options);
    std::string picture;
    nubo::Error e = nubo::encodePng(ticket.dots, picture);
    if (!e) e = nubo::writeFileWithMode(png, picture, 0644);
    if (e) {
      std::fprintf(stderr, "velanu-ticket: %s\n", e.text().c_str());
      return 1;
    }
    return 0;
  }

  std::string text = nubo::readableTicket(bytes, last);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
