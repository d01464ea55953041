/*
 * Answers HTTP requests on a loopback port from one background thread, with responses supplied by
 * a test's handler. Start binds the socket and hands it to the constructor, which launches Serve;
 * that loop accepts a connection, lets ServeConnection read one request head, record it, call the
 * handler and write the answer, then closes it. The thread shares the stop flag and the request
 * list with the test's threads, and mu_ guards the list. Destruction sets the flag, wakes a
 * pending Pause and joins the thread before closing the listening socket.
 */
#include "tests/support/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/ascii.h"

namespace test_support {
namespace {

constexpr int kPollMs = 20;
constexpr size_t kMaxHead = 64 * 1024;

// For "GET /a HTTP/1.1" the blanks are at 3 and 6, so the target is the 2 characters from 4, "/a".
// Header lines start at 17, after the CR LF at 15, and the loop ends at the empty line.
FakeRequest parseHead(const std::string& head) {
  FakeRequest request;
  request.raw_head = head;
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  size_t a = first.find(' ');
  size_t b = first.find(' ', a + 1);
  request.method = first.substr(0, a);
  request.target = first.substr(a + 1, b - a - 1);
  size_t pos = line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    std::string line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    request.headers.emplace_back(line.substr(0, colon), value);
    pos = end + 2;
  }
  return request;
}

void writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error; otherwise SIGPIPE could end the test process.
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;  // the client gave up
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::string FakeRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (common::EqualsIgnoreAsciiCase(key, name)) return value;
  }
  return "";
}

FakeResponse FakeResponse::Make(int code, const std::string& reason, const std::string& body,
                                const std::vector<std::string>& extra_headers) {
  FakeResponse response;
  response.head = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
  // Callers pass headers without a line ending, as it is added here.
  for (const std::string& header : extra_headers) response.head += header + "\r\n";
  response.head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  response.head += "Connection: close\r\n\r\n";
  response.body = body;
  return response;
}

common::Result<std::unique_ptr<FakeHttpServer>> FakeHttpServer::Start(Handler handler,
                                                                      Loopback loopback) {
  const bool ipv6 = loopback == Loopback::kIpv6;
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Status::Error(std::string("socket: ") + std::strerror(errno));
  sockaddr_storage storage = {};
  socklen_t length;
  if (ipv6) {
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    address->sin6_addr = in6addr_loopback;
    length = sizeof(*address);
  } else {
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(*address);
  }
  auto* any = reinterpret_cast<sockaddr*>(&storage);
  // The port was left at zero, so the kernel picks a free one at bind, and getsockname writes it
  // back into storage.
  if (bind(fd, any, length) != 0 || listen(fd, 16) != 0 || getsockname(fd, any, &length) != 0) {
    // Taken before close, which may change errno.
    std::string reason = std::strerror(errno);
    close(fd);
    return common::Status::Error("listen: " + reason);
  }
  const in_port_t port = ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                              : reinterpret_cast<sockaddr_in*>(&storage)->sin_port;
  return std::unique_ptr<FakeHttpServer>(
      new FakeHttpServer(fd, ntohs(port), loopback, std::move(handler)));
}

FakeHttpServer::FakeHttpServer(int listen_fd, int port, Loopback loopback, Handler handler)
    : listen_fd_(listen_fd), port_(port), loopback_(loopback), handler_(std::move(handler)) {
  thread_ = std::thread([this] { Serve(); });
}

FakeHttpServer::~FakeHttpServer() {
  {
    // Changing the flag under mu_ keeps Pause from missing the wake-up between testing the flag
    // and going to sleep.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  thread_.join();
  close(listen_fd_);
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

bool FakeHttpServer::Pause(int fd, std::chrono::milliseconds delay) {
  // Waits in slices so that a client that has given up frees the server at
  // once for the next connection.
  auto deadline = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (stop_cv_.wait_for(lock, std::chrono::milliseconds(kPollMs),
                            [this] { return stopping_.load(); })) {
        return false;
      }
    }
    pollfd p = {fd, POLLIN, 0};
    char probe;
    // Peeking leaves unread bytes in place. A result of 0 means the client closed its side, while
    // pending data gives 1 and the wait goes on.
    if (poll(&p, 1, 0) > 0 && recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return false;
  }
  return !stopping_;
}

void FakeHttpServer::Serve() {
  while (!stopping_) {
    pollfd p = {listen_fd_, POLLIN, 0};
    // The timeout bounds how long an idle server takes to notice stopping_.
    if (poll(&p, 1, kPollMs) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ServeConnection(fd);
    close(fd);
  }
}

void FakeHttpServer::ServeConnection(int fd) {
  std::string head;
  char buffer[4096];
  // The size is tested before each read, so a head of 65535 bytes can still grow by 4096. Bytes
  // received after the blank line are dropped when the head is cut out.
  while (!stopping_ && head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return;
    head.append(buffer, static_cast<size_t>(n));
  }
  size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos) return;
  FakeRequest request = parseHead(head.substr(0, end + 4));
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the handler runs, so a request is listed even if its answer is never sent.
    // The lock is released first, which lets a handler call requests() without deadlock.
    requests_.push_back(request);
  }
  FakeResponse response = handler_(request);
  if (!Pause(fd, response.delay_before_head)) return;
  writeAll(fd, response.head);
  if (!Pause(fd, response.delay_before_body)) return;
  writeAll(fd, response.body);
}

}  // namespace test_support
