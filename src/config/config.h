// The configuration file: the INI reader, the parsed file and the two ways of
// reading one value from it, plus the integer conversion shared by the
// numeric keys. A ParsedConfig is built once and read-only afterwards, so it
// may be read from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace config {

class ParsedConfig {
 public:
  // The option's value, or nullopt when it is missing. A named section falls
  // back to DEFAULT; a section that the file never names finds nothing
  // (unless it is DEFAULT itself). Option names match in any letter case.
  std::optional<std::string> Lookup(std::string_view section, std::string_view option) const;

  // Where the file names a section or an option: each section's first
  // header and each option's first definition, in file order, with its
  // 1-based line number. An option's name is as first written; a section's
  // entry has an empty option.
  struct Place {
    std::string section;
    std::string option;
    int line = 0;
  };
  const std::vector<Place>& places() const { return places_; }

 private:
  friend class IniParser;
  struct Section {
    std::map<std::string, std::string, std::less<>> options;  // name as written -> value
    std::map<std::string, std::string, std::less<>> names;    // lower-case name -> name as written
    std::optional<std::string> find(std::string_view option) const;
  };
  std::map<std::string, Section, std::less<>> sections_;
  Section default_;
  std::vector<Place> places_;
};

// Parses the text of an INI file. Fails only when an option line comes
// before the first section header: "line <n>: option line before the first
// section header: <the line, trimmed>".
common::Result<ParsedConfig> ParseIni(std::string_view text);

// Reads and parses the file at path. Fails when it cannot be opened or read,
// is not a regular file (a directory, a FIFO, a device), is larger than
// common::kMaxReadFileBytes, or does not parse. Errors name the path and the
// reason: "open <path>: permission denied", "read <path>: is a directory",
// "parse <path>: line 1: option line before the first section header: ...".
common::Result<ParsedConfig> ParseIniFile(const std::string& path);

// The trimmed value, or the error "Config file value '<option>' in section
// '<section>' not defined" when the option is missing. For readers of values
// that return their errors to one point of failure.
common::Result<std::string> RequiredConfig(const ParsedConfig& config, std::string_view section,
                                           std::string_view option);

// RequiredConfig's value converted by common::ParseInteger. A conversion error reads
// `conversion_message` with its one %s filled with the conversion's error, e.g.
// "Expected Output.MaxBytes to be an integer type: '%s'".
common::Result<int64_t> RequiredInteger(const ParsedConfig& config, std::string_view section,
                                        std::string_view option, const char* conversion_message);

// The trimmed value, or the empty text when the option is missing.
std::string getOptionalConfig(const ParsedConfig& config, std::string_view section,
                              std::string_view option);

}  // namespace config
