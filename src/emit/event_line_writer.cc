/*
 * Turns one pre-encoded event into successive log lines that differ in their id and timestamp. The
 * constructor reserves room in a line buffer; each emission then draws 16 random bytes, formats
 * them as a UUID, stamps id and time into that buffer and passes it to the logger. The random
 * bytes are cut from a block that goes back to the kernel when it is used up.
 */
#include "emit/event_line_writer.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/ascii.h"
#include "common/strings.h"

namespace emit {

common::Status BlockRandom::Fill(unsigned char* bytes, size_t size) {
  while (size > 0) {
    // The position starts at kBlockSize, so the first call fills the block. It is reset after the
    // whole block has arrived; a failure part-way leaves it at the end, and the next call starts
    // the refill again.
    if (used_ == kBlockSize) {
      size_t filled = 0;
      while (filled < kBlockSize) {
        ssize_t n = getrandom(block_ + filled, kBlockSize - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return common::Status::Error(std::string("getrandom: ") + std::strerror(errno));
        filled += static_cast<size_t>(n);
      }
      used_ = 0;
    }
    // A request may span blocks: with 10 bytes left, one for 16 takes 10, refills, then takes 6.
    size_t take = std::min(size, kBlockSize - used_);
    std::memcpy(bytes, block_ + used_, take);
    used_ += take;
    bytes += take;
    size -= take;
  }
  return common::Status();
}

BlockRandom& BlockRandom::Process() {
  static BlockRandom* const random = new BlockRandom();  // used until exit
  return *random;
}

void FormatUuid4(const unsigned char (&bytes)[16], char (&text)[event::EventLine::kIdLength]) {
  char* out = text;
  for (int i = 0; i < 16; ++i) {
    unsigned char byte = bytes[i];
    // For example, 0xAB becomes 0x4B here.
    if (i == 6) byte = (byte & 0x0F) | 0x40;  // version 4
    if (i == 8) byte = (byte & 0x3F) | 0x80;  // RFC 4122 variant
    if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
    *out++ = common::kLowerHexDigits[byte >> 4];
    *out++ = common::kLowerHexDigits[byte & 0x0F];
  }
}

EventLineWriter::EventLineWriter(event::EventLine encoded, common::Logger& heartbeat_logger,
                                 EventLineWriterOptions options)
    : encoded_(std::move(encoded)), heartbeat_logger_(heartbeat_logger), options_(options) {
  encoded_.Reserve(&line_, 1);  // the line format's newline
}

common::Status EventLineWriter::emitEvent() {
  const uint64_t timestamp = static_cast<uint64_t>(options_.clock->NowMicros() / 1000);
  unsigned char bytes[16];
  if (common::Status status = options_.random->Fill(bytes, sizeof bytes); !status.ok()) {
    return common::Status::Error("Unable to generate an event id: " + status.message());
  }
  char id[event::EventLine::kIdLength];
  FormatUuid4(bytes, id);
  encoded_.Stamp(std::string_view(id, sizeof id), timestamp, &line_);
  heartbeat_logger_.LogInPlace(common::Level::kInfo, &line_);
  return common::Status();
}

}  // namespace emit
