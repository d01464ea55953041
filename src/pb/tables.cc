#include "pb/tables.h"

#include <google/protobuf/descriptor.h>

#include "pb/meteringevents.pb.h"

namespace pb {
namespace {

using google::protobuf::EnumDescriptor;
using google::protobuf::EnumValueDescriptor;

// The enumerations have at most 16 rows, so a linear scan over the descriptor
// beats building a hash and needs no std::string for the key.
int32_t numberOf(const EnumDescriptor* descriptor, std::string_view name) {
  for (int i = 0; i < descriptor->value_count(); ++i) {
    const EnumValueDescriptor* row = descriptor->value(i);
    if (row->name() == name) return row->number();
  }
  return 0;
}

// Descriptor names live in the generated pool for the whole process.
std::optional<std::string_view> nameOf(const EnumDescriptor* descriptor, int32_t number) {
  const EnumValueDescriptor* row = descriptor->FindValueByNumber(number);
  if (row == nullptr) return std::nullopt;
  return std::string_view(row->name());
}

}  // namespace

int32_t ServiceType_Value_value(std::string_view name) {
  return numberOf(meteringevents::ServiceType_Value_descriptor(), name);
}
int32_t ServiceFeature_Value_value(std::string_view name) {
  return numberOf(meteringevents::ServiceFeature_Value_descriptor(), name);
}
int32_t Platform_Value_value(std::string_view name) {
  return numberOf(meteringevents::Platform_Value_descriptor(), name);
}
int32_t StorageType_Value_value(std::string_view name) {
  return numberOf(meteringevents::StorageType_Value_descriptor(), name);
}

std::optional<std::string_view> ServiceType_Value_name(int32_t number) {
  return nameOf(meteringevents::ServiceType_Value_descriptor(), number);
}
std::optional<std::string_view> ServiceFeature_Value_name(int32_t number) {
  return nameOf(meteringevents::ServiceFeature_Value_descriptor(), number);
}
std::optional<std::string_view> Platform_Value_name(int32_t number) {
  return nameOf(meteringevents::Platform_Value_descriptor(), number);
}
std::optional<std::string_view> StorageType_Value_name(int32_t number) {
  return nameOf(meteringevents::StorageType_Value_descriptor(), number);
}

}  // namespace pb
