#include "sdk/profiling/profiling.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sdk/buildinfo/buildinfo.h"
#include "sdk/log/logger.h"
#include "sdk/metrics/metrics.h"
#include "sdk/profiling/debug_pages.h"

namespace sdk::profiling {
namespace {

// A client gets this long for each step of taking the answer, and this
// long in all to send its request head: a client that trickles its head a
// byte at a time would otherwise hold a serving thread for as long as it
// likes. Clients on loopback send a head in one write.
constexpr int kIoTimeoutMs = 5000;
constexpr auto kHeadDeadline = std::chrono::seconds(3);
constexpr size_t kMaxRequestHead = 8192;

struct Page {
  int status = 200;
  std::string contentType;
  std::string body;
  std::string location;
};

Page Route(std::string_view path) {
  auto text = [](std::string body) {
    return Page{200, "text/plain; charset=utf-8", std::move(body), {}};
  };
  if (path == "/debug/pprof") return Page{301, "text/plain; charset=utf-8", "", "/debug/pprof/"};
  if (path == "/debug/pprof/") return Page{200, "text/html; charset=utf-8", IndexPage(), {}};
  if (path == "/debug/pprof/cmdline") return text(CmdlinePage());
  if (path == "/debug/pprof/status") return text(StatusPage());
  if (path == "/debug/pprof/threads") return text(ThreadsPage());
  if (path == "/debug/pprof/metrics") {
    return Page{200, "text/plain; version=0.0.4; charset=utf-8", metrics::Gather(), {}};
  }
  return Page{404, "text/plain; charset=utf-8", "404 page not found\n", {}};
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "";
  }
}

bool WaitFor(int fd, short events, int timeoutMs = kIoTimeoutMs) {
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!WaitFor(fd, POLLOUT)) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Reads the request head (up to the empty line); false when the client
// went away, took too long or sent too much.
bool ReadHead(int fd, std::string& head) {
  const auto deadline = std::chrono::steady_clock::now() + kHeadDeadline;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (head.size() > kMaxRequestHead || left.count() <= 0 ||
        !WaitFor(fd, POLLIN, static_cast<int>(left.count()))) {
      return false;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    head.append(buf, size_t(n));
  }
  return true;
}

void Serve(int fd) {
  std::string head;
  if (!ReadHead(fd, head)) return;
  // Request line: METHOD SP target SP version
  std::string_view line(head.data(), head.find("\r\n"));
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  Page page;
  bool headOnly = false;
  if (sp2 == std::string_view::npos) {
    page = Page{400, "text/plain; charset=utf-8", "400 bad request\n", {}};
  } else {
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    target = target.substr(0, target.find('?'));
    headOnly = method == "HEAD";
    if (method == "GET" || headOnly) {
      page = Route(target);
    } else {
      page = Page{405, "text/plain; charset=utf-8", "405 method not allowed\n", {}};
    }
  }
  std::string out = "HTTP/1.1 " + std::to_string(page.status) + " " + Reason(page.status) +
                    "\r\nContent-Type: " + page.contentType +
                    "\r\nContent-Length: " + std::to_string(page.body.size()) +
                    "\r\nConnection: close\r\n";
  if (!page.location.empty()) out += "Location: " + page.location + "\r\n";
  out += "\r\n";
  if (!headOnly) out += page.body;
  SendAll(fd, out);
}

struct Listener {
  int fd = -1;
  int wake = -1;  // eventfd: written once to stop the accept loop
  int port = 0;
  std::thread thread;

  // Connections are served on threads of their own, at most kMaxServing at
  // a time (a client that sends nothing must not hold the pages up for the
  // others); beyond that the accept loop serves them itself.
  static constexpr int kMaxServing = 4;
  std::mutex mu;
  std::condition_variable idle;
  int serving = 0;  // guarded by mu

  ~Listener() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }

  void Run() {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      {
        std::lock_guard lock(mu);
        if (serving < kMaxServing) {
          ++serving;
          std::thread([this, c] {
            Serve(c);
            ::close(c);
            std::lock_guard lock(mu);
            if (--serving == 0) idle.notify_all();
          }).detach();
          continue;
        }
      }
      Serve(c);
      ::close(c);
    }
  }

  // After Run returned: waits for the connections still being served, each
  // bounded by the I/O timeouts.
  void Drain() {
    std::unique_lock lock(mu);
    idle.wait(lock, [this] { return serving == 0; });
  }
};

std::mutex g_mu;
// Guarded by g_mu. A plain pointer on purpose: a running listener is never
// destroyed at exit, where joining its thread could hold the exit up.
Listener* g_listener = nullptr;

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Binds a listening socket to 127.0.0.1:port (0: any free port); returns the
// bound port, or 0.
int Bind(Listener& l, int port) {
  l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.fd < 0) return 0;
  int on = 1;
  ::setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(port));
  if (::bind(l.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  if (::listen(l.fd, 16) != 0) return 0;
  socklen_t len = sizeof addr;
  if (::getsockname(l.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

Error Start(std::string_view portText) {
  int port = -1;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port < 0 || port > 65535) {
    return Error::New("start profiler: invalid port \"" + std::string(portText) + "\"");
  }
  std::lock_guard lock(g_mu);
  if (g_listener) return Error::New("start profiler: already running");
  auto l = std::make_unique<Listener>();
  // Loopback only: the pages describe the process to whoever can reach them.
  l->port = Bind(*l, port);
  if (l->port <= 0) {
    return Error::New("start profiler: cannot listen on 127.0.0.1:" + std::string(portText));
  }
  l->wake = ::eventfd(0, EFD_CLOEXEC);
  if (l->wake < 0) return Error::New("start profiler: eventfd failed");
  log::Default().Info("Profiling enabled", {"port", l->port});
  Listener* raw = l.get();
  l->thread = std::thread([raw] { raw->Run(); });
  g_listener = l.release();
  return {};
}

}  // namespace

Error StartFromEnvironment() {
  auto info = buildinfo::Get();
  return StartFromEnvironment(info.ok() ? info->pluginID : std::string());
}

Error StartFromEnvironment(std::string_view pluginId) {
  bool enabled = false;
  // The older switch, when present, overrides the newer one.
  if (const char* legacy = std::getenv("GF_PLUGINS_PROFILER")) {
    enabled = !pluginId.empty() && legacy == pluginId;
  } else {
    enabled = std::string_view(Env("GF_PLUGIN_PROFILING_ENABLED")) == "true";
  }
  if (!enabled) return {};
  std::string_view port = Env("GF_PLUGINS_PROFILER_PORT");
  if (port.empty()) port = Env("GF_PLUGIN_PROFILING_PORT");
  if (port.empty()) port = "6060";
  return Start(port);
}

int Port() {
  std::lock_guard lock(g_mu);
  return g_listener ? g_listener->port : 0;
}

void Stop() {
  std::unique_ptr<Listener> l;
  {
    std::lock_guard lock(g_mu);
    l.reset(g_listener);
    g_listener = nullptr;
  }
  if (!l) return;
  uint64_t one = 1;
  if (::write(l->wake, &one, sizeof one) != sizeof one) {
    // Cannot happen for a fresh eventfd; leaving the thread running is the
    // lesser harm than joining it forever.
    l->thread.detach();
    l.release();
    return;
  }
  if (l->thread.joinable()) l->thread.join();
  l->Drain();
}

}  // namespace sdk::profiling
