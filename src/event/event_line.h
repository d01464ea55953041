// The JSON line of the one event a run emits, encoded once. Every emission
// differs only in its id and timestamp, which are the first two members of
// the encoded object, so the line is kept as the text after them and each
// emission writes its two values in front of it: no copy of the record, no
// walk of its fields, no allocation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.h"

namespace meteringevents {
class MeteringEvent;
}

namespace event {

class EventLine {
 public:
  // The length of an event id: a UUID in its 8-4-4-4-12 text form.
  static constexpr size_t kIdLength = 36;

  // Encodes the event once (its own id and timestamp do not matter). Fails as
  // EncodeJson fails, with the same error, when a text of the event is not
  // well-formed UTF-8.
  // (Defined with the encoder, so that a program that only stamps lines
  // needs no protobuf library.)
  static common::Result<EventLine> Create(const meteringevents::MeteringEvent& event);

  // The line whose text after the timestamp is `rest`, as rest() gave it
  // (the emitter process receives it so). Errors: "the event text is not the
  // end of an encoded event" when it cannot be: it must be "}" or start with
  // ", \"" and end with "}", with no line break.
  static common::Result<EventLine> FromRest(std::string rest);

  // The encoded text after the timestamp's closing quote.
  const std::string& rest() const { return rest_; }

  // Replaces *line with the text EncodeJson gives for the event stamped with
  // `id` (kIdLength characters of hexadecimal digits and '-', which JSON
  // writes as they are) and `timestamp`. Reuses the storage of *line, which
  // Reserve has made large enough for the line and `extra` bytes more.
  void Stamp(std::string_view id, uint64_t timestamp, std::string* line) const;

  // Grows *line so that every stamped line and `extra` more bytes fit.
  void Reserve(std::string* line, size_t extra) const;

 private:
  // Every encoded event starts with these, in this order.
  static constexpr std::string_view kIdOpen = "{\"id\":\"";
  static constexpr std::string_view kTimestampOpen = "\", \"timestamp\":\"";

  explicit EventLine(std::string rest) : rest_(std::move(rest)) {}

  // The encoded object after the timestamp's closing quote: ", " and the
  // other members and "}", or "}" alone.
  std::string rest_;
};

}  // namespace event
