// An in-memory outbound client: records what would be sent and answers
// from a script, with the faults a network can bring (no answer, a body that
// breaks off, a close that fails).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/httpclient/client.h"

namespace upstream_test {

struct Answer {
  sdk::Error sendError;  // set: no response at all
  int status = 200;
  std::string statusText = "200 OK";
  std::string body;
  int64_t contentLength = -1;
  sdk::Error readError;   // set: reading fails once the body bytes are out
  sdk::Error closeError;  // set: Close fails
};

Answer Status(int code, std::string body = {});

class FakeClient final : public sdk::httpclient::Client {
 public:
  using Script = std::function<Answer(const sdk::httpclient::Request&)>;
  explicit FakeClient(Script script) : script_(std::move(script)) {}

  sdk::Result<sdk::httpclient::Response> Send(sdk::httpclient::Request request) override;

  std::vector<sdk::httpclient::Request> requests() const;
  size_t requestCount() const;
  // Bodies handed out and not closed yet.
  int openBodies() const { return open_.load(); }

 private:
  Script script_;
  mutable std::mutex mu_;
  std::vector<sdk::httpclient::Request> requests_;  // guarded by mu_
  std::atomic<int> open_{0};
};

// Makes a fake the process's outbound client and returns it.
std::shared_ptr<FakeClient> InstallFake(FakeClient::Script script);

}  // namespace upstream_test
