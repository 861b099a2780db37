// The floor for "/query": libcurl posting straight to the upstream, with the
// same headers the plugin's forwarding sends.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace bench {

struct DirectTarget {
  std::string url;     // https://api.localhost:PORT/query
  std::string caFile;  // the run's own CA
  std::string proxy;   // http://127.0.0.1:PORT, the same CONNECT proxy the plugin uses
};

// One easy handle, so one kept-alive connection, per caller.
class DirectCaller {
 public:
  explicit DirectCaller(const DirectTarget& target);
  ~DirectCaller();
  DirectCaller(const DirectCaller&) = delete;
  DirectCaller& operator=(const DirectCaller&) = delete;

  // POSTs body; true when the answer is 200 with expectBody bytes.
  bool Post(const std::string& body, size_t expectBody);
  std::string lastError() const { return lastError_; }

 private:
  CURL* curl_;
  curl_slist* headers_ = nullptr;
  std::string response_;
  std::string lastError_;
};

// Callers share a pool of easy handles that keeps at most kMaxIdle idle
// ones; a handle returned to a full pool is closed. This is the connection
// policy of the plugin's outbound client (2 idle connections per host).
class PooledDirectClient {
 public:
  static constexpr size_t kMaxIdle = 2;

  explicit PooledDirectClient(const DirectTarget& target) : target_(target) {}
  ~PooledDirectClient();

  bool Post(const std::string& body, size_t expectBody);

 private:
  DirectTarget target_;
  std::mutex mu_;
  std::vector<DirectCaller*> idle_;  // guarded by mu_
};

}  // namespace bench
