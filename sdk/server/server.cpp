#include "sdk/server/server.h"

#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include "sdk/server/auto_mtls.h"

namespace sdk::server {
namespace {

// In-flight plugin calls get this long to finish once the host asked us to
// stop; the host itself gives the process 2 s before it kills it.
constexpr auto kDrainTime = std::chrono::milliseconds(1000);

void Configure(grpc::ServerBuilder& builder, const ServeOptions& options) {
  // gRPC locks its internals with absl::Mutex, whose deadlock detection (on
  // in the distribution's build of the library) keeps a lock graph updated
  // on every acquisition: a debugging aid that costs CPU on every call.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  builder.SetMaxReceiveMessageSize(options.maxReceiveMessageSize);
  builder.SetMaxSendMessageSize(INT_MAX);
}

void Stop(grpc::Server& server, ProcessServices* process) {
  if (process) process->CloseStreams();
  server.Shutdown(std::chrono::system_clock::now() + kDrainTime);
  server.Wait();
}

}  // namespace

Error ServeHost(const ServeOptions& options, const HandshakeEnv& env, std::FILE* out,
                ShutdownSignal& shutdown) {
  std::string complaints;
  const int supported[] = {kAppProtocolVersion};
  HandshakeFields fields;
  fields.appVersion = NegotiateVersion(env.protocolVersions, supported, complaints);
  if (!complaints.empty()) std::fputs(complaints.c_str(), stderr);
  fields.multiplex = !env.multiplex.empty();

  auto path = NewSocketPath(SocketDir(env));
  if (!path.ok()) return path.error();
  fields.address = *path;

  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (!env.clientCert.empty()) {
    auto cert = GenerateServerCertificate();
    if (!cert.ok()) return cert.error();
    grpc::SslServerCredentialsOptions ssl(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_root_certs = env.clientCert;
    ssl.pem_key_cert_pairs.push_back({cert->keyPem, cert->certPem});
    creds = grpc::SslServerCredentials(ssl);
    fields.certificate = cert->certDerBase64;
  }

  PluginServices plugin(options.lookup, Chain(options.middlewares), options.runsInline);
  ProcessServices process(shutdown);
  grpc::ServerBuilder builder;
  Configure(builder, options);
  builder.AddListeningPort("unix:" + fields.address, creds);
  for (auto* s : plugin.services()) builder.RegisterService(s);
  for (auto* s : process.services()) builder.RegisterService(s);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return Error::New("failed to listen on unix socket " + fields.address);

  if (!env.socketGroup.empty()) {
    if (Error err = ApplySocketGroup(fields.address, env.socketGroup)) {
      Stop(*server, &process);
      ::unlink(fields.address.c_str());
      return err;
    }
  }

  std::string line = HandshakeLine(fields);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);

  shutdown.Wait();
  Stop(*server, &process);
  ::unlink(fields.address.c_str());
  return {};
}

Error ServeTcp(const ServeOptions& options, const std::string& address, ShutdownSignal& shutdown,
               const std::function<void(const std::string&)>& onListening) {
  PluginServices plugin(options.lookup, Chain(options.middlewares), options.runsInline);
  grpc::ServerBuilder builder;
  Configure(builder, options);
  int port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  for (auto* s : plugin.services()) builder.RegisterService(s);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) return Error::New("failed to listen on " + address);
  std::string bound = address.substr(0, address.rfind(':') + 1) + std::to_string(port);
  if (onListening) onListening(bound);
  shutdown.Wait();
  Stop(*server, nullptr);
  return {};
}

}  // namespace sdk::server
