// Fuzzes the INI reader and the integer conversion. Not part of the normal
// build: the fuzz preset builds it, scripts/fuzz.sh runs it.
// Checks, besides memory safety: a file that parses reads the same whether it
// ends in "\n" or "\r\n" line ends, and every value read back is trimmed.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/strings.h"
#include "config/config.h"

namespace {

std::string WithCrLf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  common::ParseInteger(text);
  common::Result<config::ParsedConfig> parsed = config::ParseIni(text);
  if (text.find('\r') != std::string_view::npos) return 0;
  common::Result<config::ParsedConfig> crlf = config::ParseIni(WithCrLf(text));
  if (parsed.ok() != crlf.ok()) std::abort();
  if (!parsed.ok()) return 0;
  for (const char* section : {"Output", "Event", "DEFAULT", "a"}) {
    for (const char* option : {"Path", "period", "a", "b"}) {
      std::optional<std::string> value = parsed->Lookup(section, option);
      if (value != crlf->Lookup(section, option)) std::abort();
      if (value && common::TrimSpace(*value) != *value) std::abort();
    }
  }
  return 0;
}
