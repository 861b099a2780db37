#include "sdk/netdb/channel.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "sdk/netdb/resolver_options.h"

extern "C" int __real_ares_init_options(ares_channel* channel, ares_options* options, int optmask);

extern "C" int __wrap_ares_init_options(ares_channel* channel, ares_options* options, int optmask) {
  return sdk::netdb::InitChannel(channel, options, optmask);
}

namespace sdk::netdb {
namespace {

constexpr int kMaxServers = 3;  // the C library's MAXNS

std::mutex g_testMu;
std::optional<ResolverForTesting> g_test;  // guarded by g_testMu

std::atomic<unsigned> g_nextStart{0};

// Keeps the first three servers and, with rotation, starts the list at the
// next server of the process-wide turn.
void ArrangeServers(ares_channel channel, bool rotate) {
  ares_addr_port_node* list = nullptr;
  if (ares_get_servers_ports(channel, &list) != ARES_SUCCESS) return;
  ares_addr_port_node* nodes[kMaxServers + 1];
  int n = 0;
  for (auto* p = list; p && n <= kMaxServers; p = p->next) nodes[n++] = p;
  const bool tooMany = n > kMaxServers;
  n = std::min(n, kMaxServers);
  if (n > 0 && (tooMany || (rotate && n > 1))) {
    const unsigned start = rotate ? g_nextStart.fetch_add(1, std::memory_order_relaxed) % unsigned(n) : 0;
    ares_addr_port_node* ordered[kMaxServers];
    for (int i = 0; i < n; ++i) ordered[i] = nodes[(start + unsigned(i)) % unsigned(n)];
    for (int i = 0; i + 1 < n; ++i) ordered[i]->next = ordered[i + 1];
    ordered[n - 1]->next = nullptr;
    ares_set_servers_ports(channel, ordered[0]);
    // For freeing, the ones left out follow again.
    ordered[n - 1]->next = tooMany ? nodes[kMaxServers] : nullptr;
    list = ordered[0];
  }
  ares_free_data(list);
}

}  // namespace

int InitChannel(ares_channel* channel, ares_options* options, int optmask) {
  std::optional<ResolverForTesting> test;
  {
    std::lock_guard lock(g_testMu);
    test = g_test;
  }
  const std::string conf = test ? test->resolvConf : "/etc/resolv.conf";
  const ResolverOptions o = ReadResolverOptions(conf, std::getenv("RES_OPTIONS"));

  ares_options opts{};
  if (options) opts = *options;
  int mask = optmask;
  if (!(mask & (ARES_OPT_TIMEOUT | ARES_OPT_TIMEOUTMS))) {
    opts.timeout = o.timeoutSeconds * 1000;
    mask |= ARES_OPT_TIMEOUTMS;
  }
  if (!(mask & ARES_OPT_TRIES)) {
    opts.tries = o.attempts;
    mask |= ARES_OPT_TRIES;
  }
  const bool ownRotate = !(mask & (ARES_OPT_ROTATE | ARES_OPT_NOROTATE));
  if (ownRotate) mask |= o.rotate ? ARES_OPT_ROTATE : ARES_OPT_NOROTATE;
  if (test) {
    opts.resolvconf_path = const_cast<char*>(test->resolvConf.c_str());
    mask |= ARES_OPT_RESOLVCONF;
    opts.udp_port = static_cast<unsigned short>(test->port);
    opts.tcp_port = static_cast<unsigned short>(test->port);
    mask |= ARES_OPT_UDP_PORT | ARES_OPT_TCP_PORT;
  }
  const int rc = __real_ares_init_options(channel, &opts, mask);
  if (rc == ARES_SUCCESS && !(mask & ARES_OPT_SERVERS)) ArrangeServers(*channel, ownRotate && o.rotate);
  return rc;
}

void SetResolverForTesting(std::optional<ResolverForTesting> setup) {
  std::lock_guard lock(g_testMu);
  g_test = std::move(setup);
}

}  // namespace sdk::netdb
