/*
 * Parses INI text into a ParsedConfig and reads values back from it. IniParser goes line by line
 * and keeps the latest option open, because indented lines may extend its value; the option is
 * stored only when a later line or the end of the text closes it. Lookup then finds values by
 * lower-cased name with DEFAULT as fallback, and the accessors below trim the value, report a
 * missing option or convert to an integer.
 */
#include "config/config.h"

#include <limits>
#include <set>

#include "common/ascii.h"
#include "common/descriptors.h"
#include "common/strings.h"

namespace config {

using common::Result;
using common::Status;
using common::ToLowerAscii;
using common::TrimSpace;

namespace {

constexpr std::string_view kDefaultSection = "DEFAULT";

bool isDelimiter(char c) { return c == ':' || c == '='; }

// "[name]..." with a non-empty name before the first "]".
std::optional<std::string_view> sectionHeader(std::string_view trimmed) {
  if (trimmed.empty() || trimmed[0] != '[') return std::nullopt;
  size_t close = trimmed.find(']', 1);
  // The name is returned untrimmed, so "[ Output ]" names the section " Output ". "[]" is no
  // header and goes on to be tried as an option line.
  if (close == std::string_view::npos || close == 1) return std::nullopt;
  return trimmed.substr(1, close - 1);
}

struct OptionLine {
  std::string name;
  std::string value;
};

// The name starts at the first character that is neither a delimiter nor
// white space and runs to the next delimiter; the value follows the run of
// delimiters that begins there.
std::optional<OptionLine> parseOptionLine(std::string_view line) {
  size_t start = 0;
  while (start < line.size()) {
    if (isDelimiter(line[start])) {
      ++start;
      continue;
    }
    std::string_view rest = line.substr(start);
    // Measured by trimming, so that white space of several bytes is skipped whole.
    size_t leading_space = rest.size() - common::TrimLeftSpace(rest).size();
    if (leading_space == 0) break;
    start += leading_space;
  }
  size_t delimiter = line.find_first_of(":=", start);
  if (start >= line.size() || delimiter == std::string_view::npos) return std::nullopt;
  // Only the first run of delimiters is skipped. "::d:=4" has its name at 2, delimiter at 3 and
  // value at 5, giving d and 4, while "Path = a=b" keeps the later "=" in its value.
  size_t value_start = delimiter;
  while (value_start < line.size() && isDelimiter(line[value_start])) ++value_start;
  return OptionLine{std::string(TrimSpace(line.substr(start, delimiter - start))),
                    std::string(TrimSpace(line.substr(value_start)))};
}

}  // namespace

// Two steps: the lower-cased name leads to the spelling written last, and that spelling to the
// value. After "period = 5" and "Period: 7" both spellings are stored, but a lookup follows names
// to "Period" and finds 7.
std::optional<std::string> ParsedConfig::Section::find(std::string_view option) const {
  auto name = names.find(ToLowerAscii(TrimSpace(option)));
  if (name == names.end()) return std::nullopt;
  auto value = options.find(name->second);
  if (value == options.end()) return std::nullopt;
  return value->second;
}

std::optional<std::string> ParsedConfig::Lookup(std::string_view section,
                                                std::string_view option) const {
  auto named = sections_.find(section);
  if (named != sections_.end()) {
    if (auto value = named->second.find(option)) return value;
    // A section with a bare header and no options still gets here, because the header alone
    // creates its entry.
    return default_.find(option);
  }
  if (section == kDefaultSection) return default_.find(option);
  return std::nullopt;
}

// Good for one parse: the result is moved out at the end, and the line number and noted places are
// not reset.
class IniParser {
 public:
  Result<ParsedConfig> parse(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = end + 1;
      ++line_number_;
      Status status = parseLine(line);
      if (!status.ok()) return status;
    }
    // The last option is still open when the text ends and would otherwise be lost.
    closeOption();
    return std::move(config_);
  }

 private:
  Status parseLine(std::string_view line) {
    std::string_view trimmed = TrimSpace(line);
    // Tested before continuation, so a comment, even an indented one, neither joins an open value
    // nor ends it.
    if (!trimmed.empty() && (trimmed[0] == '#' || trimmed[0] == ';')) return Status();
    if (open_name_) {
      // Looks at the untrimmed line. A line of blanks therefore adds an empty line to the value,
      // while a truly empty line closes the option. Text such as "b = c" is value text here, not a
      // new option.
      if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
        open_value_ += '\n';
        open_value_ += trimmed;
        return Status();
      }
      closeOption();
    }
    if (trimmed.empty()) return Status();
    if (auto name = sectionHeader(trimmed)) {
      current_name_ = std::string(*name);
      if (*name == kDefaultSection) {
        current_ = &config_.default_;
      } else {
        // A repeated header returns to the same entry, so its options merge. Map entries do not
        // move on insertion, which keeps current_ valid.
        current_ = &config_.sections_[current_name_];
      }
      notePlace("");
      return Status();
    }
    if (auto option = parseOptionLine(trimmed)) {
      if (current_ == nullptr) {
        return Status::Error(
            common::StringPrintf("line %d: option line before the first section header: %s",
                                 line_number_, std::string(trimmed).c_str()));
      }
      // Must come before the name is moved from.
      notePlace(option->name);
      open_name_ = std::move(option->name);
      open_value_ = std::move(option->value);
    }
    return Status();
  }

  // current_ is set whenever an option is open, since parseLine refuses options before the first
  // header. It has to run before current_ changes, or the value would land in the next section.
  void closeOption() {
    if (!open_name_) return;
    current_->names[ToLowerAscii(*open_name_)] = *open_name_;
    // Trims again because continuation lines may have left empty lines at the end.
    current_->options[*open_name_] = std::string(TrimSpace(open_value_));
    open_name_.reset();
    open_value_.clear();
  }

  // The first header of each section and the first definition of each
  // option (names matched as the lookups match them).
  void notePlace(const std::string& option) {
    // Lines are split at newlines, so neither part can contain one and the key is unambiguous.
    // Option names are never empty, so a header's key cannot match an option's.
    const std::string key = current_name_ + '\n' + ToLowerAscii(option);
    if (!noted_.insert(key).second) return;
    config_.places_.push_back({current_name_, option, line_number_});
  }

  ParsedConfig config_;
  int line_number_ = 0;
  std::string current_name_;
  std::set<std::string> noted_;
  ParsedConfig::Section* current_ = nullptr;
  std::optional<std::string> open_name_;
  std::string open_value_;
};

Result<ParsedConfig> ParseIni(std::string_view text) { return IniParser().parse(text); }

Result<ParsedConfig> ParseIniFile(const std::string& path) {
  Result<std::string> text = common::ReadFile(path);
  if (!text.ok()) return text.status();
  Result<ParsedConfig> parsed = ParseIni(*text);
  // Only parse errors need the path added here; a read error is passed on unchanged.
  if (!parsed.ok()) return Status::Error("parse " + path + ": " + parsed.status().message());
  return parsed;
}

Result<std::string> RequiredConfig(const ParsedConfig& config, std::string_view section,
                                   std::string_view option) {
  std::optional<std::string> value = config.Lookup(section, option);
  // An option present with an empty value is not missing and is returned as the empty text.
  if (!value) {
    return Status::Error(common::StringPrintf("Config file value '%s' in section '%s' not defined",
                                              std::string(option).c_str(),
                                              std::string(section).c_str()));
  }
  return std::string(TrimSpace(*value));
}

// A missing option keeps RequiredConfig's error. An empty value counts as present and fails in the
// conversion instead. The message is used as a printf format, so it must take exactly one string
// argument.
Result<int64_t> RequiredInteger(const ParsedConfig& config, std::string_view section,
                                std::string_view option, const char* conversion_message) {
  Result<std::string> text = RequiredConfig(config, section, option);
  if (!text.ok()) return text.status();
  Result<int64_t> value = common::ParseInteger(*text);
  if (!value.ok()) {
    return Status::Error(
        common::StringPrintf(conversion_message, value.status().message().c_str()));
  }
  return value;
}

// Callers cannot tell a missing option from an empty one.
std::string getOptionalConfig(const ParsedConfig& config, std::string_view section,
                              std::string_view option) {
  std::optional<std::string> value = config.Lookup(section, option);
  return value ? std::string(TrimSpace(*value)) : std::string();
}

}  // namespace config
