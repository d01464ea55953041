/*
 * Joins a new id and timestamp to an event's fixed JSON tail: FromRest vets the tail, Reserve
 * sizes the caller's string, and Stamp overwrites that string for each emission.
 */
#include "event/event_line.h"

#include <cassert>
#include <charconv>
#include <cstring>

namespace event {
namespace {

constexpr size_t kMaxTimestampDigits = 20;  // 18446744073709551615

}  // namespace

common::Result<EventLine> EventLine::FromRest(std::string rest) {
  const std::string_view text = rest;
  const bool framed = text == "}" || (text.starts_with(", \"") && text.ends_with("}"));
  // The encoder escapes CR and LF inside strings, so a raw one cannot be its output and would
  // split the line.
  if (!framed || text.find_first_of("\r\n") != std::string_view::npos) {
    return common::Status::Error("the event text is not the end of an encoded event");
  }
  return EventLine(std::move(rest));
}

void EventLine::Reserve(std::string* line, size_t extra) const {
  line->reserve(kIdOpen.size() + kIdLength + kTimestampOpen.size() + kMaxTimestampDigits + 1 +
                rest_.size() + extra);
}

void EventLine::Stamp(std::string_view id, uint64_t timestamp, std::string* line) const {
  assert(id.size() == kIdLength);
  line->assign(kIdOpen);
  line->append(id);
  if (timestamp != 0) {  // a zero timestamp is a default: the encoder leaves it out
    line->append(kTimestampOpen);
    char digits[kMaxTimestampDigits];
    // to_chars writes no terminator, so the 20 digits of the largest uint64_t just fit.
    const char* end = std::to_chars(digits, digits + sizeof digits, timestamp).ptr;
    line->append(digits, static_cast<size_t>(end - digits));
    line->push_back('"');
  } else {
    // Closes the id; in the other branch kTimestampOpen begins with that quote.
    line->push_back('"');
  }
  line->append(rest_);
}

}  // namespace event
