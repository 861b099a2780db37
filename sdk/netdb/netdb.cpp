#include "sdk/netdb/netdb.h"

#include <arpa/inet.h>
#include <ares.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>

#include "sdk/netdb/channel.h"

namespace sdk::netdb {
namespace {

// One list entry and its address in one allocation; the canonical name, on
// the first entry only, is allocated on its own.
struct Entry {
  addrinfo ai;
  sockaddr_storage addr;
};

addrinfo* NewEntry(int family, int socktype, int protocol, const sockaddr* sa, socklen_t len) {
  if (len > sizeof(sockaddr_storage)) return nullptr;
  auto* e = static_cast<Entry*>(std::calloc(1, sizeof(Entry)));
  if (!e) return nullptr;
  std::memcpy(&e->addr, sa, len);
  e->ai.ai_family = family;
  e->ai.ai_socktype = socktype;
  e->ai.ai_protocol = protocol;
  e->ai.ai_addrlen = len;
  e->ai.ai_addr = reinterpret_cast<sockaddr*>(&e->addr);
  return &e->ai;
}

int FromAres(int status) {
  switch (status) {
    case ARES_SUCCESS: return 0;
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME: return EAI_NONAME;
    case ARES_ENOMEM: return EAI_MEMORY;
    case ARES_ESERVICE: return EAI_SERVICE;
    case ARES_EBADFAMILY:
    case ARES_ENOTIMP: return EAI_FAMILY;
    case ARES_EBADFLAGS: return EAI_BADFLAGS;
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
    case ARES_ESERVFAIL: return EAI_AGAIN;
    default: return EAI_FAIL;
  }
}

// The port of a service given as a number or a name; -1 when it is neither.
int PortOf(const char* service, const addrinfo& hints) {
  if (!service) return 0;
  const char* end = service + std::strlen(service);
  unsigned port = 0;
  auto [p, ec] = std::from_chars(service, end, port);
  if (service != end && ec == std::errc() && p == end && port <= 65535) return int(port);
  if (hints.ai_flags & AI_NUMERICSERV) return -1;
  const char* proto = hints.ai_socktype == SOCK_DGRAM    ? "udp"
                      : hints.ai_socktype == SOCK_STREAM ? "tcp"
                                                         : "";
  auto s = ServiceByName(service, proto);
  return s ? s->port : -1;
}

// A numeric address or a null node, answered without a look-up; EAI_NONAME
// when the node is a name.
int Numeric(const char* node, int port, const addrinfo& hints, addrinfo** res) {
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(uint16_t(port));
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(uint16_t(port));
  bool is4 = false, is6 = false;
  if (!node) {
    // The wildcard address to bind to, or the loopback address.
    const bool passive = hints.ai_flags & AI_PASSIVE;
    v4.sin_addr.s_addr = htonl(passive ? INADDR_ANY : INADDR_LOOPBACK);
    v6.sin6_addr = passive ? in6addr_any : in6addr_loopback;
    is4 = hints.ai_family != AF_INET6;
    is6 = hints.ai_family != AF_INET;
  } else if (inet_pton(AF_INET, node, &v4.sin_addr) == 1) {
    is4 = true;
  } else if (inet_pton(AF_INET6, node, &v6.sin6_addr) == 1) {
    is6 = true;
  } else {
    return EAI_NONAME;
  }
  if ((is4 && !is6 && hints.ai_family == AF_INET6) || (is6 && !is4 && hints.ai_family == AF_INET)) {
    return EAI_ADDRFAMILY;
  }
  addrinfo* first = nullptr;
  addrinfo** tail = &first;
  if (is6) {
    *tail = NewEntry(AF_INET6, hints.ai_socktype, hints.ai_protocol,
                     reinterpret_cast<sockaddr*>(&v6), sizeof v6);
    tail = *tail ? &(*tail)->ai_next : tail;
  }
  if (is4 && (first || !is6)) {
    *tail = NewEntry(AF_INET, hints.ai_socktype, hints.ai_protocol,
                     reinterpret_cast<sockaddr*>(&v4), sizeof v4);
  }
  bool ok = first && (!is4 || !is6 || first->ai_next);
  if (ok && node && (hints.ai_flags & AI_CANONNAME)) {
    first->ai_canonname = strdup(node);
    ok = first->ai_canonname != nullptr;
  }
  if (!ok) {
    FreeAddrInfo(first);
    return EAI_MEMORY;
  }
  *res = first;
  return 0;
}

struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  ares_addrinfo* result = nullptr;
};

void OnLookup(void* arg, int status, int, ares_addrinfo* result) {
  auto* l = static_cast<Lookup*>(arg);
  l->done = true;
  l->status = status;
  l->result = result;
}

// A name through c-ares, on a channel of its own, waiting for the answer.
int ByName(const char* node, int port, const addrinfo& hints, addrinfo** res) {
  static std::once_flag once;
  static int init = ARES_SUCCESS;
  std::call_once(once, [] { init = ares_library_init(ARES_LIB_INIT_ALL); });
  if (init != ARES_SUCCESS) return EAI_FAIL;

  ares_channel channel;
  if (int rc = InitChannel(&channel, nullptr, 0); rc != ARES_SUCCESS) return FromAres(rc);
  ares_addrinfo_hints h{};
  h.ai_family = hints.ai_family;
  h.ai_socktype = hints.ai_socktype;
  h.ai_protocol = hints.ai_protocol;
  if (hints.ai_flags & AI_CANONNAME) h.ai_flags |= ARES_AI_CANONNAME;
  if (hints.ai_flags & AI_ADDRCONFIG) h.ai_flags |= ARES_AI_ADDRCONFIG;
  if (hints.ai_flags & AI_V4MAPPED) h.ai_flags |= ARES_AI_V4MAPPED;
  if (hints.ai_flags & AI_ALL) h.ai_flags |= ARES_AI_ALL;
  h.ai_flags |= ARES_AI_NUMERICSERV;  // PortOf made it a number
  h.ai_flags |= ARES_AI_ENVHOSTS;     // CARES_HOSTS may name another hosts file
  const std::string portText = std::to_string(port);
  Lookup l;
  ares_getaddrinfo(channel, node, port ? portText.c_str() : nullptr, &h, &OnLookup, &l);
  while (!l.done) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events) fds[n++] = pollfd{socks[i], events, 0};
    }
    timeval tv;
    timeval* t = ares_timeout(channel, nullptr, &tv);
    int ms = t ? int(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000) : 1000;
    if (::poll(fds, n, ms) < 0 && errno != EINTR) break;
    bool any = false;
    for (nfds_t i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      any = true;
      ares_process_fd(channel, (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD,
                      (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD);
    }
    if (!any) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
  }
  ares_destroy(channel);  // ends a look-up still running, through OnLookup
  if (l.status != ARES_SUCCESS || !l.result) {
    if (l.result) ares_freeaddrinfo(l.result);
    return l.status == ARES_SUCCESS ? EAI_NONAME : FromAres(l.status);
  }

  addrinfo* first = nullptr;
  addrinfo** tail = &first;
  int rc = 0;
  for (auto* n = l.result->nodes; n; n = n->ai_next) {
    *tail = NewEntry(n->ai_family, hints.ai_socktype ? hints.ai_socktype : n->ai_socktype,
                     hints.ai_protocol ? hints.ai_protocol : n->ai_protocol, n->ai_addr,
                     n->ai_addrlen);
    if (!*tail) {
      rc = EAI_MEMORY;
      break;
    }
    tail = &(*tail)->ai_next;
  }
  if (rc == 0 && !first) rc = EAI_NONAME;
  if (rc == 0 && (hints.ai_flags & AI_CANONNAME)) {
    const char* canon = l.result->cnames && l.result->cnames->name ? l.result->cnames->name
                        : l.result->name                           ? l.result->name
                                                                   : node;
    first->ai_canonname = strdup(canon);
    if (!first->ai_canonname) rc = EAI_MEMORY;
  }
  ares_freeaddrinfo(l.result);
  if (rc != 0) {
    FreeAddrInfo(first);
    return rc;
  }
  *res = first;
  return 0;
}

// Splits a services file line into its words, without the comment.
template <class Fn>
std::optional<Service> ScanServices(const std::string& file, Fn match) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::string_view rest(line);
    auto next = [&rest]() -> std::string_view {
      auto b = rest.find_first_not_of(" \t\r");
      if (b == std::string_view::npos) return {};
      rest.remove_prefix(b);
      auto e = rest.find_first_of(" \t\r");
      auto word = rest.substr(0, e);
      rest.remove_prefix(word.size());
      return word;
    };
    std::string_view name = next(), portProto = next();
    auto slash = portProto.find('/');
    if (name.empty() || slash == std::string_view::npos) continue;
    int port = 0;
    auto [p, ec] = std::from_chars(portProto.data(), portProto.data() + slash, port);
    if (ec != std::errc() || p != portProto.data() + slash || port < 0 || port > 65535) continue;
    Service s{std::string(name), port, std::string(portProto.substr(slash + 1))};
    bool found = match(s, name);
    for (auto alias = next(); !found && !alias.empty(); alias = next()) found = match(s, alias);
    if (found) return s;
  }
  return std::nullopt;
}

}  // namespace

int GetAddrInfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  addrinfo h{};
  if (hints) {
    h.ai_flags = hints->ai_flags;
    h.ai_family = hints->ai_family;
    h.ai_socktype = hints->ai_socktype;
    h.ai_protocol = hints->ai_protocol;
  }
  if (!node && !service) return EAI_NONAME;
  if (h.ai_family != AF_UNSPEC && h.ai_family != AF_INET && h.ai_family != AF_INET6) return EAI_FAMILY;
  const int port = PortOf(service, h);
  if (port < 0) return EAI_SERVICE;
  int rc = Numeric(node, port, h, res);
  if (rc != EAI_NONAME || !node || (h.ai_flags & AI_NUMERICHOST)) return rc;
  // "localhost" is the loopback address, hosts file or not (c-ares 1.18
  // answers it the same way when the file lacks it, but leaks a copy of
  // the name each time).
  if (strcasecmp(node, "localhost") == 0) {
    addrinfo loop = h;
    loop.ai_flags &= ~(AI_PASSIVE | AI_CANONNAME);
    rc = Numeric(nullptr, port, loop, res);
    if (rc == 0 && (h.ai_flags & AI_CANONNAME)) {
      (*res)->ai_canonname = strdup(node);
      if (!(*res)->ai_canonname) {
        FreeAddrInfo(*res);
        *res = nullptr;
        return EAI_MEMORY;
      }
    }
    return rc;
  }
  return ByName(node, port, h, res);
}

void FreeAddrInfo(addrinfo* list) {
  while (list) {
    addrinfo* next = list->ai_next;
    std::free(list->ai_canonname);
    std::free(reinterpret_cast<Entry*>(list));  // ai is the first member
    list = next;
  }
}

int GetNameInfo(const sockaddr* sa, socklen_t salen, char* host, socklen_t hostlen, char* serv,
                socklen_t servlen, int flags) {
  if (!sa) return EAI_FAMILY;
  const void* addr = nullptr;
  int port = 0;
  if (sa->sa_family == AF_INET && salen >= socklen_t(sizeof(sockaddr_in))) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    addr = &in->sin_addr;
    port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6 && salen >= socklen_t(sizeof(sockaddr_in6))) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    addr = &in6->sin6_addr;
    port = ntohs(in6->sin6_port);
  } else {
    return EAI_FAMILY;
  }
  if (host && hostlen > 0) {
    if (flags & NI_NAMEREQD) return EAI_NONAME;
    if (!inet_ntop(sa->sa_family, addr, host, hostlen)) return EAI_OVERFLOW;
  }
  if (serv && servlen > 0) {
    std::string text;
    if (!(flags & NI_NUMERICSERV)) {
      if (auto s = ServiceByPort(port, (flags & NI_DGRAM) ? "udp" : "tcp")) text = s->name;
    }
    if (text.empty()) text = std::to_string(port);
    if (text.size() >= servlen) return EAI_OVERFLOW;
    std::memcpy(serv, text.c_str(), text.size() + 1);
  }
  return 0;
}

std::optional<Service> ServiceByName(std::string_view name, std::string_view protocol,
                                     const std::string& file) {
  return ScanServices(file, [&](const Service& s, std::string_view word) {
    return word == name && (protocol.empty() || s.protocol == protocol);
  });
}

std::optional<Service> ServiceByPort(int port, std::string_view protocol, const std::string& file) {
  return ScanServices(file, [&](const Service& s, std::string_view) {
    return s.port == port && (protocol.empty() || s.protocol == protocol);
  });
}

}  // namespace sdk::netdb
