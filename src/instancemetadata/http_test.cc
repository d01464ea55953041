#include "instancemetadata/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fake_environment.h"
#include "tests/support/fake_http_server.h"

namespace instancemetadata {
namespace {

using json = boost::json::value;

// A JSON text parsed as deep as a body may nest.
json parseDeep(const std::string& text) {
  boost::json::parse_options options;
  options.max_depth = kMaxBodyNesting;
  return boost::json::parse(text, {}, options);
}
using test_support::FakeHttpServer;
using test_support::FakeRequest;
using test_support::FakeResponse;
using ::testing::HasSubstr;

ExchangeOptions noProxy() {
  static const test_support::FakeEnvironment kNoVariables;
  ExchangeOptions options;
  // Wider than the production limit so that a busy machine cannot make an
  // answer late; the slow answers below are slower still.
  options.time_limit = std::chrono::milliseconds(500);
  options.environment = &kNoVariables;
  return options;
}

std::unique_ptr<FakeHttpServer> serve(
    FakeResponse response, FakeHttpServer::Loopback loopback = FakeHttpServer::Loopback::kIpv4) {
  auto server =
      FakeHttpServer::Start([response](const FakeRequest&) { return response; }, loopback);
  EXPECT_TRUE(server.ok()) << server.status().message();
  return std::move(server).value();
}

RequestOutcome get(const FakeHttpServer& server, std::map<std::string, std::string> headers = {}) {
  return attemptLookupProvider({"GET", "http://" + server.host() + "/x", std::move(headers)},
                               noProxy());
}

TEST(IsHttpErrorTest, OnlyTwoHundredOneToTwoNinetyNine) {
  for (int code : {0, 100, 200, 300, 302, 404, 500}) EXPECT_FALSE(isHttpError(code)) << code;
  for (int code : {201, 204, 250, 299}) EXPECT_TRUE(isHttpError(code)) << code;
}

TEST(CanonicalHeaderNameTest, UpperCaseAfterEachHyphen) {
  EXPECT_EQ(CanonicalHeaderName("X-aws-ec2-metadata-token"), "X-Aws-Ec2-Metadata-Token");
  EXPECT_EQ(CanonicalHeaderName("metadata-FLAVOR"), "Metadata-Flavor");
  EXPECT_EQ(CanonicalHeaderName("Metadata"), "Metadata");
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

TEST(ParseStatusLineTest, CodeTextAndReason) {
  struct Case {
    std::string line;
    int code;
    std::string text;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 404 Not Found\r\n", 404, "404 Not Found", "Not Found"},
      {"http/1.0 204 No Content\n", 204, "204 No Content", "No Content"},
      {"HTTP/2 200\r\n", 200, "200", ""},
      {"HTTP/1.1 299 Whatever  It Says \r\n", 299, "299 Whatever  It Says ", "Whatever  It Says "},
      {"HTTP/1.1 20x Odd\r\n", 0, "20x Odd", "Odd"},
      {"HTTP/1.1\r\n", 0, "", ""},
  };
  for (const Case& c : cases) {
    std::optional<StatusLine> got = ParseStatusLine(c.line);
    ASSERT_TRUE(got.has_value()) << c.line;
    EXPECT_EQ(got->code, c.code) << c.line;
    EXPECT_EQ(got->text, c.text) << c.line;
    EXPECT_EQ(got->reason, c.reason) << c.line;
  }
  EXPECT_FALSE(ParseStatusLine("Location: HTTP/1.1 200 OK\r\n").has_value());
  EXPECT_FALSE(ParseStatusLine("\r\n").has_value());
}

// Feeds header lines ("" ends a block) and reports where the reader stopped.
std::string feed(ResponseReader& reader, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (!reader.OnHeaderLine(line + "\r\n")) return "stopped at " + line;
  }
  return "read all";
}

TEST(ResponseReaderTest, OnlyTheFinalHeaderBlockIsTheResponse) {
  {
    ResponseReader reader;
    EXPECT_EQ(feed(reader, {"HTTP/1.1 100 Continue", "", "HTTP/1.1 301 Moved", "Location: /b", "",
                            "HTTP/1.1 200 OK", "Content-Length: 2", ""}),
              "read all");
    EXPECT_TRUE(reader.response_received());
    EXPECT_TRUE(reader.OnBody("{}"));
    RequestOutcome got = reader.Finish("GET x");
    EXPECT_EQ(got.status_text(), "200 OK");
    EXPECT_EQ(*got.value(), boost::json::object());
  }
  {
    ResponseReader reader;  // a redirect without a target is the answer
    EXPECT_EQ(feed(reader, {"HTTP/1.1 302 Found", ""}), "read all");
    EXPECT_TRUE(reader.response_received());
  }
  {
    ResponseReader reader;  // 201-299 is complete at its header
    EXPECT_EQ(
        feed(reader, {"HTTP/1.1 301 Moved", "location: /b", "", "HTTP/1.1 204 No Content", ""}),
        "stopped at ");
    EXPECT_TRUE(reader.stopped_before_body());
    EXPECT_FALSE(reader.Finish("GET x").value().has_value());
  }
}

TEST(ResponseReaderTest, BodyBeyondTheLimitStopsTheTransfer) {
  ResponseReader reader;
  feed(reader, {"HTTP/1.1 200 OK", ""});
  EXPECT_TRUE(reader.OnBody(std::string(kMaxBodyBytes - 1, ' ')));
  EXPECT_TRUE(reader.OnBody(" "));
  EXPECT_FALSE(reader.body_too_long());
  EXPECT_FALSE(reader.OnBody(" "));
  EXPECT_TRUE(reader.body_too_long());
}

TEST(BodyTest, AnswersAreDecodedThroughTheExchange) {
  struct Case {
    std::string body;
    json want;
  };
  const std::vector<Case> cases = {
      {R"({"a":1})", json{{"a", 1}}},
      {"null", boost::json::object()},
      {"[1,2]", json("[1,2]")},
      {"", json("")},
  };
  for (const Case& c : cases) {
    auto server = serve(FakeResponse::Make(200, "OK", c.body));
    RequestOutcome got = get(*server);
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_TRUE(got.value().has_value()) << c.body;
    EXPECT_EQ(*got.value(), c.want) << c.body;
  }
}

TEST(BodyTest, HostileBodiesFailTheExchange) {
  {
    auto server = serve(FakeResponse::Make(200, "OK", nested(40000)));
    RequestOutcome got = get(*server);
    EXPECT_EQ(got.kind(), RequestOutcome::Kind::kFailed);
    EXPECT_EQ(got.error().message(), "GET \"http://" + server->host() +
                                         "/x\": decoding response: nested deeper than 128 levels");
  }
  {
    auto server = serve(FakeResponse::Make(200, "OK", std::string(3 * kMaxBodyBytes, 'x')));
    RequestOutcome got = get(*server);
    EXPECT_EQ(got.kind(), RequestOutcome::Kind::kFailed);
    EXPECT_EQ(got.error().message(),
              "GET \"http://" + server->host() + "/x\": response body longer than 1048576 bytes");
  }
}

TEST(StatusTest, StatusTextIsKeptAsReceived) {
  auto server = serve(FakeResponse::Make(404, "Not Here At All", "<html></html>"));
  RequestOutcome got = get(*server);
  EXPECT_TRUE(got.ok());
  EXPECT_EQ(got.status_code(), 404);
  EXPECT_EQ(got.status_text(), "404 Not Here At All");
  EXPECT_EQ(*got.value(), json("<html></html>"));
}

TEST(StatusTest, TwoHundredOneToTwoNinetyNineIsReturnedWithoutReadingTheBody) {
  FakeResponse created = FakeResponse::Make(201, "Created", "{\"a\":1}");
  created.delay_before_body = std::chrono::milliseconds(5000);
  auto server = serve(created);
  RequestOutcome got = get(*server);
  EXPECT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.status_code(), 201);
  EXPECT_EQ(got.status_text(), "201 Created");
  EXPECT_FALSE(got.value().has_value());
}

// Loopback over IPv4 and IPv6: the time limit, refused connections and
// malformed URLs alike.
TEST(FailureTest, BeforeAndAfterTheResponseHeader) {
  FakeResponse slow_head = FakeResponse::Make(200, "OK", "{}");
  slow_head.delay_before_head = std::chrono::milliseconds(2000);
  FakeResponse slow_body = FakeResponse::Make(200, "OK", "{}");
  slow_body.delay_before_body = std::chrono::milliseconds(2000);
  for (FakeHttpServer::Loopback loopback :
       {FakeHttpServer::Loopback::kIpv4, FakeHttpServer::Loopback::kIpv6}) {
    {
      auto server = serve(slow_head, loopback);
      RequestOutcome got = get(*server);
      EXPECT_EQ(got.kind(), RequestOutcome::Kind::kUnreachable);
      EXPECT_THAT(got.error().message(), HasSubstr("GET \"http://" + server->host() +
                                                   "/x\": timed out after 500 ms "
                                                   "(before any response)"));
    }
    {
      auto server = serve(slow_body, loopback);
      RequestOutcome got = get(*server);
      EXPECT_EQ(got.kind(), RequestOutcome::Kind::kFailed);
      EXPECT_THAT(got.error().message(), HasSubstr("timed out"));
    }
    std::string closed;
    {
      auto server = serve(slow_body, loopback);
      closed = server->host();
    }
    RequestOutcome refused =
        attemptLookupProvider({"GET", "http://" + closed + "/x", {}}, noProxy());
    EXPECT_EQ(refused.kind(), RequestOutcome::Kind::kUnreachable);
    EXPECT_EQ(refused.status_code(), 0);
  }
  for (const char* url : {"http://[bad/x", "http://[fd00:ec2::254/x", "http://[::1]]/x"}) {
    RequestOutcome malformed = attemptLookupProvider({"GET", url, {}}, noProxy());
    EXPECT_EQ(malformed.kind(), RequestOutcome::Kind::kFailed) << url;
  }
}

TEST(NoProxyTest, IPv6AddressesWithOrWithoutBracketsAndByPrefix) {
  const std::string address = "fd00:ec2::254";
  for (const char* names : {"fd00:ec2::254", "[fd00:ec2::254]", "localhost, [fd00:ec2::254]",
                            "a.example\t[FD00:EC2:0::254]", "fd00:ec2::/32", "[fd00:ec2::]/32",
                            "::/0", "fd00:ec2::254/128"}) {
    EXPECT_TRUE(NoProxyNamesIpv6(names, address)) << names;
  }
  for (const char* misses :
       {"", "fd00:ec2::255", "[fd00:ec2::255]", "fd00:ec3::/32", "fd00:ec2::254/129",
        "fd00:ec2::254/", "[fd00:ec2::254]:80", "169.254.169.254", ".ec2::254", "*"}) {
    EXPECT_FALSE(NoProxyNamesIpv6(misses, address)) << misses;
  }
}

// The exchange with an IPv6 host through a proxy on IPv6, and past it when
// the no-proxy variable names the host in brackets.
TEST(ProxyTest, IPv6HostsThroughAProxyAndPastIt) {
  auto proxy = serve(FakeResponse::Make(200, "OK", "via proxy"), FakeHttpServer::Loopback::kIpv6);
  auto direct = serve(FakeResponse::Make(200, "OK", "direct"), FakeHttpServer::Loopback::kIpv6);
  const std::string url = "http://" + direct->host() + "/latest/api/token";
  struct Case {
    std::string no_proxy;
    std::string want;
  };
  for (const Case& c : {Case{"", "via proxy"}, Case{"[::1]", "direct"}, Case{"::1", "direct"},
                        Case{"127.0.0.1,::/120", "direct"}, Case{"[::2]", "via proxy"}}) {
    test_support::FakeEnvironment environment{{"http_proxy", "http://" + proxy->host()}};
    if (!c.no_proxy.empty()) environment.Set("no_proxy", c.no_proxy);
    ExchangeOptions options = noProxy();
    options.environment = &environment;
    RequestOutcome got = attemptLookupProvider(
        {"PUT", url, {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}}}, options);
    ASSERT_TRUE(got.ok()) << c.no_proxy << ": " << got.error().message();
    EXPECT_EQ(got.value()->as_string(), c.want) << c.no_proxy;
  }
  // The proxy got the absolute URL, brackets and all, and the token header.
  ASSERT_EQ(proxy->requests().size(), 2u);
  EXPECT_EQ(proxy->requests()[0].target, url);
  EXPECT_EQ(proxy->requests()[0].Header("X-Aws-Ec2-Metadata-Token-Ttl-Seconds"), "21600");
}

TEST(HeaderTest, ValuesWithLineBreaksAreRefusedBeforeSending) {
  auto server = serve(FakeResponse::Make(200, "OK", "{}"));
  for (const std::string& value : {std::string("a\r\nX-Evil: 1"), std::string("a\nb"),
                                   std::string("a\rb"), std::string("a\0b", 3)}) {
    RequestOutcome got = get(*server, {{"X-aws-ec2-metadata-token", value}});
    EXPECT_EQ(got.kind(), RequestOutcome::Kind::kUnreachable);
    EXPECT_THAT(got.error().message(), HasSubstr("\"X-Aws-Ec2-Metadata-Token\""));
  }
  EXPECT_TRUE(server->requests().empty());
}

TEST(HeaderTest, CanonicalNamesMethodAndNoBody) {
  auto server = serve(FakeResponse::Make(200, "OK", "token"));
  RequestOutcome got =
      attemptLookupProvider({"PUT",
                             "http://" + server->host() + "/latest/api/token",
                             {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}, {"metadata", ""}}},
                            noProxy());
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(server->requests().size(), 1u);
  const FakeRequest sent = server->requests()[0];
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_THAT(sent.raw_head, HasSubstr("\r\nX-Aws-Ec2-Metadata-Token-Ttl-Seconds: 21600\r\n"));
  EXPECT_THAT(sent.raw_head, HasSubstr("\r\nMetadata:"));  // an empty value is still sent
  EXPECT_THAT(sent.raw_head, ::testing::Not(HasSubstr("Cookie")));
}

}  // namespace
}  // namespace instancemetadata
