// The name-to-number tables of the two enumerations the event's assembly
// reads from the configuration (ServiceType and ServiceFeature), over the
// parsers protoc generates, so they hold exactly the schema's rows. Read-only;
// safe to call from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace pb {

// Name to number: the number of the row whose name equals `name` byte for byte
// (case-sensitive, no trimming); 0 (UNSET) for every other text.
int32_t ServiceType_Value_value(std::string_view name);
int32_t ServiceFeature_Value_value(std::string_view name);

}  // namespace pb
