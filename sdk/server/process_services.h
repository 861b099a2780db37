// The services the host's process launcher talks to beside the plugin
// services: health ("plugin" and "" are SERVING), controller (shutdown),
// standard I/O (held open, nothing sent) and broker (read until the peer
// ends). They use gRPC's callback API so that the long-lived streams the
// host keeps open hold no thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace grpc {
class Service;
}

namespace sdk::server {

// Set once the host has asked the process to stop.
class ShutdownSignal {
 public:
  void Request();
  void Wait();
  bool requested() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool requested_ = false;  // guarded by mu_
};

class ProcessServices {
 public:
  explicit ProcessServices(ShutdownSignal& shutdown);
  ~ProcessServices();
  ProcessServices(const ProcessServices&) = delete;
  ProcessServices& operator=(const ProcessServices&) = delete;

  std::vector<grpc::Service*> services() const;

  // Ends the streams still open (standard I/O, broker) so that the server
  // can stop without waiting for the host to cancel them.
  void CloseStreams();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sdk::server
