// Starts a plugin executable the way the host does: hand-shake environment,
// first stdout line read as the hand-shake, stderr drained all the time,
// and a stop through the controller's Shutdown with a kill as last resort.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/channel.h>

namespace bench {

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread (call it first in
// main, before any thread exists) and starts a thread that, on any of them,
// kills every process started here by its pid and exits.
void EndChildrenOnSignal();

struct LaunchOptions {
  std::string executable;
  // NAME=value entries added to (and overriding) the inherited environment.
  std::vector<std::string> env;
  std::chrono::milliseconds handshakeTimeout{10000};
};

class PluginProcess {
 public:
  // Starts the process and waits for its hand-shake line. Throws
  // std::runtime_error on failure (after ending the process).
  static std::unique_ptr<PluginProcess> Start(const LaunchOptions& options);
  ~PluginProcess();
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& socketPath() const { return socketPath_; }
  // From just before the exec to the arrival of the hand-shake line.
  std::chrono::nanoseconds startupTime() const { return startupTime_; }
  std::shared_ptr<grpc::Channel> Channel() const { return channel_; }

  uint64_t stderrLines() const { return stderrLines_.load(); }
  // The last few KiB the process wrote on stderr, for diagnostics.
  std::string stderrTail() const;

  // Asks the process to shut down, waits up to 2 s, then kills it by pid.
  // Returns true when it exited on its own.
  bool Stop();

 private:
  PluginProcess() = default;
  void readStdout(int fd);
  void readStderr(int fd);
  bool waitExit(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  bool exited_ = false;
  std::string socketPath_;
  std::chrono::nanoseconds startupTime_{};
  std::shared_ptr<grpc::Channel> channel_;
  std::chrono::steady_clock::time_point spawnedAt_;

  std::thread stdoutReader_;
  std::thread stderrReader_;

  mutable std::mutex mu_;
  std::condition_variable handshakeCv_;
  // Guarded by mu_.
  bool handshakeDone_ = false;
  bool stdoutClosed_ = false;
  std::string handshakeLine_;
  std::chrono::steady_clock::time_point handshakeAt_;
  std::string stderrTail_;

  std::atomic<uint64_t> stderrLines_{0};
};

}  // namespace bench
