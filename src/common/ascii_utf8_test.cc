/*
 * Checks the UTF-8 helpers against well-formed and malformed byte sequences, and the ASCII helpers
 * on mixed-case text and hexadecimal digits. One table feeds the length, decoding and encoding
 * functions, which holds the three to the same view of what a sequence is.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/ascii.h"
#include "common/utf8.h"

namespace common {
namespace {

// An empty text or a malformed start is expected to give rune 0 along with length 0.
struct SequenceCase {
  std::string text;
  size_t length;  // of the well-formed sequence at the start, 0 if none
  uint32_t rune;
};

TEST(Utf8Test, SequenceLengthAndDecoding) {
  const SequenceCase cases[] = {
      {"a", 1, 'a'},
      {"\xC3\xA9x", 2, 0xE9},
      {"\xE2\x82\xAC", 3, 0x20AC},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"", 0, 0},
      {"\x80", 0, 0},              // stray continuation
      {"\xC0\xAF", 0, 0},          // overlong '/'
      {"\xE0\x9F\xBF", 0, 0},      // overlong below U+0800
      {"\xED\xA0\x80", 0, 0},      // surrogate half
      {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong below U+10000
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xE2\x82", 0, 0},          // truncated
      {"\xE2\x28\xA1", 0, 0},      // bad continuation
      {"\xFF", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(Utf8SequenceLength(c.text), c.length);
    DecodedRune decoded = DecodeUtf8(c.text);
    EXPECT_EQ(decoded.length, c.length);
    EXPECT_EQ(decoded.rune, c.rune);
    // Only well-formed rows can make the round trip: for "\xC3\xA9x", 0xE9 is encoded to two bytes
    // and compared with the first two, leaving the x out.
    if (c.length > 0) {
      std::string encoded;
      AppendUtf8(c.rune, encoded);
      EXPECT_EQ(encoded, c.text.substr(0, c.length));
    }
  }
}

TEST(Utf8Test, ValidityAndRepair) {
  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_TRUE(IsValidUtf8("caf\xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(IsValidUtf8("caf\xC3"));
  // A byte that fits no sequence becomes its own U+FFFD, so the cut-off E2 82 turns into two. The
  // literal is split because \xFFb would take the b as a further hexadecimal digit.
  EXPECT_EQ(ToValidUtf8("a\xFF"
                        "b\xE2\x82"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(ToValidUtf8("\xC3\xA9"), "\xC3\xA9");
}

TEST(AsciiTest, CaseAndHexDigits) {
  EXPECT_EQ(ToLowerAscii("Content-TYPE \xC3\x89"), "content-type \xC3\x89");  // non-ASCII untouched
  EXPECT_TRUE(EqualsIgnoreAsciiCase("Metadata", "metaDATA"));
  EXPECT_FALSE(EqualsIgnoreAsciiCase("Metadata", "Metadat"));
  EXPECT_TRUE(StartsWithIgnoreAsciiCase("HTTP/1.1 200 OK", "http/"));
  EXPECT_FALSE(StartsWithIgnoreAsciiCase("HT", "http/"));
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('f'), 15);
  EXPECT_EQ(HexDigitValue('A'), 10);
  EXPECT_EQ(HexDigitValue('g'), -1);
  EXPECT_EQ(std::string(kLowerHexDigits), "0123456789abcdef");
}

}  // namespace
}  // namespace common
