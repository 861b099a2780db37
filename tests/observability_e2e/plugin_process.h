// Starts the plugin executable as the host does (hand-shake environment,
// first stdout line as the hand-shake) and stops it through the controller
// service, with a kill by pid as the last resort.
#pragma once

#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class PluginProcess {
 public:
  // `env`: NAME=value entries for the child on top of a cleaned copy of
  // ours (tracing, profiling and proxy variables removed). Empty result
  // with `error` set when the start or the hand-shake fails.
  static std::unique_ptr<PluginProcess> Start(const std::string& executable,
                                              const std::vector<std::string>& env,
                                              std::string& error);
  ~PluginProcess();

  std::shared_ptr<grpc::Channel> channel() const { return channel_; }
  // Asks for shutdown and waits for the exit; true when it exited with 0.
  bool Stop(std::chrono::milliseconds limit = std::chrono::seconds(15));
  std::string Stderr() const;

 private:
  PluginProcess() = default;
  bool WaitExit(std::chrono::milliseconds limit, int& status);

  pid_t pid_ = -1;
  bool exited_ = false;
  int stdoutFd_ = -1;
  std::shared_ptr<grpc::Channel> channel_;
  std::thread stdoutDrain_, stderrDrain_;
  mutable std::mutex mu_;
  std::string stderr_;  // guarded by mu_
};

}  // namespace e2e
