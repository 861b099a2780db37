// Host and service look-ups that need nothing of the machine's C library
// beyond its system calls.
//
// The C library's getaddrinfo, getservbyname and friends go through its
// name-service switch, which loads shared modules at run time: a static
// executable has none to load (they must match the very C library it was
// built with), and on a musl system or in an empty root there are none at
// all. These functions read the files themselves and ask DNS through
// c-ares, the resolver libcurl and gRPC use anyway. The static programs
// route the C library's entry points here (sdk/netdb/static).
#pragma once

#include <netdb.h>

#include <optional>
#include <string>
#include <string_view>

namespace sdk::netdb {

// getaddrinfo(3): numeric addresses and a null node are answered at once,
// names through c-ares (the hosts file, then DNS, as /etc/nsswitch.conf and
// /etc/resolv.conf say, with the C library's timeout, attempts and rotation:
// sdk/netdb/channel.h; "localhost" is the loopback address even when the
// hosts file lacks it; CARES_HOSTS may name another hosts file). The list
// is freed with FreeAddrInfo.
int GetAddrInfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res);
void FreeAddrInfo(addrinfo* list);

// getnameinfo(3) without look-ups in DNS or the hosts file: the host as a
// numeric address (NI_NAMEREQD fails with EAI_NONAME), the service by name
// from the services file unless NI_NUMERICSERV, else as a number.
int GetNameInfo(const sockaddr* sa, socklen_t salen, char* host, socklen_t hostlen, char* serv,
                socklen_t servlen, int flags);

// An entry of a services file ("name port/protocol aliases... # comment"):
// the port of `name` (or an alias) for `protocol`, or by port the name.
// An empty protocol matches any. Nothing found or no file: empty.
struct Service {
  std::string name;
  int port = 0;  // host byte order
  std::string protocol;
};
std::optional<Service> ServiceByName(std::string_view name, std::string_view protocol,
                                     const std::string& file = "/etc/services");
std::optional<Service> ServiceByPort(int port, std::string_view protocol,
                                     const std::string& file = "/etc/services");

}  // namespace sdk::netdb
