/*
 * Splits a status line at its first two blanks into code, text and reason, tolerating missing
 * parts.
 */
#include "instancemetadata/status_line.h"

#include "common/ascii.h"

namespace instancemetadata {
namespace {

int parseCode(std::string_view text) {
  if (text.size() < 3) return 0;
  int code = 0;
  // Only the first three characters count: "20x" gives 0, while "2000" would give 200.
  for (int i = 0; i < 3; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    code = code * 10 + (text[i] - '0');
  }
  return code;
}

}  // namespace

std::string_view WithoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

std::optional<StatusLine> ParseStatusLine(std::string_view line) {
  if (!common::StartsWithIgnoreAsciiCase(line, "HTTP/")) return std::nullopt;
  line = WithoutLineEnd(line);
  StatusLine status;
  size_t blank = line.find(' ');
  // "HTTP/1.1" alone still counts as a status line, with code 0 and empty texts, so a caller sees
  // that a new block has begun.
  if (blank == std::string_view::npos) return status;
  std::string_view text = line.substr(blank + 1);
  status.text = std::string(text);
  status.code = parseCode(text);
  size_t reason = text.find(' ');
  if (reason != std::string_view::npos) status.reason = std::string(text.substr(reason + 1));
  return status;
}

}  // namespace instancemetadata
