#include "instancemetadata/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "instancemetadata/fake_http_server.h"

namespace instancemetadata {
namespace {

using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;
using ::testing::HasSubstr;

ExchangeOptions noProxy() {
  ExchangeOptions options;
  // Wider than the production limit so that a busy machine cannot make an
  // answer late; the slow answers below are slower still.
  options.time_limit = std::chrono::milliseconds(500);
  options.get_env = [](const std::string&) { return std::optional<std::string>(); };
  return options;
}

std::unique_ptr<FakeHttpServer> serve(FakeResponse response) {
  auto server = FakeHttpServer::Start([response](const FakeRequest&) { return response; });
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

TEST(BodyTest, ObjectsAreParsedAndAnythingElseIsKeptAsText) {
  struct Case {
    std::string body;
    nlohmann::json want;
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"b":{"c":[true,null]}})",
       nlohmann::json::parse(R"({"a":1,"b":{"c":[true,null]}})")},
      {" \n{\"a\": \"x\"}\n", nlohmann::json{{"a", "x"}}},
      {"null", nlohmann::json::object()},
      {"[1,2]", nlohmann::json("[1,2]")},
      {"\"quoted\"", nlohmann::json("\"quoted\"")},
      {"4520031799277581759", nlohmann::json("4520031799277581759")},
      {"true", nlohmann::json("true")},
      {"", nlohmann::json("")},
      {"  i-123 \n", nlohmann::json("  i-123 \n")},
      {"{\"a\":1} trailing", nlohmann::json("{\"a\":1} trailing")},
      {"{\"a\":\"\xff\"}", nlohmann::json("{\"a\":\"\xff\"}")},
      // A byte-order mark is not part of a JSON text.
      {"\xEF\xBB\xBF{\"a\":1}", nlohmann::json("\xEF\xBB\xBF{\"a\":1}")},
      // A number beyond a double is a value of the wrong type, not a failure.
      {"{\"a\":1e400}", nlohmann::json("{\"a\":1e400}")},
  };
  for (const Case& c : cases) {
    auto server = serve(FakeResponse::Make(200, "OK", c.body));
    RequestOutcome got = get(*server);
    ASSERT_TRUE(got.error.ok()) << got.error.message();
    ASSERT_TRUE(got.value.has_value()) << c.body;
    EXPECT_EQ(*got.value, c.want) << c.body;
  }
}

TEST(StatusTest, StatusTextIsKeptAsReceived) {
  auto server = serve(FakeResponse::Make(404, "Not Here At All", "<html></html>"));
  RequestOutcome got = get(*server);
  EXPECT_TRUE(got.error.ok());
  EXPECT_EQ(got.status_code, 404);
  EXPECT_EQ(got.status_text, "404 Not Here At All");
  EXPECT_EQ(*got.value, nlohmann::json("<html></html>"));
}

TEST(StatusTest, TwoHundredOneToTwoNinetyNineIsReturnedWithoutReadingTheBody) {
  FakeResponse created = FakeResponse::Make(201, "Created", "{\"a\":1}");
  created.delay_before_body = std::chrono::milliseconds(5000);
  auto server = serve(created);
  RequestOutcome got = get(*server);
  EXPECT_TRUE(got.error.ok()) << got.error.message();
  EXPECT_FALSE(got.unreachable || got.failed);
  EXPECT_EQ(got.status_code, 201);
  EXPECT_EQ(got.status_text, "201 Created");
  EXPECT_FALSE(got.value.has_value());
}

TEST(FailureTest, BeforeAndAfterTheResponseHeader) {
  FakeResponse slow_head = FakeResponse::Make(200, "OK", "{}");
  slow_head.delay_before_head = std::chrono::milliseconds(2000);
  FakeResponse slow_body = FakeResponse::Make(200, "OK", "{}");
  slow_body.delay_before_body = std::chrono::milliseconds(2000);
  {
    auto server = serve(slow_head);
    RequestOutcome got = get(*server);
    EXPECT_TRUE(got.unreachable);
    EXPECT_FALSE(got.failed);
    EXPECT_THAT(got.error.message(), HasSubstr("GET \"http://" + server->host() + "/x\": "));
  }
  {
    auto server = serve(slow_body);
    RequestOutcome got = get(*server);
    EXPECT_TRUE(got.failed);
    EXPECT_FALSE(got.unreachable);
    EXPECT_THAT(got.error.message(), HasSubstr("timed out"));
  }
  std::string closed;
  {
    auto server = serve(slow_body);
    closed = server->host();
  }
  RequestOutcome refused = attemptLookupProvider({"GET", "http://" + closed + "/x", {}}, noProxy());
  EXPECT_TRUE(refused.unreachable);
  EXPECT_EQ(refused.status_code, 0);

  RequestOutcome malformed = attemptLookupProvider({"GET", "http://[bad/x", {}}, noProxy());
  EXPECT_TRUE(malformed.failed);
}

TEST(HeaderTest, ValuesWithLineBreaksAreRefusedBeforeSending) {
  auto server = serve(FakeResponse::Make(200, "OK", "{}"));
  for (const std::string& value : {std::string("a\r\nX-Evil: 1"), std::string("a\nb"),
                                   std::string("a\rb"), std::string("a\0b", 3)}) {
    RequestOutcome got = get(*server, {{"X-aws-ec2-metadata-token", value}});
    EXPECT_TRUE(got.unreachable);
    EXPECT_THAT(got.error.message(), HasSubstr("\"X-Aws-Ec2-Metadata-Token\""));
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
  ASSERT_TRUE(got.error.ok()) << got.error.message();
  ASSERT_EQ(server->requests().size(), 1u);
  const FakeRequest sent = server->requests()[0];
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_THAT(sent.raw_head, HasSubstr("\r\nX-Aws-Ec2-Metadata-Token-Ttl-Seconds: 21600\r\n"));
  EXPECT_THAT(sent.raw_head, HasSubstr("\r\nMetadata:"));  // an empty value is still sent
  EXPECT_THAT(sent.raw_head, ::testing::Not(HasSubstr("Cookie")));
}

}  // namespace
}  // namespace instancemetadata
