#include "pb/tables.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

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
const Rows kPlatforms = {{"UNSET", 0}, {"AWS", 1}, {"AZURE", 2}, {"GCP", 3}};
const Rows kStorageTypes = {{"UNSET", 0}, {"S3", 1}, {"EFS", 2}, {"EBS", 3}};

struct Table {
  const char* label;
  const Rows* rows;
  int32_t (*value)(std::string_view);
  std::optional<std::string_view> (*name)(int32_t);
};

const Table kTables[] = {
    {"ServiceType", &kServiceTypes, ServiceType_Value_value, ServiceType_Value_name},
    {"ServiceFeature", &kServiceFeatures, ServiceFeature_Value_value, ServiceFeature_Value_name},
    {"Platform", &kPlatforms, Platform_Value_value, Platform_Value_name},
    {"StorageType", &kStorageTypes, StorageType_Value_value, StorageType_Value_name},
};

TEST(EnumTablesTest, HoldExactlyTheSchemaRowsBothWays) {
  for (const Table& table : kTables) {
    SCOPED_TRACE(table.label);
    for (const auto& [name, number] : *table.rows) {
      EXPECT_EQ(table.value(name), number) << name;
      EXPECT_EQ(table.name(number), std::optional<std::string_view>(name)) << number;
    }
    const int32_t past_last = static_cast<int32_t>(table.rows->size());
    for (int32_t missing : {past_last, past_last + 1, -1, 42, INT32_MAX, INT32_MIN}) {
      EXPECT_EQ(table.name(missing), std::nullopt) << missing;
    }
  }
}

TEST(EnumTablesTest, NameLookupIsExactAndCaseSensitive) {
  struct Case {
    int32_t (*lookup)(std::string_view);
    std::string_view text;
    int32_t want;
  };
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
      {Platform_Value_value, "AZURE", 2},
      {Platform_Value_value, "Azure", 0},
      {StorageType_Value_value, "EBS", 3},
      {StorageType_Value_value, "s3", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.lookup(c.text), c.want) << "'" << c.text << "'";
  }
}

}  // namespace
}  // namespace pb
