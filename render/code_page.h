// The printer's character tables: which character a byte prints under the table chosen with
// ESC t, the international set chosen with ESC R, and the double-byte mode of FS &.
#pragma once

#include <string>
#include <string_view>

namespace nubo {

// The table's name ("PC437", "PC850", "PC858", "WPC1252", ...), or empty for a table number
// this renderer does not know. The numbers are those of ESC t.
std::string_view codePageName(int table);

// The character that byte b (0x80 and above) prints under table, read through iconv: U+FFFD
// where the table has no character; 0 when the table is unknown.
char32_t codePageCharacter(int table, unsigned char b);

// The character that printable ASCII byte b prints under the international set of ESC R, which
// replaces twelve of them (# $ @ [ \ ] ^ ` { | } ~) for some countries; b itself otherwise.
char32_t internationalCharacter(int set, unsigned char b);

// The text of a double-byte character (FS & mode) as the GB18030 printers of that mode read it,
// in UTF-8; U+FFFD when the pair is not a character there.
std::string doubleByteText(unsigned char first, unsigned char second);

// code in UTF-8.
std::string utf8Of(char32_t code);

}  // namespace nubo
