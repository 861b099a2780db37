// The start-up hand-shake: the protocol versions the host offers (parsed by
// the plugin), the line the plugin announces (parsed by the host side), and
// the socket folder from the environment.
//
// Checks: the version chosen is one we support, the highest one offered
// when any is; each entry that is not a number is complained about once; a
// line we write parses back to the same fields whenever those fields hold
// no separator; parsing an arbitrary line never yields a field with a
// separator in it, nor anything but what the host accepts.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "sdk/hostclient/handshake_line.h"
#include "sdk/server/handshake.h"
#include "tests/fuzz/check.h"

namespace {

size_t Count(std::string_view s, std::string_view what) {
  size_t n = 0;
  for (size_t p = 0; (p = s.find(what, p)) != std::string_view::npos; p += what.size()) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string offered = in.ConsumeRandomLengthString(128);

  // Versions.
  static const int kSupported[] = {2};
  std::string complaints;
  const int v = sdk::server::NegotiateVersion(offered, kSupported, complaints);
  Check(v == 2);
  // Entries between commas; a trailing comma adds no entry.
  std::string expected;
  for (std::string_view rest = offered; !rest.empty();) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    int n = 0;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
    if (ec != std::errc() || end != item.data() + item.size()) {
      expected += "server sent invalid plugin version \"" + std::string(item) + "\"\n";
    }
  }
  Check(complaints == expected);
  static const int kTwo[] = {1, 3, 2};
  std::string ignored;
  const int w = sdk::server::NegotiateVersion(offered, kTwo, ignored);
  Check(w == 1 || w == 2 || w == 3);

  // Our line, read back as the host reads it.
  sdk::server::HandshakeFields f;
  f.appVersion = in.ConsumeIntegral<int>();
  f.network = in.ConsumeBool() ? "unix" : "tcp";
  f.address = in.ConsumeRandomLengthString(128);
  f.certificate = in.ConsumeRandomLengthString(128);
  f.multiplex = in.ConsumeBool();
  const std::string line = sdk::server::HandshakeLine(f);
  Check(line.ends_with('\n') && Count(line, "\n") == 1 + Count(f.address + f.certificate, "\n"));
  auto parsed = sdk::hostclient::ParseHandshake(line);
  const auto plain = [](const std::string& s) {
    return s.find('|') == std::string::npos && s.find_first_of(" \t\r\n") == std::string::npos;
  };
  if (plain(f.address) && plain(f.certificate) && !f.address.empty()) {
    Check(parsed.ok());
    Check(parsed->coreVersion == 1 && parsed->appVersion == f.appVersion);
    Check(parsed->network == f.network && parsed->address == f.address);
    Check(parsed->protocol == "grpc" && parsed->certificate == f.certificate);
    Check(parsed->multiplex == f.multiplex);
  }

  // An arbitrary line.
  const std::string raw = in.ConsumeRemainingBytesAsString();
  auto any = sdk::hostclient::ParseHandshake(raw);
  if (any.ok()) {
    Check(any->coreVersion == 1 && any->protocol == "grpc");
    Check(any->network == "unix" || any->network == "tcp");
    for (const auto* s : {&any->network, &any->address, &any->protocol, &any->certificate}) {
      Check(s->find('|') == std::string::npos);
    }
  }

  // The socket folder: the first variable set, else /tmp.
  sdk::server::HandshakeEnv env;
  env.socketDir = offered.substr(0, offered.size() / 2);
  env.tmpDir = f.address;
  const std::string dir = sdk::server::SocketDir(env);
  Check(dir == (!env.socketDir.empty() ? env.socketDir
                                       : !env.tmpDir.empty() ? env.tmpDir : std::string("/tmp")));
  return 0;
}
