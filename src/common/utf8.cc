/*
 * Decodes, validates, encodes and repairs UTF-8. The readers rely on Utf8SequenceLength to judge
 * well-formedness, so they accept the same sequences and need no checks of their own on the bytes
 * it has measured.
 */
#include "common/utf8.h"

namespace common {

DecodedRune DecodeUtf8(std::string_view text) {
  const size_t length = Utf8SequenceLength(text);
  if (length == 0) return {};
  const auto lead = static_cast<unsigned char>(text[0]);
  if (length == 1) return {lead, 1};
  static constexpr unsigned char kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
  // The mask, picked by sequence length, strips the lead byte's length bits; each continuation
  // byte then adds six. E2 80 A8 goes 0x2, 0x80, 0x2028.
  uint32_t rune = lead & kLeadMask[length];
  for (size_t i = 1; i < length; ++i) {
    rune = (rune << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  }
  return {rune, length};
}

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const size_t length = Utf8SequenceLength(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

// Picks the shortest form by range, so U+00E9 becomes C3 A9. Surrogates are not checked for here.
void AppendUtf8(uint32_t rune, std::string& out) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t length = Utf8SequenceLength(text);
    // Each bad byte gets its own replacement: a truncated E2 80 yields two. A replacement takes
    // three bytes, so the output can outgrow the reserved size.
    if (length == 0) {
      AppendUtf8(kReplacementRune, out);
      length = 1;
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace common
