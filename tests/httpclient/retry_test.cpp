// A kept-alive connection that the server drops after reading a request:
// the request must not be sent a second time (a POST may not be safe to
// repeat), and the caller gets the error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "sdk/httpclient/client.h"
#include "sdk/httpclient/proxy.h"

namespace {

// Plain HTTP on loopback: answers the first request of each connection
// and keeps it open; reads the second request whole, then closes without
// answering.
class DroppingServer {
 public:
  DroppingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~DroppingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/q"; }
  int requests() const { return requests_; }

 private:
  // Reads one request (head and Content-Length body); false at EOF.
  static bool ReadRequest(int c, std::string& buf) {
    char tmp[4096];
    for (;;) {
      auto end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t len = 0;
        auto cl = buf.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) len = std::stoul(buf.substr(cl + 16));
        if (buf.size() >= end + 4 + len) {
          buf.erase(0, end + 4 + len);
          return true;
        }
      }
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
    }
  }
  void Loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string buf;
      for (int i = 0; ReadRequest(c, buf); ++i) {
        ++requests_;
        if (i > 0) break;  // drop it unanswered
        static const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        ::send(c, kOk, sizeof kOk - 1, MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST(RetryTest, RequestDroppedOnAReusedConnectionIsNotSentAgain) {
  DroppingServer srv;
  sdk::httpclient::ProxyConfig direct;
  sdk::httpclient::Options o;
  o.proxyForTesting = &direct;
  auto client = *sdk::httpclient::New(o);
  auto post = [&](std::string body) {
    sdk::httpclient::Request r;
    r.method = "POST";
    r.url = srv.Url();
    r.body = std::move(body);
    return client->Send(std::move(r));
  };
  auto first = post("one");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(sdk::httpclient::ReadAll(*first->body).bytes, "ok");

  auto second = post("mutation { two }");
  EXPECT_FALSE(second.ok());
  if (!second.ok()) {
    EXPECT_EQ(second.error().message().rfind("Post \"" + srv.Url() + "\": ", 0), 0u)
        << second.error().message();
  }
  // libcurl may open a new connection before it finds that the body cannot
  // be rewound; what matters is that the request never arrives twice.
  EXPECT_EQ(srv.requests(), 2);
}

}  // namespace
