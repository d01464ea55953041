// Checks the compiled schema against the published record layout: record
// order, field declaration order, numbers, types, cardinality and JSON names.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pb/meteringevents.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Any generated message leads to the descriptor of the file that declares it; MeteringEvent serves
// merely as the way in.
const FileDescriptor* SchemaFile() { return meteringevents::MeteringEvent::descriptor()->file(); }

// The vectors are compared whole, so a record that is added, dropped, renamed or moved fails the
// test. A new record needs its name here at the position where the schema declares it, and its
// fields in the layout test below.
TEST(SchemaTest, DeclaresTheNineteenRecordsInOrder) {
  const std::vector<std::string> want = {"ServiceType",
                                         "ServiceFeature",
                                         "ServiceConfiguration",
                                         "Platform",
                                         "MeteringEvent",
                                         "MeteringEvents",
                                         "ClusterInstanceHeartbeat",
                                         "ComputeResourceHeartbeat",
                                         "User",
                                         "NaafHeartbeat",
                                         "StorageHeartbeat",
                                         "Storage",
                                         "StorageType",
                                         "AdditionalMetadata",
                                         "Instance",
                                         "ComputeResource",
                                         "NaafInvocation",
                                         "MeteredResourceMetadata",
                                         "MeteredResourceMetadataLite"};
  const FileDescriptor* file = SchemaFile();
  EXPECT_EQ(file->package(), "meteringevents");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  std::vector<std::string> got;
  for (int i = 0; i < file->message_type_count(); ++i) got.push_back(file->message_type(i)->name());
  EXPECT_EQ(got, want);
  // These four records exist to give an enumeration its own scope. Protobuf places enumeration
  // values beside their type, not inside it, so ServiceType and ServiceFeature can both have an
  // UNSET row because each Value enumeration sits in a separate record.
  for (const char* holder : {"ServiceType", "ServiceFeature", "Platform", "StorageType"}) {
    const Descriptor* record = file->FindMessageTypeByName(holder);
    // A missing holder has to end the test here, because the lines below dereference the
    // descriptor.
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->field_count(), 0) << holder;
    ASSERT_EQ(record->enum_type_count(), 1) << holder;
    EXPECT_EQ(record->enum_type(0)->full_name(),
              std::string("meteringevents.") + holder + ".Value");
  }
}

// One line per field in declaration order: "name number type label", where
// type is the scalar type name or the full name of the record/enumeration.
std::vector<std::string> Layout(const Descriptor* record) {
  std::vector<std::string> lines;
  for (int i = 0; i < record->field_count(); ++i) {
    const FieldDescriptor* field = record->field(i);
    // For a scalar this is already the final text, such as "uint64". For a record or enumeration
    // it is just the generic "message" or "enum", so the full name replaces it below; otherwise a
    // field switched from one record to another would go unnoticed.
    std::string type = field->type_name();
    if (field->message_type() != nullptr) type = field->message_type()->full_name();
    if (field->enum_type() != nullptr) type = field->enum_type()->full_name();
    // User's second field, for example, becomes "userId 2 string repeated", and the user field of
    // MeteringEvent becomes "user 8 meteringevents.User oneof:payload".
    std::string line = field->name() + " " + std::to_string(field->number()) + " " + type;
    if (field->is_repeated()) line += " repeated";
    // A proto3 field marked optional belongs to a synthetic oneof, which containing_oneof()
    // returns as well. Such a field therefore gains a oneof suffix here and fails the comparison
    // of lines, although the presence check below lets it pass.
    if (field->containing_oneof() != nullptr) line += " oneof:" + field->containing_oneof()->name();
    lines.push_back(line);
    // Asked separately because json_name() falls back to a name derived from the field's own when
    // the descriptor carries none. These checks don't stop the loop, so one run reports every
    // field that differs.
    EXPECT_TRUE(field->has_json_name()) << field->full_name();
    EXPECT_EQ(field->json_name(), field->name()) << field->full_name();
    // Record fields and oneof members track presence by nature and are exempt. For the remaining
    // fields, has_presence() must be false: a zero or empty value can't be told from one never
    // set.
    EXPECT_FALSE(field->has_presence() && field->message_type() == nullptr &&
                 field->containing_oneof() == nullptr)
        << field->full_name() << " must have implicit presence";
  }
  return lines;
}

// Covers the fifteen records that have fields; together with the four empty holders checked above,
// they make up the nineteen of the schema.
TEST(SchemaTest, RecordsHaveTheirFieldsInDeclarationOrder) {
  struct Want {
    const char* record;
    std::vector<std::string> fields;
  };
  // Shared by the heartbeats that carry the full metadata record. NaafHeartbeat spells out its
  // type instead, since it uses the Lite record, whose numbers differ: creatorCrn is 4 there and 3
  // in the full one.
  const std::string kMeta = "meteringevents.MeteredResourceMetadata";
  // The lines follow declaration order, which isn't always number order: MeteringEvent declares
  // serviceConfiguration, number 9, between numbers 5 and 6. Sorting a list by number would break
  // the comparison.
  const std::vector<Want> wants = {
      {"ServiceConfiguration", {"serviceFeature 1 meteringevents.ServiceFeature.Value"}},
      {"MeteringEvent",
       {"id 1 string", "timestamp 2 uint64", "version 3 int32",
        "serviceType 4 meteringevents.ServiceType.Value", "serviceVersion 5 string",
        "serviceConfiguration 9 meteringevents.ServiceConfiguration", "workloadCrn 6 string",
        "clusterInstanceHeartbeat 7 meteringevents.ClusterInstanceHeartbeat oneof:payload",
        "user 8 meteringevents.User oneof:payload",
        "computeResourceHeartbeat 10 meteringevents.ComputeResourceHeartbeat oneof:payload",
        "naafHeartbeat 11 meteringevents.NaafHeartbeat oneof:payload",
        "storageHeartbeat 12 meteringevents.StorageHeartbeat oneof:payload",
        "sourceJson 13 string"}},
      {"MeteringEvents", {"events 1 meteringevents.MeteringEvent repeated"}},
      {"ClusterInstanceHeartbeat",
       {"clusterCrn 1 string", "instances 2 meteringevents.Instance repeated",
        "meteredResourceMetadata 3 " + kMeta}},
      {"ComputeResourceHeartbeat",
       {"computeResources 1 meteringevents.ComputeResource repeated",
        "meteredResourceMetadata 2 " + kMeta}},
      {"User",
       {"clusterCrn 1 string", "userId 2 string repeated", "meteredResourceMetadata 3 " + kMeta}},
      {"NaafHeartbeat",
       {"naafInvocations 1 meteringevents.NaafInvocation repeated",
        "meteredResourceMetadata 2 meteringevents.MeteredResourceMetadataLite"}},
      {"StorageHeartbeat",
       {"storages 1 meteringevents.Storage repeated", "meteredResourceMetadata 2 " + kMeta}},
      {"Storage",
       {"type 1 meteringevents.StorageType.Value", "id 2 string", "sizeInMB 3 double",
        "description 4 string"}},
      {"AdditionalMetadata", {"hostGroup 1 string", "hostGroupServiceFeature 2 string"}},
      {"Instance",
       {"id 1 string", "type 2 string", "ipAddress 3 string",
        "additionalMetadata 4 meteringevents.AdditionalMetadata"}},
      {"ComputeResource", {"id 1 string", "numCores 2 double", "gbMem 3 double"}},
      {"NaafInvocation",
       {"id 1 string", "count 2 int32", "billedInvocations 3 int32", "startTimestamp 4 uint64",
        "endTimestamp 5 uint64"}},
      {"MeteredResourceMetadata",
       {"crn 1 string", "name 2 string", "creatorCrn 3 string", "environmentCrn 4 string"}},
      {"MeteredResourceMetadataLite",
       {"crn 1 string", "name 2 string", "platform 3 meteringevents.Platform.Value",
        "creatorCrn 4 string"}},
  };
  // A missing record ends the test, as Layout would dereference null. A differing layout is just
  // recorded, and the remaining records are still compared.
  for (const Want& want : wants) {
    const Descriptor* record = SchemaFile()->FindMessageTypeByName(want.record);
    ASSERT_NE(record, nullptr) << want.record;
    EXPECT_EQ(Layout(record), want.fields) << want.record;
  }
}

TEST(SchemaTest, NewEventHasNothingSetAndPayloadIsExclusive) {
  meteringevents::MeteringEvent event;
  EXPECT_EQ(event.payload_case(), meteringevents::MeteringEvent::PAYLOAD_NOT_SET);
  EXPECT_FALSE(event.has_serviceconfiguration());
  // Fields at their defaults take no bytes on the wire, so a new event serializes to nothing.
  EXPECT_EQ(event.ByteSizeLong(), 0u);

  // Asking for the mutable record creates it, so it counts as set even with no field filled in.
  event.mutable_serviceconfiguration();
  EXPECT_TRUE(event.has_serviceconfiguration());

  // Fills one member of the payload oneof and then merely asks for another. That alone switches
  // the case and discards the user along with its clusterCrn, so code that assembles an event must
  // not touch a second payload member after filling the first.
  event.mutable_user()->set_clustercrn("a");
  event.mutable_clusterinstanceheartbeat();
  EXPECT_EQ(event.payload_case(), meteringevents::MeteringEvent::kClusterInstanceHeartbeat);
  EXPECT_FALSE(event.has_user());
}

}  // namespace
