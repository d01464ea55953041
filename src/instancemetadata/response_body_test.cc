#include "instancemetadata/response_body.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <vector>

namespace instancemetadata {
namespace {

using json = boost::json::value;

// A JSON text parsed as deep as a body may nest.
json parseDeep(const std::string& text) {
  boost::json::parse_options options;
  options.max_depth = kMaxBodyNesting;
  return boost::json::parse(text, {}, options);
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(DecodeBodyTest, ObjectsAreParsedAndAnythingElseIsKeptAsText) {
  struct Case {
    std::string body;
    json want;
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"b":{"c":[true,null]}})", boost::json::parse(R"({"a":1,"b":{"c":[true,null]}})")},
      // A repeated key keeps its last value; numbers as the C library reads them.
      {R"({"a":1,"a":{"b":2}})", json{{"a", {{"b", 2}}}}},
      {R"({"a":-0,"b":0.1,"c":123456789012345678901234})",
       json{{"a", 0}, {"b", 0.1}, {"c", 123456789012345678901234.0}}},
      {" \n{\"a\": \"x\"}\n", json{{"a", "x"}}},
      {"null", boost::json::object()},
      {"[1,2]", json("[1,2]")},
      {"\"quoted\"", json("\"quoted\"")},
      {"4520031799277581759", json("4520031799277581759")},
      {"true", json("true")},
      {"", json("")},
      {"  i-123 \n", json("  i-123 \n")},
      {"{\"a\":1} trailing", json("{\"a\":1} trailing")},
      // A document whose texts are not all UTF-8 is not JSON, and is kept as
      // text: the extractors then refuse it like any other text.
      {"{\"a\":\"\xff\"}", json("{\"a\":\"\xff\"}")},
      {"{\"\xc0\xaf\":1}", json("{\"\xc0\xaf\":1}")},
      {R"({"a":"\ud800"})", json(R"({"a":"\ud800"})")},
      {R"({"a":"\udc00x"})", json(R"({"a":"\udc00x"})")},
      {R"({"a":"\ud83d\ude00"})", json{{"a", "\xf0\x9f\x98\x80"}}},
      // A byte-order mark is not part of a JSON text.
      {"\xEF\xBB\xBF{\"a\":1}", json("\xEF\xBB\xBF{\"a\":1}")},
      // A number beyond a double is a value of the wrong type, not a failure.
      {"{\"a\":1e400}", json("{\"a\":1e400}")},
      // Nesting up to the limit is kept; brackets inside texts don't nest.
      {"{\"a\":" + nested(kMaxBodyNesting - 1) + "}",
       json{{"a", parseDeep(nested(kMaxBodyNesting - 1))}}},
      {"{\"a\":\"" + std::string(100000, '[') + "\"}", json{{"a", std::string(100000, '[')}}},
      // Not one JSON value, and what is wrong comes before the limit.
      {nested(kMaxBodyNesting) + "x", json(nested(kMaxBodyNesting) + "x")},
  };
  for (const Case& c : cases) {
    common::Result<json> got = DecodeBody(c.body);
    ASSERT_TRUE(got.ok()) << got.status().message() << " for " << c.body.substr(0, 40);
    EXPECT_TRUE(*got == c.want) << c.body.substr(0, 40);
  }
}

TEST(DecodeBodyTest, NestingBeyondTheLimitIsAnError) {
  for (const std::string& body :
       {"{\"a\":" + nested(kMaxBodyNesting) + "}", nested(kMaxBodyNesting + 1),
        "{\"a\":" + nested(50000) + "}", nested(50000),
        // The one pass stops at the limit: what follows it is not read.
        std::string(100000, '['), "{\"a\":" + nested(100000)}) {
    common::Result<json> got = DecodeBody(body);
    ASSERT_FALSE(got.ok()) << body.substr(0, 40);
    EXPECT_EQ(got.status().message(), "decoding response: nested deeper than 128 levels");
  }
}

}  // namespace
}  // namespace instancemetadata
