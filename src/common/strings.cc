/*
 * Formats, trims, quotes and parses text without keeping state between calls. Trimming, quoting
 * and the printable check walk their input one code point at a time through DecodeUtf8, whose
 * length of 0 marks a byte that starts no well-formed sequence. PrintableText hands its whole
 * input to Quote as soon as one character fails the check, and ParseInteger quotes its input in
 * each error, so error texts carry no raw control characters.
 */
#include "common/strings.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "common/ascii.h"
#include "common/status.h"
#include "common/utf8.h"

namespace common {

// Measures first, then writes. vsnprintf consumes the va_list it is given, so the measuring pass
// runs on a copy and leaves args for the second pass. A formatting error (negative size) and an
// empty result both return the empty string.
std::string StringPrintV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (size <= 0) return std::string();
  std::string out(static_cast<size_t>(size), '\0');
  // The extra byte is for vsnprintf's terminating null, which lands on the string's own
  // terminator.
  std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

std::string StringPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = StringPrintV(format, args);
  va_end(args);
  return out;
}

namespace {

bool isSpaceRune(uint32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the white-space rune that ends at text[end-1], or 0.
size_t trailingSpaceLength(std::string_view text, size_t end) {
  // The shortest suffix that decodes in full is the last rune. For "x" C2 A0, the one-byte suffix
  // A0 is only a continuation byte, then C2 A0 decodes to U+00A0 and 2 is returned.
  for (size_t len = 1; len <= 4 && len <= end; ++len) {
    DecodedRune decoded = DecodeUtf8(text.substr(end - len, len));
    if (decoded.length == len) return isSpaceRune(decoded.rune) ? len : 0;
  }
  return 0;
}

// Shared by Quote and PrintableText, so both agree on what needs escaping. Runes outside the
// listed ranges count as printable.
bool isPrintableRune(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

}  // namespace

std::string_view TrimLeftSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    DecodedRune decoded = DecodeUtf8(text.substr(begin));
    // A malformed byte ends the trimming; with length 0 the loop could not advance past it.
    if (decoded.length == 0 || !isSpaceRune(decoded.rune)) break;
    begin += decoded.length;
  }
  return text.substr(begin);
}

std::string_view TrimSpace(std::string_view text) {
  text = TrimLeftSpace(text);
  size_t begin = 0;
  size_t end = text.size();
  while (end > begin) {
    size_t len = trailingSpaceLength(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

std::string SystemError(std::string_view operation, std::string_view subject, int error) {
  std::string reason = std::strerror(error);
  if (!reason.empty()) reason[0] = ToLowerAscii(reason[0]);
  return std::string(operation) + " " + std::string(subject) + ": " + reason;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  size_t pos = 0;
  while (pos < text.size()) {
    const auto [rune, len] = DecodeUtf8(text.substr(pos));
    // Only one byte is escaped before decoding resumes, so a valid sequence right after a bad byte
    // is still copied whole.
    if (len == 0) {
      unsigned char b = static_cast<unsigned char>(text[pos]);
      out += "\\x";
      out += kLowerHexDigits[b >> 4];
      out += kLowerHexDigits[b & 0xF];
      ++pos;
      continue;
    }
    switch (rune) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (isPrintableRune(rune)) {
          out.append(text.substr(pos, len));
        } else if (rune < 0x80) {
          out += "\\x";
          out += kLowerHexDigits[rune >> 4];
          out += kLowerHexDigits[rune & 0xF];
        } else {
          out += StringPrintf(rune > 0xFFFF ? "\\U%08x" : "\\u%04x", static_cast<unsigned>(rune));
        }
    }
    pos += len;
  }
  out += '"';
  return out;
}

std::string PrintableText(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    const auto [rune, len] = DecodeUtf8(text.substr(pos));
    // Quotes and backslashes are printable, so on their own they do not cause quoting.
    if (len == 0 || !isPrintableRune(rune)) return Quote(text);
    pos += len;
  }
  return std::string(text);
}

Result<int64_t> ParseInteger(std::string_view text) {
  auto error = [&](const char* reason) {
    return Status::Error("ParseInt: parsing " + Quote(text) + ": " + reason);
  };
  size_t pos = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    pos = 1;
  }
  if (pos == text.size()) return error("invalid syntax");
  // Accumulate as a negative number so that the minimum fits.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  bool overflow = false;
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c < '0' || c > '9') return error("invalid syntax");
    int digit = c - '0';
    // Division truncates toward zero, which makes this the exact limit for value * 10 - digit. At
    // value -922337203685477580, digit 8 gives the limit ...580 and fits as the minimum; digit 9
    // gives ...579 and overflows.
    if (value < (kMin + digit) / 10) {
      // Remembered, not returned, so that a bad character later in the text is still reported as
      // invalid syntax.
      overflow = true;
    } else {
      value = value * 10 - digit;
    }
  }
  if (overflow) return error("value out of range");
  if (!negative) {
    // The minimum has no positive counterpart, so 9223372036854775808 must be refused before the
    // negation.
    if (value == kMin) return error("value out of range");
    value = -value;
  }
  return value;
}

}  // namespace common
