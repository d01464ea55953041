/*
 * Runs the four extractors over one table of stored results, where a row gives either the metadata
 * expected or the exact error text. Many rows start from a well-formed document of a provider and
 * change a single value, so that a failure points at one read. A helper picks the extractor for
 * the row and hands a fixed local address to the two that can fall back on it. Separate tests
 * cover a failing fallback, documents with deeply nested values and the host-name lookup itself.
 * Error texts are compared whole, so a change of wording in the accessors has to be repeated here.
 */
#include "instancemetadata/extractors.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <vector>

#include "instancemetadata/response_body.h"

namespace instancemetadata {
namespace {

using json = boost::json::value;

// Stands in for the host-name lookup so that the fallback is visible.
common::Result<std::string> fixedLocalIp() { return std::string("10.9.8.7"); }
// Gives the fallback an error with a known text, so that a test can tell this very failure from
// one the extractor made itself.
common::Result<std::string> failingLocalIp() {
  return common::Status::Error("lookup box: Name or service not known");
}

// Selects the extractor in extract(); a new provider needs an enumerator here and a case there.
enum class Provider { kEc2, kEc2V2, kAzure, kGcp };

common::Result<InstanceMetadata> extract(Provider provider, const Results& results,
                                         const DetectLocalIpFn& local = fixedLocalIp) {
  switch (provider) {
    case Provider::kEc2:
      return ExtractEc2Metadata(results);
    case Provider::kEc2V2:
      return ExtractEc2V2Metadata(results, local);
    case Provider::kAzure:
      return ExtractAzureVmMetadata(results);
    case Provider::kGcp:
      return ExtractGcpVmMetadata(results, local);
  }
  // Reached only by a value outside the enumerators, which the language allows; without this
  // return such a value would run off the end of the function.
  return common::Status::Error("unknown provider");
}

// Parses a fresh value on each call, so a caller may change what it gets. Both lists hold one
// element, which is why pointers into them use index 0.
json azureDocument() {
  return boost::json::parse(R"({
    "compute": {"vmId": "02aab8a4-74ef-476e-8182-f6d2ba4166a6", "vmSize": "Standard_A3"},
    "network": {"interface": [{"ipv4": {"ipAddress": [
        {"privateIpAddress": "10.144.133.132", "publicIpAddress": ""}]}}]}})");
}

// Replaces one node of the good document and stores the result under "all". With "/compute/vmId"
// and 12, vmId turns from a text into a number and everything else stays valid, so the error must
// come from that read. The pointer has to name an existing node, because at_pointer fails on a
// missing one instead of creating it.
json azureWith(const std::string& pointer, const json& replacement) {
  json document = azureDocument();
  document.at_pointer(pointer) = replacement;
  return json{{"all", document}};
}

// One row of the table. The name becomes part of the test's name, so it must be unique and hold
// only letters, digits and underscores, as GoogleTest requires.
struct Case {
  std::string name;
  Provider provider;
  json results;
  std::string want_error;  // empty when the extraction succeeds
  // Compared only when want_error is empty; failing rows leave it out and get the default.
  InstanceMetadata want = {};
};

// Builds the rows. The good documents are const and each variant is a deep copy, so a change made
// for one row cannot leak into another.
std::vector<Case> cases() {
  const json ec2 = {{"instanceId", "i-0123456789abcdef0"},
                    {"instanceType", "m5.large"},
                    {"privateIp", "172.31.0.10"}};
  json ec2_no_ip = ec2;
  // A missing key and an empty text are different cases: without privateIp the extraction fails
  // with a type error, while the empty text set below is accepted and returned as it is.
  ec2_no_ip.as_object().erase("privateIp");
  json ec2_empty_ip = ec2;
  ec2_empty_ip.as_object()["privateIp"] = "";
  json ec2_numeric_type = ec2;
  // Boost.JSON stores this 5 as an integer, yet the expected error calls it float64, the one name
  // used for a JSON number whatever its storage.
  ec2_numeric_type.as_object()["instanceType"] = 5;
  const json ec2v2 = {
      {"token", "tok"}, {"id", "i-1"}, {"instance-type", "t3.micro"}, {"ip", "10.0.0.5"}};
  json ec2v2_empty_ip = ec2v2;
  // Empty but present, which is what triggers the fallback: the row expects 10.9.8.7. Leaving the
  // key out is an error instead, as the row Ec2V2MissingIp shows.
  ec2v2_empty_ip.as_object()["ip"] = "";
  json ec2v2_object_id = ec2v2;
  ec2v2_object_id.as_object()["id"] = boost::json::object();
  const json gcp = {{"id", "4520031799277581759"},
                    {"machine-type", "projects/123456789/machineTypes/e2-standard-4"},
                    {"ip", "10.128.0.2"}};
  json gcp_plain_type = gcp;
  // The machine type is what follows the last slash. The full path above gives "e2-standard-4",
  // this text has no slash and is kept whole, and the path below ends in a slash and gives an
  // empty type, not an error.
  gcp_plain_type.as_object()["machine-type"] = "n1-standard-1";
  json gcp_trailing_slash = gcp;
  gcp_trailing_slash.as_object()["machine-type"] = "projects/1/machineTypes/";
  json gcp_empty_ip = gcp;
  gcp_empty_ip.as_object()["ip"] = "";
  json gcp_no_type = gcp;
  gcp_no_type.as_object().erase("machine-type");
  // Plain answers are kept byte for byte, so they may not be UTF-8.
  json ec2v2_latin1_id = ec2v2;
  // 0xe9 opens a three-byte sequence in UTF-8, but the text ends there. The five bytes "i-caf"
  // come before it, hence offset 5.
  ec2v2_latin1_id.as_object()["id"] = "i-caf\xe9";
  json ec2v2_truncated_ip = ec2v2;
  // The first two bytes of a three-byte sequence. The error names the byte that opens it, 0xe2 at
  // offset 8, and not the end of the text at offset 10 where the third byte is lacking.
  ec2v2_truncated_ip.as_object()["ip"] = "10.0.0.5\xe2\x82";
  json gcp_surrogate_type = gcp;
  // These three bytes would encode U+D800, a surrogate half, which UTF-8 forbids although the bit
  // pattern is well formed. The path before them is 24 bytes long, so the offset counts from the
  // start of the whole value, not from the last slash.
  gcp_surrogate_type.as_object()["machine-type"] = "projects/1/machineTypes/\xed\xa0\x80";
  json gcp_overlong_id = gcp;
  // A two-byte spelling of the character "1" (0x31), which fits in one byte; UTF-8 allows only the
  // shortest form, so the lead byte 0xc0 is already wrong at offset 0.
  gcp_overlong_id.as_object()["id"] = "\xc0\xb1";
  json ec2_invalid_type = ec2;
  // 0xff occurs nowhere in UTF-8, so it is refused on its own, after the three bytes "m5.".
  ec2_invalid_type.as_object()["instanceType"] = "m5.\xff";

  // The type names follow Go's spelling. The wanted type is written "interface{}" and the type
  // found "interface {}" with a space, and a missing key or null shows as "%!s(<nil>)"; the
  // comparison is exact, so these differences matter.
  const std::string map_msg =
      "expected key '%s' to map to value of type map[string]interface{} but got type '%s'";
  // Takes the template by value, so the shared one stays intact. The second search starts from the
  // front again and finds the type's placeholder only because the first is already gone; a key
  // containing "%s" would break that. Example: "id" and "bool" turn "'%s' ... '%s'" into "'id' ...
  // 'bool'".
  auto fill = [](std::string format, const std::string& key, const std::string& type) {
    format.replace(format.find("%s"), 2, key);
    format.replace(format.find("%s"), 2, type);
    return format;
  };
  const std::string string_msg =
      "expected key '%s' to map to value of type string but got type '%s'";
  const std::string list_msg =
      "expected key '%s' to map to value of type []map[string]interface{} but got type '%s'";

  // Ends before the offset because fill replaces just two placeholders; each row appends its own
  // number, as in "0xe9" followed by "5".
  const std::string utf8_msg = "expected key '%s' to map to UTF-8 text but got byte %s at offset ";

  // Some rows also pin the order of the reads. Ec2V2MissingIp stores only the id, so both the
  // address and the type are missing, and the expected error names "ip": the address must be read
  // before the type. Reordering reads in an extractor can therefore change which failure is
  // reported.
  return {
      {"Ec2Document",
       Provider::kEc2,
       {{"all", ec2}},
       "",
       {"i-0123456789abcdef0", "m5.large", "172.31.0.10"}},
      {"Ec2EmptyIpHasNoFallback",
       Provider::kEc2,
       {{"all", ec2_empty_ip}},
       "",
       {"i-0123456789abcdef0", "m5.large", ""}},
      {"Ec2HtmlPageStoredAsText",
       Provider::kEc2,
       {{"all", "<html>404</html>"}},
       fill(map_msg, "all", "string")},
      {"Ec2NothingStored", Provider::kEc2, boost::json::object(),
       fill(map_msg, "all", "%!s(<nil>)")},
      {"Ec2MissingPrivateIp",
       Provider::kEc2,
       {{"all", ec2_no_ip}},
       fill(string_msg, "privateIp", "%!s(<nil>)")},
      {"Ec2NumericType",
       Provider::kEc2,
       {{"all", ec2_numeric_type}},
       fill(string_msg, "instanceType", "float64")},
      {"Ec2V2Texts", Provider::kEc2V2, ec2v2, "", {"i-1", "t3.micro", "10.0.0.5"}},
      {"Ec2V2EmptyIpFallsBack",
       Provider::kEc2V2,
       ec2v2_empty_ip,
       "",
       {"i-1", "t3.micro", "10.9.8.7"}},
      {"Ec2V2ObjectId", Provider::kEc2V2, ec2v2_object_id,
       fill(string_msg, "id", "map[string]interface {}")},
      {"Ec2V2MissingIp", Provider::kEc2V2, json{{"id", "i-1"}},
       fill(string_msg, "ip", "%!s(<nil>)")},
      {"AzureDocument",
       Provider::kAzure,
       {{"all", azureDocument()}},
       "",
       {"02aab8a4-74ef-476e-8182-f6d2ba4166a6", "Standard_A3", "10.144.133.132"}},
      {"AzureEmptyAddressHasNoFallback",
       Provider::kAzure,
       azureWith("/network/interface/0/ipv4/ipAddress/0/privateIpAddress", ""),
       "",
       {"02aab8a4-74ef-476e-8182-f6d2ba4166a6", "Standard_A3", ""}},
      {"AzureInterfaceIsObject", Provider::kAzure,
       azureWith("/network/interface", boost::json::object()),
       fill(list_msg, "interface", "map[string]interface {}")},
      {"AzureInterfaceElementIsText", Provider::kAzure,
       azureWith("/network/interface", boost::json::array({"eth0"})),
       "expected value of type map[string]interface{}, but got 'string'"},
      {"AzureAddressElementIsNull", Provider::kAzure,
       azureWith("/network/interface/0/ipv4/ipAddress", boost::json::array({nullptr})),
       "expected value of type map[string]interface{}, but got '%!s(<nil>)'"},
      {"AzureEmptyInterfaceList", Provider::kAzure,
       azureWith("/network/interface", boost::json::array()),
       "expected key 'interface' to map to a non-empty list but got an empty list"},
      {"AzureEmptyAddressList", Provider::kAzure,
       azureWith("/network/interface/0/ipv4/ipAddress", boost::json::array()),
       "expected key 'ipAddress' to map to a non-empty list but got an empty list"},
      {"AzureNumericVmId", Provider::kAzure, azureWith("/compute/vmId", 12),
       fill(string_msg, "vmId", "float64")},
      {"AzureBooleanNetwork", Provider::kAzure, azureWith("/network", true),
       fill(map_msg, "network", "bool")},
      {"AzureListCompute", Provider::kAzure, azureWith("/compute", boost::json::array()),
       fill(map_msg, "compute", "[]interface {}")},
      {"GcpTexts", Provider::kGcp, gcp, "", {"4520031799277581759", "e2-standard-4", "10.128.0.2"}},
      {"GcpTypeWithoutSlash",
       Provider::kGcp,
       gcp_plain_type,
       "",
       {"4520031799277581759", "n1-standard-1", "10.128.0.2"}},
      {"GcpTypeEndingInSlash",
       Provider::kGcp,
       gcp_trailing_slash,
       "",
       {"4520031799277581759", "", "10.128.0.2"}},
      {"GcpEmptyIpFallsBack",
       Provider::kGcp,
       gcp_empty_ip,
       "",
       {"4520031799277581759", "e2-standard-4", "10.9.8.7"}},
      {"GcpMissingType", Provider::kGcp, gcp_no_type,
       fill(string_msg, "machine-type", "%!s(<nil>)")},
      {"Ec2V2IdNotUtf8", Provider::kEc2V2, ec2v2_latin1_id, fill(utf8_msg, "id", "0xe9") + "5"},
      {"Ec2V2IpEndsInTruncatedSequence", Provider::kEc2V2, ec2v2_truncated_ip,
       fill(utf8_msg, "ip", "0xe2") + "8"},
      {"GcpTypeWithSurrogateHalf", Provider::kGcp, gcp_surrogate_type,
       fill(utf8_msg, "machine-type", "0xed") + "24"},
      {"GcpOverlongId", Provider::kGcp, gcp_overlong_id, fill(utf8_msg, "id", "0xc0") + "0"},
      // A parsed document never holds such a text; the check does not depend
      // on that.
      {"Ec2DocumentTextNotUtf8",
       Provider::kEc2,
       {{"all", ec2_invalid_type}},
       fill(utf8_msg, "instanceType", "0xff") + "3"},
  };
}

class ExtractorTest : public ::testing::TestWithParam<Case> {};

TEST_P(ExtractorTest, ReadsTheResults) {
  const Case& c = GetParam();
  common::Result<InstanceMetadata> got = extract(c.provider, c.results);
  // An empty want_error marks a success row. The branch returns early because a failed result has
  // no metadata to compare.
  if (!c.want_error.empty()) {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), c.want_error);
    return;
  }
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->InstanceId, c.want.InstanceId);
  EXPECT_EQ(got->InstanceType, c.want.InstanceType);
  EXPECT_EQ(got->InstanceIp, c.want.InstanceIp);
}

INSTANTIATE_TEST_SUITE_P(AllProviders, ExtractorTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// An empty address sends both extractors to the lookup. When that fails too, the whole extraction
// must fail with the lookup's own message, not succeed with an empty address.
TEST(ExtractorFallbackTest, LocalAddressFailureEndsTheExtraction) {
  const json ec2v2 = {{"id", "i-1"}, {"instance-type", "t3.micro"}, {"ip", ""}};
  const json gcp = {{"id", "1"}, {"machine-type", "x"}, {"ip", ""}};
  for (const auto& [provider, results] :
       std::vector<std::pair<Provider, json>>{{Provider::kEc2V2, ec2v2}, {Provider::kGcp, gcp}}) {
    common::Result<InstanceMetadata> got = extract(provider, results, failingLocalIp);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), "lookup box: Name or service not known");
  }
}

// The accessors point into the results: a document holding values nested
// as deep as an answer may be is read without copying (or recursing into)
// them.
TEST(ExtractorDepthTest, DeepSiblingValuesAreNeverCopied) {
  // Leaves room for the levels around the value. Inside the document, the copy under "compute"
  // sits below two objects, so the nesting reaches kMaxBodyNesting - 2 and stays within the limit.
  const int depth = kMaxBodyNesting - 4;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  boost::json::parse_options options;
  // Boost.JSON stops at 32 levels by default, so parsing the deep text needs the higher limit.
  options.max_depth = kMaxBodyNesting;
  Results results = boost::json::object();
  // A reference to the object inside `results`, so the assignment and insertions below build the
  // document in place.
  boost::json::object& all = results.as_object()["all"].emplace_object();
  all = boost::json::parse(R"({
    "instanceId": "i-1", "instanceType": "m5.large", "privateIp": "10.0.0.1",
    "compute": {"vmId": "vm-1", "vmSize": "D2"},
    "network": {"interface": [{"ipv4": {"ipAddress": [{"privateIpAddress": "10.0.0.2"}]}}]}})")
            .as_object();
  all["deep"] = boost::json::parse(deep, {}, options);
  // A second deep value lies right beside vmId and vmSize, inside an object that the Azure
  // extractor has to go through; the first lies beside the EC2 texts.
  all["compute"].as_object()["deep"] = boost::json::parse(deep, {}, options);
  common::Result<InstanceMetadata> ec2 = ExtractEc2Metadata(results);
  ASSERT_TRUE(ec2.ok()) << ec2.status().message();
  EXPECT_EQ(ec2->InstanceId, "i-1");
  common::Result<InstanceMetadata> azure = ExtractAzureVmMetadata(results);
  ASSERT_TRUE(azure.ok()) << azure.status().message();
  EXPECT_EQ(azure->InstanceIp, "10.0.0.2");
}

// Numeric addresses serve as host names: the resolver turns each into itself, so the test needs no
// name service. Loopback, IPv6 and link-local addresses must all come back unfiltered.
TEST(DetectLocalIpTest, ReturnsTheFirstAddressUnchanged) {
  for (const char* address : {"127.0.0.1", "::1", "169.254.10.20"}) {
    LocalIpOptions options;
    options.host_name = [address] { return common::Result<std::string>(std::string(address)); };
    common::Result<std::string> got = detectLocalIp(options);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(*got, address);
  }
}

// Without a host name there is nothing to resolve, so the error comes back with its text
// unaltered.
TEST(DetectLocalIpTest, HostNameFailureIsReturned) {
  LocalIpOptions options;
  options.host_name = [] {
    return common::Result<std::string>(common::Status::Error("hostname: no name"));
  };
  common::Result<std::string> got = detectLocalIp(options);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "hostname: no name");
}

}  // namespace
}  // namespace instancemetadata
