#include "sdk/hostclient/plugin_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include <cerrno>
#include <cstring>

#include "proto/plugin_process.grpc.pb.h"

extern char** environ;

namespace sdk::hostclient {
namespace {

using Clock = std::chrono::steady_clock;

struct Spawned {
  pid_t pid = -1;
  int outFd = -1;
  int errFd = -1;
};

std::vector<std::string> BuildEnv(const StartOptions& o) {
  std::vector<std::pair<std::string, std::string>> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    vars.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  auto set = [&](const std::string& k, const std::string& v) {
    for (auto& [name, value] : vars) {
      if (name == k) {
        value = v;
        return;
      }
    }
    vars.emplace_back(k, v);
  };
  if (o.cookie) set("grafana_plugin_type", "datasource");
  set("PLUGIN_MIN_PORT", "10000");
  set("PLUGIN_MAX_PORT", "25000");
  set("PLUGIN_PROTOCOL_VERSIONS", "2");
  if (!o.rootDir.empty()) set("PLUGIN_UNIX_SOCKET_DIR", "/tmp");
  for (const auto& [k, v] : o.env) set(k, v);
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) {
    bool drop = std::find(o.unsetEnv.begin(), o.unsetEnv.end(), k) != o.unsetEnv.end();
    if (!drop) out.push_back(k + "=" + v);
  }
  return out;
}

// fork and exec with what posix_spawn cannot do in between: a chroot, a
// parent-death signal. Only async-signal-safe calls run in the child:
// everything is prepared before.
pid_t ForkExec(const StartOptions& o, int outFd, int errFd, char** argv, char** envp) {
  const bool inRoot = !o.rootDir.empty();
  const char* root = o.rootDir.c_str();
  const char* cwd = o.workingDir.empty() ? (inRoot ? "/" : nullptr) : o.workingDir.c_str();
  const char* exe = o.executable.c_str();
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  sigset_t none;
  sigemptyset(&none);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) ::sigaction(s, &dfl, nullptr);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (o.ownProcessGroup) ::setpgid(0, 0);
  if (o.parentDeathSignal != 0) {
    ::prctl(PR_SET_PDEATHSIG, o.parentDeathSignal);
    // The parent may have gone before the request took effect.
    if (::getppid() != parent) ::_exit(127);
  }
  if (::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) ::_exit(127);
  if (inRoot && ::chroot(root) != 0) {
    static const char msg[] = "[ERROR] chroot into the plugin's root folder failed\n";
    (void)!::write(2, msg, sizeof msg - 1);
    ::_exit(127);
  }
  if (cwd && ::chdir(cwd) != 0) {
    static const char msg[] = "[ERROR] cannot enter the plugin's working folder\n";
    (void)!::write(2, msg, sizeof msg - 1);
    ::_exit(127);
  }
  ::execve(exe, argv, envp);
  static const char msg[] = "[ERROR] exec of the plugin failed\n";
  (void)!::write(2, msg, sizeof msg - 1);
  ::_exit(127);
}

Result<Spawned> Spawn(const StartOptions& o) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Error::New("pipe: " + std::string(strerror(errno)));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return Error::New("pipe: " + std::string(strerror(errno)));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!o.workingDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.workingDir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                      (o.ownProcessGroup ? POSIX_SPAWN_SETPGROUP : 0));

  std::vector<std::string> args{o.executable};
  args.insert(args.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = BuildEnv(o);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  Spawned s;
  int rc = 0;
  if (o.rootDir.empty() && o.parentDeathSignal == 0) {
    rc = posix_spawn(&s.pid, o.executable.c_str(), &fa, &attr, argv.data(), envp.data());
  } else {
    s.pid = ForkExec(o, out[1], err[1], argv.data(), envp.data());
    if (s.pid < 0) rc = errno;
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return Error::New("start " + o.executable + ": " + strerror(rc));
  }
  s.outFd = out[0];
  s.errFd = err[0];
  return s;
}

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

std::optional<int> WaitPid(pid_t pid, std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return DecodeStatus(status);
    if (r < 0) return -1;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Reads what is available; false at end of file or error.
bool ReadSome(int fd, std::string& into) {
  char buf[65536];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    into.append(buf, size_t(n));
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace

std::string ResourceAnswer::body() const {
  std::string out;
  for (const auto& m : messages) out += m.body();
  return out;
}

std::map<std::string, std::string> ResourceAnswer::headers() const {
  std::map<std::string, std::string> out;
  if (messages.empty()) return out;
  for (const auto& [name, list] : messages.front().headers()) {
    std::string joined;
    for (const auto& v : list.values()) joined += (joined.empty() ? "" : ", ") + v;
    out[name] = joined;
  }
  return out;
}

Result<std::unique_ptr<PluginProcess>> PluginProcess::Start(const StartOptions& options) {
  auto spawned = Spawn(options);
  if (!spawned.ok()) return spawned.error();
  if (options.onSpawned) options.onSpawned(spawned->pid, spawned->outFd, spawned->errFd);
  std::unique_ptr<PluginProcess> p(new PluginProcess);
  p->pid_ = spawned->pid;
  p->onStderrLine_ = options.onStderrLine;

  // Wait for the first stdout line, draining stderr meanwhile as the host
  // does (a plugin that logs much before its hand-shake must not block).
  std::string out, err;
  bool outOpen = true, errOpen = true;
  auto deadline = Clock::now() + options.startTimeout;
  while (outOpen && out.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{spawned->outFd, POLLIN, 0}, {errOpen ? spawned->errFd : -1, POLLIN, 0}};
    if (::poll(fds, 2, int(left.count())) < 0 && errno != EINTR) break;
    if (fds[0].revents) outOpen = ReadSome(spawned->outFd, out);
    if (errOpen && fds[1].revents) errOpen = ReadSome(spawned->errFd, err);
  }
  {
    std::lock_guard lock(p->mu_);
    p->stderr_ = err;
  }
  if (p->onStderrLine_) {
    size_t start = 0;
    for (size_t nl; (nl = err.find('\n', start)) != std::string::npos; start = nl + 1) {
      p->onStderrLine_(std::string_view(err).substr(start, nl - start));
    }
    err.erase(0, start);
  }
  auto nl = out.find('\n');
  if (nl == std::string::npos) {
    ::kill(p->pid_, SIGKILL);
    p->exitStatus_ = WaitPid(p->pid_, std::chrono::milliseconds(5000));
    p->pid_ = -1;
    ::close(spawned->outFd);
    ::close(spawned->errFd);
    return Error::New(outOpen ? "timeout while waiting for plugin to start"
                              : "plugin exited before we could connect; stderr: " + p->StderrText());
  }
  auto hs = ParseHandshake(std::string_view(out).substr(0, nl));
  if (!hs.ok()) {
    ::close(spawned->outFd);
    ::close(spawned->errFd);
    return hs.error();
  }
  p->handshake_ = *hs;
  if (!options.rootDir.empty() && hs->network == "unix") {
    p->handshake_.address = options.rootDir + hs->address;
  }
  p->StartReader(spawned->outFd, spawned->errFd);

  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  std::string target = (hs->network == "unix" ? "unix:" : "") + p->handshake_.address;
  p->channel_ = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);

  if (options.openProcessStreams) {
    auto broker = std::make_unique<grpc::ClientContext>();
    auto stdio = std::make_unique<grpc::ClientContext>();
    auto* brokerCtx = broker.get();
    auto* stdioCtx = stdio.get();
    auto channel = p->channel_;
    p->streamThreads_.emplace_back([channel, brokerCtx] {
      auto stub = plugin::GRPCBroker::NewStub(channel);
      auto stream = stub->StartStream(brokerCtx);
      plugin::ConnInfo info;
      while (stream->Read(&info)) {
      }
      stream->Finish().ok();
    });
    p->streamThreads_.emplace_back([channel, stdioCtx] {
      auto stub = plugin::GRPCStdio::NewStub(channel);
      auto stream = stub->StreamStdio(stdioCtx, plugin::Empty());
      plugin::StdioData data;
      while (stream->Read(&data)) {
      }
      stream->Finish().ok();
    });
    p->streamContexts_.push_back(std::move(broker));
    p->streamContexts_.push_back(std::move(stdio));
  }
  return p;
}

void PluginProcess::StartReader(int stdoutFd, int stderrFd) {
  reader_ = std::thread([this, stdoutFd, stderrFd] {
    bool outOpen = true, errOpen = true;
    std::string partial;
    while (outOpen || errOpen) {
      pollfd fds[2] = {{outOpen ? stdoutFd : -1, POLLIN, 0}, {errOpen ? stderrFd : -1, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (outOpen && fds[0].revents) {
        std::string discard;  // later stdout lines mean nothing to the host
        outOpen = ReadSome(stdoutFd, discard);
      }
      if (errOpen && fds[1].revents) {
        std::string chunk;
        errOpen = ReadSome(stderrFd, chunk);
        {
          std::lock_guard lock(mu_);
          stderr_ += chunk;
        }
        if (onStderrLine_) {
          partial += chunk;
          size_t start = 0;
          for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
            onStderrLine_(std::string_view(partial).substr(start, nl - start));
          }
          partial.erase(0, start);
        }
      }
    }
    ::close(stdoutFd);
    ::close(stderrFd);
  });
}

void PluginProcess::StopProcessStreams() {
  for (auto& ctx : streamContexts_) ctx->TryCancel();
  for (auto& t : streamThreads_) t.join();
  streamThreads_.clear();
  streamContexts_.clear();
}

PluginProcess::~PluginProcess() {
  StopProcessStreams();
  if (pid_ > 0 && !exitStatus_) {
    ::kill(pid_, SIGKILL);
    exitStatus_ = WaitPid(pid_, std::chrono::milliseconds(5000));
  }
  if (reader_.joinable()) reader_.join();
}

void PluginProcess::PreparePluginContext(const CallOptions& call,
                                         pluginv2::PluginContext* pc) const {
  pc->set_orgid(call.orgId);
  pc->set_pluginid(call.pluginId);
  pc->set_pluginversion(call.pluginVersion);
  if (!call.userLogin.empty() || !call.userRole.empty()) {
    pc->mutable_user()->set_login(call.userLogin);
    pc->mutable_user()->set_role(call.userRole);
  }
  if (call.settingsJson) {
    auto* s = pc->mutable_appinstancesettings();
    s->set_jsondata(*call.settingsJson);
    for (const auto& [k, v] : call.secure) (*s->mutable_decryptedsecurejsondata())[k] = v;
    s->set_lastupdatedms(call.lastUpdatedMS);
  }
  for (const auto& [k, v] : call.grafanaConfig) (*pc->mutable_grafanaconfig())[k] = v;
}

std::unique_ptr<grpc::ClientContext> PluginProcess::NewContext(const CallOptions& call) const {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + call.timeout);
  for (const auto& [k, v] : call.metadata) ctx->AddMetadata(k, v);
  return ctx;
}

grpc::Status PluginProcess::CheckHealth(const CallOptions& call,
                                        pluginv2::CheckHealthResponse* out) {
  pluginv2::CheckHealthRequest req;
  PreparePluginContext(call, req.mutable_plugincontext());
  auto ctx = NewContext(call);
  return pluginv2::Diagnostics::NewStub(channel_)->CheckHealth(ctx.get(), req, out);
}

grpc::Status PluginProcess::CollectMetrics(const CallOptions& call, std::string* text) {
  pluginv2::CollectMetricsRequest req;
  PreparePluginContext(call, req.mutable_plugincontext());
  pluginv2::CollectMetricsResponse resp;
  auto ctx = NewContext(call);
  auto status = pluginv2::Diagnostics::NewStub(channel_)->CollectMetrics(ctx.get(), req, &resp);
  *text = resp.metrics().prometheus();
  return status;
}

ResourceAnswer PluginProcess::CallResource(const CallOptions& call, std::string method,
                                           std::string path, std::string body,
                                           std::map<std::string, std::vector<std::string>> headers) {
  pluginv2::CallResourceRequest req;
  PreparePluginContext(call, req.mutable_plugincontext());
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  req.set_url(path);
  auto q = path.find('?');
  req.set_path(path.substr(0, q));
  req.set_method(std::move(method));
  req.set_body(std::move(body));
  for (auto& [name, values] : headers) {
    auto* list = (*req.mutable_headers())[name].mutable_values();
    for (auto& v : values) list->Add(std::move(v));
  }
  ResourceAnswer answer;
  auto ctx = NewContext(call);
  auto reader = pluginv2::Resource::NewStub(channel_)->CallResource(ctx.get(), req);
  pluginv2::CallResourceResponse msg;
  while (reader->Read(&msg)) answer.messages.push_back(std::move(msg));
  answer.status = reader->Finish();
  return answer;
}

grpc::Status PluginProcess::QueryData(const CallOptions& call, pluginv2::QueryDataResponse* out) {
  pluginv2::QueryDataRequest req;
  PreparePluginContext(call, req.mutable_plugincontext());
  auto* q = req.add_queries();
  q->set_refid("A");
  q->set_json("{}");
  auto ctx = NewContext(call);
  return pluginv2::Data::NewStub(channel_)->QueryData(ctx.get(), req, out);
}

grpc::Status PluginProcess::SubscribeStream(const CallOptions& call, std::string path,
                                            pluginv2::SubscribeStreamResponse* out) {
  pluginv2::SubscribeStreamRequest req;
  PreparePluginContext(call, req.mutable_plugincontext());
  req.set_path(std::move(path));
  auto ctx = NewContext(call);
  return pluginv2::Stream::NewStub(channel_)->SubscribeStream(ctx.get(), req, out);
}

void PluginProcess::Interrupt() {
  if (pid_ > 0 && !exitStatus_) ::kill(pid_, SIGINT);
}

Result<int> PluginProcess::Shutdown(std::chrono::milliseconds wait) {
  if (exitStatus_) return *exitStatus_;
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
    plugin::Empty in, out;
    // The answer may never come when the plugin stops hard; like the host,
    // go on regardless.
    plugin::GRPCController::NewStub(channel_)->Shutdown(&ctx, in, &out).ok();
  }
  StopProcessStreams();
  exitStatus_ = WaitPid(pid_, wait);
  if (!exitStatus_) {
    ::kill(pid_, SIGKILL);
    exitStatus_ = WaitPid(pid_, std::chrono::milliseconds(5000));
    if (reader_.joinable()) reader_.join();
    return Error::New("plugin did not exit after shutdown; killed");
  }
  if (reader_.joinable()) reader_.join();
  return *exitStatus_;
}

std::optional<int> PluginProcess::WaitExit(std::chrono::milliseconds wait) {
  if (!exitStatus_) exitStatus_ = WaitPid(pid_, wait);
  return exitStatus_;
}

std::string PluginProcess::StderrText() const {
  std::lock_guard lock(mu_);
  return stderr_;
}

bool PluginProcess::WaitForStderr(std::string_view text, std::chrono::milliseconds wait) const {
  auto deadline = Clock::now() + wait;
  for (;;) {
    if (StderrText().find(text) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result<RunResult> RunToExit(const StartOptions& options, std::chrono::milliseconds wait) {
  auto spawned = Spawn(options);
  if (!spawned.ok()) return spawned.error();
  RunResult r;
  bool outOpen = true, errOpen = true;
  auto deadline = Clock::now() + wait;
  while (outOpen || errOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{outOpen ? spawned->outFd : -1, POLLIN, 0},
                     {errOpen ? spawned->errFd : -1, POLLIN, 0}};
    if (::poll(fds, 2, int(left.count())) < 0 && errno != EINTR) break;
    if (outOpen && fds[0].revents) outOpen = ReadSome(spawned->outFd, r.out);
    if (errOpen && fds[1].revents) errOpen = ReadSome(spawned->errFd, r.err);
  }
  ::close(spawned->outFd);
  ::close(spawned->errFd);
  auto status = WaitPid(spawned->pid, outOpen || errOpen ? std::chrono::milliseconds(0) : wait);
  if (!status) {
    ::kill(spawned->pid, SIGKILL);
    WaitPid(spawned->pid, std::chrono::milliseconds(5000));
    return Error::New("program did not exit in time; killed");
  }
  r.exitStatus = *status;
  return r;
}

}  // namespace sdk::hostclient
