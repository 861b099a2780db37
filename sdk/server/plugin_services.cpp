#include "sdk/server/plugin_services.h"

#include <exception>

#include "proto/backend.grpc.pb.h"
#include "sdk/metrics/metrics.h"
#include "sdk/server/convert.h"

namespace sdk::server {
namespace {

// gRPC hands a handler the request message it allocated for this call alone
// and does not read it again, so the handler may move fields out of it
// instead of copying them (resource bodies reach 16 MiB).
template <class T>
T& Consume(const T* msg) {
  return *const_cast<T*>(msg);
}

class CallRunner {
 public:
  CallRunner(InstanceLookup lookup, Chain chain)
      : lookup_(std::move(lookup)), chain_(std::move(chain)) {}

  template <class Handler>
  grpc::Status Run(grpc::ServerContext* sctx, const char* endpoint,
                   const backend::PluginContext& pc, Handler&& handler) const {
    try {
      Call call;
      call.ctx.endpoint = endpoint;
      call.ctx.cancelCheck = [sctx] { return sctx->IsCancelled(); };
      call.pluginContext = &pc;
      const auto& md = sctx->client_metadata();
      call.metadata.reserve(md.size());
      for (const auto& [k, v] : md) {
        call.metadata.push_back({{k.data(), k.size()}, {v.data(), v.size()}});
      }
      return ToStatus(chain_.Run(call, handler));
    } catch (const std::exception& e) {
      // Only reached when the chain itself fails (e.g. out of memory).
      return {grpc::StatusCode::UNKNOWN, std::string("panic triggered: ") + e.what()};
    } catch (...) {
      return {grpc::StatusCode::UNKNOWN, "panic triggered: unknown exception"};
    }
  }

  Result<std::shared_ptr<backend::Instance>> Lookup(const Call& call) const {
    return lookup_(call.ctx, *call.pluginContext);
  }

  // Data and stream calls: the instance must exist, then nobody answers.
  Error LookupThenUnimplemented(const Call& call) const {
    auto inst = Lookup(call);
    if (!inst.ok()) return inst.error();
    return backend::Unimplemented();
  }

 private:
  InstanceLookup lookup_;
  Chain chain_;
};

class DiagnosticsService final : public pluginv2::Diagnostics::Service {
 public:
  explicit DiagnosticsService(const CallRunner& runner) : runner_(runner) {}

  grpc::Status CheckHealth(grpc::ServerContext* sctx, const pluginv2::CheckHealthRequest* req,
                           pluginv2::CheckHealthResponse* resp) override {
    auto& msg = Consume(req);
    backend::CheckHealthRequest request;
    request.pluginContext = TakePluginContext(*msg.mutable_plugincontext());
    for (auto& [k, v] : *msg.mutable_headers()) request.headers.emplace(k, std::move(v));
    return runner_.Run(sctx, "checkHealth", request.pluginContext, [&](Call& call) -> Error {
      auto inst = runner_.Lookup(call);
      if (!inst.ok()) {
        resp->set_status(pluginv2::CheckHealthResponse::ERROR);
        resp->set_message(inst.error().message());
        return {};
      }
      auto result = (*inst)->CheckHealth(call.ctx, request);
      if (!result.ok()) return result.error();
      resp->set_status(static_cast<pluginv2::CheckHealthResponse::HealthStatus>(result->status));
      resp->set_message(std::move(result->message));
      resp->set_jsondetails(std::move(result->jsonDetails));
      return {};
    });
  }

  grpc::Status CollectMetrics(grpc::ServerContext* sctx, const pluginv2::CollectMetricsRequest* req,
                              pluginv2::CollectMetricsResponse* resp) override {
    auto pc = TakePluginContext(*Consume(req).mutable_plugincontext());
    return runner_.Run(sctx, "collectMetrics", pc, [&](Call&) -> Error {
      resp->mutable_metrics()->set_prometheus(metrics::Gather());
      return {};
    });
  }

 private:
  const CallRunner& runner_;
};

// Writes each response message of a resource call on the stream as it comes.
class StreamSender final : public backend::CallResourceResponseSender {
 public:
  explicit StreamSender(grpc::ServerWriter<pluginv2::CallResourceResponse>* writer)
      : writer_(writer) {}

  Error Send(backend::CallResourceResponse response) override {
    pluginv2::CallResourceResponse msg;
    PutCallResourceResponse(std::move(response), msg);
    if (!writer_->Write(msg)) {
      return Error::New("failed to send resource response: stream closed", ErrorCode::kCancelled);
    }
    return {};
  }

 private:
  grpc::ServerWriter<pluginv2::CallResourceResponse>* writer_;
};

class ResourceService final : public pluginv2::Resource::Service {
 public:
  explicit ResourceService(const CallRunner& runner) : runner_(runner) {}

  grpc::Status CallResource(grpc::ServerContext* sctx, const pluginv2::CallResourceRequest* req,
                            grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) override {
    backend::CallResourceRequest request = TakeCallResourceRequest(Consume(req));
    return runner_.Run(sctx, "callResource", request.pluginContext, [&](Call& call) -> Error {
      auto inst = runner_.Lookup(call);
      if (!inst.ok()) return inst.error();
      StreamSender sender(writer);
      return (*inst)->CallResource(call.ctx, request, sender);
    });
  }

 private:
  const CallRunner& runner_;
};

class DataService final : public pluginv2::Data::Service {
 public:
  explicit DataService(const CallRunner& runner) : runner_(runner) {}

  grpc::Status QueryData(grpc::ServerContext* sctx, const pluginv2::QueryDataRequest* req,
                         pluginv2::QueryDataResponse*) override {
    auto pc = TakePluginContext(*Consume(req).mutable_plugincontext());
    return runner_.Run(sctx, "queryData", pc,
                       [&](Call& call) { return runner_.LookupThenUnimplemented(call); });
  }

  grpc::Status QueryChunkedData(grpc::ServerContext* sctx,
                                const pluginv2::QueryChunkedDataRequest* req,
                                grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>*) override {
    auto pc = TakePluginContext(*Consume(req).mutable_plugincontext());
    return runner_.Run(sctx, "queryChunkedData", pc,
                       [&](Call& call) { return runner_.LookupThenUnimplemented(call); });
  }

 private:
  const CallRunner& runner_;
};

class StreamService final : public pluginv2::Stream::Service {
 public:
  explicit StreamService(const CallRunner& runner) : runner_(runner) {}

  grpc::Status SubscribeStream(grpc::ServerContext* sctx,
                               const pluginv2::SubscribeStreamRequest* req,
                               pluginv2::SubscribeStreamResponse*) override {
    auto pc = TakePluginContext(*Consume(req).mutable_plugincontext());
    return runner_.Run(sctx, "subscribeStream", pc,
                       [&](Call& call) { return runner_.LookupThenUnimplemented(call); });
  }

  grpc::Status PublishStream(grpc::ServerContext* sctx, const pluginv2::PublishStreamRequest* req,
                             pluginv2::PublishStreamResponse*) override {
    auto pc = TakePluginContext(*Consume(req).mutable_plugincontext());
    return runner_.Run(sctx, "publishStream", pc,
                       [&](Call& call) { return runner_.LookupThenUnimplemented(call); });
  }

  grpc::Status RunStream(grpc::ServerContext* sctx, const pluginv2::RunStreamRequest* req,
                         grpc::ServerWriter<pluginv2::StreamPacket>*) override {
    auto pc = TakePluginContext(*Consume(req).mutable_plugincontext());
    return runner_.Run(sctx, "runStream", pc,
                       [&](Call& call) { return runner_.LookupThenUnimplemented(call); });
  }

 private:
  const CallRunner& runner_;
};

}  // namespace

struct PluginServices::Impl {
  Impl(InstanceLookup lookup, Chain chain)
      : runner(std::move(lookup), std::move(chain)),
        diagnostics(runner),
        resource(runner),
        data(runner),
        stream(runner) {}
  CallRunner runner;
  DiagnosticsService diagnostics;
  ResourceService resource;
  DataService data;
  StreamService stream;
};

PluginServices::PluginServices(InstanceLookup lookup, Chain chain)
    : impl_(std::make_unique<Impl>(std::move(lookup), std::move(chain))) {}
PluginServices::~PluginServices() = default;

std::vector<grpc::Service*> PluginServices::services() const {
  return {&impl_->diagnostics, &impl_->resource, &impl_->data, &impl_->stream};
}

}  // namespace sdk::server
