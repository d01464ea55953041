// One emission: the assembled event, encoded once beforehand, stamped with a
// fresh random id and the current time and written as one line through the
// heartbeat logger it is given. An emission only writes its id and timestamp
// into the encoded text and hands the line, with room for the newline, to
// the logger.
// Needs no protobuf library: the emitter process runs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/clock.h"
#include "common/logger.h"
#include "common/status.h"
#include "event/event_line.h"

namespace emit {

// Where the bytes of event ids come from.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `bytes` whole, or fails with the reason.
  virtual common::Status Fill(unsigned char* bytes, size_t size) = 0;
};

// The kernel's secure random source, getrandom(2), read in blocks of
// kBlockSize bytes rather than once per id: one call serves 256 ids. Event
// ids only need to be unique, not secret, so keeping the unused bytes of a
// block in memory gives nothing away. Not thread-safe.
class BlockRandom : public RandomSource {
 public:
  static constexpr size_t kBlockSize = 4096;
  common::Status Fill(unsigned char* bytes, size_t size) override;
  // The process's one instance.
  static BlockRandom& Process();

 private:
  unsigned char block_[kBlockSize];
  size_t used_ = kBlockSize;
};

// Writes the version-4 UUID made from the 16 bytes (version and variant bits
// set) as 36 characters of lower-case hexadecimal digits in groups of 8, 4,
// 4, 4 and 12 separated by '-'.
void FormatUuid4(const unsigned char (&bytes)[16], char (&text)[event::EventLine::kIdLength]);

struct EventLineWriterOptions {
  // The wall clock the timestamps come from (whole milliseconds).
  common::Clock* clock = &common::Clock::Real();
  RandomSource* random = &BlockRandom::Process();
};

// Writes stamped copies of one encoded event through `heartbeat_logger`,
// which must outlive it.
class EventLineWriter {
 public:
  EventLineWriter(event::EventLine encoded, common::Logger& heartbeat_logger,
                  EventLineWriterOptions options = {});

  // One emission: writes one stamped copy of the event as one line. A
  // failure of the output is reported by the logger and is no error here.
  // The one error, with the message the daemon ends with: "Unable to
  // generate an event id: ...".
  common::Status emitEvent();

 private:
  const event::EventLine encoded_;
  common::Logger& heartbeat_logger_;
  EventLineWriterOptions options_;
  // The line being written; reused, so that no emission allocates.
  std::string line_;
};

}  // namespace emit
