// The status line that starts each header block of an HTTP response, as the
// transport hands it over.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace instancemetadata {

// A response's status line. For "HTTP/1.1 404 Not Found\r\n": code 404, text
// "404 Not Found", reason "Not Found".
struct StatusLine {
  int code = 0;        // 0 when the text does not start with three digits
  std::string text;    // after the protocol's blank, as received, line end removed
  std::string reason;  // the text after the code's blank; empty when none
};

// The status line, or nullopt for a line that does not start with "HTTP/"
// (in any case), such as an ordinary header line.
std::optional<StatusLine> ParseStatusLine(std::string_view line);

// The line without the line-end characters ("\r", "\n") at its end.
std::string_view WithoutLineEnd(std::string_view line);

}  // namespace instancemetadata
