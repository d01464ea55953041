/*
 * Runs LookupMetadataLabel end to end, mostly against a fake Kubernetes API server in a child
 * process reached over TLS, and in two tests against an in-process transport that records what it
 * is asked. The fixture gives each test its own service account directory and environment; Serve
 * starts a server and sets the host and port variables the lookup reads. The tests then compare
 * the label, or the error text, and often the requests on record. Reading that record stops the
 * server, so further lookups need another call of Serve.
 */
#include "instancemetadata/node_label.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/logger.h"
#include "instancemetadata/transport.h"
#include "tests/support/fake_environment.h"

namespace instancemetadata {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kPython[] = "/usr/bin/python3";
// AsksForTheNamedNodeFirst and ReadsTheLabelOfTheMatchingNode spell this value out in the header
// they expect, so a change here must be made there too.
constexpr char kToken[] = "s3cret-token";

// Truncates, so a second write to the same path replaces the first; the directory must already
// exist. Binary mode keeps bytes such as "\r\n" as given.
void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A file that does not exist reads as an empty string, so a check for "no requests" holds whether
// or not the record was ever created.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fake API server as a child process, killed when this object goes.
class FakeApiServer {
 public:
  FakeApiServer() = default;
  // Two copies would hold the same process id, and both would kill and reap it.
  FakeApiServer(const FakeApiServer&) = delete;
  FakeApiServer& operator=(const FakeApiServer&) = delete;
  ~FakeApiServer() { Stop(); }

  // Runs "fake_kube_api.py serve ARGS" and waits (at most 20 s) until it
  // reports its port.
  ::testing::AssertionResult Start(const std::vector<std::string>& args) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the server program. The copy that dup2 puts on
    // descriptor 1 does not carry the flag, so standard output stays connected to the pipe.
    if (pipe2(out, O_CLOEXEC) != 0) return ::testing::AssertionFailure() << "pipe failed";
    std::vector<std::string> argv = {kPython, HBGEN_FAKE_KUBE_API, "serve"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      // execv wants an array of pointers that ends in a null pointer; these point into the strings
      // of argv, which must stay unchanged until the call.
      std::vector<char*> raw;
      for (std::string& arg : argv) raw.push_back(arg.data());
      raw.push_back(nullptr);
      execv(kPython, raw.data());
      // Reached only when execv fails. _exit leaves without running the exit handlers or flushing
      // the stdio buffers inherited from the test process.
      _exit(127);
    }
    // The parent has to give up its write end: with it open, read would not report end of file
    // when the child dies early, and the loop would run to its deadline.
    close(out[1]);
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The report may arrive in pieces, so they are joined until a line feed shows up. The 200 ms
    // poll makes sure the deadline is looked at even when nothing arrives.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd waiting{out[0], POLLIN, 0};
      if (poll(&waiting, 1, 200) <= 0) continue;
      char buffer[256];
      ssize_t n = read(out[0], buffer, sizeof buffer);
      // Zero means the child closed its output, usually by exiting, so more waiting is pointless.
      if (n <= 0) break;
      line.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    // "listening on 41873" sets port_ to 41873. After a timeout or an early exit the text does not
    // match, and the failure shows what was read. pid_ stays set in that case, so the destructor
    // still ends a child that hangs.
    if (sscanf(line.c_str(), "listening on %d", &port_) != 1) {
      return ::testing::AssertionFailure() << "the fake API server did not start: " << line;
    }
    return ::testing::AssertionSuccess();
  }

  // The guard matters beyond saving work: kill with 0 or -1 would signal a whole group of
  // processes, the test itself included. waitpid blocks until the child is gone and reaps it, and
  // resetting pid_ makes a second call do nothing.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Stops the server the way that lets every request it accepted be answered
  // and recorded before it exits, and waits (at most 20 s) for the exit;
  // kills it after that.
  void StopAfterPending() {
    if (pid_ <= 0) return;
    // A pidfd turns readable when the process exits, which gives poll a wait with a time limit; a
    // plain waitpid has none. If the descriptor cannot be had, the wait is skipped and SIGKILL
    // follows SIGTERM at once.
    int exited = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    kill(pid_, SIGTERM);
    if (exited >= 0) {
      pollfd waiting{exited, POLLIN, 0};
      poll(&waiting, 1, 20000);
      close(exited);
    }
    // Needed after a clean exit as well, since the child is still to be reaped; SIGKILL has no
    // effect on a process that has already exited.
    Stop();
  }

  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  // Zero until Start has read the server's report; stopping the server leaves the value in place.
  int port_ = 0;
};

// Builds the JSON of one node, named "n-" plus its first address, which is what the NODE_NAME
// tests ask for. An empty label leaves the key out instead of giving it an empty value. The
// arguments are pasted in unescaped, so a caller can pass JSON escapes such as "\n" in raw form.
std::string Node(const std::string& first_ip, const std::string& label = "",
                 const std::string& second_ip = "node-host") {
  std::string labels = R"({"kubernetes.io/os":"linux")";
  if (!label.empty())
    labels += std::string(R"(,")") + kServiceFeatureLabelKey + R"(":")" + label + "\"";
  return R"({"metadata":{"name":"n-)" + first_ip + R"(","labels":)" + labels +
         R"(}},"status":{"addresses":[{"type":"InternalIP","address":")" + first_ip +
         R"("},{"type":"Hostname","address":")" + second_ip + R"("}]}})";
}

// An empty vector gives "items":[], a valid list without nodes.
std::string List(const std::vector<std::string>& nodes) {
  std::string items;
  for (const std::string& node : nodes) items += (items.empty() ? "" : ",") + node;
  return R"({"kind":"NodeList","apiVersion":"v1","metadata":{},"items":[)" + items + "]}";
}

// root_ is shared by the suite, while the other members are new for each test, because gtest
// builds a fresh fixture object every time. Destroying that object also kills the server, even
// when an assertion ended the test early.
class NodeLabelTest : public ::testing::Test {
 protected:
  // One throw-away CA and server certificate for the whole suite.
  static void SetUpTestSuite() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/node_label_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    std::string command = std::string(kPython) + " " + HBGEN_FAKE_KUBE_API + " make-certs " +
                          (root_ / "certs").string();
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  void SetUp() override {
    // One test compares the text on stderr as a whole, so the formatter must not depend on which
    // tests ran before.
    common::LOG().SetFormatter(std::make_unique<common::LogFormatter>());
    dir_ = root_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "sa");
    // The token file ends in a line feed, yet the tests expect a header without it, so the lookup
    // has to trim it.
    WriteFile(dir_ / "sa" / "token", std::string(kToken) + "\n");
    // Each test gets its own copy, which it may replace or delete without touching the shared
    // certificates.
    fs::copy_file(certs() / "ca.crt", dir_ / "sa" / "ca.crt");
    options_.service_account_dir = (dir_ / "sa").string();
    // The lookup sees env_ through this pointer, so later changes to env_ take effect without
    // setting the option again.
    options_.environment = &env_;
  }

  static fs::path certs() { return root_ / "certs"; }

  // Serves `nodes` with the given extra flags and points the lookup at it.
  void Serve(const std::string& nodes, std::vector<std::string> flags = {},
             const std::string& host = "127.0.0.1") {
    WriteFile(dir_ / "nodes.json", nodes);
    std::vector<std::string> args = {"--cert",   (certs() / "server.crt").string(),
                                     "--key",    (certs() / "server.key").string(),
                                     "--nodes",  (dir_ / "nodes.json").string(),
                                     "--token",  kToken,
                                     "--bind",   host,
                                     "--record", (dir_ / "requests.jsonl").string()};
    args.insert(args.end(), flags.begin(), flags.end());
    // On a repeated call this destroys the previous server, which kills it and waits for its exit
    // before the new one starts.
    server_ = std::make_unique<FakeApiServer>();
    ASSERT_TRUE(server_->Start(args));
    env_.Set("KUBERNETES_SERVICE_HOST", host);
    // The port is known only once Start has read it, so the variables are set last.
    env_.Set("KUBERNETES_SERVICE_PORT", std::to_string(server_->port()));
  }

  std::string Url() const {
    std::string host = env_.Get("KUBERNETES_SERVICE_HOST").value();
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return "https://" + host + ":" + env_.Get("KUBERNETES_SERVICE_PORT").value() + "/api/v1/nodes";
  }

  // Every request the fake server received, one JSON line each. The server
  // records a request once its answer is written, which may be just after the
  // lookup returns, so this first stops the server after its pending requests:
  // then the record is complete, and a late request cannot go unseen.
  std::string Requests() const {
    // Needs a server from Serve. Once it has stopped, a second call just reads the same file
    // again.
    server_->StopAfterPending();
    return ReadFile(dir_ / "requests.jsonl");
  }
  // Counts line feeds, which equals the number of requests because each record ends in one.
  static size_t Lines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // Static because the suite set-up and tear-down run without a fixture object.
  static inline fs::path root_;
  fs::path dir_;
  test_support::FakeEnvironment env_;
  ClusterOptions options_;
  std::unique_ptr<FakeApiServer> server_;
};

// The wanted node sits between two others with different labels, so taking the first or the last
// entry would fail the test.
TEST_F(NodeLabelTest, ReadsTheLabelOfTheMatchingNode) {
  Serve(List({Node("10.0.0.1", "burst-cpu"), Node("10.0.0.2", "premium-io"),
              Node("10.0.0.3", "standard")}),
        {"--gzip"});
  common::Result<std::string> label = LookupMetadataLabel("10.0.0.2", options_);
  ASSERT_TRUE(label.ok()) << label.status().message();
  EXPECT_EQ(*label, "premium-io");
  // One plain list request, with the token and gzip accepted.
  std::string requests = Requests();
  EXPECT_EQ(Lines(requests), 1u);
  EXPECT_THAT(requests, HasSubstr(R"("method": "GET", "path": "/api/v1/nodes")"));
  // The closing quote right after the token shows that the file's trailing line feed was dropped.
  EXPECT_THAT(requests, HasSubstr(R"("Authorization": "Bearer s3cret-token")"));
  EXPECT_THAT(requests, HasSubstr(R"("Accept-Encoding": "gzip")"));
}

TEST_F(NodeLabelTest, ReportsEachListOutcome) {
  struct Case {
    const char* name;
    std::string nodes;
    std::string ip;
    std::string label;
    std::string error;
  };
  const Case cases[] = {
      {"match without the label", List({Node("10.0.0.1", "standard"), Node("10.0.0.2")}),
       "10.0.0.2", "", ""},
      {"no match", List({Node("10.0.0.1"), Node("10.0.0.2"), Node("10.0.0.3")}), "10.9.9.9", "",
       "no matching node found with IP 10.9.9.9 in the list [10.0.0.1 10.0.0.2 10.0.0.3]"},
      {"no nodes", List({}), "10.9.9.9", "",
       "no matching node found with IP 10.9.9.9 in the list []"},
      {"second address", List({Node("10.0.0.1", "standard", "10.9.9.9")}), "10.9.9.9", "",
       "no matching node found with IP 10.9.9.9 in the list [10.0.0.1]"},
      {"trailing blank", List({Node("10.0.0.1", "standard")}), "10.0.0.1 ", "",
       "no matching node found with IP 10.0.0.1  in the list [10.0.0.1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.nodes);
    common::Result<std::string> label = LookupMetadataLabel(c.ip, options_);
    // A successful lookup has an empty message, so this one comparison covers both outcomes; the
    // label may be read only on success.
    EXPECT_EQ(label.status().message(), c.error);
    if (label.ok()) {
      EXPECT_EQ(*label, c.label);
    }
  }
}

// Both variables are required, and a host that is set but empty counts as missing. No server is
// started, as the lookup must fail before it connects.
TEST_F(NodeLabelTest, FailsOutsideACluster) {
  const test_support::FakeEnvironment envs[] = {
      {},
      {{"KUBERNETES_SERVICE_HOST", "127.0.0.1"}},
      {{"KUBERNETES_SERVICE_PORT", "443"}},
      {{"KUBERNETES_SERVICE_HOST", ""}, {"KUBERNETES_SERVICE_PORT", "443"}},
  };
  for (const auto& env : envs) {
    // Replaces the contents of the object that options_.environment already points to.
    env_ = env;
    common::Result<std::string> label = LookupMetadataLabel("10.0.0.1", options_);
    EXPECT_EQ(label.status().message(),
              "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
              "KUBERNETES_SERVICE_PORT must be defined");
  }
}

// The token is read again on each lookup, so one running server is enough for all three broken
// states of the file.
TEST_F(NodeLabelTest, FailsWithTheTokenReadError) {
  Serve(List({Node("10.0.0.1")}));
  fs::remove(dir_ / "sa" / "token");
  EXPECT_EQ(LookupMetadataLabel("10.0.0.1", options_).status().message(),
            "open " + (dir_ / "sa" / "token").string() + ": no such file or directory");
  // A directory can be opened for reading but not read, which is why the error now says "read"
  // where the missing file gave "open".
  fs::create_directory(dir_ / "sa" / "token");
  EXPECT_EQ(LookupMetadataLabel("10.0.0.1", options_).status().message(),
            "read " + (dir_ / "sa" / "token").string() + ": is a directory");
  fs::remove(dir_ / "sa" / "token");
  // Put into the header unchanged, this token would end the Authorization line and add a header of
  // its own.
  WriteFile(dir_ / "sa" / "token", "abc\r\nX-Injected: 1");
  EXPECT_THAT(LookupMetadataLabel("10.0.0.1", options_).status().message(),
              HasSubstr("token holds a control character"));
  // All three lookups failed before sending anything, even though a server was ready to answer.
  EXPECT_EQ(Requests(), "");
}

// The message holds the status line, then a detail. A Status object gives its message; another
// body is trimmed, quoted and escaped, so "\n upstream\tdown \n" becomes "upstream\tdown" with the
// tab written as backslash and t. Of 100000 characters 256 are kept, and an empty body adds no
// detail.
TEST_F(NodeLabelTest, ReportsRefusals) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"forbidden",
       {"--status", "403"},
       "",
       "listing nodes: 403 Forbidden: nodes is forbidden: User "
       "\"system:serviceaccount:default:default\" "
       "cannot list resource \"nodes\" in API group \"\" at the cluster scope"},
      {"not a Status object",
       {"--status", "503"},
       "\n upstream\tdown \n",
       "listing nodes: 503 Service Unavailable: \"upstream\\tdown\""},
      {"long body",
       {"--status", "500"},
       std::string(100000, 'x'),
       "listing nodes: 500 Internal Server Error: \"" + std::string(256, 'x') + "\""},
      {"empty body", {"--status", "502"}, "", "listing nodes: 502 Bad Gateway"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> flags = c.flags;
    // Without --body the server answers with a body of its own, as the "forbidden" case wants. The
    // empty body has to be asked for with an empty file, hence the check by name, done on
    // std::string to compare text and not pointers.
    if (!c.body.empty() || c.name == std::string("empty body")) {
      WriteFile(dir_ / "body.txt", c.body);
      flags.insert(flags.end(), {"--body", (dir_ / "body.txt").string()});
    }
    Serve(List({Node("10.0.0.1")}), flags);
    EXPECT_EQ(LookupMetadataLabel("10.0.0.1", options_).status().message(), c.error);
  }
  // Here no status is forced: the server expects kToken and itself refuses the different one in
  // the file. The first "Unauthorized" belongs to the status line, the second is the message.
  Serve(List({Node("10.0.0.1")}));
  WriteFile(dir_ / "sa" / "token", "wrong-token");
  EXPECT_EQ(LookupMetadataLabel("10.0.0.1", options_).status().message(),
            "listing nodes: 401 Unauthorized: Unauthorized");
}

// A redirect is the API server's answer, not a way elsewhere.
TEST_F(NodeLabelTest, DoesNotFollowARedirect) {
  Serve(List({Node("10.0.0.1", "standard")}), {"--redirect", "/api/v1/nodes-moved"});
  EXPECT_EQ(LookupMetadataLabel("10.0.0.1", options_).status().message(),
            "listing nodes: 302 Found");
  // A single request shows that the new location was not asked.
  EXPECT_EQ(Lines(Requests()), 1u);
}

TEST_F(NodeLabelTest, NeverTrustsAServerTheCaDidNotSign) {
  Serve(List({Node("10.0.0.1", "standard")}));
  // SetUp already placed a file here, and copy_file fails on an existing target without this
  // option. The server keeps its certificate, so only the lookup's view of who may sign it
  // changes.
  fs::copy_file(certs() / "other-ca.crt", dir_ / "sa" / "ca.crt",
                fs::copy_options::overwrite_existing);
  common::Result<std::string> label = LookupMetadataLabel("10.0.0.1", options_);
  // Only the start is compared, which leaves the wording of the cause open.
  EXPECT_THAT(label.status().message(), StartsWith("Get \"" + Url() + "\": "));
  EXPECT_EQ(Requests(), "");  // the token never reached the server
}

// Without a usable CA file the lookup warns and falls back to the system
// trust store, which does not know the test CA: the lookup fails, unverified
// traffic never happens.
TEST_F(NodeLabelTest, WarnsAndUsesTheSystemStoreWithoutACaFile) {
  Serve(List({Node("10.0.0.1", "standard")}));
  const std::string ca = (dir_ / "sa" / "ca.crt").string();
  struct Case {
    std::string content;  // empty: no file
    std::string reason;
  };
  // The third case has proper PEM markers, but "AAAA" decodes to three zero bytes, which are no
  // certificate. It must be reported like plain text.
  const Case cases[] = {
      {"", "open " + ca + ": no such file or directory"},
      {"not a certificate\n", "no valid PEM certificate in " + ca},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "no valid PEM certificate in " + ca},
  };
  for (const Case& c : cases) {
    // Removing a file that is already gone is no error, so the cases need no particular order.
    fs::remove(ca);
    if (!c.content.empty()) WriteFile(ca, c.content);
    ::testing::internal::CaptureStderr();
    common::Result<std::string> label = LookupMetadataLabel("10.0.0.1", options_);
    std::string warning = ::testing::internal::GetCapturedStderr();
    // Compares the whole of stderr: one warning per lookup and nothing besides.
    EXPECT_EQ(warning, "Cannot load the cluster CA certificate (" + c.reason +
                           "); verifying the API server against the system trust store\n");
    EXPECT_THAT(label.status().message(), StartsWith("Get \"" + Url() + "\": "));
  }
  EXPECT_EQ(Requests(), "");
}

// The last three characters are the second node's closing brace and the list's "]}", so that node
// stays unfinished. The address asked for is in neither node on purpose: a match on the first
// would end the reading before the cut, and a cut list must not pass for "no matching node".
TEST_F(NodeLabelTest, ACutOffListIsADecodingError) {
  const std::string nodes = List({Node("10.0.0.1"), Node("10.0.0.2")});
  Serve(nodes, {"--truncate-after", std::to_string(nodes.size() - 3)});
  EXPECT_EQ(LookupMetadataLabel("10.9.9.9", options_).status().message(),
            "decoding the node list: unexpected end of the answer after " +
                std::to_string(nodes.size() - 3) + " bytes");
}

// The first 40 bytes end before "items", so no node can match early. The limit of one second
// replaces the default of 60, and the 30 second bound proves that the shorter one was used.
TEST_F(NodeLabelTest, AbandonsAStalledAnswer) {
  Serve(List({Node("10.0.0.1"), Node("10.0.0.2")}), {"--stall-after", "40"});
  options_.low_speed_time_seconds = 1;
  auto start = std::chrono::steady_clock::now();
  common::Result<std::string> label = LookupMetadataLabel("10.0.0.2", options_);
  EXPECT_THAT(label.status().message(), StartsWith("Get \"" + Url() + "\": Operation too slow"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// The host variable holds "::1" without brackets, so the lookup has to add them to form a valid
// address.
TEST_F(NodeLabelTest, ReachesAnIpv6ApiServer) {
  Serve(List({Node("fd00::1", "gpu-shared")}), {}, "::1");
  common::Result<std::string> label = LookupMetadataLabel("fd00::1", options_);
  ASSERT_TRUE(label.ok()) << label.status().message();
  EXPECT_EQ(*label, "gpu-shared");
}

// Starting and then stopping a server yields a port that was free a moment ago. Stop waits for the
// exit, so the listening socket is gone before the lookup tries it.
TEST_F(NodeLabelTest, FailsWhenNothingListens) {
  Serve(List({}));
  server_->Stop();
  EXPECT_THAT(LookupMetadataLabel("10.0.0.1", options_).status().message(),
              StartsWith("Get \"" + Url() + "\": Failed to connect"));
}

// With NODE_NAME set, the node's own entry is asked for first: one small
// answer instead of the whole list.
TEST_F(NodeLabelTest, AsksForTheNamedNodeFirst) {
  // The wanted node comes last of 51.
  std::vector<std::string> nodes;
  for (int i = 1; i <= 50; ++i) nodes.push_back(Node("10.0.0." + std::to_string(i), "standard"));
  nodes.push_back(Node("10.0.1.7", "premium-io"));
  Serve(List(nodes), {"--gzip"});
  env_.Set("NODE_NAME", "n-10.0.1.7");
  common::Result<std::string> label = LookupMetadataLabel("10.0.1.7", options_);
  ASSERT_TRUE(label.ok()) << label.status().message();
  EXPECT_EQ(*label, "premium-io");
  std::string requests = Requests();
  // One record means the whole list was not requested. In its path %3D is the "=" between the
  // field and the name, escaped because it is part of the parameter's value.
  EXPECT_EQ(Lines(requests), 1u);
  EXPECT_THAT(requests,
              HasSubstr(R"("path": "/api/v1/nodes?fieldSelector=metadata.name%3Dn-10.0.1.7")"));
  EXPECT_THAT(requests, HasSubstr(R"("Authorization": "Bearer s3cret-token")"));
}

// When the named node does not match, every node is listed, and the result
// is what it would be without the variable.
TEST_F(NodeLabelTest, FallsBackToTheWholeListWhenTheNamedNodeDoesNotMatch) {
  // Each case needs two requests, the selector first and the plain list second, and the error
  // names the addresses of the whole list.
  struct Case {
    const char* name;
    std::string node_name;
    std::string ip;
    std::string label;
    std::string error;
  };
  const Case cases[] = {
      {"another node's name", "n-10.0.0.1", "10.0.0.2", "premium-io", ""},
      {"no such node", "gone", "10.0.0.2", "premium-io", ""},
      {"no node matches", "n-10.0.0.1", "10.9.9.9", "",
       "no matching node found with IP 10.9.9.9 in the list [10.0.0.1 10.0.0.2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(List({Node("10.0.0.1", "standard"), Node("10.0.0.2", "premium-io")}));
    env_.Set("NODE_NAME", c.node_name);
    common::Result<std::string> label = LookupMetadataLabel(c.ip, options_);
    EXPECT_EQ(label.status().message(), c.error);
    if (label.ok()) {
      EXPECT_EQ(*label, c.label);
    }
    std::string requests = Requests();
    EXPECT_EQ(Lines(requests), 2u);
    EXPECT_THAT(requests, HasSubstr(R"("path": "/api/v1/nodes?fieldSelector=)"));
    // The quote and comma right after the path tell the plain list from the request with a
    // selector.
    EXPECT_THAT(requests, HasSubstr(R"("path": "/api/v1/nodes", )"));
    // The next round writes to the same path, and its count of two must not include these lines.
    fs::remove(dir_ / "requests.jsonl");
  }
}

// Two escapes apply in turn. The selector syntax puts a backslash before each comma, equals sign
// and backslash, then the result is percent-encoded: "," becomes "\," and then "%5C%2C". The two
// UTF-8 bytes of the accented letter are encoded one by one as %C3%A9.
TEST_F(NodeLabelTest, EscapesTheNodeNameInTheSelector) {
  Serve(List({Node("10.0.0.1", "standard")}));
  env_.Set("NODE_NAME", "a,b=c\\d \xc3\xa9");
  ASSERT_TRUE(LookupMetadataLabel("10.0.0.1", options_).ok());
  EXPECT_THAT(Requests(),
              HasSubstr("fieldSelector=metadata.name%3Da%5C%2Cb%5C%3Dc%5C%5Cd%20%C3%A9\""));
}

// A failure of the first list is the lookup's failure: the whole list would
// meet the same refusal.
TEST_F(NodeLabelTest, ReturnsTheNamedListsFailure) {
  Serve(List({Node("10.0.0.1")}), {"--status", "403"});
  env_.Set("NODE_NAME", "n-10.0.0.1");
  EXPECT_THAT(LookupMetadataLabel("10.0.0.1", options_).status().message(),
              StartsWith("listing nodes: 403 Forbidden: nodes is forbidden"));
  EXPECT_EQ(Lines(Requests()), 1u);
}

// The no-match message names the first 100 addresses and counts the rest.
TEST_F(NodeLabelTest, BoundsTheAddressesItReports) {
  std::vector<std::string> nodes;
  std::string listed;
  for (int i = 0; i < 250; ++i) {
    std::string ip = "10.0." + std::to_string(i / 100) + "." + std::to_string(i % 100);
    nodes.push_back(Node(ip));
    if (i < 100) listed += (listed.empty() ? "" : " ") + ip;
  }
  Serve(List(nodes));
  EXPECT_EQ(LookupMetadataLabel("10.9.9.9", options_).status().message(),
            "no matching node found with IP 10.9.9.9 in the list [" + listed + " and 150 more]");
}

// Text from the server reaches the diagnostics escaped and quoted, so it can
// neither forge a line nor send a terminal escape.
TEST_F(NodeLabelTest, QuotesServerTextThatIsNotPrintable) {
  // JSON text: a line feed and an escape character.
  const std::string forged = R"(\n[1] Metering heartbeat generator failed.\u001b[2J)";
  // The raw string keeps the escapes as JSON text, so real control characters appear only when the
  // lookup parses the body.
  WriteFile(dir_ / "body.txt", R"({"kind":"Status","message":"denied)" + forged + R"("})");
  Serve(List({Node("10.0.0.1")}), {"--status", "403", "--body", (dir_ / "body.txt").string()});
  EXPECT_EQ(LookupMetadataLabel("10.0.0.1", options_).status().message(),
            "listing nodes: 403 Forbidden: \"denied\\n[1] Metering heartbeat generator "
            "failed.\\x1b[2J\"");
  Serve(List({Node("10.0.0.1" + forged), Node("10.0.0.2")}));
  EXPECT_EQ(LookupMetadataLabel("10.0.0.3\r", options_).status().message(),
            "no matching node found with IP \"10.0.0.3\\r\" in the list "
            "[\"10.0.0.1\\n[1] Metering heartbeat generator failed.\\x1b[2J\" 10.0.0.2]");
}

// A transport that notes what it is asked and answers 200 with `body`, or
// ends the transfer as `end` says.
class ScriptedTransport : public HttpTransport {
 public:
  void SetUp() const override {}
  // Notes the request before anything else, so failed transfers are on record as well. Any end but
  // kCompleted returns at once with status code 0 and without touching the sink; otherwise the
  // body is delivered in one piece after the headers and the status.
  TransferResult Run(const TransferRequest& request, ResponseSink& sink) const override {
    asked.push_back(request);
    if (end != TransferEnd::kCompleted) return {end, common::Status(), 0};
    sink.OnHeaderLine("HTTP/1.1 200 OK\r\n");
    sink.OnHeaderLine("\r\n");
    sink.OnStatusCode(200);
    sink.OnBody(body);
    return {TransferEnd::kCompleted, common::Status(), 200};
  }

  TransferEnd end = TransferEnd::kCompleted;
  std::string body;
  // Mutable because Run is const in the interface but has to record.
  mutable std::vector<TransferRequest> asked;
};

// Checks request settings that a server cannot see, such as the scheme limit, the redirect rule,
// the CA text and the time limits. No server runs, so the test sets the host and port itself.
TEST_F(NodeLabelTest, AsksForAVerifiedListFromTheApiServerAlone) {
  ScriptedTransport transport;
  transport.body = List({Node("10.0.0.1", "standard")});
  options_.transport = &transport;
  env_.Set("KUBERNETES_SERVICE_HOST", "10.96.0.1");
  env_.Set("KUBERNETES_SERVICE_PORT", "443");
  common::Result<std::string> label = LookupMetadataLabel("10.0.0.1", options_);
  ASSERT_TRUE(label.ok()) << label.status().message();
  EXPECT_EQ(*label, "standard");
  ASSERT_EQ(transport.asked.size(), 1u);
  const TransferRequest& asked = transport.asked[0];
  EXPECT_EQ(asked.method, "GET");
  EXPECT_EQ(asked.url, "https://10.96.0.1:443/api/v1/nodes");
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Compares the full list, so an extra header or another order fails the test.
  EXPECT_EQ(asked.headers, (Headers{{"Accept", "application/json"},
                                    {"Authorization", std::string("Bearer ") + kToken}}));
  EXPECT_EQ(asked.only_scheme, "https");
  EXPECT_EQ(asked.redirects, Redirects::kAnswer);
  EXPECT_EQ(asked.ca_pem, ReadFile(dir_ / "sa" / "ca.crt"));
  EXPECT_EQ(asked.accept_encoding, "gzip");
  EXPECT_EQ(asked.user_agent, "heartbeat-generator");
  // There is no limit on the whole transfer; the connect timeout and the low-speed time are what
  // bound a dead connection.
  EXPECT_FALSE(asked.deadline.has_value());
  EXPECT_EQ(asked.connect_timeout, std::chrono::milliseconds(10000));
  EXPECT_EQ(asked.low_speed_time, std::chrono::seconds(60));
}

TEST_F(NodeLabelTest, ReportsAClientThatCannotStart) {
  struct Case {
    TransferEnd end;
    std::string error;
  };
  for (const Case& c :
       {Case{TransferEnd::kNoClient, "creating the API client: libcurl could not start"},
        Case{TransferEnd::kOutOfMemory, "creating the API client: out of memory"}}) {
    ScriptedTransport transport;
    transport.end = c.end;
    // Set again on each pass, because the transport it points to lives for one pass only.
    options_.transport = &transport;
    env_.Set("KUBERNETES_SERVICE_HOST", "10.96.0.1");
    env_.Set("KUBERNETES_SERVICE_PORT", "443");
    EXPECT_EQ(LookupMetadataLabel("10.0.0.1", options_).status().message(), c.error);
  }
}

}  // namespace
}  // namespace instancemetadata
