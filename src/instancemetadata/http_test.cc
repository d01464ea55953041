/*
 * Drives single metadata exchanges and checks how each end is classed: answered, failed or
 * unreachable. Most tests talk to a small HTTP server on the loopback interface, with a 500 ms
 * limit and an environment free of proxy variables, and look at both the outcome and the requests
 * the server recorded. Where a real transfer cannot show the point, such as the exact request
 * handed to the transport or a client that cannot be created, a recording transport takes its
 * place. Delays are set well beyond the limit, so a slow answer must run into it.
 */
#include "instancemetadata/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "instancemetadata/response_body.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_environment.h"
#include "tests/support/fake_http_server.h"

namespace instancemetadata {
namespace {

using json = boost::json::value;
using test_support::FakeHttpServer;
using test_support::FakeRequest;
using test_support::FakeResponse;
using ::testing::HasSubstr;

// Options for an exchange that goes straight to the server, whatever proxy variables the test
// process itself was started with.
ExchangeOptions noProxy() {
  static const test_support::FakeEnvironment kNoVariables;
  ExchangeOptions options;
  // Wider than the production limit so that a busy machine cannot make an
  // answer late; the slow answers below are slower still.
  options.time_limit = std::chrono::milliseconds(500);
  // ExchangeOptions keeps only a pointer, so the environment is static: a local one would be gone
  // once the options are returned.
  options.environment = &kNoVariables;
  return options;
}

// The handler copies the response because it runs after this function has returned. EXPECT is used
// since GoogleTest's ASSERT macros work only in functions returning void.
std::unique_ptr<FakeHttpServer> serve(
    FakeResponse response, FakeHttpServer::Loopback loopback = FakeHttpServer::Loopback::kIpv4) {
  auto server =
      FakeHttpServer::Start([response](const FakeRequest&) { return response; }, loopback);
  EXPECT_TRUE(server.ok()) << server.status().message();
  return std::move(server).value();
}

// Makes one GET of "/x", the path that the expected error texts below repeat.
RequestOutcome get(const FakeHttpServer& server, std::map<std::string, std::string> headers = {}) {
  return attemptLookupProvider({"GET", "http://" + server.host() + "/x", std::move(headers)},
                               noProxy());
}

// nested(2) is "[[]]": valid JSON whose only feature is its depth.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Letters elsewhere are lowered, not kept, so "FLAVOR" becomes "Flavor"; the start of the name
// counts as following a hyphen.
TEST(CanonicalHeaderNameTest, UpperCaseAfterEachHyphen) {
  EXPECT_EQ(CanonicalHeaderName("X-aws-ec2-metadata-token"), "X-Aws-Ec2-Metadata-Token");
  EXPECT_EQ(CanonicalHeaderName("metadata-FLAVOR"), "Metadata-Flavor");
  EXPECT_EQ(CanonicalHeaderName("Metadata"), "Metadata");
}

TEST(BodyTest, AnswersAreDecodedThroughTheExchange) {
  struct Case {
    std::string body;
    json want;
  };
  // An object is decoded and null becomes an empty object, while an array stays the text as
  // received and an empty body is an empty text, not a missing one.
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
    // The body is 80000 bytes, far below the length limit, so only its depth can make it fail.
    auto server = serve(FakeResponse::Make(200, "OK", nested(40000)));
    RequestOutcome got = get(*server);
    EXPECT_EQ(got.kind(), RequestOutcome::Kind::kFailed);
    EXPECT_EQ(got.error().message(), "GET \"http://" + server->host() +
                                         "/x\": decoding response: nested deeper than 128 levels");
  }
  {
    // Three times the length limit. The length is checked before any error of the transfer and
    // before decoding, so this message wins over both.
    auto server = serve(FakeResponse::Make(200, "OK", std::string(3 * kMaxBodyBytes, 'x')));
    RequestOutcome got = get(*server);
    EXPECT_EQ(got.kind(), RequestOutcome::Kind::kFailed);
    EXPECT_EQ(got.error().message(),
              "GET \"http://" + server->host() + "/x\": response body longer than 1048576 bytes");
  }
}

// An error status is still an answer: the outcome is ok, and the caller judges the code. The body
// is not JSON and is therefore kept as text.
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
  // Ten times the time limit, so waiting for the body would end in a timeout instead of the 201
  // expected here. The missing value afterwards tells "not read" from an empty body.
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
  // The two delays fall on either side of the response header, which is the dividing line: a
  // timeout before it makes the endpoint unreachable, a timeout after it is a failure.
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
      // The server lives only for this block. Once it is destroyed nothing listens on its port,
      // and the connection below is refused; the response it was given plays no part.
      auto server = serve(slow_body, loopback);
      closed = server->host();
    }
    RequestOutcome refused =
        attemptLookupProvider({"GET", "http://" + closed + "/x", {}}, noProxy());
    EXPECT_EQ(refused.kind(), RequestOutcome::Kind::kUnreachable);
    // No response arrived, so there is no status to report and the code stays 0.
    EXPECT_EQ(refused.status_code(), 0);
  }
  // Two brackets left open and one closed twice. The host cannot be read from such a URL, so the
  // exchange fails before the transport runs; unlike a refused connection, this counts as failed
  // and not as unreachable.
  for (const char* url : {"http://[bad/x", "http://[fd00:ec2::254/x", "http://[::1]]/x"}) {
    RequestOutcome malformed = attemptLookupProvider({"GET", url, {}}, noProxy());
    EXPECT_EQ(malformed.kind(), RequestOutcome::Kind::kFailed) << url;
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
  // The host is ::1. It is matched in brackets, bare, and by ::/120, whose 120 leading zero bits
  // it shares; an unset list and [::2] do not match. Two of the five cases thus go through the
  // proxy, which is the number of requests counted below.
  for (const Case& c : {Case{"", "via proxy"}, Case{"[::1]", "direct"}, Case{"::1", "direct"},
                        Case{"127.0.0.1,::/120", "direct"}, Case{"[::2]", "via proxy"}}) {
    test_support::FakeEnvironment environment{{"http_proxy", "http://" + proxy->host()}};
    // The empty case leaves the variable unset instead of setting it to an empty text.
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
  // A proxy is asked for the absolute URL, whereas a server contacted directly gets only the path.
  EXPECT_EQ(proxy->requests()[0].target, url);
  EXPECT_EQ(proxy->requests()[0].Header("X-Aws-Ec2-Metadata-Token-Ttl-Seconds"), "21600");
}

TEST(HeaderTest, ValuesWithLineBreaksAreRefusedBeforeSending) {
  auto server = serve(FakeResponse::Make(200, "OK", "{}"));
  // The last value is built with its length, because a plain literal would end at the NUL and
  // leave just "a". A lone CR or LF is refused as well as the pair.
  for (const std::string& value : {std::string("a\r\nX-Evil: 1"), std::string("a\nb"),
                                   std::string("a\rb"), std::string("a\0b", 3)}) {
    RequestOutcome got = get(*server, {{"X-aws-ec2-metadata-token", value}});
    EXPECT_EQ(got.kind(), RequestOutcome::Kind::kUnreachable);
    // The error names the header in its canonical form, so a reader can find it without the value
    // being shown.
    EXPECT_THAT(got.error().message(), HasSubstr("\"X-Aws-Ec2-Metadata-Token\""));
  }
  // Shows that the check comes before the transfer: not even a connection with the bad header left
  // out produced a request.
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
  // The line breaks on both sides pin the whole header line, so extra text before the name or
  // after the value would be noticed.
  EXPECT_THAT(sent.raw_head, HasSubstr("\r\nX-Aws-Ec2-Metadata-Token-Ttl-Seconds: 21600\r\n"));
  EXPECT_THAT(sent.raw_head, HasSubstr("\r\nMetadata:"));  // an empty value is still sent
  EXPECT_THAT(sent.raw_head, ::testing::Not(HasSubstr("Cookie")));
}

// A transport that notes what it is asked and ends every transfer as told,
// without a response.
class EndingTransport : public HttpTransport {
 public:
  explicit EndingTransport(TransferEnd end) : end_(end) {}
  void SetUp() const override {}
  TransferResult Run(const TransferRequest& request, ResponseSink&) const override {
    // Keeps a copy, since the request is a local of attemptLookupProvider and is gone when the
    // test looks at it.
    asked.push_back(request);
    return {end_, common::Status(), 0};
  }

  // Mutable because Run is const in the transport's interface but has to record.
  mutable std::vector<TransferRequest> asked;

 private:
  TransferEnd end_;
};

// Looks only at the request built for the transport; the outcome of the exchange is ignored, so
// how the transfer ends does not matter.
TEST(TransportTest, TheExchangeAsksForItsOwnTransfer) {
  test_support::FakeEnvironment environment{{"http_proxy", "http://proxy.example:3128"},
                                            {"no_proxy", "fd00:ec2::/32"}};
  test_support::FakeClock clock;
  EndingTransport transport(TransferEnd::kTimedOut);
  ExchangeOptions options = noProxy();
  options.environment = &environment;
  options.clock = &clock;
  options.transport = &transport;
  attemptLookupProvider({"PUT",
                         "http://[fd00:ec2::254]/latest/api/token",
                         {{"x-aws-ec2-metadata-token-ttl-seconds", "21600"}, {"metadata", ""}}},
                        options);
  ASSERT_EQ(transport.asked.size(), 1u);
  const TransferRequest& asked = transport.asked[0];
  EXPECT_EQ(asked.method, "PUT");
  EXPECT_EQ(asked.url, "http://[fd00:ec2::254]/latest/api/token");
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The headers travel in the order of the map's keys as written, before their names are made
  // canonical: "metadata" sorts before "x-aws...". Written with a capital X, the second would come
  // first, as capitals sort before small letters.
  EXPECT_EQ(asked.headers,
            (Headers{{"Metadata", ""}, {"X-Aws-Ec2-Metadata-Token-Ttl-Seconds", "21600"}}));
  EXPECT_EQ(asked.redirects, Redirects::kFollowOverHttp);
  // The no-proxy list names the IPv6 host by its prefix.
  EXPECT_EQ(asked.proxy, "");
  // Clearing the proxy does not clear the list: the transport still receives it unchanged.
  EXPECT_EQ(asked.no_proxy, "fd00:ec2::/32");
  ASSERT_TRUE(asked.deadline.has_value());
  EXPECT_EQ(asked.deadline->clock, &clock);
  // 500 ms are 500000 microseconds. The exact comparison works because the deadline is computed
  // from the test's own clock, not the system's.
  EXPECT_EQ(asked.deadline->monotonic_micros, clock.MonotonicMicros() + 500000);
  // Nothing of the system's own goes out beyond the table's headers.
  EXPECT_EQ(asked.user_agent, "");
  EXPECT_EQ(asked.accept_encoding, "");
}

// Both ends count as failed although no response came, where a timeout at the same point would be
// unreachable. The fault lies on this side and says nothing about the endpoint, so the outcome is
// settled before the reader's state is considered.
TEST(TransportTest, ATransferThatCannotStartFailsTheExchange) {
  struct Case {
    TransferEnd end;
    std::string error;
  };
  for (const Case& c : {Case{TransferEnd::kNoClient, "cannot create an HTTP client"},
                        Case{TransferEnd::kOutOfMemory, "out of memory"}}) {
    EndingTransport transport(c.end);
    ExchangeOptions options = noProxy();
    options.transport = &transport;
    RequestOutcome got = attemptLookupProvider({"GET", "http://169.254.169.254/x", {}}, options);
    EXPECT_EQ(got.kind(), RequestOutcome::Kind::kFailed) << c.error;
    EXPECT_EQ(got.error().message(), "GET \"http://169.254.169.254/x\": " + c.error);
  }
}

}  // namespace
}  // namespace instancemetadata
