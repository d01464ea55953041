/*
 * Runs the scanner over complete, truncated and malformed lists and compares the matched label,
 * the collected addresses and the error text. Small builders nest JSON text from an address to a
 * node to a list, and one helper feeds such text to a fresh scanner in pieces of a chosen size,
 * then gathers the result. A table drives the successful reads. Separate tests cover the early
 * stop at a match, cut-off answers, error messages and the spent state, and the last one checks
 * the UTF-8 repair without a scanner.
 */
#include "instancemetadata/node_list_scanner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace instancemetadata {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The slash matters: JSON may also write it as \/, and the EscapedKeysAndValues case does so to
// show that keys are compared after unescaping.
constexpr char kKey[] = "example.io/serviceFeature";

// Holds copies, because the scanner's accessors return references into an object that dies when
// Scan returns.
struct Outcome {
  std::string error;  // empty when the scan succeeded
  bool found = false;
  std::string label;
  std::vector<std::string> addresses;
};

// Scans `json` fed in pieces of `piece_size` bytes (all at once for 0).
Outcome Scan(const std::string& json, const std::string& ip, size_t piece_size = 0) {
  NodeListScanner scanner(ip, kKey);
  Outcome outcome;
  // A step of 0 would never advance the loop. One more than the size takes the whole text at once:
  // 10 bytes give a step of 11 and a single Feed.
  if (piece_size == 0) piece_size = json.size() + 1;
  common::Status status;
  // Stops at the first error, so that is the message reported. substr shortens the last piece: 10
  // bytes in steps of 7 are fed as 7 and 3. Empty text makes no Feed call, leaving the verdict to
  // Finish.
  for (size_t at = 0; at < json.size() && status.ok(); at += piece_size) {
    status = scanner.Feed(std::string_view(json).substr(at, piece_size));
  }
  if (status.ok()) status = scanner.Finish();
  outcome.error = status.message();
  outcome.found = scanner.found();
  outcome.label = scanner.label();
  outcome.addresses = scanner.addresses();
  return outcome;
}

// Both arguments are pasted in as raw JSON, so a caller can pass "null" or "[]" as well as a list.
// Metadata comes first here, so the label arrives before the address that decides the match;
// StatusBeforeMetadata covers the reverse order.
std::string Node(const std::string& addresses_json, const std::string& labels_json = "{}") {
  return R"({"metadata":{"name":"n","labels":)" + labels_json + R"(},"status":{"addresses":)" +
         addresses_json + "}}";
}

std::string List(const std::vector<std::string>& nodes) {
  std::string items;
  // The comma goes in front of each node but the first, which is recognized by items still being
  // empty. No nodes at all gives "items":[].
  for (const std::string& node : nodes) items += (items.empty() ? "" : ",") + node;
  return R"({"kind":"NodeList","apiVersion":"v1","metadata":{"resourceVersion":"7"},"items":[)" +
         items + "]}";
}

// The address is not escaped, so it must hold no quote or backslash. The type field ahead of it
// makes the scanner pass over a sibling first.
std::string Addr(const std::string& ip) {
  return R"({"type":"InternalIP","address":")" + ip + R"("})";
}

// An empty label can mean no match or a match without the label; found tells the two apart. The
// name becomes part of the test's name, so it must be unique and made of letters and digits.
struct ReadCase {
  const char* name;
  std::string json;
  std::string ip;
  bool found;
  std::string label;
  std::vector<std::string> addresses;
};

class ScannerReadTest : public ::testing::TestWithParam<ReadCase> {};

// Every case is scanned whole, byte by byte and in small pieces: the outcome
// must not depend on where the answer is split.
TEST_P(ScannerReadTest, ReadsTheSameInAnyPieces) {
  const ReadCase& c = GetParam();
  // 0 feeds the text whole, 1 splits inside every longer token, escape and UTF-8 sequence, and 2
  // and 7 move the cuts elsewhere.
  for (size_t piece : {0, 1, 2, 7}) {
    SCOPED_TRACE(piece);
    Outcome outcome = Scan(c.json, c.ip, piece);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.found, c.found);
    EXPECT_EQ(outcome.label, c.label);
    EXPECT_THAT(outcome.addresses, ElementsAreArray(c.addresses));
  }
}

// The wanted key sits between two others, so the label has to be picked by key and not by
// position.
const std::string kLabels = R"({"a":"b","example.io/serviceFeature":"premium-io","z":"y"})";

INSTANTIATE_TEST_SUITE_P(
    Cases, ScannerReadTest,
    ::testing::Values(
        ReadCase{
            "MatchWithLabel",
            List({Node("[" + Addr("10.0.0.1") + "]"), Node("[" + Addr("10.0.0.2") + "]", kLabels)}),
            "10.0.0.2",
            true,
            "premium-io",
            {"10.0.0.1", "10.0.0.2"}},
        ReadCase{"MatchWithoutLabel",
                 List({Node("[" + Addr("10.0.0.2") + "]", R"({"a":"b"})")}),
                 "10.0.0.2",
                 true,
                 "",
                 {"10.0.0.2"}},
        ReadCase{"NoMatch",
                 List({Node("[" + Addr("a") + "]"), Node("[" + Addr("b") + "]")}),
                 "c",
                 false,
                 "",
                 {"a", "b"}},
        ReadCase{"EmptyList", List({}), "c", false, "", {}},
        ReadCase{"NullItems", R"({"items":null})", "c", false, "", {}},
        ReadCase{"NullDocument", " null ", "c", false, "", {}},
        ReadCase{"OnlyTheFirstAddressCounts",
                 List({Node("[" + Addr("10.0.0.1") + "," + Addr("10.0.0.2") + "]", kLabels)}),
                 "10.0.0.2",
                 false,
                 "",
                 {"10.0.0.1"}},
        ReadCase{"NoTrimmingOrFolding",
                 List({Node("[" + Addr("host-A") + "]", kLabels)}),
                 "host-A ",
                 false,
                 "",
                 {"host-A"}},
        ReadCase{"FirstOfTwoEqualNodesWins",
                 List({Node("[" + Addr("x") + "]", R"({"example.io/serviceFeature":"first"})"),
                       Node("[" + Addr("x") + "]", R"({"example.io/serviceFeature":"second"})")}),
                 "x",
                 true,
                 "first",
                 {"x"}},
        ReadCase{"StatusBeforeMetadata",
                 List({R"({"status":{"addresses":[{"address":"x"}]},"metadata":{"labels":)" +
                       kLabels + "}}"}),
                 "x",
                 true,
                 "premium-io",
                 {"x"}},
        ReadCase{"NodesWithoutAddressesArePassedOver",
                 List({Node("[]"), Node("null"), R"({"status":{}})", "{}", "null",
                       Node("[" + Addr("y") + "]")}),
                 "z",
                 false,
                 "",
                 {"y"}},
        ReadCase{"NullFirstAddressIsEmpty",
                 List({Node("[null," + Addr("x") + "]")}),
                 "",
                 true,
                 "",
                 {""}},
        ReadCase{
            "ListLabelsAndOtherFieldsAreIgnored",
            R"({"metadata":{"labels":{"example.io/serviceFeature":"no"}},"items":[)"
            R"({"spec":{"addresses":[{"address":"x"}]},"metadata":{"annotations":)"
            R"({"example.io/serviceFeature":"no"},"labels":{"other":"example.io/serviceFeature"}},)"
            R"("status":{"conditions":[{"address":"no"}],"addresses":[{"type":"a","address":"x"}]}}]})",
            "x",
            true,
            "",
            {"x"}},
        ReadCase{
            "EscapedKeysAndValues",
            R"({"items":[{"metadata":{"labels":{"example.io\/service\u0046eature":"caf\u00e9 \ud83d\ude00 \"q\"\\\n"}},)"
            R"("status":{"add\u0072esses":[{"address":"fe80::\u0031"}]}}]})",
            "fe80::1",
            true,
            "caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\"\\\n",
            {"fe80::1"}},
        ReadCase{
            "BrokenSurrogatesReadAsReplacement",
            List({Node(
                "[" + Addr("x") + "]",
                R"({"example.io/serviceFeature":"\ud83d-\ude00-\ud83d\u0041-\ud83d\ud83d\ude00"})")}),
            "x",
            true,
            "\xef\xbf\xbd-\xef\xbf\xbd-\xef\xbf\xbd"
            "A-\xef\xbf\xbd\xf0\x9f\x98\x80",
            {"x"}},
        ReadCase{
            "InvalidUtf8ReadsAsReplacement",
            List({Node("[" + Addr("x") + "]", "{\"example.io/serviceFeature\":\"a\xff\xc3\"}")}),
            "x",
            true,
            "a\xef\xbf\xbd\xef\xbf\xbd",
            {"x"}},
        ReadCase{
            "AllValueKinds",
            "\t{ \"x\" : [ -0.5e+3 , 0 , 12.25E-1 , true , false , null , { } , [ ] , \"s\" ] ,\r\n"
            " \"items\" : [ { \"n\" : -7 , \"status\" : { \"addresses\" : [ { \"address\" : \"x\" "
            ", \"n\" : 1e5 } ] } } ] }\n",
            "y",
            false,
            "",
            {"x"}}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

TEST(ScannerTest, StopsReadingAtTheMatch) {
  std::string json = List({Node("[" + Addr("x") + "]", kLabels)});
  json.pop_back();  // the rest would be malformed, but is never needed
  NodeListScanner scanner("x", kKey);
  // The leading brace restores the one just removed, so the bad text starts at the comma after the
  // complete list. It all arrives in one piece, so the scanner must stop in the middle of a piece.
  EXPECT_TRUE(scanner.Feed(json + "}, this is not JSON").ok());
  EXPECT_TRUE(scanner.found());
  EXPECT_EQ(scanner.label(), "premium-io");
  EXPECT_TRUE(scanner.Finish().ok());
}

// A body cut off anywhere is a decoding error, never a silent "no match".
TEST(ScannerTest, EveryTruncationIsAnError) {
  std::string json = List(
      {Node("[" + Addr("10.0.0.1") + "," + Addr("h") + "]", kLabels),
       R"({"status":{"addresses":[{"address":"a\u00e9\ud83d\ude00"}]},"n":[1.5e3,true,null]})"});
  // Runs up to one byte short of the full text, where only the last brace is missing. The address
  // "none" matches no node; a match would make the scanner ignore the rest and hide the cut.
  for (size_t length = 0; length < json.size(); ++length) {
    Outcome outcome = Scan(json.substr(0, length), "none");
    EXPECT_THAT(outcome.error, HasSubstr("decoding the node list")) << "cut at " << length;
  }
  // The uncut text must pass, or the errors above would prove nothing about truncation.
  EXPECT_EQ(Scan(json, "none").error, "");
  EXPECT_EQ(Scan("{}", "none").error, "");
  EXPECT_EQ(Scan("", "none").error,
            "decoding the node list: unexpected end of the answer after 0 bytes");
}

TEST(ScannerTest, RejectsMalformedInput) {
  // Opens everything down to the address value. A case adds a value and the closers }]}}]} for the
  // address object, the addresses array, the status, the node, the items and the list.
  const std::string addr = R"({"items":[{"status":{"addresses":[{"address":)";
  // The error is compared right after the common prefix, so it must be the start of the message
  // proper but may stop early.
  struct Case {
    std::string json;
    std::string error;
  };
  // Grammar errors come first, then wrong types named by their path. Byte offsets count from 0: in
  // {"items":[}]} the stray brace is byte 10. The 20000 brackets at the top level fail on the
  // first one, as an array where the list object belongs; under the ignored key "a" the same
  // brackets reach the depth limit instead.
  const Case cases[] = {
      {R"({"items":[}]})", "invalid character \"}\" at byte 10"},
      {R"({"items":[{},]})", "invalid character \"]\""},
      {R"({"items":[] "x":1})", "invalid character \"\\\"\""},
      {R"({"a" 1})", "invalid character \"1\""},
      {R"({a:1})", "invalid character \"a\""},
      {R"({"a":1}})", "invalid character \"}\" at byte 7"},
      {R"({} x)", "invalid character \"x\""},
      {R"({"a":01})", "invalid character \"1\""},
      {R"({"a":1.})", "invalid character \"}\""},
      {R"({"a":-})", "invalid character \"}\""},
      {R"({"a":1e})", "invalid character \"}\""},
      {R"({"a":+1})", "invalid character \"+\""},
      {R"({"a":tru})", "invalid character \"}\""},
      {R"({"a":nul1})", "invalid character \"1\""},
      {"{\"a\":\"x\ty\"}", "invalid control character \"\\t\" in a string"},
      {R"({"a":"\q"})", "invalid escape \"q\""},
      {R"({"a":"\u12G4"})", "invalid character \"G\""},
      {R"({"a":'x'})", "invalid character \"'\""},
      {R"([])", "the list holds an array where an object belongs"},
      {R"("x")", "the list holds a string where an object belongs"},
      {R"({"items":{}})", "items holds an object where an array belongs"},
      {R"({"items":[{},[]]})", "items[1] holds an array where an object belongs"},
      {R"({"items":[{"status":"up"}]})", "items[0].status holds a string"},
      {R"({"items":[{"status":{"addresses":{}}}]})", "items[0].status.addresses holds an object"},
      {R"({"items":[{"status":{"addresses":["x"]}}]})",
       "items[0].status.addresses[0] holds a string"},
      {addr + "5}]}}]}",
       "items[0].status.addresses[0].address holds a number where a string belongs"},
      {addr + "true}]}}]}", "items[0].status.addresses[0].address holds a boolean"},
      {R"({"items":[{"metadata":{"labels":{"example.io/serviceFeature":1}}}]})",
       "items[0].metadata.labels[\"example.io/serviceFeature\"] holds a number"},
      {R"({"items":[{"metadata":{"labels":[]}}]})", "items[0].metadata.labels holds an array"},
      {std::string(20000, '[') + std::string(20000, ']'), "the list holds an array"},
      {"{\"a\":" + std::string(20000, '['), "nesting deeper than 10000 levels"},
  };
  for (const Case& c : cases) {
    // Feeding single bytes must give the same message, offset included, so offsets have to count
    // across pieces.
    for (size_t piece : {0, 1}) {
      Outcome outcome = Scan(c.json, "x", piece);
      EXPECT_THAT(outcome.error, HasSubstr("decoding the node list: " + c.error))
          << c.json.substr(0, 80) << " in pieces of " << piece;
    }
  }
}

TEST(ScannerTest, StaysSpentAfterAnError) {
  NodeListScanner scanner("x", kKey);
  common::Status first = scanner.Feed("{]");
  // Without a first error the comparisons below could match empty messages and pass.
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(scanner.Feed(R"({"items":[]})").message(), first.message());
  EXPECT_EQ(scanner.Finish().message(), first.message());
}

// Expects one U+FFFD for each bad byte, not one for each bad sequence: ED A0 80 would decode to
// U+D800, a surrogate, and gives three, and the cut-short E2 82 gives two.
TEST(ToValidUtf8Test, ReplacesEachInvalidByte) {
  EXPECT_EQ(ToValidUtf8("plain \xc3\xa9 \xf0\x9f\x98\x80"), "plain \xc3\xa9 \xf0\x9f\x98\x80");
  EXPECT_EQ(ToValidUtf8("\x80"), "\xef\xbf\xbd");
  EXPECT_EQ(ToValidUtf8("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");                  // overlong
  EXPECT_EQ(ToValidUtf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
  const std::string r = "\xef\xbf\xbd";
  EXPECT_EQ(ToValidUtf8("\xf4\x90\x80\x80"), r + r + r + r);         // beyond U+10FFFF
  EXPECT_EQ(ToValidUtf8("a\xe2\x82"), "a\xef\xbf\xbd\xef\xbf\xbd");  // cut short
  EXPECT_THAT(ToValidUtf8(""), IsEmpty());
}

}  // namespace
}  // namespace instancemetadata
