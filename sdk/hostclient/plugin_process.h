// Starting a plugin executable the way the host does and talking to it:
// the hand-shake environment, the first stdout line, a gRPC connection on
// the announced socket, stderr drained continuously, typed calls, and the
// host's way of stopping it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proto/backend.grpc.pb.h"
#include "sdk/core/result.h"
#include "sdk/hostclient/handshake_line.h"

namespace grpc {
class Channel;
}

namespace sdk::hostclient {

struct StartOptions {
  std::string executable;
  std::vector<std::string> args;
  // Added to (or replacing in) the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Removed from the inherited environment.
  std::vector<std::string> unsetEnv;
  bool cookie = true;  // grafana_plugin_type=datasource
  std::string workingDir;
  // Starts the plugin inside this folder as its root directory (chroot(2);
  // needs root). `executable` and `workingDir` are then paths inside it.
  // Unless `env` says otherwise the plugin is told to put its socket in
  // "/tmp" of the root (PLUGIN_UNIX_SOCKET_DIR), which must exist, and the
  // announced path is reached from outside as <rootDir><path>.
  std::string rootDir;
  std::chrono::milliseconds startTimeout{60'000};
  // Each stderr line of the plugin (without its newline), on a reader thread.
  std::function<void(std::string_view line)> onStderrLine;
  // Open the broker and standard-I/O streams right after connecting.
  bool openProcessStreams = true;
  // Starts the plugin as the leader of a process group of its own, so that
  // a terminal's signals reach only the starter and the group can be killed.
  bool ownProcessGroup = false;
  // A signal the plugin gets when the thread that started it ends (the
  // starter crashed or was killed); 0 for none.
  int parentDeathSignal = 0;
  // Called as soon as the process exists, before its hand-shake, with its
  // pid and the read ends of its stdout and stderr pipes (which stay the
  // PluginProcess's: a caller may duplicate them, not close them).
  std::function<void(pid_t pid, int stdoutFd, int stderrFd)> onSpawned;
};

// What one host call carries besides its own fields.
struct CallOptions {
  std::string pluginId = "holmvik-vantrel-app";
  std::string pluginVersion = "1.1.8";
  int64_t orgId = 1;
  std::optional<std::string> settingsJson = std::string("{}");  // nullopt: no app settings
  std::map<std::string, std::string> secure;
  int64_t lastUpdatedMS = 1;
  std::map<std::string, std::string> grafanaConfig;
  std::string userLogin;  // empty (and no role): no user
  std::string userRole;   // the user's role in the organisation, e.g. "Admin"
  std::vector<std::pair<std::string, std::string>> metadata;  // e.g. {"tenantid", "t1"}
  std::chrono::milliseconds timeout{30'000};
};

struct ResourceAnswer {
  grpc::Status status;
  std::vector<pluginv2::CallResourceResponse> messages;

  int code() const { return messages.empty() ? 0 : messages.front().code(); }
  std::string body() const;
  // The first message's headers, values joined with ", ".
  std::map<std::string, std::string> headers() const;
};

class PluginProcess {
 public:
  // Starts the executable and waits for its hand-shake line.
  static Result<std::unique_ptr<PluginProcess>> Start(const StartOptions& options);
  ~PluginProcess();  // kills a process still running

  pid_t pid() const { return pid_; }
  // As announced, except that a socket path is the one the host reaches
  // (under StartOptions::rootDir when one was given).
  const Handshake& handshake() const { return handshake_; }
  std::shared_ptr<grpc::Channel> channel() const { return channel_; }

  grpc::Status CheckHealth(const CallOptions& call, pluginv2::CheckHealthResponse* out);
  grpc::Status CollectMetrics(const CallOptions& call, std::string* text);
  ResourceAnswer CallResource(const CallOptions& call, std::string method, std::string path,
                              std::string body = {},
                              std::map<std::string, std::vector<std::string>> headers = {});
  grpc::Status QueryData(const CallOptions& call, pluginv2::QueryDataResponse* out);
  grpc::Status SubscribeStream(const CallOptions& call, std::string path,
                               pluginv2::SubscribeStreamResponse* out);

  // Sends SIGINT.
  void Interrupt();
  // The host's stop: the controller's Shutdown call, then waits for the
  // process to exit (killing it after `wait`). The exit status, or -signal.
  Result<int> Shutdown(std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
  // Waits for the process to exit by itself.
  std::optional<int> WaitExit(std::chrono::milliseconds wait);

  // Everything the plugin wrote on stderr so far.
  std::string StderrText() const;
  // Waits until stderr holds `text`; true when it does.
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds wait) const;

 private:
  PluginProcess() = default;
  void StartReader(int stdoutFd, int stderrFd);
  void StopProcessStreams();
  void PreparePluginContext(const CallOptions& call, pluginv2::PluginContext* pc) const;
  std::unique_ptr<grpc::ClientContext> NewContext(const CallOptions& call) const;

  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  Handshake handshake_;
  std::shared_ptr<grpc::Channel> channel_;
  std::function<void(std::string_view)> onStderrLine_;
  std::thread reader_;
  std::vector<std::thread> streamThreads_;
  std::vector<std::unique_ptr<grpc::ClientContext>> streamContexts_;
  mutable std::mutex mu_;
  std::string stderr_;  // guarded by mu_
};

// The result of running a program to its end.
struct RunResult {
  int exitStatus = -1;  // or -signal
  std::string out;
  std::string err;
};

// Runs a program with the given environment changes (no cookie unless
// given) and collects its output; kills it after `wait`.
Result<RunResult> RunToExit(const StartOptions& options,
                            std::chrono::milliseconds wait = std::chrono::milliseconds(10'000));

}  // namespace sdk::hostclient
