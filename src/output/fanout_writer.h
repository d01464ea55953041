// FanOutWriter: one byte sink over several, in order (for heartbeats:
// standard output, then the output file). Every destination is offered every
// line, so a failing standard output does not keep lines out of the file.
// Not locked itself: its caller, the heartbeat logger, serialises writes.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "common/logger.h"

namespace output {

class FanOutWriter : public common::Writer {
 public:
  explicit FanOutWriter(std::vector<std::unique_ptr<common::Writer>> destinations);

  // Writes the bytes to each destination in order. Returns the length of the
  // bytes when all took them whole; otherwise the first failure: that
  // destination's count with its error, or "short write" when it took fewer
  // bytes without one.
  common::WriteResult Write(std::string_view bytes) override;

 private:
  std::vector<std::unique_ptr<common::Writer>> destinations_;
};

}  // namespace output
