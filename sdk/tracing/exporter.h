// Background export of finished spans to an OTLP/gRPC collector.
//
// Spans wait in a bounded queue; one thread sends them in batches, when a
// batch is full or at the latest after the batch interval. Adding a span
// never waits for the network: when the queue is full the span is dropped
// and counted, so a slow or absent collector costs memory only up to the
// queue's bound.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/core/result.h"
#include "sdk/tracing/export_options.h"
#include "sdk/tracing/span_data.h"

namespace grpc {
class ClientContext;
}

namespace sdk::tracing {

struct Resource {
  std::string serviceName;
  std::string serviceVersion;
};

class Exporter {
 public:
  // Starts the export thread. `address` is the collector's host:port.
  Exporter(std::string address, Resource resource, ExportOptions options);
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // Queues a finished span; drops it when the queue is full or stopped.
  void Add(SpanData span);

  // Sends what is queued and stops the thread, within `wait`. Fails when
  // spans could not be delivered in that time.
  Error Shutdown(std::chrono::milliseconds wait);

  ExportStats Stats() const;

 private:
  struct Channel;

  void Run();
  // Sends one batch; the error of a failed call, or none.
  Error Send(std::vector<SpanData>& batch, std::chrono::system_clock::time_point deadline);

  const Resource resource_;
  const ExportOptions options_;
  std::unique_ptr<Channel> channel_;

  mutable std::mutex mu_;
  std::condition_variable wake_;   // signalled on a full batch or on stop
  std::condition_variable done_;   // signalled when Run has returned
  std::deque<SpanData> queue_;     // guarded by mu_
  bool stopping_ = false;          // guarded by mu_
  bool finished_ = false;          // guarded by mu_
  std::chrono::system_clock::time_point stopDeadline_;  // guarded by mu_
  grpc::ClientContext* inFlight_ = nullptr;  // guarded by mu_; the call Shutdown may cancel
  Error shutdownError_;            // guarded by mu_; set by Run when it gives up

  std::atomic<uint64_t> exported_{0}, dropped_{0}, failed_{0};
  bool failing_ = false;  // only touched by the export thread: logs once per outage
  std::thread thread_;
};

}  // namespace sdk::tracing
