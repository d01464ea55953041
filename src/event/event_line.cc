#include "event/event_line.h"

#include <cassert>
#include <charconv>
#include <cstring>

#include "event/json_encoder.h"

namespace event {
namespace {

constexpr std::string_view kIdOpen = "{\"id\":\"";
constexpr std::string_view kTimestampOpen = "\", \"timestamp\":\"";
constexpr size_t kMaxTimestampDigits = 20;  // 18446744073709551615

// Any id and timestamp: only the text after them is kept.
constexpr std::string_view kPlaceholderId = "00000000-0000-4000-8000-000000000000";
constexpr uint64_t kPlaceholderTimestamp = 1;

}  // namespace

common::Result<EventLine> EventLine::Create(const meteringevents::MeteringEvent& event) {
  meteringevents::MeteringEvent stamped = event;
  stamped.set_id(std::string(kPlaceholderId));
  stamped.set_timestamp(kPlaceholderTimestamp);
  common::Result<std::string> text = EncodeJson(stamped);
  if (!text.ok()) return text.status();
  // id and timestamp are the first two fields the schema declares, and both
  // are present, so the encoding starts with exactly these bytes.
  std::string head = std::string(kIdOpen) + std::string(kPlaceholderId) +
                     std::string(kTimestampOpen) + std::to_string(kPlaceholderTimestamp) + "\"";
  assert(text->compare(0, head.size(), head) == 0);
  return EventLine(text->substr(head.size()));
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
    const char* end = std::to_chars(digits, digits + sizeof digits, timestamp).ptr;
    line->append(digits, static_cast<size_t>(end - digits));
    line->push_back('"');
  } else {
    line->push_back('"');
  }
  line->append(rest_);
}

}  // namespace event
