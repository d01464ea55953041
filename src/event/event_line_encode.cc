// EventLine::Create lives with the encoder: it is the one part of EventLine
// that needs the record and libprotobuf.
#include <cassert>
#include <string>

#include "event/event_line.h"
#include "event/json_encoder.h"
#include "pb/meteringevents.pb.h"

namespace event {
namespace {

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

}  // namespace event
