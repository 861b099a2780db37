// An OTLP trace collector for tests: a gRPC TraceService on 127.0.0.1 that
// keeps every span it receives.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proto/opentelemetry/trace_service.grpc.pb.h"

namespace testing_otlp {

namespace otlp = opentelemetry::proto;

class FakeCollector final : public otlp::collector::trace::v1::TraceService::Service {
 public:
  // delay: how long each Export call takes before it answers.
  explicit FakeCollector(std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : delay_(delay) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  ~FakeCollector() override { server_->Shutdown(std::chrono::system_clock::now()); }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  grpc::Status Export(grpc::ServerContext* ctx,
                      const otlp::collector::trace::v1::ExportTraceServiceRequest* request,
                      otlp::collector::trace::v1::ExportTraceServiceResponse*) override {
    {
      std::unique_lock lock(mu_);
      ++calls_;
      // Sleep, but give up when the caller cancels or the server stops.
      const auto until = std::chrono::steady_clock::now() + delay_;
      while (std::chrono::steady_clock::now() < until && !ctx->IsCancelled()) {
        cv_.wait_for(lock, std::chrono::milliseconds(10));
      }
      if (ctx->IsCancelled()) return grpc::Status::CANCELLED;
      requests_.push_back(*request);
      for (const auto& rs : request->resource_spans()) {
        for (const auto& ss : rs.scope_spans()) {
          for (const auto& s : ss.spans()) spans_.push_back(s);
        }
      }
    }
    cv_.notify_all();
    return grpc::Status::OK;
  }

  std::vector<otlp::trace::v1::Span> spans() {
    std::lock_guard lock(mu_);
    return spans_;
  }
  std::vector<otlp::collector::trace::v1::ExportTraceServiceRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Waits until at least n spans have arrived.
  bool WaitForSpans(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return spans_.size() >= n; });
  }

 private:
  const std::chrono::milliseconds delay_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;                                                        // guarded by mu_
  std::vector<otlp::collector::trace::v1::ExportTraceServiceRequest> requests_;  // guarded by mu_
  std::vector<otlp::trace::v1::Span> spans_;                             // guarded by mu_
};

// Attribute lookup on an exported span or resource: the string form of an
// attribute's value, or "<missing>".
template <class Attrs>
std::string AttributeOf(const Attrs& attrs, const std::string& key) {
  for (const auto& kv : attrs) {
    if (kv.key() != key) continue;
    if (kv.value().has_string_value()) return kv.value().string_value();
    if (kv.value().has_int_value()) return std::to_string(kv.value().int_value());
    return "<other>";
  }
  return "<missing>";
}

}  // namespace testing_otlp
