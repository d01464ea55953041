/*
 * Turns the settings and the event's text into length-prefixed text fields and back.
 * DecodeHandoverRecord parses the first line and compares its format before decodeFormat1 touches
 * the rest, which it takes through one FieldReader in the order EncodeHandoverRecord wrote it. The
 * first failure is returned as the status, so a decoded record comes from a complete, fully
 * consumed input. Header and FieldReader hold views into the caller's bytes; the path and the
 * event text are copied into strings before decoding returns.
 */
#include "emit/handover_record.h"

#include <charconv>
#include <limits>
#include <optional>

#include "common/strings.h"
#include "emit/emission_loop.h"

namespace emit {
namespace {

// Set by the build from the project's version.
constexpr char kPackageVersion[] = HBGEN_PACKAGE_VERSION;

// The trailing blank belongs to the match, so what parseHeader cuts off after it starts directly
// with the format number.
constexpr std::string_view kMagic = "heartbeat-handover ";
// Far longer than any header this program writes; a longer first line is no
// record of ours.
constexpr size_t kMaxHeaderBytes = 128;

// These names are written by EncodeHandoverRecord and demanded by decodeFormat1. Renaming, adding
// or reordering a field needs a new kHandoverFormat, or an emitter of another version reports a
// broken field instead of naming the two versions.
constexpr std::string_view kPeriod = "period";
constexpr std::string_view kPath = "path";
constexpr std::string_view kMaxMegabytes = "max-megabytes";
constexpr std::string_view kBackups = "backups";
constexpr std::string_view kLine = "line";

common::Status notARecord() { return common::Status::Error("not a hand-over record"); }

common::Status fieldError(const std::string& what) {
  return common::Status::Error("hand-over record: " + what);
}

// A whole decimal number without sign, or nothing.
template <typename Number>
std::optional<Number> parseUnsigned(std::string_view text) {
  Number number{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // from_chars stops without an error at the first character that is no digit, so "12x" is caught
  // only by comparing `end`. A number too large for the type sets `error`, and a leading "+" is
  // not accepted.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// A package version as the build writes it: a short run of letters, digits
// and ".+~-", so that it can be named in a message as it is.
bool isPackageVersion(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && c != '.' && c != '+' && c != '~' && c != '-') return false;
  }
  return true;
}

// The first line of a record, and what follows it.
struct Header {
  int format = 0;
  // Both views point into the bytes given to parseHeader, which must outlive the Header.
  std::string_view package;
  std::string_view fields;
};

// The header of a record of any format; nothing for bytes that are no record.
std::optional<Header> parseHeader(std::string_view bytes) {
  if (!bytes.starts_with(kMagic)) return std::nullopt;
  const size_t newline = bytes.find('\n');
  // The position counts from the start of the record, so the 19 bytes of kMagic use up part of the
  // limit.
  if (newline == std::string_view::npos || newline > kMaxHeaderBytes) return std::nullopt;
  std::string_view versions = bytes.substr(kMagic.size(), newline - kMagic.size());
  // Only the first blank splits. In "1 1.0 .0" the package becomes "1.0 .0", and isPackageVersion
  // refuses it for the blank left inside.
  const size_t blank = versions.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::optional<int> format = parseUnsigned<int>(versions.substr(0, blank));
  std::string_view package = versions.substr(blank + 1);
  if (!format || !isPackageVersion(package)) return std::nullopt;
  return Header{*format, package, bytes.substr(newline + 1)};
}

// Takes the record's fields front to back.
class FieldReader {
 public:
  explicit FieldReader(std::string_view fields) : rest_(fields) {}

  // The value of the field `name`, which must come next.
  common::Result<std::string_view> Take(std::string_view name) {
    const std::string field(name);
    // Once the prefix matched, the substr position is at most the size and cannot throw; at the
    // very end it yields an empty view, which is refused too. Asking for the blank keeps a longer
    // name with the same beginning from matching.
    if (!rest_.starts_with(name) || rest_.substr(name.size(), 1) != " ") {
      return fieldError("expected the field " + field);
    }
    rest_.remove_prefix(name.size() + 1);
    const size_t newline = rest_.find('\n');
    std::optional<size_t> length = newline == std::string_view::npos
                                       ? std::nullopt
                                       : parseUnsigned<size_t>(rest_.substr(0, newline));
    if (!length) return fieldError("the field " + field + " has no length");
    rest_.remove_prefix(newline + 1);
    // The value and its closing line break must both be there, hence >= and not >. For "period
    // 3\n60\n" the rest is "60\n", three bytes, so length 3 is refused before rest_[3] is read.
    // Nothing is added to the length, so a huge one cannot wrap around.
    if (*length >= rest_.size() || rest_[*length] != '\n') {
      return fieldError("the field " + field + " is cut short");
    }
    // Cut by length and not by searching for a line break, so a value may contain line breaks
    // itself.
    std::string_view value = rest_.substr(0, *length);
    rest_.remove_prefix(*length + 1);
    return value;
  }

  // The value of the integer field `name`, from `min` to `max`.
  common::Result<int64_t> TakeInteger(std::string_view name, int64_t min, int64_t max) {
    common::Result<std::string_view> value = Take(name);
    if (!value.ok()) return value.status();
    common::Result<int64_t> number = common::ParseInteger(*value);
    if (!number.ok() || *number < min || *number > max) {
      return fieldError(common::StringPrintf(
          "the field %.*s: expected an integer from %lld to %lld, got %s",
          static_cast<int>(name.size()), name.data(), static_cast<long long>(min),
          static_cast<long long>(max), common::Quote(*value).c_str()));
    }
    return *number;
  }

  bool AtEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// An empty value still gets both line breaks: an empty path becomes "path 0\n\n".
void appendField(std::string* record, std::string_view name, std::string_view value) {
  record->append(name);
  record->append(" ");
  record->append(std::to_string(value.size()));
  record->append("\n");
  record->append(value);
  record->append("\n");
}

// Format 1's fields, after the first line.
common::Result<HandoverRecord> decodeFormat1(std::string_view fields) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  FieldReader reader(fields);
  SteadyStateSettings settings;
  common::Result<int64_t> period = reader.TakeInteger(kPeriod, 1, kMaxPeriodSeconds);
  if (!period.ok()) return period.status();
  settings.period_seconds = *period;
  common::Result<std::string_view> path = reader.Take(kPath);
  if (!path.ok()) return path.status();
  settings.output.path = std::string(*path);
  // The upper bound keeps the limit, once multiplied into bytes, within int64_t.
  common::Result<int64_t> max_megabytes =
      reader.TakeInteger(kMaxMegabytes, 1, kMax / output::RotatingFile::kBytesPerMegabyte);
  if (!max_megabytes.ok()) return max_megabytes.status();
  settings.output.max_megabytes = *max_megabytes;
  // The whole int64_t range passes, negative numbers included; only text that is no such integer
  // is refused.
  common::Result<int64_t> backups = reader.TakeInteger(kBackups, kMin, kMax);
  if (!backups.ok()) return backups.status();
  settings.output.backups_to_keep = *backups;
  common::Result<std::string_view> text = reader.Take(kLine);
  if (!text.ok()) return text.status();
  if (!reader.AtEnd()) return fieldError("bytes after the last field");
  common::Result<event::EventLine> line = event::EventLine::FromRest(std::string(*text));
  if (!line.ok()) return fieldError(line.status().message());
  return HandoverRecord{std::move(settings), std::move(line).value()};
}

}  // namespace

std::string_view PackageVersion() { return kPackageVersion; }

std::string EncodeHandoverRecord(const SteadyStateSettings& settings,
                                 const event::EventLine& line) {
  std::string record(kMagic);
  record.append(std::to_string(kHandoverFormat));
  record.append(" ");
  record.append(kPackageVersion);
  record.append("\n");
  // Same order as the Take calls in decodeFormat1. Ranges are not checked here: a period of 0 is
  // encoded and then refused on decoding.
  appendField(&record, kPeriod, std::to_string(settings.period_seconds));
  appendField(&record, kPath, settings.output.path);
  appendField(&record, kMaxMegabytes, std::to_string(settings.output.max_megabytes));
  appendField(&record, kBackups, std::to_string(settings.output.backups_to_keep));
  appendField(&record, kLine, line.rest());
  return record;
}

bool IsOfAnotherFormat(std::string_view bytes) {
  std::optional<Header> header = parseHeader(bytes);
  // False for bytes without a readable header, and for a format 1 record whose fields are broken.
  return header && header->format != kHandoverFormat;
}

common::Result<HandoverRecord> DecodeHandoverRecord(std::string_view bytes) {
  std::optional<Header> header = parseHeader(bytes);
  if (!header) return notARecord();
  // Must come before any field is read, since another format may hold anything after its first
  // line.
  if (header->format != kHandoverFormat) {
    return common::Status::Error(common::StringPrintf(
        "hand-over record of format %d from heartbeat-generator %.*s, but this emitter "
        "(heartbeat-generator %s) reads format %d: restart the daemon after an upgrade",
        header->format, static_cast<int>(header->package.size()), header->package.data(),
        kPackageVersion, kHandoverFormat));
  }
  return decodeFormat1(header->fields);
}

}  // namespace emit
