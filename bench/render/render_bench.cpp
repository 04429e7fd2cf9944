// Time to draw a typical ticket (a logo, 40 lines of text in a few styles, a QR code, a barcode
// and a cut) and to make its PNG, and the PNG's size; also the largest picture the renderer
// makes (a ticket cut at the limit) for the worst case.
//
//   render_bench [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "render/png_writer.h"
#include "render/ticket_render.h"

namespace {

using namespace std::string_literals;

std::string typicalTicket() {
  std::string t =
      "\x1b@\x1bt\x13\x1b"
      "a\x01"s;
  // A logo of 256 x 96 dots: a frame and diagonal stripes.
  t += "\x1dv0\x00\x20\x00\x60\x00"s;
  for (int y = 0; y < 96; ++y) {
    for (int xb = 0; xb < 32; ++xb) {
      unsigned char b = 0;
      for (int bit = 0; bit < 8; ++bit) {
        const int x = xb * 8 + bit;
        const bool ink = x < 4 || x >= 252 || y < 4 || y >= 92 || ((x + y) / 8) % 3 == 0;
        if (ink) b |= 0x80 >> bit;
      }
      t += static_cast<char>(b);
    }
  }
  t += "\x1d!\x11PANADER\xd6"
       "A\n\x1d!\x00"
       "Calle N\xa3\xa4"
       "ez de Arce 3\n\x1b"
       "a\x00"s;
  for (int i = 0; i < 34; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "%-20s%6d,%02d \xd5\n",
                  ("Art\xa1"
                   "culo n\xa7 " +
                   std::to_string(i + 1))
                      .c_str(),
                  i % 9 + 1, i * 7 % 100);
    t += line;
  }
  t += "\x1b"
       "E\x01TOTAL                    128,40 \xd5\n\x1b"
       "E\x00\x1bM\x01IVA incluido. Gracias por su visita.\n\x1bM\x00"
       "\x1b-\x01Conserve este ticket\x1b-\x00\n"
       "\x1d"
       "B\x01 Devoluciones: 30 d\xa1"
       "as \x1d"
       "B\x00\n"
       "\x1b"
       "a\x01"s;
  const std::string qr = "https://velanu.example/t/000123?total=128,40";
  t += "\x1d(k\x03\x00\x31\x43\x05"s;
  t += "\x1d(k"s + char(qr.size() + 3) + '\0' + "\x31\x50\x30" + qr;
  t += "\x1d(k\x03\x00\x31\x51\x30\n"s;
  t += "\x1dH\x02\x1dh\x50\x1dw\x02\x1dk\x43\x0c"
       "400638133393\n\x1b"
       "d\x03\x1dV\x01\x1bp\x00\x19\xfa"s;
  return t;
}

template <typename F>
double medianMicros(int rounds, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    times.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void report(const char* name, const std::string& bytes, int rounds) {
  nubo::RenderedTicket ticket = nubo::renderTicket(bytes);  // first use loads the tables
  std::string png;
  const double render = medianMicros(rounds, [&] { ticket = nubo::renderTicket(bytes); });
  const double encode = medianMicros(rounds, [&] { (void)nubo::encodePng(ticket.dots, png); });
  std::printf("%s: %zu bytes, %d x %d dots, %zu pieces; draw %.2f ms, PNG %.2f ms, PNG %zu bytes\n",
              name, bytes.size(), ticket.dots.width(), ticket.dots.height(), ticket.pieces.size(),
              render / 1000, encode / 1000, png.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  report("typical ticket (logo, 40 lines, QR, EAN-13)", typicalTicket(), rounds);
  std::string longest;
  for (int i = 0; i < 2000; ++i) longest += "Linea de relleno para llegar al limite\n";
  report("ticket cut at the limit", longest, std::max(1, rounds / 20));
  return 0;
}
