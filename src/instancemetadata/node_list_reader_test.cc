/*
 * Drives NodeListReader with small JSON documents built from strings and checks what it finds,
 * which addresses it reports and how it words its errors. Node, List and Addr assemble the
 * documents. Read then feeds one to a fresh reader, calls Finish if no piece failed, and copies
 * the results into an Outcome. Tests about behaviour between calls, such as stopping at the match
 * or staying spent after an error, hold a reader themselves. The remaining tests probe the limits
 * on nesting depth, stack use, text length and the number of kept addresses.
 */
#include "instancemetadata/node_list_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <vector>

namespace instancemetadata {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The label key given to every reader here. The JSON texts below spell it out again by hand, so a
// change must be made in both places.
constexpr char kKey[] = "example.io/serviceFeature";

// A copy of what the reader reported, so that tests can compare it after the reader is gone.
struct Outcome {
  std::string error;  // empty when the read succeeded
  bool found = false;
  std::string label;
  std::vector<std::string> addresses;
};

// Reads `json` fed in pieces of `piece_size` bytes (all at once for 0).
Outcome Read(const std::string& json, const std::string& ip, size_t piece_size = 0) {
  NodeListReader reader(ip, kKey);
  Outcome outcome;
  // A step of at least 1 keeps the loop moving. An empty `json` skips the loop altogether, which
  // leaves the verdict to Finish.
  if (piece_size == 0) piece_size = json.size() + 1;
  common::Status status;
  // Feeding stops at the first error, so `status` still holds that error after the loop.
  for (size_t at = 0; at < json.size() && status.ok(); at += piece_size) {
    status = reader.Feed(std::string_view(json).substr(at, piece_size));
  }
  // Finish runs only after clean pieces, so the message comes from the call that failed first.
  if (status.ok()) status = reader.Finish();
  outcome.error = status.message();
  // Results are copied after an error as well; they show what was read up to that point.
  outcome.found = reader.found();
  outcome.label = reader.label();
  outcome.addresses = reader.addresses();
  return outcome;
}

// Both arguments are pasted in as raw JSON, so a case can pass "null" or "[]" in place of a real
// value. The labels come before the status, so the reader meets a node's label before it can know
// whether the node matches.
std::string Node(const std::string& addresses_json, const std::string& labels_json = "{}") {
  return R"({"metadata":{"name":"n","labels":)" + labels_json + R"(},"status":{"addresses":)" +
         addresses_json + "}}";
}

// With no nodes this gives "items":[]. The resourceVersion in front makes the reader pass an
// unrelated object before it reaches the items.
std::string List(const std::vector<std::string>& nodes) {
  std::string items;
  // The comma goes in front of each node but the first, since a trailing comma would be malformed
  // JSON.
  for (const std::string& node : nodes) items += (items.empty() ? "" : ",") + node;
  return R"({"kind":"NodeList","apiVersion":"v1","metadata":{"resourceVersion":"7"},"items":[)" +
         items + "]}";
}

std::string Addr(const std::string& ip) {
  return R"({"type":"InternalIP","address":")" + ip + R"("})";
}

// One document with the outcome expected for it. No error is expected in any of these cases;
// malformed input has its own test.
struct ReadCase {
  const char* name;
  std::string json;
  std::string ip;
  bool found;
  std::string label;
  std::vector<std::string> addresses;
};

class ReaderReadTest : public ::testing::TestWithParam<ReadCase> {};

// Every case is read whole, byte by byte and in small pieces: the outcome
// must not depend on where the answer is split.
TEST_P(ReaderReadTest, ReadsTheSameInAnyPieces) {
  const ReadCase& c = GetParam();
  // 0 means the whole document at once. Pieces of one byte split every escape, number, keyword and
  // multi-byte character, while 2 and 7 put the cuts at other places within them.
  for (size_t piece : {0, 1, 2, 7}) {
    SCOPED_TRACE(piece);
    Outcome outcome = Read(c.json, c.ip, piece);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.found, c.found);
    EXPECT_EQ(outcome.label, c.label);
    EXPECT_THAT(outcome.addresses, ElementsAreArray(c.addresses));
  }
}

// The wanted label sits between two others, so a reader that took the first or the last label
// would fail.
const std::string kLabels = R"({"a":"b","example.io/serviceFeature":"premium-io","z":"y"})";

INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderReadTest,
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

TEST(NodeListReaderTest, StopsReadingAtTheMatch) {
  std::string json = List({Node("[" + Addr("x") + "]", kLabels)});
  json.pop_back();  // the rest would be malformed, but is never needed
  NodeListReader reader("x", kKey);
  // Everything arrives in one piece, so the reader has to stop inside a piece and not just between
  // pieces.
  EXPECT_TRUE(reader.Feed(json + "}, this is not JSON").ok());
  EXPECT_TRUE(reader.found());
  EXPECT_EQ(reader.label(), "premium-io");
  // After a match Finish succeeds even though no well-formed document was read to its end.
  EXPECT_TRUE(reader.Finish().ok());
}

// A body cut off anywhere is a decoding error, never a silent "no match".
TEST(NodeListReaderTest, EveryTruncationIsAnError) {
  // The address looked for is "none", so no match ends the reading early and hides a cut. The
  // second node adds an escape, a surrogate pair, a number and keywords, so that cuts fall inside
  // those too.
  std::string json = List(
      {Node("[" + Addr("10.0.0.1") + "," + Addr("h") + "]", kLabels),
       R"({"status":{"addresses":[{"address":"a\u00e9\ud83d\ude00"}]},"n":[1.5e3,true,null]})"});
  // The length stops one short of the full text. The document is an object, so every shorter
  // prefix lacks at least the closing brace.
  for (size_t length = 0; length < json.size(); ++length) {
    Outcome outcome = Read(json.substr(0, length), "none");
    EXPECT_THAT(outcome.error, HasSubstr("decoding the node list")) << "cut at " << length;
  }
  // The uncut text must pass, or the errors above would prove nothing.
  EXPECT_EQ(Read(json, "none").error, "");
  EXPECT_EQ(Read("{}", "none").error, "");
  // No piece is fed at all here, so the error has to come from Finish.
  EXPECT_EQ(Read("", "none").error,
            "decoding the node list: unexpected end of the answer after 0 bytes");
}

TEST(NodeListReaderTest, RejectsMalformedInput) {
  // Opens six containers and stops where the address value belongs. A case adds the value and then
  // }]}}]} to close them all.
  const std::string addr = R"({"items":[{"status":{"addresses":[{"address":)";
  struct Case {
    std::string json;
    std::string error;
  };
  // Byte positions count from 0: in {"items":[}]} the brace is byte 0, the key with its quotes
  // bytes 1 to 7, the colon 8 and the bracket 9, so the stray brace is byte 10. Of the two cases
  // with 20000 brackets, the first is refused at its first bracket for its type, and the second
  // gets as far as the depth limit because it sits in an ignored field.
  const Case cases[] = {
      {R"({"items":[}]})", "invalid JSON at byte 10: \"}]}\""},
      {R"({"items":[{},]})", "invalid JSON at byte 13: \"]}\""},
      {R"({"items":[] "x":1})", "invalid JSON at byte 12: \"\\\"x\\\":1}\""},
      {R"({"a" 1})", "invalid JSON at byte 5"},
      {R"({a:1})", "invalid JSON at byte 1"},
      {R"({"a":1}})", "data after the end of the list at byte 7: \"}\""},
      {R"({} x)", "data after the end of the list at byte 3: \"x\""},
      {R"({"a":01})", "invalid JSON at byte 6"},
      {R"({"a":1.})", "invalid JSON at byte 7"},
      {R"({"a":-})", "invalid JSON at byte 6"},
      {R"({"a":1e})", "invalid JSON at byte 7"},
      {R"({"a":+1})", "invalid JSON at byte 5"},
      {R"({"a":tru})", "invalid JSON at byte 5: \"tru}\""},
      {R"({"a":nul1})", "invalid JSON at byte 5"},
      {"{\"a\":\"x\ty\"}", "invalid JSON at byte 7: \"\\ty"},
      {R"({"a":"\q"})", "invalid JSON at byte 7: \"q"},
      {R"({"a":"\u12G4"})", "invalid JSON at byte 10: \"G4"},
      {R"({"a":'x'})", "invalid JSON at byte 5"},
      // The parser counts exponents only so far; no API server sends one
      // beyond a few digits.
      {R"({"a":5e-88888888888888888888})", "number out of range at byte"},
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
      {"{\"a\":" + std::string(20000, '['), "nesting deeper than 512 levels"},
      // An API server never sends half a surrogate pair; such text can't be
      // decoded rather than being guessed at.
      {R"({"a":"\ud83d-"})", "invalid JSON at byte 12"},
      {R"({"a":"\ude00"})", "unpaired UTF-16 surrogate escape"},
      {R"({"a":"\ud83d\u0041"})", "unpaired UTF-16 surrogate escape"},
      {R"({"a":"\ud83d\ud83d\ude00"})", "unpaired UTF-16 surrogate escape"},
  };
  for (const Case& c : cases) {
    // A substring match lets a case give just the start of the message where the rest adds
    // nothing.
    EXPECT_THAT(Read(c.json, "x").error, HasSubstr("decoding the node list: " + c.error))
        << c.json.substr(0, 80);
    // Fed byte by byte, the parser may place a syntax error at the offending
    // byte rather than at the start of its token; it is refused all the same.
    EXPECT_THAT(Read(c.json, "x", 1).error, StartsWith("decoding the node list: "))
        << c.json.substr(0, 80);
  }
}

TEST(NodeListReaderTest, StaysSpentAfterAnError) {
  NodeListReader reader("x", kKey);
  // The bracket is refused where a key or a closing brace must stand, which leaves the reader
  // spent.
  common::Status first = reader.Feed("{]");
  ASSERT_FALSE(first.ok());
  // This document is valid by itself, so the repeated message shows that the reader did not start
  // over.
  EXPECT_EQ(reader.Feed(R"({"items":[]})").message(), first.message());
  EXPECT_EQ(reader.Finish().message(), first.message());
}

// Nesting inside an ignored field of the list: `depth` containers in all.
std::string Nested(size_t depth) {
  // The empty items array closes before "x" opens, so it adds nothing to the depth.
  std::string json = R"({"items":[],"x":)";
  // The outer object is one level, hence depth - 1 arrays. For a depth of 3 the value of "x" is
  // [[]].
  json += std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  return json;
}

TEST(NodeListReaderTest, AcceptsNestingUpToTheLimitAndNoDeeper) {
  EXPECT_EQ(Read(Nested(kNodeListMaxDepth), "x").error, "");
  // The text before the first bracket is 16 bytes long. The outer object is level 1, so the
  // bracket that opens level 513 is the 512th one, at byte 16 + 512 - 1 = 527.
  EXPECT_THAT(Read(Nested(kNodeListMaxDepth + 1), "x").error,
              HasSubstr("decoding the node list: nesting deeper than 512 levels at byte " +
                        std::to_string(16 + kNodeListMaxDepth - 1)));
}

// The parser descends on the C++ stack: the deepest document it accepts must
// fit a thread stack far smaller than any the lookup runs on. 512 KiB is a
// sixteenth of the main thread's usual 8 MiB; the deepest document needs
// about 48 KiB, and about 290 KiB under AddressSanitizer.
TEST(NodeListReaderTest, TheDeepestDocumentFitsASmallStack) {
  // Lives on the test's own stack and is shared with the thread, so it must outlive the thread;
  // the join below sees to that. The error starts as "not run", so a thread that did no work fails
  // the test.
  struct Job {
    std::string json = Nested(kNodeListMaxDepth);
    std::string error = "not run";
  } job;
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  // A lambda that captures nothing converts to the plain function pointer pthread_create takes, so
  // the job travels through `arg`.
  auto run = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    // Pieces of 3 bytes make the reader stop and resume at many depths, which is part of the stack
    // use measured here.
    j->error = Read(j->json, "x", 3).error;
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  // Waiting here also makes the thread's write to the job visible before it is checked.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.error, "");
}

// Kept texts have a bound no real node reaches; ignored ones have none.
TEST(NodeListReaderTest, RefusesKeptTextsBeyondTheirBound) {
  // Exactly at the bound, which must still pass; one byte more must not.
  const std::string longest(kMaxNodeTextBytes, 'a');
  const std::string too_long = longest + "a";
  // With pieces of 1000 bytes the 4096 byte text spans at least five, so the bound has to hold for
  // the sum and not for each piece.
  Outcome outcome = Read(List({Node("[" + Addr(longest) + "]")}), "x", 1000);
  EXPECT_EQ(outcome.error, "");
  EXPECT_THAT(outcome.addresses, ElementsAreArray({longest}));
  EXPECT_THAT(Read(List({Node("[" + Addr(too_long) + "]")}), "x", 1000).error,
              HasSubstr("decoding the node list: items[0].status.addresses[0].address is longer "
                        "than 4096 bytes"));
  // Left open after the quote that starts the value; each use adds the text and then closes both
  // the string and the object.
  const std::string label = R"({"example.io/serviceFeature":")";
  outcome = Read(List({Node("[" + Addr("x") + "]", label + longest + "\"}")}), "x", 1000);
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.label, longest);
  EXPECT_THAT(Read(List({Node("[" + Addr("x") + "]", label + too_long + "\"}")}), "x", 1000).error,
              HasSubstr("items[0].metadata.labels[\"example.io/serviceFeature\"] is longer than"));
  // Escapes count as the bytes they decode to.
  std::string escaped;
  // Each escape takes six bytes in the JSON but decodes to two, so 2048 of them make exactly 4096
  // bytes.
  for (size_t i = 0; i < kMaxNodeTextBytes / 2; ++i) escaped += "\\u00e9";
  EXPECT_EQ(Read(List({Node("[" + Addr(escaped) + "]")}), "x").error, "");
  // One more letter makes 4097 decoded bytes.
  EXPECT_THAT(Read(List({Node("[" + Addr(escaped + "a") + "]")}), "x").error,
              HasSubstr("is longer than 4096 bytes"));
  // A huge value in a field the lookup ignores is read past.
  const std::string annotation(8 << 20, 'z');
  // Both 8 MiB texts stand before the status, so the reader must get through them, 64 KiB at a
  // time, before it can match.
  outcome = Read(List({R"({"metadata":{"annotations":{"a":")" + annotation + R"("},"name":")" +
                       annotation + R"("},"status":{"addresses":[{"address":"x"}]}})"}),
                 "x", 64 * 1024);
  EXPECT_EQ(outcome.error, "");
  EXPECT_TRUE(outcome.found);
}

TEST(NodeListReaderTest, KeepsTheFirstAddressesAndCountsTheRest) {
  std::vector<std::string> nodes, first;
  for (int i = 0; i < 250; ++i) {
    std::string ip = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    nodes.push_back(Node("[" + Addr(ip) + "]"));
    // Collects the first 100 addresses, the ones the reader is expected to keep.
    if (first.size() < kMaxKeptAddresses) first.push_back(ip);
  }
  nodes.push_back(Node("[]"));  // no address: not counted
  // No node has this address, so the reader goes through the whole list.
  NodeListReader reader("none", kKey);
  ASSERT_TRUE(reader.Feed(List(nodes)).ok());
  ASSERT_TRUE(reader.Finish().ok());
  EXPECT_THAT(reader.addresses(), ElementsAreArray(first));
  // 251 nodes were sent, but the last has no address and does not count.
  EXPECT_EQ(reader.address_count(), 250u);
}

}  // namespace
}  // namespace instancemetadata
