// Name/number lookup tables of the four metering enumerations (ServiceType,
// ServiceFeature, Platform, StorageType). They read the rows of the compiled
// schema, so they hold exactly the schema's rows. Read-only; safe to call from
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pb {

// Name to number: the number of the row whose name equals `name` byte for byte
// (case-sensitive, no trimming); 0 (UNSET) for every other text.
int32_t ServiceType_Value_value(std::string_view name);
int32_t ServiceFeature_Value_value(std::string_view name);
int32_t Platform_Value_value(std::string_view name);
int32_t StorageType_Value_value(std::string_view name);

// Number to name: the row's name, or nullopt when the number has no row. The
// view stays valid for the life of the process.
std::optional<std::string_view> ServiceType_Value_name(int32_t number);
std::optional<std::string_view> ServiceFeature_Value_name(int32_t number);
std::optional<std::string_view> Platform_Value_name(int32_t number);
std::optional<std::string_view> StorageType_Value_name(int32_t number);

}  // namespace pb
