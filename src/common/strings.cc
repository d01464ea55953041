#include "common/strings.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace common {

std::string StringPrintV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (size <= 0) return std::string();
  std::string out(static_cast<size_t>(size), '\0');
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

// Decodes one UTF-8 sequence at text[pos]. Returns its length, or 0 when the
// bytes there are not a well-formed sequence.
size_t DecodeRune(std::string_view text, size_t pos, char32_t* rune) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  size_t len;
  char32_t value;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, value = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, value = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (pos + len > text.size()) return 0;
  for (size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return 0;
    value = (value << 6) | (b & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *rune = value;
  return len;
}

bool IsSpaceRune(char32_t r) {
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
size_t TrailingSpaceLength(std::string_view text, size_t end) {
  for (size_t len = 1; len <= 4 && len <= end; ++len) {
    char32_t rune;
    if (DecodeRune(text, end - len, &rune) == len) return IsSpaceRune(rune) ? len : 0;
  }
  return 0;
}

bool IsPrintableRune(char32_t r) {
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
    char32_t rune;
    size_t len = DecodeRune(text, begin, &rune);
    if (len == 0 || !IsSpaceRune(rune)) break;
    begin += len;
  }
  return text.substr(begin);
}

std::string_view TrimSpace(std::string_view text) {
  text = TrimLeftSpace(text);
  size_t begin = 0;
  size_t end = text.size();
  while (end > begin) {
    size_t len = TrailingSpaceLength(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

std::string SystemError(std::string_view operation, std::string_view subject, int error) {
  std::string reason = std::strerror(error);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return std::string(operation) + " " + std::string(subject) + ": " + reason;
}

std::string Quote(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t rune;
    size_t len = DecodeRune(text, pos, &rune);
    if (len == 0) {
      unsigned char b = static_cast<unsigned char>(text[pos]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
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
        if (IsPrintableRune(rune)) {
          out.append(text.substr(pos, len));
        } else if (rune < 0x80) {
          out += "\\x";
          out += kHex[rune >> 4];
          out += kHex[rune & 0xF];
        } else {
          out += StringPrintf(rune > 0xFFFF ? "\\U%08x" : "\\u%04x", static_cast<unsigned>(rune));
        }
    }
    pos += len;
  }
  out += '"';
  return out;
}

}  // namespace common
