#include "tests/observability_e2e/plugin_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "proto/plugin_process.grpc.pb.h"

extern char** environ;

namespace e2e {
namespace {

bool Inherited(const std::string& entry) {
  static const char* const kDrop[] = {"GF_INSTANCE_OTLP_", "GF_PLUGIN", "HTTP_PROXY=",
                                      "HTTPS_PROXY=", "http_proxy=", "https_proxy=",
                                      "NO_PROXY=", "no_proxy=", "SSL_CERT_", "grafana_plugin_type=",
                                      "PLUGIN_"};
  for (const char* p : kDrop) {
    if (entry.rfind(p, 0) == 0) return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<PluginProcess> PluginProcess::Start(const std::string& executable,
                                                    const std::vector<std::string>& env,
                                                    std::string& error) {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    if (Inherited(*e)) entries.emplace_back(*e);
  }
  entries.push_back("grafana_plugin_type=datasource");
  entries.push_back("PLUGIN_PROTOCOL_VERSIONS=2");
  entries.insert(entries.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& s : entries) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = executable;
  char* argv[] = {exe.data(), nullptr};

  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    error = "pipe failed";
    return nullptr;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::unique_ptr<PluginProcess> p(new PluginProcess());
  int rc = posix_spawn(&p->pid_, exe.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    error = std::string("spawn failed: ") + std::strerror(rc);
    p->pid_ = -1;
    return nullptr;
  }

  PluginProcess* self = p.get();
  const int errFd = err[0];
  p->stderrDrain_ = std::thread([self, errFd] {
    char buf[4096];
    ssize_t n;
    while ((n = read(errFd, buf, sizeof buf)) > 0) {
      std::lock_guard lock(self->mu_);
      self->stderr_.append(buf, size_t(n));
    }
    close(errFd);
  });

  // The first stdout line is the hand-shake.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&pfd, 1, int(left.count())) <= 0) break;
    char c[256];
    ssize_t n = read(out[0], c, sizeof c);
    if (n <= 0) break;
    line.append(c, size_t(n));
  }
  const int outFd = out[0];
  p->stdoutDrain_ = std::thread([outFd] {
    char buf[4096];
    while (read(outFd, buf, sizeof buf) > 0) {
    }
    close(outFd);
  });
  auto nl = line.find('\n');
  if (nl == std::string::npos) {
    error = "no hand-shake line; stderr:\n" + p->Stderr();
    return nullptr;  // the destructor ends the process
  }
  line.resize(nl);
  std::vector<std::string> fields;
  for (size_t start = 0;;) {
    auto bar = line.find('|', start);
    fields.push_back(line.substr(start, bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  if (fields.size() < 5 || fields[2] != "unix" || fields[4] != "grpc") {
    error = "unexpected hand-shake line: " + line;
    return nullptr;
  }
  p->channel_ = grpc::CreateChannel("unix:" + fields[3], grpc::InsecureChannelCredentials());
  return p;
}

bool PluginProcess::WaitExit(std::chrono::milliseconds limit, int& status) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool PluginProcess::Stop(std::chrono::milliseconds limit) {
  if (pid_ < 0 || exited_) return false;
  if (channel_) {
    auto stub = plugin::GRPCController::NewStub(channel_);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    plugin::Empty req, resp;
    (void)stub->Shutdown(&ctx, req, &resp);
  }
  int status = 0;
  if (WaitExit(limit, status)) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  kill(pid_, SIGKILL);
  WaitExit(std::chrono::seconds(5), status);
  return false;
}

PluginProcess::~PluginProcess() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    int status = 0;
    WaitExit(std::chrono::seconds(5), status);
  }
  if (stdoutDrain_.joinable()) stdoutDrain_.join();
  if (stderrDrain_.joinable()) stderrDrain_.join();
}

std::string PluginProcess::Stderr() const {
  std::lock_guard lock(mu_);
  return stderr_;
}

}  // namespace e2e
