// The smallest process that speaks the host's start-up hand-shake and
// answers every resource call with the 17-byte ping body (64 KiB for the
// path "big"): no framework, no routing, no logging. Load figures of the
// real plugin are read against it.
// With BARE_SYNC=1 it serves through gRPC's synchronous API instead of the
// callback API, to tell the cost of that choice apart from everything else;
// BARE_SYNC=all also registers every other service a plugin offers (each
// method answering "unimplemented"), as a full plugin server would.
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "proto/backend.grpc.pb.h"
#include "proto/health.grpc.pb.h"
#include "proto/plugin_process.grpc.pb.h"

namespace {

std::mutex gMu;
std::condition_variable gCv;
bool gShutdown = false;  // guarded by gMu

const pluginv2::CallResourceResponse& PingResponse() {
  static const pluginv2::CallResourceResponse r = [] {
    pluginv2::CallResourceResponse m;
    m.set_code(200);
    (*m.mutable_headers())["Content-Type"].add_values("application/json");
    m.set_body(R"({"message": "ok"})");
    return m;
  }();
  return r;
}

// The path "big" answers 64 KiB instead: what the gRPC hop alone costs for
// an answer of that size.
const pluginv2::CallResourceResponse& BigResponse() {
  static const pluginv2::CallResourceResponse r = [] {
    pluginv2::CallResourceResponse m = PingResponse();
    m.set_body(std::string(64 * 1024, 'a'));
    return m;
  }();
  return r;
}

class Ping final : public grpc::ServerWriteReactor<pluginv2::CallResourceResponse> {
 public:
  explicit Ping(const pluginv2::CallResourceResponse& answer) {
    StartWriteAndFinish(&answer, grpc::WriteOptions(), grpc::Status::OK);
  }
  void OnDone() override { delete this; }
};

class Resource final : public pluginv2::Resource::CallbackService {
  grpc::ServerWriteReactor<pluginv2::CallResourceResponse>* CallResource(
      grpc::CallbackServerContext*, const pluginv2::CallResourceRequest* req) override {
    return new Ping(req->path() == "big" ? BigResponse() : PingResponse());
  }
};

class SyncResource final : public pluginv2::Resource::Service {
  grpc::Status CallResource(grpc::ServerContext*, const pluginv2::CallResourceRequest* req,
                            grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) override {
    writer->Write(req->path() == "big" ? BigResponse() : PingResponse());
    return grpc::Status::OK;
  }
};

class Controller final : public plugin::GRPCController::CallbackService {
  grpc::ServerUnaryReactor* Shutdown(grpc::CallbackServerContext* ctx, const plugin::Empty*,
                                     plugin::Empty*) override {
    auto* r = ctx->DefaultReactor();
    r->Finish(grpc::Status::OK);
    std::lock_guard lock(gMu);
    gShutdown = true;
    gCv.notify_all();
    return r;
  }
};

}  // namespace

int main() {
  const char* cookie = std::getenv("grafana_plugin_type");
  if (cookie == nullptr || std::string(cookie) != "datasource") {
    std::fprintf(stderr, "This binary is a plugin. It is not meant to be executed directly.\n");
    return 1;
  }
  signal(SIGINT, SIG_IGN);

  std::string dir = "/tmp";
  if (const char* d = std::getenv("PLUGIN_UNIX_SOCKET_DIR"); d && *d) dir = d;
  else if (const char* t = std::getenv("TMPDIR"); t && *t) dir = t;
  std::random_device rd;
  std::string path = dir + "/plugin" + std::to_string(rd() % 4000000000u);

  Resource resource;
  SyncResource syncResource;
  Controller controller;
  const char* sync = std::getenv("BARE_SYNC");
  const bool allServices = sync != nullptr && std::string(sync) == "all";
  const bool useSync = allServices || (sync != nullptr && std::string(sync) == "1");
  pluginv2::Diagnostics::Service diagnostics;
  pluginv2::Data::Service data;
  pluginv2::Stream::Service stream;
  grpc::health::v1::Health::Service health;
  plugin::GRPCStdio::Service stdio;
  plugin::GRPCBroker::Service broker;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
  builder.SetMaxReceiveMessageSize(16 * 1024 * 1024);
  if (useSync) {
    builder.RegisterService(&syncResource);
    if (allServices) {
      for (grpc::Service* s : std::initializer_list<grpc::Service*>{
               &diagnostics, &data, &stream, &health, &stdio, &broker})
        builder.RegisterService(s);
    }
  } else {
    builder.RegisterService(&resource);
  }
  builder.RegisterService(&controller);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "cannot listen on %s\n", path.c_str());
    return 1;
  }
  std::printf("1|2|unix|%s|grpc|\n", path.c_str());
  std::fflush(stdout);

  std::unique_lock lock(gMu);
  gCv.wait(lock, [] { return gShutdown; });
  lock.unlock();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
  unlink(path.c_str());
  return 0;
}
