// Idle curl handles kept for reuse, each with the one connection it owns.
//
// A handle is an easy handle together with a multi handle of its own: the
// multi's connection cache holds the handle's connection, so a handle taken
// again for the same (proxy, scheme, host, port) finds its connection open.
// Handles are never shared between threads while in use; libcurl's share
// interface for connection caches is not safe across threads, and sharing
// one cache under a lock serialises every call.
#pragma once

#include <curl/curl.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sdk::httpclient {

struct PooledHandle {
  PooledHandle();
  ~PooledHandle();  // closes the connection, if any
  PooledHandle(const PooledHandle&) = delete;
  PooledHandle& operator=(const PooledHandle&) = delete;

  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::string key;  // (proxy, scheme, host, port) it was made for
};

class HandlePool {
 public:
  explicit HandlePool(size_t maxIdlePerKey) : maxIdlePerKey_(maxIdlePerKey) {}

  // The most recently returned idle handle for the key, or a new one.
  std::unique_ptr<PooledHandle> Checkout(const std::string& key);
  // Keeps the handle idle unless maxIdlePerKey are idle already; then it
  // is closed.
  void Return(std::unique_ptr<PooledHandle> handle);

  size_t IdleCount(const std::string& key) const;

 private:
  const size_t maxIdlePerKey_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<PooledHandle>>> idle_;  // guarded by mu_
};

}  // namespace sdk::httpclient
