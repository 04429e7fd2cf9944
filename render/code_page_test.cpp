/*
 * Checks the character lookups against known pairs of byte and character, and checks that both
 * ticket fonts can draw what the main tables yield. It also fixes the answers for input outside
 * the tables, such as an unknown table number, a set that does not exist or a byte pair that is no
 * character.
 */
#include "render/code_page.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "render/ticket_font.h"

namespace nubo {
namespace {

TEST(CodePage, TablesGiveTheirCharacters) {
  const struct {
    const char* name;
    int table;
    unsigned char byte;
    char32_t want;
  } cases[] = {
      {"PC437 ñ", 0, 0xA4, U'ñ'},
      {"PC437 ¿", 0, 0xA8, U'¿'},
      {"PC437 box", 0, 0xC9, U'╔'},
      {"PC850 Á", 2, 0xB5, U'Á'},
      {"PC850 ı where PC858 has €", 2, 0xD5, U'ı'},
      {"PC858 €", 19, 0xD5, U'€'},
      {"WPC1252 €", 16, 0x80, U'€'},
      {"WPC1252 ñ", 16, 0xF1, U'ñ'},
      {"WPC1252 hole", 16, 0x81, 0xFFFD},
      {"ISO8859-15 €", 40, 0xA4, U'€'},
      {"unknown table", 7, 0xA4, 0},
      {"ASCII passes", 99, 'A', U'A'},
  };
  // 0xFFFD marks a hole in a known table and 0 an unknown table. Bytes below 0x80 pass before the
  // table is looked up, so even 99 gives A.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codePageCharacter(c.table, c.byte), c.want);
  }
  EXPECT_EQ(codePageName(19), "PC858");
  EXPECT_EQ(codePageName(16), "WPC1252");
  EXPECT_EQ(codePageName(7), "");
}

// Every character the four tables of Spanish tickets can print has a glyph in both fonts.
TEST(CodePage, EveryCharacterOfTheMainTablesHasGlyphs) {
  for (int table : {0, 2, 16, 19}) {
    for (int b = 0x20; b < 0x100; ++b) {
      // DEL is a control character and prints nothing.
      if (b == 0x7F) continue;
      const char32_t code = codePageCharacter(table, static_cast<unsigned char>(b));
      if (code == 0xFFFD) continue;
      std::uint32_t rows[24];
      EXPECT_TRUE(glyphRows(TicketFont::A, code, rows))
          << codePageName(table) << " byte " << std::hex << b;
      EXPECT_TRUE(glyphRows(TicketFont::B, code, rows))
          << codePageName(table) << " byte " << std::hex << b;
    }
  }
}

TEST(CodePage, InternationalSetsReplaceTwelvePlaces) {
  EXPECT_EQ(internationalCharacter(7, '#'), U'₧');
  // The backslash is the fifth place, and the fifth character of set 7 is Ñ.
  EXPECT_EQ(internationalCharacter(7, '\\'), U'Ñ');
  EXPECT_EQ(internationalCharacter(11, '@'), U'á');
  EXPECT_EQ(internationalCharacter(11, 'A'), U'A');
  EXPECT_EQ(internationalCharacter(0, '#'), U'#');
  EXPECT_EQ(internationalCharacter(200, '#'), U'#');
}

TEST(CodePage, DoubleBytePairsReadAsGb18030) {
  EXPECT_EQ(doubleByteText(0xC4, 0xE3), "你");
  EXPECT_EQ(doubleByteText(0xA8, 0xA4), "à");
  // 0x20 cannot be a second byte in GB18030, so the pair is refused.
  EXPECT_EQ(doubleByteText(0x81, 0x20), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace nubo
