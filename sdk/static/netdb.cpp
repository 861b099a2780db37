// The C library's host and service look-ups, answered by sdk/netdb instead
// of the C library's name-service switch. Every function here that any
// library of ours calls (gRPC, c-ares, OpenSSL) must be defined: a missing
// one brings back the C library's version and its link warning.
#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sdk/netdb/netdb.h"

namespace {

// Lays out a servent in the caller's buffer: name, protocol, no aliases.
int FillServent(const sdk::netdb::Service& s, servent* out, char* buf, size_t len,
                servent** result) {
  *result = nullptr;
  const size_t need = sizeof(char*) + s.name.size() + 1 + s.protocol.size() + 1 + alignof(char*);
  if (len < need) return ERANGE;
  char* p = buf;
  p += (alignof(char*) - reinterpret_cast<uintptr_t>(p) % alignof(char*)) % alignof(char*);
  auto** aliases = reinterpret_cast<char**>(p);
  aliases[0] = nullptr;
  p += sizeof(char*);
  out->s_name = std::strcpy(p, s.name.c_str());
  p += s.name.size() + 1;
  out->s_proto = std::strcpy(p, s.protocol.c_str());
  out->s_aliases = aliases;
  out->s_port = int(htons(uint16_t(s.port)));
  *result = out;
  return 0;
}

int ServentR(const std::optional<sdk::netdb::Service>& s, servent* out, char* buf, size_t len,
             servent** result) {
  if (!s) {
    *result = nullptr;
    return ENOENT;
  }
  return FillServent(*s, out, buf, len, result);
}

// The non-reentrant forms: one result per thread.
servent* Servent(const std::optional<sdk::netdb::Service>& s) {
  thread_local servent entry;
  thread_local std::vector<char> buf;
  if (!s) return nullptr;
  buf.assign(s->name.size() + s->protocol.size() + 64, 0);
  servent* result = nullptr;
  FillServent(*s, &entry, buf.data(), buf.size(), &result);
  return result;
}

}  // namespace

extern "C" {

int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  return sdk::netdb::GetAddrInfo(node, service, hints, res);
}

void freeaddrinfo(addrinfo* list) noexcept { sdk::netdb::FreeAddrInfo(list); }

int getservbyname_r(const char* name, const char* proto, servent* out, char* buf, size_t len,
                    servent** result) {
  return ServentR(sdk::netdb::ServiceByName(name, proto ? proto : ""), out, buf, len, result);
}

int getservbyport_r(int port, const char* proto, servent* out, char* buf, size_t len,
                    servent** result) {
  return ServentR(sdk::netdb::ServiceByPort(ntohs(uint16_t(port)), proto ? proto : ""), out, buf,
                  len, result);
}

int getnameinfo(const sockaddr* sa, socklen_t salen, char* host, socklen_t hostlen, char* serv,
                socklen_t servlen, int flags) {
  return sdk::netdb::GetNameInfo(sa, salen, host, hostlen, serv, servlen, flags);
}

servent* getservbyname(const char* name, const char* proto) {
  return Servent(sdk::netdb::ServiceByName(name, proto ? proto : ""));
}

servent* getservbyport(int port, const char* proto) {
  return Servent(sdk::netdb::ServiceByPort(ntohs(uint16_t(port)), proto ? proto : ""));
}

// IPv4 addresses of a name (OpenSSL's BIO_gethostbyname); one result per
// thread.
hostent* gethostbyname(const char* name) {
  thread_local hostent entry;
  thread_local std::string canonical;
  thread_local std::vector<in_addr> addrs;
  thread_local std::vector<char*> list;
  thread_local char* noAliases[1] = {nullptr};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  if (sdk::netdb::GetAddrInfo(name, nullptr, &hints, &res) != 0) {
    h_errno = HOST_NOT_FOUND;
    return nullptr;
  }
  canonical = res->ai_canonname ? res->ai_canonname : name;
  addrs.clear();
  for (auto* a = res; a; a = a->ai_next) {
    addrs.push_back(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
  }
  sdk::netdb::FreeAddrInfo(res);
  list.clear();
  for (auto& a : addrs) list.push_back(reinterpret_cast<char*>(&a));
  list.push_back(nullptr);
  entry.h_name = canonical.data();
  entry.h_aliases = noAliases;
  entry.h_addrtype = AF_INET;
  entry.h_length = sizeof(in_addr);
  entry.h_addr_list = list.data();
  return &entry;
}

}  // extern "C"
