// Idle curl handles kept for reuse, each with the one connection it owns.
//
// A handle is an easy handle together with a multi handle of its own: the
// multi's connection cache holds the handle's connection, so a handle taken
// again for the same (proxy, scheme, host, port) finds its connection open.
// Handles are never shared between threads while in use; libcurl's share
// interface for connection caches is not safe across threads, and sharing
// one cache under a lock serialises every call. What the handles of a pool
// do share, through a share handle under short locks, is what makes a new
// connection cheaper: TLS sessions (a new connection resumes one instead of
// a full handshake with certificate verification) and resolved addresses.
#pragma once

#include <curl/curl.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sdk::httpclient {

struct PooledHandle {
  explicit PooledHandle(CURLSH* share);
  ~PooledHandle();  // closes the connection, if any
  PooledHandle(const PooledHandle&) = delete;
  PooledHandle& operator=(const PooledHandle&) = delete;

  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::string key;  // (proxy, scheme, host, port) it was made for
  // The socket of the kept connection, noted when the handle went idle;
  // none when the connection was not kept.
  curl_socket_t sock = CURL_SOCKET_BAD;
};

class HandlePool {
 public:
  explicit HandlePool(size_t maxIdlePerKey);
  ~HandlePool();
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // The most recently returned idle handle for the key, or a new one. An
  // idle connection with anything to read (the server's close, a TLS
  // close_notify) is closed instead of reused: the request would go out on
  // a connection the server has given up.
  std::unique_ptr<PooledHandle> Checkout(const std::string& key);
  // Keeps the handle idle unless libcurl closed its connection or
  // maxIdlePerKey are idle already; then it is closed.
  void Return(std::unique_ptr<PooledHandle> handle);

  // Idle handles for the key, and keys that have any.
  size_t IdleCount(const std::string& key) const;
  size_t KeyCount() const;

 private:
  // Every Checkout first closes the idle handles whose server has closed
  // their connection, whatever their key (the handle it is about to hand
  // out among them), and forgets keys left without handles: a connection
  // to a host that is never asked for again (an old domain, a redirect
  // target) would otherwise sit in CLOSE_WAIT with its TLS state until the
  // process ends.
  void SweepLocked(std::vector<std::unique_ptr<PooledHandle>>& closed);

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void Unlock(CURL*, curl_lock_data data, void* self);

  const size_t maxIdlePerKey_;
  // Declared before the handles: cleaned up after every handle left it.
  CURLSH* share_ = nullptr;
  std::mutex shareMu_[CURL_LOCK_DATA_LAST];
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<PooledHandle>>> idle_;  // guarded by mu_
};

}  // namespace sdk::httpclient
