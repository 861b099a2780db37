// A local HTTPS stand-in for the upstream service: the login endpoints
// answer {"access_token":"t"}, POST /query answers a JSON body whose size the
// request asks for with a "size" member (default kSmallBody). HTTP/1.1 with
// keep-alive, one thread per connection, every accepted connection counted.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace bench {

class Upstream {
 public:
  static constexpr size_t kSmallBody = 200;

  Upstream(const std::string& certFile, const std::string& keyFile);
  ~Upstream();
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  int port() const { return port_; }
  uint64_t connections() const { return connections_.load(); }
  uint64_t logins() const { return logins_.load(); }
  uint64_t queries() const { return queries_.load(); }

  // The exact answer body /query sends for a requested size.
  const std::string& BodyOfSize(size_t size);

  void Stop();

 private:
  void acceptLoop();
  void serve(int fd);

  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> connections_{0}, logins_{0}, queries_{0};

  std::mutex mu_;
  // Guarded by mu_.
  std::set<int> openFds_;
  int running_ = 0;
  std::map<size_t, std::unique_ptr<std::string>> bodies_;  // never erased: references stay valid
};

}  // namespace bench
