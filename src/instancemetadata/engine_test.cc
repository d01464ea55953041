/*
 * Runs the whole lookup against fake HTTP servers on loopback ports and checks the outcome, the
 * log lines and the requests that arrived. The fixture points both default hosts at closed ports,
 * so a test opens only the services it needs and the other providers drop out. Its log grows
 * through a test, which is why tests with several lookups note the length before each one and look
 * at what was added. The last two tests call the engine directly, with a table of their own or
 * with plain values.
 */
#include "instancemetadata/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/strings.h"
#include "instancemetadata/instancemetadata.h"
#include "instancemetadata/response_body.h"
#include "tests/support/fake_environment.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/recording_writer.h"

namespace instancemetadata {
namespace {

using test_support::FakeEnvironment;
using test_support::FakeHttpServer;
using test_support::FakeRequest;
using test_support::FakeResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kEc2Path[] = "/latest/dynamic/instance-identity/document";
constexpr char kTokenPath[] = "/latest/api/token";
constexpr char kAzurePath[] = "/metadata/instance?api-version=2019-06-04";
constexpr char kEc2Document[] =
    R"({"instanceId":"i-0abc","instanceType":"m5.large","privateIp":"172.31.5.6"})";
constexpr char kAzureDocument[] = R"({"compute":{"vmId":"vm-1","vmSize":"Standard_D2s_v3"},
  "network":{"interface":[{"ipv4":{"ipAddress":[{"privateIpAddress":"10.1.0.4"}]}}]}})";

constexpr std::chrono::milliseconds kLimit(500);
// Four times the limit, so an answer delayed by this much is sure to miss it.
constexpr std::chrono::milliseconds kLate(2000);

using Routes = std::map<std::string, FakeResponse>;  // "METHOD target" -> answer

std::unique_ptr<FakeHttpServer> serve(FakeHttpServer::Handler handler) {
  auto server = FakeHttpServer::Start(std::move(handler));
  // An EXPECT and not an ASSERT, because ASSERT can only be used in functions that return void.
  EXPECT_TRUE(server.ok()) << server.status().message();
  return std::move(server).value();
}

// Answers from a fixed table; anything else is a plain-text 404.
std::unique_ptr<FakeHttpServer> serve(Routes routes) {
  // The handler keeps its own copy of the table, since it runs as long as the server does and the
  // parameter ends with this call.
  return serve([routes](const FakeRequest& request) {
    // Method and target form one key, so a PUT to a path that is listed for GET gets the 404.
    auto it = routes.find(request.method + " " + request.target);
    if (it != routes.end()) return it->second;
    return FakeResponse::Make(404, "Not Found", "404 page not found\n");
  });
}

// A loopback port with nothing listening on it.
std::string closedHost() {
  std::unique_ptr<FakeHttpServer> server = serve(Routes{});
  // The host text is copied out first, then the server is destroyed on return and its port closes.
  return server->host();
}

FakeResponse ok(const std::string& body) { return FakeResponse::Make(200, "OK", body); }

class LookupTest : public ::testing::Test {
 protected:
  LookupTest() {
    logger_.SetFormatter(std::make_unique<common::LogFormatter>());
    auto writer = std::make_unique<test_support::RecordingWriter>();
    // The pointer has to be taken before the writer is moved into the logger.
    log_ = writer.get();
    logger_.SetOutput(std::move(writer));
    options_.environment = &environment_;
    // An address that none of the fake services gives out, so finding it in a result proves the
    // fallback was used.
    options_.detect_local_ip = [] { return common::Result<std::string>(std::string("10.9.8.7")); };
    options_.logger = &logger_;
    // Wider than the production limit so that a busy machine cannot make an
    // answer late; the slow answers below are slower still.
    options_.exchange_time_limit = kLimit;
    // With both hosts closed, a provider that a test does not set up is refused at once, and no
    // test reaches a real metadata service.
    options_.hosts.link_local_host = closedHost();
    options_.hosts.metadata_server_host = closedHost();
  }

  // Splits everything logged so far, not just the lines of the latest lookup.
  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    std::istringstream in(log_->text());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::vector<std::string> errorLines() const {
    std::vector<std::string> errors;
    for (const std::string& line : logLines()) {
      // Searching backwards from position 0 can match only at the start of the line, so this is a
      // prefix test.
      if (line.rfind("Unexpected error", 0) == 0) errors.push_back(line);
    }
    return errors;
  }

  test_support::RecordingWriter* log_ = nullptr;  // owned by logger_
  common::Logger logger_;
  FakeEnvironment environment_;  // no proxy variables
  LookupOptions options_;
};

void expectMetadata(const LookupOutcome& got, const std::string& id, const std::string& type,
                    const std::string& ip) {
  // Guards the metadata access below. A failure here leaves only this helper; the calling test
  // goes on.
  ASSERT_EQ(got.kind(), LookupOutcome::Kind::kFound) << got.error().message();
  EXPECT_EQ(got.metadata().InstanceId, id);
  EXPECT_EQ(got.metadata().InstanceType, type);
  EXPECT_EQ(got.metadata().InstanceIp, ip);
}

// Each of the four providers stops at its first request, so EC2_V2 gets no further than its token
// and GCP no further than its id. The full list of lines also proves that no Error line was
// written.
TEST_F(LookupTest, NothingListeningDropsEveryProviderSilently) {
  LookupOutcome got = LookupMetadata(options_);
  EXPECT_EQ(got.kind(), LookupOutcome::Kind::kNothingFound);
  EXPECT_TRUE(got.error().ok());
  EXPECT_THAT(
      logLines(),
      ElementsAre("Retrieving EC2 metadata (attempt 1)...", "Working on all.",
                  "Final Headers map[].", "Retrieving EC2_V2 metadata (attempt 1)...",
                  "Working on token.",
                  "Final Headers map[X-aws-ec2-metadata-token-ttl-seconds:21600].",
                  "Retrieving Azure VM metadata (attempt 1)...", "Working on all.",
                  "Final Headers map[Metadata:true].", "Retrieving GCP VM metadata (attempt 1)...",
                  "Working on id.", "Final Headers map[Metadata-Flavor:Google]."));
}

TEST_F(LookupTest, Ec2DocumentIsAccepted) {
  auto server = serve(Routes{{std::string("GET ") + kEc2Path, ok(kEc2Document)}});
  options_.hosts.link_local_host = server->host();
  expectMetadata(LookupMetadata(options_), "i-0abc", "m5.large", "172.31.5.6");
  // The log ends with the first provider: once EC2 is accepted, no other provider is started.
  EXPECT_THAT(logLines(), ElementsAre("Retrieving EC2 metadata (attempt 1)...", "Working on all.",
                                      "Final Headers map[]."));
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(server->requests()[0].method, "GET");
}

// The token service: the token comes back only for a PUT with the lifetime
// header, and the later GETs answer only when they carry it.
FakeResponse tokenService(const FakeRequest& request, const std::string& token) {
  // The lifetime must arrive exactly as the provider table has it; without it the answer is a 400
  // and no token.
  if (request.method == "PUT" && request.target == kTokenPath) {
    if (request.Header("X-Aws-Ec2-Metadata-Token-Ttl-Seconds") != "21600") {
      return FakeResponse::Make(400, "Bad Request", "missing ttl");
    }
    return ok(token);
  }
  std::map<std::string, std::string> answers = {{"/latest/meta-data/instance-id", "i-0token"},
                                                {"/latest/meta-data/instance-type", "c5.xlarge"},
                                                {"/latest/meta-data/local-ipv4", "10.0.3.4"}};
  auto it = answers.find(request.target);
  if (request.method != "GET" || it == answers.end()) {
    // The instance-identity document is not among the answers, so the EC2 provider gets this page
    // and the lookup moves on to the token flow.
    return FakeResponse::Make(404, "Not Found", "<html><body>Not Found</body></html>");
  }
  // A read with a missing or different token gets a 401 with no value, so a successful lookup
  // shows that the token was sent with each read.
  if (request.Header("X-Aws-Ec2-Metadata-Token") != token) {
    return FakeResponse::Make(401, "Unauthorized", "");
  }
  return ok(it->second);
}

TEST_F(LookupTest, TokenFlowCarriesTheTokenButNeverLogsIt) {
  const std::string token = "AQAEAFvX-secret-token==";
  auto server = serve([token](const FakeRequest& r) { return tokenService(r, token); });
  options_.hosts.link_local_host = server->host();

  expectMetadata(LookupMetadata(options_), "i-0token", "c5.xlarge", "10.0.3.4");

  std::vector<FakeRequest> requests = server->requests();
  // An ASSERT, because the lines below index into the list.
  ASSERT_EQ(requests.size(), 5u);  // the EC2 document, then the token and three reads
  // The table spells this header "X-aws-ec2-metadata-token-ttl-seconds". On the wire each part is
  // capitalised, while the log shows the table's spelling.
  EXPECT_THAT(requests[1].raw_head,
              HasSubstr("\r\nX-Aws-Ec2-Metadata-Token-Ttl-Seconds: 21600\r\n"));
  // Starts at 2 to skip the document and the token request, which are sent before there is a
  // token.
  for (size_t i = 2; i < requests.size(); ++i) {
    EXPECT_THAT(requests[i].raw_head, HasSubstr("\r\nX-Aws-Ec2-Metadata-Token: " + token + "\r\n"));
  }
  // Looks for a piece from the middle of the token, so a partly printed token fails as well.
  EXPECT_THAT(log_->text(), Not(HasSubstr("secret")));
  EXPECT_THAT(log_->text(), HasSubstr("Final Headers map[X-aws-ec2-metadata-token:********].\n"));
  // The EC2 document was an HTML 404 page: stored as text, refused by the
  // extractor, and the next provider tried.
  EXPECT_THAT(errorLines(),
              ElementsAre("Unexpected error happened when looking up instance metadata from EC2: "
                          "expected key 'all' to map to value of type map[string]interface{} but "
                          "got type 'string'"));
}

TEST_F(LookupTest, TokenWithLineBreakIsNeverSent) {
  auto server = serve([](const FakeRequest& r) {
    if (r.target == kAzurePath) return ok(kAzureDocument);
    // The token holds a line break followed by what would be a header of its own. Once substituted
    // it may not reach the server in any form, so the first read must not be sent at all.
    return tokenService(r, "tok\r\nX-Injected: yes");
  });
  options_.hosts.link_local_host = server->host();

  expectMetadata(LookupMetadata(options_), "vm-1", "Standard_D2s_v3", "10.1.0.4");

  std::vector<std::string> targets;
  for (const FakeRequest& r : server->requests()) {
    targets.push_back(r.method + " " + r.target);
    EXPECT_THAT(r.raw_head, Not(HasSubstr("X-Injected")));
  }
  // The provider is dropped like an unreachable one: no read, no Error line.
  EXPECT_THAT(targets, ElementsAre(std::string("GET ") + kEc2Path, std::string("PUT ") + kTokenPath,
                                   std::string("GET ") + kAzurePath));
  EXPECT_EQ(errorLines().size(), 1u);  // the EC2 404 page only
}

// An error page where a text value was asked for is no value: an address
// falls back to the machine's own, an id or type refuses the provider.
TEST_F(LookupTest, ErrorPagesOfTheTextReadsAreNoValues) {
  const std::string page = "<?xml version=\"1.0\"?>\n<html><body>404 - Not Found</body></html>\n";
  // A format with two gaps, filled in below with the provider and the key of the case. The status
  // text includes its number.
  const std::string refused =
      "Unexpected error happened when looking up instance metadata from %s: expected key '%s' "
      "to map to an answer of status 200 but got status '404 Not Found'";
  struct Case {
    std::string provider;
    std::string path;
    std::string key;  // empty: the address, which falls back
  };
  // Three cases for each provider that makes text reads: the id and the type, which refuse the
  // provider, and the address, which does not.
  const std::vector<Case> cases = {
      {"EC2_V2", "/latest/meta-data/instance-id", "id"},
      {"EC2_V2", "/latest/meta-data/instance-type", "instance-type"},
      {"EC2_V2", "/latest/meta-data/local-ipv4", ""},
      {"GCP VM", "/computeMetadata/v1/instance/id", "id"},
      {"GCP VM", "/computeMetadata/v1/instance/machine-type", "machine-type"},
      {"GCP VM", "/computeMetadata/v1/instance/network-interfaces/0/forwarded-ips/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A complete set of good answers for both providers; the handler replaces just the path under
    // test with the error page.
    std::map<std::string, std::string> answers = {
        {"/latest/api/token", "tok"},
        {"/latest/meta-data/instance-id", "i-0token"},
        {"/latest/meta-data/instance-type", "c5.xlarge"},
        {"/latest/meta-data/local-ipv4", "10.0.3.4"},
        {"/computeMetadata/v1/instance/id", "4520031799277581759"},
        {"/computeMetadata/v1/instance/machine-type", "projects/1/machineTypes/e2-medium"},
        {"/computeMetadata/v1/instance/network-interfaces/0/forwarded-ips/", "10.128.0.2"}};
    const bool aws = c.provider == "EC2_V2";
    // Captures by reference, which holds because the servers are created later in the same pass of
    // the loop and are destroyed before the things they refer to.
    auto handler = [&answers, &c, &page](const FakeRequest& r) {
      if (r.target == c.path) return FakeResponse::Make(404, "Not Found", page);
      auto it = answers.find(r.target);
      // Unknown paths get a JSON object and not a text, so they do not count as error pages. They
      // are stored, and the extractor turns them down.
      return it == answers.end() ? FakeResponse::Make(404, "Not Found", "{}") : ok(it->second);
    };
    // In the GCP cases the link-local host answers every request with an empty object, so that
    // none of the three providers before GCP finds an instance.
    auto link_local = serve(aws ? FakeHttpServer::Handler(handler) : [](const FakeRequest&) {
      return FakeResponse::Make(404, "Not Found", "{}");
    });
    auto gcp = serve(handler);
    options_.hosts.link_local_host = link_local->host();
    options_.hosts.metadata_server_host = gcp->host();
    // The log is shared by all cases, so the lines of earlier ones are cut off below.
    const size_t errors_before = errorLines().size();

    LookupOutcome got = LookupMetadata(options_);

    std::vector<std::string> errors = errorLines();
    errors.erase(errors.begin(), errors.begin() + static_cast<long>(errors_before));
    std::vector<std::string> from_provider;
    for (const std::string& line : errors) {
      // Other providers may log errors in the same lookup. The colon after the name keeps "EC2"
      // and "EC2_V2" apart.
      if (line.find("from " + c.provider + ": ") != std::string::npos)
        from_provider.push_back(line);
    }
    if (c.key.empty()) {
      EXPECT_THAT(from_provider, IsEmpty());
      // Id and type still come from the service; only the address is the detector's.
      if (aws) expectMetadata(got, "i-0token", "c5.xlarge", "10.9.8.7");
      if (!aws) expectMetadata(got, "4520031799277581759", "e2-medium", "10.9.8.7");
      continue;
    }
    EXPECT_THAT(from_provider, ElementsAre(common::StringPrintf(refused.c_str(), c.provider.c_str(),
                                                                c.key.c_str())));
    if (aws) {  // the next provider answers
      expectMetadata(got, "4520031799277581759", "e2-medium", "10.128.0.2");
    } else {
      // GCP is last in the table, so when it is refused there is no provider left to answer.
      EXPECT_EQ(got.kind(), LookupOutcome::Kind::kNothingFound);
    }
  }
}

TEST_F(LookupTest, AzureDocumentWithMetadataHeader) {
  auto server = serve([](const FakeRequest& r) {
    // The document is given out only with the header, so the lookup cannot succeed unless the
    // request carries it.
    if (r.target == kAzurePath && r.Header("Metadata") == "true") return ok(kAzureDocument);
    // Any text answers the EC2_V2 reads, so its token request must not
    // answer at all for the Azure provider to get its turn.
    FakeResponse silent = FakeResponse::Make(404, "Not Found", "");
    if (r.method == "PUT") silent.delay_before_head = kLate;
    return silent;
  });
  options_.hosts.link_local_host = server->host();
  expectMetadata(LookupMetadata(options_), "vm-1", "Standard_D2s_v3", "10.1.0.4");
}

TEST_F(LookupTest, GcpAnswersWithItsOwnHostAndFallsBackToTheLocalAddress) {
  auto gcp = serve([](const FakeRequest& r) {
    // Answers only requests with the flavor header, so each of the three reads has to send it.
    if (r.Header("Metadata-Flavor") != "Google") return FakeResponse::Make(403, "Forbidden", "");
    std::map<std::string, std::string> answers = {
        {"/computeMetadata/v1/instance/id", "4520031799277581759"},
        {"/computeMetadata/v1/instance/machine-type", "projects/1234/machineTypes/e2-medium"},
        {"/computeMetadata/v1/instance/network-interfaces/0/forwarded-ips/", ""}};
    auto it = answers.find(r.target);
    return it == answers.end() ? FakeResponse::Make(404, "Not Found", "") : ok(it->second);
  });
  options_.hosts.metadata_server_host = gcp->host();
  // The machine type is reported by its last path segment: "projects/1234/machineTypes/e2-medium"
  // gives "e2-medium". The empty address list brings in the detector's address.
  expectMetadata(LookupMetadata(options_), "4520031799277581759", "e2-medium", "10.9.8.7");
  EXPECT_EQ(gcp->requests().size(), 3u);
}

// The endpoints' variables move the AWS providers to an IPv6 endpoint (by
// the mode, or by a URL that wins over it) and Google's to a host:port.
TEST_F(LookupTest, EndpointVariablesMoveTheProvidersToIPv6) {
  const std::string token = "AQAEAFvX-v6-token==";
  auto aws = FakeHttpServer::Start([token](const FakeRequest& r) { return tokenService(r, token); },
                                   FakeHttpServer::Loopback::kIpv6);
  ASSERT_TRUE(aws.ok()) << aws.status().message();
  // Only the IPv6 host is changed. The link-local host stays closed, so an answer proves that the
  // mode was followed.
  options_.hosts.aws_ipv6_host = (*aws)->host();

  environment_.Set("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "ipv6");
  expectMetadata(LookupMetadata(options_), "i-0token", "c5.xlarge", "10.0.3.4");
  ASSERT_EQ((*aws)->requests().size(), 5u);  // the document (a 404), the token and three reads
  // The last of the five requests, the address read, which must still carry the token.
  EXPECT_EQ((*aws)->requests()[4].Header("X-Aws-Ec2-Metadata-Token"), token);

  // With the mode back at IPv4 the default would be the closed link-local host, so the lookup can
  // succeed only if the URL wins over the mode. The URL ends in a slash, which must not be doubled
  // in the paths.
  environment_.Set("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "IPv4");
  environment_.Set("AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://" + (*aws)->host() + "/");
  expectMetadata(LookupMetadata(options_), "i-0token", "c5.xlarge", "10.0.3.4");
  EXPECT_EQ((*aws)->requests().size(), 10u);

  auto gcp = FakeHttpServer::Start(
      [](const FakeRequest& r) {
        std::map<std::string, std::string> answers = {
            {"/computeMetadata/v1/instance/id", "7020031799277581759"},
            {"/computeMetadata/v1/instance/machine-type", "projects/1/machineTypes/t2a-standard-1"},
            {"/computeMetadata/v1/instance/network-interfaces/0/forwarded-ips/", ""}};
        // A path that is not listed gets an empty text here and not a 404, as the lookup adds a
        // default entry to the map.
        return ok(answers[r.target]);
      },
      FakeHttpServer::Loopback::kIpv6);
  ASSERT_TRUE(gcp.ok()) << gcp.status().message();
  // The AWS endpoint variable still points at the working server, so only the switch keeps it from
  // being asked; its count has to stay at 10.
  environment_.Set("AWS_EC2_METADATA_DISABLED", "true");
  environment_.Set("GCE_METADATA_HOST", (*gcp)->host());
  options_.detect_local_ip = [] { return common::Result<std::string>(std::string("fd00::7")); };
  expectMetadata(LookupMetadata(options_), "7020031799277581759", "t2a-standard-1", "fd00::7");
  EXPECT_EQ((*aws)->requests().size(), 10u);
}

TEST_F(LookupTest, DisabledAwsProvidersAreNotAskedAndMalformedValuesAreWarnedAbout) {
  // The EC2 document would be served if anyone asked for it, so an Azure result shows that the AWS
  // providers were skipped and did not merely fail.
  auto server = serve(Routes{{std::string("GET ") + kEc2Path, ok(kEc2Document)},
                             {std::string("GET ") + kAzurePath, ok(kAzureDocument)}});
  options_.hosts.link_local_host = server->host();
  environment_.Set("AWS_EC2_METADATA_DISABLED", "True");
  expectMetadata(LookupMetadata(options_), "vm-1", "Standard_D2s_v3", "10.1.0.4");
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(server->requests()[0].target, kAzurePath);
  EXPECT_EQ(logLines().front(), "Retrieving Azure VM metadata (attempt 1)...");

  // Both values are malformed at once. "yes" does not switch the providers off, so the mode is
  // read as well and gets its own warning, and the lookup ends at the EC2 document.
  environment_.Set("AWS_EC2_METADATA_DISABLED", "yes");
  environment_.Set("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "v6");
  const size_t earlier = logLines().size();
  expectMetadata(LookupMetadata(options_), "i-0abc", "m5.large", "172.31.5.6");
  std::vector<std::string> lines = logLines();
  // The two warnings have to come before the first provider's line, the switch first and the mode
  // second.
  EXPECT_THAT(std::vector<std::string>(lines.begin() + earlier, lines.end()),
              ElementsAre("Ignoring AWS_EC2_METADATA_DISABLED=\"yes\": not true or false; asking "
                          "the AWS metadata service instead",
                          "Ignoring AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE=\"v6\": not IPv4 or "
                          "IPv6; asking http://" +
                              server->host() + " instead",
                          "Retrieving EC2 metadata (attempt 1)...", "Working on all.",
                          "Final Headers map[]."));
}

TEST_F(LookupTest, AnswerFrom201To299EndsTheLookup) {
  for (const auto& [code, reason] : std::vector<std::pair<int, std::string>>{
           {204, "No Content"}, {201, "Created"}, {299, "Whatever It Says"}}) {
    auto server =
        serve(Routes{{std::string("GET ") + kEc2Path,
                      FakeResponse::Make(code, reason, code == 204 ? "" : kEc2Document)}});
    options_.hosts.link_local_host = server->host();
    LookupOutcome got = LookupMetadata(options_);
    ASSERT_EQ(got.kind(), LookupOutcome::Kind::kRequestError);
    // The code appears twice because the status text starts with it: "request returned error
    // [204]: 204 No Content".
    EXPECT_EQ(got.error().message(), "request returned error [" + std::to_string(code) +
                                         "]: " + std::to_string(code) + " " + reason);
    EXPECT_EQ(server->requests().size(), 1u) << "no later request or provider";
  }
}

TEST_F(LookupTest, StatusTextWithControlCharactersIsEscaped) {
  auto server = serve(Routes{
      {std::string("GET ") + kEc2Path, FakeResponse::Make(204,
                                                          "No\x1b[2J\r[1] Metering heartbeat "
                                                          "generator failed.",
                                                          "")}});
  options_.hosts.link_local_host = server->host();
  LookupOutcome got = LookupMetadata(options_);
  ASSERT_EQ(got.kind(), LookupOutcome::Kind::kRequestError);
  EXPECT_EQ(got.error().message(),
            "request returned error [204]: \"204 No\\x1b[2J\\r[1] Metering heartbeat generator "
            "failed.\"");
}

// Answers no metadata service gives: each fails its exchange, the provider is
// dropped with an Error line, and the next provider answers.
TEST_F(LookupTest, HostileAnswersDropTheirProvider) {
  // Brackets nested 40000 deep, far beyond the 128 levels the decoder accepts. Recursing over a
  // value this deep could exhaust the stack, so it has to be refused during decoding.
  const std::string deep = std::string(40000, '[') + std::string(40000, ']');
  // The same nesting inside an object, the kind of value the EC2 document is expected to be.
  const std::string deep_object = "{\"a\":" + deep + "}";
  struct Case {
    std::string name;
    std::string method_and_path;
    std::string body;
    std::string provider;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"DeepDocument", std::string("GET ") + kEc2Path, deep_object, "EC2",
       "decoding response: nested deeper than 128 levels"},
      {"DeepArrayToken", std::string("PUT ") + kTokenPath, deep, "EC2_V2",
       "decoding response: nested deeper than 128 levels"},
      {"DeepObjectToken", std::string("PUT ") + kTokenPath, deep_object, "EC2_V2",
       "decoding response: nested deeper than 128 levels"},
      {"HugeDocument", std::string("GET ") + kEc2Path, std::string(kMaxBodyBytes + 1, ' '), "EC2",
       "response body longer than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Azure always answers, which shows that the failure costs one provider its turn and not the
    // whole lookup.
    auto server = serve(Routes{{c.method_and_path, ok(c.body)},
                               {std::string("GET ") + kAzurePath, ok(kAzureDocument)}});
    options_.hosts.link_local_host = server->host();
    size_t errors_before = errorLines().size();
    expectMetadata(LookupMetadata(options_), "vm-1", "Standard_D2s_v3", "10.1.0.4");
    std::vector<std::string> errors = errorLines();
    errors.erase(errors.begin(), errors.begin() + static_cast<long>(errors_before));
    std::vector<std::string> from_provider;
    for (const std::string& line : errors) {
      // In the EC2_V2 cases the EC2 provider logs an error too, for the 404 page it gets, so only
      // the lines of the provider under test are counted.
      if (line.find("from " + c.provider + ": ") != std::string::npos)
        from_provider.push_back(line);
    }
    ASSERT_EQ(from_provider.size(), 1u) << ::testing::PrintToString(errors);
    EXPECT_THAT(from_provider[0], HasSubstr(c.error));
  }
}

// An empty body with status 200 gives the EC2 extractor nothing to accept, and the next provider
// gets its turn. The same empty body with a 204 would end the lookup.
TEST_F(LookupTest, EmptyAnswerWith200Continues) {
  auto server = serve(Routes{{std::string("GET ") + kEc2Path, ok("")},
                             {std::string("GET ") + kAzurePath, ok(kAzureDocument)}});
  options_.hosts.link_local_host = server->host();
  expectMetadata(LookupMetadata(options_), "vm-1", "Standard_D2s_v3", "10.1.0.4");
}

// The document request keeps whatever it gets, and an object is no error page, so the extractor
// sees a complete document and accepts it in spite of the 404.
TEST_F(LookupTest, NotFoundWithJsonObjectIsStoredLikeAnAnswer) {
  auto server = serve(
      Routes{{std::string("GET ") + kEc2Path, FakeResponse::Make(404, "Not Found", kEc2Document)}});
  options_.hosts.link_local_host = server->host();
  expectMetadata(LookupMetadata(options_), "i-0abc", "m5.large", "172.31.5.6");
}

TEST_F(LookupTest, BodySlowerThanTheLimitIsAnErrorNotASilentDrop) {
  FakeResponse slow = ok(kEc2Document);
  // The status and headers arrive in time and only the body is late. By then a service has shown
  // that it exists, so the failure is logged; a late head, tested next, is treated like no answer
  // at all.
  slow.delay_before_body = kLate;
  auto server = serve(Routes{{std::string("GET ") + kEc2Path, slow},
                             {std::string("GET ") + kAzurePath, ok(kAzureDocument)}});
  options_.hosts.link_local_host = server->host();
  expectMetadata(LookupMetadata(options_), "vm-1", "Standard_D2s_v3", "10.1.0.4");
  std::vector<std::string> errors = errorLines();
  // The limit must show up as one error from EC2, naming the method and URL; the provider after it
  // adds none.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("from EC2: GET \"http://" + server->host() + kEc2Path + "\": "));
  EXPECT_THAT(errors[0], HasSubstr("timed out"));
}

TEST_F(LookupTest, HeaderSlowerThanTheLimitDropsTheProviderSilently) {
  FakeResponse slow = ok(kEc2Document);
  // Nothing arrives before the limit, so the exchange counts as unreachable and leaves no Error
  // line.
  slow.delay_before_head = kLate;
  auto server = serve(Routes{{std::string("GET ") + kEc2Path, slow},
                             {std::string("GET ") + kAzurePath, ok(kAzureDocument)}});
  options_.hosts.link_local_host = server->host();
  expectMetadata(LookupMetadata(options_), "vm-1", "Standard_D2s_v3", "10.1.0.4");
  EXPECT_THAT(errorLines(), IsEmpty());
}

TEST_F(LookupTest, RedirectToAnotherHostCarriesTheHeaders) {
  const std::string token = "redirected-token";
  // This server also answers 401 without the token, so the id can be found only if the header
  // followed the redirect.
  auto elsewhere = serve([token](const FakeRequest& r) { return tokenService(r, token); });
  std::string target = "http://" + elsewhere->host() + "/latest/meta-data/instance-id";
  auto server = serve([token, target](const FakeRequest& r) {
    // Only the id read is redirected. The type and the address come from the first server, which
    // is why the second one sees a single request.
    if (r.target == "/latest/meta-data/instance-id") {
      return FakeResponse::Make(302, "Found", "", {"Location: " + target});
    }
    return tokenService(r, token);
  });
  options_.hosts.link_local_host = server->host();
  expectMetadata(LookupMetadata(options_), "i-0token", "c5.xlarge", "10.0.3.4");
  ASSERT_EQ(elsewhere->requests().size(), 1u);
  EXPECT_EQ(elsewhere->requests()[0].Header("X-Aws-Ec2-Metadata-Token"), token);
}

TEST_F(LookupTest, EndlessRedirectsDropTheProviderSilently) {
  auto server = serve([](const FakeRequest& r) {
    // The document redirects to its own path, so the chain would not end by itself.
    if (r.target == kEc2Path)
      return FakeResponse::Make(301, "Moved", "", {"Location: " + r.target});
    if (r.target == kAzurePath) return ok(kAzureDocument);
    // These objects reach the EC2_V2 provider, which may log errors of its own; the last check
    // therefore looks for "from EC2:" with its colon and not for any Error line.
    return FakeResponse::Make(404, "Not Found", "{}");
  });
  options_.hosts.link_local_host = server->host();
  expectMetadata(LookupMetadata(options_), "vm-1", "Standard_D2s_v3", "10.1.0.4");
  size_t ec2_requests = 0;
  // Adds the comparison's result, 1 for a request to the document and 0 for any other.
  for (const FakeRequest& r : server->requests()) ec2_requests += r.target == kEc2Path;
  EXPECT_EQ(ec2_requests, 11u);  // the first and ten redirects
  EXPECT_THAT(log_->text(), Not(HasSubstr("from EC2:")));
}

TEST_F(LookupTest, ProxyVariablesApplyToPlainHttp) {
  struct Case {
    std::map<std::string, std::string> env;
    bool via_proxy;
  };
  // The proxy answers by itself and does not forward, so the instance id tells which of the two
  // servers was asked.
  auto proxy = serve([](const FakeRequest&) { return ok(kEc2Document); });
  auto direct = serve([](const FakeRequest&) {
    return ok(R"({"instanceId":"direct",
      "instanceType":"t","privateIp":"1.1.1.1"})");
  });
  const std::string proxy_url = "http://" + proxy->host();
  // Upper and lower case names both work, an exception for the loopback address leads past the
  // proxy, and HTTPS_PROXY has no effect because the metadata URLs are plain http.
  const std::vector<Case> cases = {
      {{{"HTTP_PROXY", proxy_url}}, true},
      {{{"http_proxy", proxy_url}}, true},
      {{{"HTTP_PROXY", proxy_url}, {"NO_PROXY", "127.0.0.1"}}, false},
      {{{"http_proxy", proxy_url}, {"no_proxy", "127.0.0.1"}}, false},
      {{{"HTTPS_PROXY", proxy_url}}, false},
  };
  options_.hosts.link_local_host = direct->host();
  size_t proxied = 0;
  for (const Case& c : cases) {
    FakeEnvironment environment;
    for (const auto& [name, value] : c.env) environment.Set(name, value);
    // Points at a variable that ends with this pass of the loop; the next pass sets it again
    // before its lookup, and nothing is looked up after the loop.
    options_.environment = &environment;
    LookupOutcome got = LookupMetadata(options_);
    ASSERT_EQ(got.kind(), LookupOutcome::Kind::kFound);
    EXPECT_EQ(got.metadata().InstanceId, c.via_proxy ? "i-0abc" : "direct");
    if (c.via_proxy) {
      ++proxied;
      ASSERT_EQ(proxy->requests().size(), proxied);
      // A proxy sees the absolute URL of the metadata host.
      EXPECT_EQ(proxy->requests().back().target, "http://" + direct->host() + kEc2Path);
    }
  }
  // Repeated after the loop because the cases that come last go direct, and only this check would
  // notice them reaching the proxy.
  EXPECT_EQ(proxy->requests().size(), proxied);
}

TEST(LookupWithProvidersTest, OnlyTheFirstOccurrenceOfAVariableIsReplaced) {
  auto server = serve([](const FakeRequest& r) {
    if (r.method == "PUT") return ok("abc");
    // Sends the received header back as the body, so the extractor returns exactly what went over
    // the wire as the instance id.
    return ok(r.Header("X-Twice"));
  });
  MetadataProvider provider{
      "TEST",
      {{"token", "http://" + server->host() + "/t", "PUT", {}, "$TOKEN"},
       {"echo", "http://" + server->host() + "/e", "GET", {{"X-twice", "$TOKEN-$TOKEN"}}, ""}},
      [](const Results& results) -> common::Result<InstanceMetadata> {
        return InstanceMetadata{std::string(results.at("echo").as_string()), "", ""};
      }};
  common::Logger logger;
  logger.SetOutput(std::make_unique<test_support::RecordingWriter>());
  // Left empty, so a proxy set on the machine that runs the test has no influence.
  FakeEnvironment no_proxy;
  ExchangeOptions exchange;
  exchange.time_limit = kLimit;
  exchange.environment = &no_proxy;
  LookupOutcome got = LookupWithProviders({provider}, exchange, logger);
  ASSERT_EQ(got.kind(), LookupOutcome::Kind::kFound);
  EXPECT_EQ(got.metadata().InstanceId, "abc-$TOKEN");
}

TEST(FormatTest, HeaderSetsAndSavedObjects) {
  EXPECT_EQ(FormatHeaders({}, {}), "map[]");
  // Byte order puts "B" before "a", and the mask goes to "b" alone, since names are matched with
  // their case.
  EXPECT_EQ(FormatHeaders({{"b", "2"}, {"B", "1"}, {"a", "x"}}, {"b"}), "map[B:1 a:x b:********]");
  EXPECT_EQ(ValueText(boost::json::value("as is")), "as is");
  // The object covers each kind of nested value: keys come out sorted, null as "<nil>", 1000000 as
  // "1e+06" and the array's items with a blank between them.
  EXPECT_EQ(ValueText(boost::json::parse(
                R"({"z":1,"a":{"n":null,"t":true},"l":[1.5,"x"],"big":1000000})")),
            "map[a:map[n:<nil> t:true] big:1e+06 l:[1.5 x] z:1]");
}

}  // namespace
}  // namespace instancemetadata
