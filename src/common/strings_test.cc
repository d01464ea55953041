#include "common/strings.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(TrimSpaceTest, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fa b\t "), "a b");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE2\x80\xA8\xC2\x85"), "x");  // U+00A0, U+2028, U+0085
  EXPECT_EQ(TrimSpace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");      // U+200B is not white space
  EXPECT_EQ(TrimSpace("\xFFx\xFF"), "\xFFx\xFF");              // invalid bytes stay
  EXPECT_EQ(TrimSpace("   "), "");
}

TEST(QuoteTest, EscapesWhatCannotBePrinted) {
  EXPECT_EQ(Quote("10MB"), "\"10MB\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("\t\n\x01\x7f"), "\"\\t\\n\\x01\\x7f\"");
  EXPECT_EQ(Quote("\xFF\xC3\xA9"), "\"\\xff\xC3\xA9\"");  // bad byte, then é unchanged
  EXPECT_EQ(Quote("\xE2\x80\xA8"), "\"\\u2028\"");
}

TEST(PrintableTextTest, OnlyTextWithControlCharactersIsQuoted) {
  EXPECT_EQ(PrintableText("204 No Content"), "204 No Content");
  EXPECT_EQ(PrintableText("200 Ünïcödé ✓"), "200 Ünïcödé ✓");
  EXPECT_EQ(PrintableText(""), "");
  EXPECT_EQ(PrintableText("Not \"Found\" C:\\"), "Not \"Found\" C:\\");
  EXPECT_EQ(PrintableText("a\nb"), "\"a\\nb\"");
  EXPECT_EQ(PrintableText("\x1b[31mred"), "\"\\x1b[31mred\"");
  EXPECT_EQ(PrintableText("x\r[1] Metering heartbeat generator failed."),
            "\"x\\r[1] Metering heartbeat generator failed.\"");
  EXPECT_EQ(PrintableText("bad \xff byte"), "\"bad \\xff byte\"");
}

TEST(StringPrintfTest, Formats) {
  EXPECT_EQ(StringPrintf("[%d] %s", 42, "x"), "[42] x");
  EXPECT_EQ(StringPrintf("%s", ""), "");
}

}  // namespace
}  // namespace common
