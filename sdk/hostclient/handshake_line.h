// Reading the hand-shake line a plugin writes on stdout, as the host does.
#pragma once

#include <string>
#include <string_view>

#include "sdk/core/result.h"

namespace sdk::hostclient {

struct Handshake {
  int coreVersion = 0;
  int appVersion = 0;
  std::string network;  // "unix" or "tcp"
  std::string address;
  std::string protocol;     // "grpc"
  std::string certificate;  // field 6, may be empty
  bool multiplex = false;   // field 7 == "true"
};

// Trims the line, splits it on '|' and checks what the host checks: at
// least four fields, core version 1, network "unix" or "tcp", protocol
// "grpc" (a missing protocol means the old "netrpc", which is refused).
Result<Handshake> ParseHandshake(std::string_view line);

}  // namespace sdk::hostclient
