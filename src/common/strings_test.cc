/*
 * Checks trimming, quoting, formatting and integer parsing against literal inputs and results.
 * Non-ASCII input is mostly written as raw byte escapes, so a case can hold malformed UTF-8 as
 * well as valid sequences. The integer tests run over tables and print the failing row's text.
 */
#include "common/strings.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(TrimSpaceTest, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fa b\t "), "a b");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE2\x80\xA8\xC2\x85"), "x");  // U+00A0, U+2028, U+0085
  EXPECT_EQ(TrimSpace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");      // U+200B is not white space
  EXPECT_EQ(TrimSpace("\xFFx\xFF"), "\xFFx\xFF");              // invalid bytes stay
  // With nothing but blanks, the left trim empties the text and the scan from the end has nothing
  // to do.
  EXPECT_EQ(TrimSpace("   "), "");
}

TEST(QuoteTest, EscapesWhatCannotBePrinted) {
  EXPECT_EQ(Quote("10MB"), "\"10MB\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // Tab and newline have short escapes; 01 and 7F have none and take the two-digit hex form.
  EXPECT_EQ(Quote("\t\n\x01\x7f"), "\"\\t\\n\\x01\\x7f\"");
  EXPECT_EQ(Quote("\xFF\xC3\xA9"), "\"\\xff\xC3\xA9\"");  // bad byte, then é unchanged
  EXPECT_EQ(Quote("\xE2\x80\xA8"), "\"\\u2028\"");
}

TEST(PrintableTextTest, OnlyTextWithControlCharactersIsQuoted) {
  EXPECT_EQ(PrintableText("204 No Content"), "204 No Content");
  EXPECT_EQ(PrintableText("200 Ünïcödé ✓"), "200 Ünïcödé ✓");
  EXPECT_EQ(PrintableText(""), "");
  // Unquoted output keeps its quotes and backslash as they are; escaping starts only when another
  // character forces the quoted form.
  EXPECT_EQ(PrintableText("Not \"Found\" C:\\"), "Not \"Found\" C:\\");
  EXPECT_EQ(PrintableText("a\nb"), "\"a\\nb\"");
  EXPECT_EQ(PrintableText("\x1b[31mred"), "\"\\x1b[31mred\"");
  // A raw carriage return would let the rest of the text overwrite the start of a terminal line.
  EXPECT_EQ(PrintableText("x\r[1] Metering heartbeat generator failed."),
            "\"x\\r[1] Metering heartbeat generator failed.\"");
  EXPECT_EQ(PrintableText("bad \xff byte"), "\"bad \\xff byte\"");
}

TEST(StringPrintfTest, Formats) {
  EXPECT_EQ(StringPrintf("[%d] %s", 42, "x"), "[42] x");
  // A formatted size of zero takes the early return in StringPrintV.
  EXPECT_EQ(StringPrintf("%s", ""), "");
}

// Leading zeros do not switch to octal, and both ends of the 64-bit range are accepted. The
// minimum fits only because digits are accumulated as a negative number.
TEST(ParseIntegerTest, AcceptsSignedDecimal) {
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {{"60", 60},
               {"+60", 60},
               {"060", 60},
               {"-5", -5},
               {"0", 0},
               {"9223372036854775807", INT64_MAX},
               {"-9223372036854775808", INT64_MIN}};
  for (const Case& c : cases) {
    common::Result<int64_t> parsed = ParseInteger(c.text);
    // Must stop the test here, since the next line reads the value of a successful result.
    ASSERT_TRUE(parsed.ok()) << c.text;
    EXPECT_EQ(*parsed, c.value) << c.text;
  }
}

// The values one past each limit fail on different paths: the positive one reaches the minimum and
// is refused before negation, the negative one trips the check on its last digit. The last row
// shows that invalid syntax wins over overflow.
TEST(ParseIntegerTest, RejectsWithReason) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "ParseInt: parsing \"\": invalid syntax"},
      {"60s", "ParseInt: parsing \"60s\": invalid syntax"},
      {"1.5", "ParseInt: parsing \"1.5\": invalid syntax"},
      {"1e6", "ParseInt: parsing \"1e6\": invalid syntax"},
      {"0x10", "ParseInt: parsing \"0x10\": invalid syntax"},
      {"1_000", "ParseInt: parsing \"1_000\": invalid syntax"},
      {"+", "ParseInt: parsing \"+\": invalid syntax"},
      {"--1", "ParseInt: parsing \"--1\": invalid syntax"},
      {" 1", "ParseInt: parsing \" 1\": invalid syntax"},
      {"a\tb\x01", "ParseInt: parsing \"a\\tb\\x01\": invalid syntax"},
      {"99999999999999999999", "ParseInt: parsing \"99999999999999999999\": value out of range"},
      {"9223372036854775808", "ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", "ParseInt: parsing \"-9223372036854775809\": value out of range"},
      {"99999999999999999999x", "ParseInt: parsing \"99999999999999999999x\": invalid syntax"},
  };
  for (const Case& c : cases) {
    common::Result<int64_t> parsed = ParseInteger(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.status().message(), c.error);
  }
}

}  // namespace
}  // namespace common
