// Small text helpers shared by every module: printf-style formatting into a
// std::string, Unicode white-space trimming and Go-style quoting of values in
// error messages. Pure functions; safe from any thread.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.h"

namespace common {

std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string StringPrintV(const char* format, va_list args);

// Removes Unicode white space (blank, tab, LF, VT, FF, CR, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from both
// ends of UTF-8 text.
std::string_view TrimSpace(std::string_view text);
std::string_view TrimLeftSpace(std::string_view text);

// An operating-system failure as "<operation> <subject>: <reason>", the reason
// being strerror's text with its first letter in lower case, e.g.
// "open /var/log/hb.log: permission denied".
std::string SystemError(std::string_view operation, std::string_view subject, int error);

// Double-quotes text for an error message: quote and backslash escaped,
// control characters and bytes that are not UTF-8 as \a \b \f \n \r \t \v,
// \xNN or \uNNNN; printable characters (ASCII and Unicode) unchanged.
std::string Quote(std::string_view text);

// Text from outside (a server's answer) for a diagnostic line: unchanged when
// every character is printable UTF-8, else Quote's form, so that it can
// neither end the diagnostic's line nor drive the terminal.
std::string PrintableText(std::string_view text);

// An optional sign and one or more decimal digits, nothing else, within the
// signed 64-bit range. The error text is
// `ParseInt: parsing "<value>": invalid syntax` (or `value out of range`).
common::Result<int64_t> ParseInteger(std::string_view text);

}  // namespace common
