// An HTTP/1.1 server on a loopback port whose answers a test
// scripts through a handler, recording every request it reads. One thread
// accepts and serves connections one at a time; the destructor stops it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/status.h"

namespace test_support {

struct FakeRequest {
  std::string method;
  std::string target;  // as sent: a path, or an absolute URL through a proxy
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string raw_head;

  // The first value of a header, matched without regard to case; empty when
  // absent.
  std::string Header(const std::string& name) const;
};

struct FakeResponse {
  std::string head;  // status line and headers, ending with the blank line
  std::string body;
  // Held back before the head or before the body is written.
  std::chrono::milliseconds delay_before_head{0};
  std::chrono::milliseconds delay_before_body{0};

  // A complete answer with Content-Length and Connection: close.
  static FakeResponse Make(int code, const std::string& reason, const std::string& body,
                           const std::vector<std::string>& extra_headers = {});
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;
  enum class Loopback { kIpv4, kIpv6 };

  static common::Result<std::unique_ptr<FakeHttpServer>> Start(Handler handler,
                                                               Loopback loopback = Loopback::kIpv4);
  ~FakeHttpServer();

  int port() const { return port_; }
  // "127.0.0.1:<port>" or "[::1]:<port>", the form the metadata hosts take
  // in tests.
  std::string host() const {
    return (loopback_ == Loopback::kIpv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
  }
  std::vector<FakeRequest> requests() const;

 private:
  FakeHttpServer(int listen_fd, int port, Loopback loopback, Handler handler);
  void Serve();
  void ServeConnection(int fd);
  // Sleeps unless the server stops or the client hangs up first; false then.
  bool Pause(int fd, std::chrono::milliseconds delay);

  int listen_fd_;
  int port_;
  Loopback loopback_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  std::vector<FakeRequest> requests_;
  std::thread thread_;
};

}  // namespace test_support
