// Every c-ares channel of the process, libcurl's and gRPC's included, is
// made here: the linker sends their ares_init_options calls to this file
// (--wrap, set on sdk_netdb for every program that links it).
//
// c-ares reads resolv.conf itself but takes from its "options" only
// "retrans:" and "retry:", not the C library's "timeout:" and "attempts:",
// and waits 5 s per server in four rounds by default. Here the channel gets
// the C library's reading (ResolverOptions) instead: each server is asked
// with the timeout, in `attempts` rounds. c-ares doubles the wait in each
// round after the first, which the C library does not; the first round,
// which decides how much a silent server costs, is the same, and so is the
// number of queries each server gets. As in the C library, only the first
// three name servers are asked, and with "rotate" each new channel starts
// at the next server, on top of c-ares turning to the next one per query.
#pragma once

#include <ares.h>

#include <optional>
#include <string>

namespace sdk::netdb {

// ares_init_options with the C library's options added where the caller
// set none of its own.
int InitChannel(ares_channel* channel, ares_options* options, int optmask);

// Tests only: read this file instead of /etc/resolv.conf and ask the name
// servers on this UDP and TCP port (resolv.conf has no place for a port).
// nullopt restores both.
struct ResolverForTesting {
  std::string resolvConf;
  int port = 53;
};
void SetResolverForTesting(std::optional<ResolverForTesting> setup);

}  // namespace sdk::netdb
