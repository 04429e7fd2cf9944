/*
 * Compares the complete output of readableTicket with exact expected text, so a missing line end
 * or a misplaced bracket fails as surely as a wrong word. The first test feeds it bytes written by
 * hand, one behaviour per case; the later ones feed it what localTestPage and drawerPulse build,
 * so a change on either side shows up here. Each call starts with an empty line and character
 * table 0, so the cases do not depend on their order.
 */
#include "tools/ticket_view/ticket_view.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "printer/drawer.h"
#include "printer/test_ticket.h"

namespace nubo {
namespace {

struct Case {
  const char* name;
  // Written with the s suffix because many commands carry zero parameters: a plain literal turned
  // into a string would end at the first \x00.
  std::string bytes;
  std::string want;
  // Left out by most rows, which then show every document in their bytes.
  bool lastOnly = false;
};

TEST(ReadableTicket, NamesEachCommandAndShowsTheRestAsText) {
  using namespace std::string_literals;
  // Literals are split after "\x1b" where a hexadecimal digit follows, since "\x1ba" would be read
  // as one escape. Some results need tracing. "\x1dVA" matches the longer GS V 65, whose parameter
  // is missing, so nothing matches: 1d 56 comes out as unknown bytes and A as text, not as GS V
  // with parameter 65. Size 0x70 gives width 7 + 1 = 8 and height 0 + 1 = 1. In the row on chosen
  // tables, the last \xa4 reads as ñ because ESC @ has put table 0 back.
  const Case cases[] = {
      {"initialise", "\x1b@"s, "[ESC @: inicializar]\n"},
      {"alignment, as numbers and as digits",
       "\x1b"
       "a\x00\x1b"
       "a\x01\x1b"
       "a\x02\x1b"
       "a1\x1b"
       "a\x05"s,
       "[ESC a 0: izquierda]\n[ESC a 1: centrado]\n[ESC a 2: derecha]\n[ESC a 49: centrado]\n"
       "[ESC a 5: alineación desconocida]\n"},
      {"emphasis inside a line stays in place",
       "TOTAL \x1b"
       "E\x01"
       "6,00\x1b"
       "E\x00\n"s,
       "TOTAL [ESC E 1: negrita sí]6,00[ESC E 0: negrita no]\n"},
      {"print mode bits", "\x1b!\x00\x1b!\x30\x1b!\x89"s,
       "[ESC ! 0x00: normal]\n[ESC ! 0x30: doble alto, doble ancho]\n"
       "[ESC ! 0x89: fuente B, negrita, subrayado]\n"},
      {"character size", "\x1d!\x00\x1d!\x11\x1d!\x70"s,
       "[GS ! 0x00: normal]\n[GS ! 0x11: ancho x2, alto x2]\n[GS ! 0x70: ancho x8, alto x1]\n"},
      {"feed at the start of a line",
       "\x1b"
       "d\x03\x1b"
       "d\x01"s,
       "[ESC d 3: avanzar 3 líneas]\n[ESC d 1: avanzar 1 línea]\n"},
      {"feed prints the line before it",
       "abc\x1b"
       "d\x02"
       "def\n"s,
       "abc[ESC d 2: avanzar 2 líneas]\ndef\n"},
      {"line feeds keep empty lines", "a\n\nb\n"s, "a\n\nb\n"},
      {"text without a final line feed", "abc"s, "abc\n"},
      {"cuts", "\x1dV\x00\x1dV\x01\x1dV0\x1dV1\x1dVA\x03\x1dVB\x00\x1dV\x07"s,
       "[GS V 0: corte total]\n[GS V 1: corte parcial]\n[GS V 48: corte total]\n"
       "[GS V 49: corte parcial]\n[GS V 65 3: avanzar 3 puntos y corte total]\n"
       "[GS V 66 0: avanzar 0 puntos y corte parcial]\n[GS V 7: corte de tipo desconocido]\n"},
      {"drawer pulse pins",
       "\x1bp\x00\x19\xfa\x1bp\x01\x32\x64\x1bp0\x01\x01\x1bp1\x01\x01\x1bp\x02\x01\x01"s,
       "[ESC p 0 25 250: pulso al cajón, pin 2, 50 ms encendido, 500 ms apagado]\n"
       "[ESC p 1 50 100: pulso al cajón, pin 5, 100 ms encendido, 200 ms apagado]\n"
       "[ESC p 48 1 1: pulso al cajón, pin 2, 2 ms encendido, 2 ms apagado]\n"
       "[ESC p 49 1 1: pulso al cajón, pin 5, 2 ms encendido, 2 ms apagado]\n"
       "[ESC p 2 1 1: pulso al cajón, pin desconocido, 2 ms encendido, 2 ms apagado]\n"},
      {"status queries", "\x10\x04\x01\x10\x04\x02\x10\x04\x03\x10\x04\x04\x10\x04\x09"s,
       "[DLE EOT 1: pregunta el estado de la impresora]\n"
       "[DLE EOT 2: pregunta la causa de fuera de línea]\n"
       "[DLE EOT 3: pregunta la causa del error]\n[DLE EOT 4: pregunta el estado del papel]\n"
       "[DLE EOT 9: pregunta desconocida]\n"},
      {"code page", "\x1bt\x13\x1bt\x05"s,
       "[ESC t 19: tabla de caracteres 19 (PC858)]\n[ESC t 5: tabla de caracteres 5 (PC865)]\n"},
      {"unknown escape sequence", "\x1bzHola\n"s, "[1b 7a]\nHola\n"},
      {"unknown bytes next to each other form one group", "\x1bz\x01\x1c\x70Hola\n"s,
       "[1b 7a 01 1c 70]\nHola\n"},
      {"control and code-page bytes inside a line", "Caf\x82 \x07!\n"s, "Café [07]!\n"},
      {"a code-page byte begins a line of text", "\x82xyz\n"s, "éxyz\n"},
      {"characters of the table chosen",
       "\x1bt\x13\xa8Ma\xa4"
       "ana? \xd5\n\x1bt\x10\xbfMa\xf1"
       "ana? \x80\n\x1b@\xa4\n"s,
       "[ESC t 19: tabla de caracteres 19 (PC858)]\n¿Mañana? €\n"
       "[ESC t 16: tabla de caracteres 16 (WPC1252)]\n¿Mañana? €\n[ESC @: inicializar]\nñ\n"},
      {"a byte the table lacks, and a table not known", "\x1bt\x10\x81\n\x1bt\x07\xa4\n"s,
       "[ESC t 16: tabla de caracteres 16 (WPC1252)]\n[81]\n[ESC t 7: tabla de caracteres 7]\n"
       "[a4]\n"},
      {"carriage return and tab are not understood", "a\tb\r\n"s, "a[09]b[0d]\n"},
      {"command cut short by the end", "ok\n\x1bp\x01"s, "ok\n[1b 70 01]\n"},
      {"longer command cut short is not read as a shorter one", "\x1dVA"s, "[1d 56]\nA\n"},
      {"lone escape at the end", "\x1b"s, "[1b]\n"},
      {"initialise ends the line it interrupts", "abc\x1b@def\n"s,
       "abc\n[ESC @: inicializar]\ndef\n"},
      {"last document only", "\x1b@one\n\x1b@two\n\x1bp\x00\x19\xfa"s,
       "[ESC @: inicializar]\ntwo\n"
       "[ESC p 0 25 250: pulso al cajón, pin 2, 50 ms encendido, 500 ms apagado]\n",
       true},
      {"last document only, without any initialise", "plain\n"s, "plain\n", true},
      {"last document only drops an interrupted line", "x\x1b@y"s, "[ESC @: inicializar]\ny\n",
       true},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message; EXPECT_EQ lets the loop go on, so one run reports every
    // row that fails.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, readableTicket(c.bytes, c.lastOnly));
  }
}

// Builds the moment from local wall-clock time, so that the ticket's date line reads 09:07
// whatever time zone the machine is in. Month counts from 1 here but from 0 in std::tm, and years
// there count from 1900: March 2025 is stored as 2 and 125.
std::chrono::system_clock::time_point localMoment(int year, int month, int day, int hour,
                                                  int minute) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  // A negative value makes mktime work out whether summer time applies on that date; 0 would shift
  // summer moments by an hour.
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

// Shared by two tests, and ends in a line feed so that a following command's line can be appended.
// The names appear without the accents that the tests pass in, so this also pins down the plain
// letters localTestPage sends.
const std::string kTestTicket =
    "[ESC @: inicializar]\n"
    "[ESC a 1: centrado]\n"
    "[ESC ! 0x30: doble alto, doble ancho]\n"
    "VELANU NUBO\n"
    "[ESC ! 0x00: normal]\n"
    "Prueba desde este ordenador\n"
    "\n"
    "[ESC a 0: izquierda]\n"
    "Negocio:   Panaderia Nunez\n"
    "Equipo:    Caja 1\n"
    "Impresora: /tmp/demo/impresora\n"
    "Fecha:     05/03/2025 09:07\n"
    "\n"
    "[ESC a 1: centrado]\n"
    "Si lees esto, la impresora\n"
    "esta bien conectada.\n"
    "[ESC d 4: avanzar 4 líneas]\n";

TEST(ReadableTicket, AgentsTestTicket) {
  const auto at = localMoment(2025, 3, 5, 9, 7);
  EXPECT_EQ(kTestTicket,
            readableTicket(localTestPage("Panadería Núñez", "Caja 1", "/tmp/demo/impresora", at)));
}

// The times follow from the raw parameters, in units of 2 ms: 25 gives 50 ms on and 250 gives 500
// ms off. The last row shows that an unexpected pin is sent as parameter 0, not passed through.
TEST(ReadableTicket, AgentsDrawerPulse) {
  const struct {
    const char* name;
    int64_t pin;
    std::string want;
  } cases[] = {
      {"pin 0 drives connector pin 2", 0,
       "[ESC p 0 25 250: pulso al cajón, pin 2, 50 ms encendido, 500 ms apagado]\n"},
      {"pin 1 drives connector pin 5", 1,
       "[ESC p 1 25 250: pulso al cajón, pin 5, 50 ms encendido, 500 ms apagado]\n"},
      {"any other pin drives connector pin 2", 2,
       "[ESC p 0 25 250: pulso al cajón, pin 2, 50 ms encendido, 500 ms apagado]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, readableTicket(drawerPulse(c.pin)));
  }
}

// A printer file collects every document; the last one is the newest test ticket and the drawer
// pulse after it, which carries no initialise of its own.
TEST(ReadableTicket, LastDocumentOfAPrinterFile) {
  const auto at = localMoment(2025, 3, 5, 9, 7);
  // The two documents differ in names and pulse pin, so anything left over from the first would
  // show. The second ESC @ discards all output collected before it, including the pin 2 pulse; the
  // final pulse comes later and stays.
  const std::string file =
      localTestPage("Otra tienda", "Caja 9", "/tmp/otra", at) + drawerPulse(0) +
      localTestPage("Panadería Núñez", "Caja 1", "/tmp/demo/impresora", at) + drawerPulse(1);
  EXPECT_EQ(
      kTestTicket + "[ESC p 1 25 250: pulso al cajón, pin 5, 50 ms encendido, 500 ms apagado]\n",
      readableTicket(file, true));
}

}  // namespace
}  // namespace nubo
