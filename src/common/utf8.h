// UTF-8 well-formedness, decoding and encoding: the one implementation the
// daemon's text handling shares (trimming and quoting, the JSON encoder, the
// node list reader). Well-formed means what Unicode calls it: no overlong
// forms, no surrogate halves, nothing above U+10FFFF, no truncated sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

inline constexpr uint32_t kReplacementRune = 0xFFFD;

// Length (1 to 4) of the well-formed sequence at the start of text, or 0 when
// text is empty or does not start with one. Inline: the JSON encoder calls it
// for every non-ASCII byte of an event line.
inline size_t Utf8SequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  size_t length;
  unsigned char second_min = 0x80, second_max = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_min = 0xA0;  // overlong below U+0800
    if (lead == 0xED) second_max = 0x9F;  // surrogates U+D800..U+DFFF
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_min = 0x90;  // overlong below U+10000
    if (lead == 0xF4) second_max = 0x8F;  // above U+10FFFF
  } else {
    return 0;  // continuation byte, C0/C1 overlong lead, or F5..FF
  }
  if (text.size() < length) return 0;
  if (at(1) < second_min || at(1) > second_max) return 0;
  for (size_t i = 2; i < length; ++i) {
    if ((at(i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

struct DecodedRune {
  uint32_t rune = 0;
  size_t length = 0;  // 0: text does not start with a well-formed sequence
};

// The code point at the start of text and the length of its sequence.
DecodedRune DecodeUtf8(std::string_view text);

bool IsValidUtf8(std::string_view text);

// Appends the UTF-8 form of rune, which must be a Unicode scalar value.
void AppendUtf8(uint32_t rune, std::string& out);

// Text with every byte that does not start a well-formed sequence replaced
// by U+FFFD.
std::string ToValidUtf8(std::string_view text);

}  // namespace common
