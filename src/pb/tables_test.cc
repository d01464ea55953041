/*
 * Checks the two name lookups against rows written out here and against the descriptors of the
 * generated schema. Each Table ties one lookup to its expected rows and its schema, so a single
 * loop covers both enumerations. A second test feeds near misses to the lookups, where anything
 * but an exact name has to give 0.
 */
#include "pb/tables.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pb/meteringevents.pb.h"

namespace pb {
namespace {

using Rows = std::vector<std::pair<std::string, int32_t>>;

const Rows kServiceTypes = {{"UNSET", 0},   {"TAVRIN", 1},   {"OSKELLO", 2},
                            {"BRUMMEL", 3}, {"QUARLIND", 4}, {"VESTRAN", 5},
                            {"PELLORY", 6}, {"CANDRIX", 7},  {"ZOMBRELL", 8}};
const Rows kServiceFeatures = {{"UNSET", 0},         {"NIFI", 1},
                               {"IMPALA", 2},        {"HIVE", 3},
                               {"DRUID", 4},         {"KAFKA", 5},
                               {"FLINK", 6},         {"SPARK", 7},
                               {"SPARK3", 8},        {"KUDU", 9},
                               {"SOLR", 10},         {"HBASE", 11},
                               {"DFF", 12},          {"OBJECT_STORAGE", 13},
                               {"FILE_STORAGE", 14}, {"LOW_LATENCY_STORAGE", 15}};
// Holds pointers to the rows, the lookup and the descriptor getter; the getter isn't called until
// a test runs.
struct Table {
  const char* label;
  const Rows* rows;
  int32_t (*value)(std::string_view);
  const google::protobuf::EnumDescriptor* (*schema)();
};

const Table kTables[] = {
    {"ServiceType", &kServiceTypes, ServiceType_Value_value,
     meteringevents::ServiceType_Value_descriptor},
    {"ServiceFeature", &kServiceFeatures, ServiceFeature_Value_value,
     meteringevents::ServiceFeature_Value_descriptor},
};

// The rows as the generated schema holds them, so a row added to or dropped
// from the schema shows as a difference.
std::map<std::string, int32_t> SchemaRows(const google::protobuf::EnumDescriptor& schema) {
  // Keyed by name, so the comparison ignores declaration order, and two names sharing a number
  // would both be kept.
  std::map<std::string, int32_t> rows;
  for (int i = 0; i < schema.value_count(); ++i) {
    rows.emplace(schema.value(i)->name(), schema.value(i)->number());
  }
  return rows;
}

// The lookups alone can't prove the UNSET row, because an unknown name gives 0 too, nor can they
// reveal a row missing from the lists above. Comparing the whole map with the schema settles both.
TEST(EnumTablesTest, HoldExactlyTheSchemaRows) {
  for (const Table& table : kTables) {
    SCOPED_TRACE(table.label);
    for (const auto& [name, number] : *table.rows) EXPECT_EQ(table.value(name), number) << name;
    const std::map<std::string, int32_t> want(table.rows->begin(), table.rows->end());
    EXPECT_EQ(SchemaRows(*table.schema()), want);
  }
}

TEST(EnumTablesTest, NameLookupIsExactAndCaseSensitive) {
  struct Case {
    int32_t (*lookup)(std::string_view);
    std::string_view text;
    int32_t want;
  };
  // The texts with a NUL carry an explicit length: "TAVRIN\0" is 7 bytes. Built from the literal
  // alone, the view would end at the NUL, leaving "TAVRIN", which matches and gives 1 instead of
  // 0.
  const Case cases[] = {
      {ServiceType_Value_value, "QUARLIND", 4},
      {ServiceType_Value_value, "quarlind", 0},
      {ServiceType_Value_value, " QUARLIND", 0},
      {ServiceType_Value_value, "QUARLIND ", 0},
      {ServiceType_Value_value, "", 0},
      {ServiceType_Value_value, "UNSET", 0},
      {ServiceType_Value_value, "SPARK3", 0},  // a row of another enumeration
      {ServiceType_Value_value, std::string_view("TAVRIN\0", 7), 0},
      {ServiceFeature_Value_value, "SPARK3", 8},
      {ServiceFeature_Value_value, "LOW_LATENCY_STORAGE", 15},
      {ServiceFeature_Value_value, "Spark3", 0},
      {ServiceFeature_Value_value, "SPARK", 7},
      {ServiceFeature_Value_value, "SPAR", 0},
      {ServiceFeature_Value_value, std::string_view("HIVE\0", 5), 0},
      {ServiceFeature_Value_value, "S3", 0},  // a row of another enumeration
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.lookup(c.text), c.want) << "'" << c.text << "'";
  }
}

}  // namespace
}  // namespace pb
