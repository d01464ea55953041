// Fuzzes the emitter's decoder of the hand-over record (scripts/fuzz.sh runs
// it): the record is outside input to the emitter. Checks, besides memory
// safety: a record that decodes encodes back to one that decodes to the same
// settings and line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "emit/handover_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  common::Result<emit::HandoverRecord> record = emit::DecodeHandoverRecord(bytes);
  if (!record.ok()) return 0;
  const emit::SteadyStateSettings& settings = record->settings;
  common::Result<emit::HandoverRecord> again =
      emit::DecodeHandoverRecord(emit::EncodeHandoverRecord(settings, record->line));
  if (!again.ok() || again->settings.period_seconds != settings.period_seconds ||
      again->settings.output.path != settings.output.path ||
      again->settings.output.max_megabytes != settings.output.max_megabytes ||
      again->settings.output.backups_to_keep != settings.output.backups_to_keep ||
      again->line.rest() != record->line.rest()) {
    abort();
  }
  return 0;
}
