#include "pb/tables.h"

#include <string>

#include "pb/meteringevents.pb.h"

namespace pb {

// The generated parsers match a row's name exactly, embedded NUL bytes
// included, and leave the value alone when none matches.
int32_t ServiceType_Value_value(std::string_view name) {
  meteringevents::ServiceType_Value value = meteringevents::ServiceType_Value_UNSET;
  meteringevents::ServiceType_Value_Parse(std::string(name), &value);
  return value;
}

int32_t ServiceFeature_Value_value(std::string_view name) {
  meteringevents::ServiceFeature_Value value = meteringevents::ServiceFeature_Value_UNSET;
  meteringevents::ServiceFeature_Value_Parse(std::string(name), &value);
  return value;
}

}  // namespace pb
