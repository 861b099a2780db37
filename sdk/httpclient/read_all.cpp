#include "sdk/httpclient/client.h"

namespace sdk::httpclient {

ReadAllResult ReadAll(Body& body) {
  ReadAllResult r;
  constexpr size_t kChunk = 64 * 1024;
  for (;;) {
    const size_t old = r.bytes.size();
    r.bytes.resize(old + kChunk);
    auto n = body.Read(r.bytes.data() + old, kChunk);
    if (!n.ok()) {
      r.bytes.resize(old);
      r.error = n.error();
      return r;
    }
    r.bytes.resize(old + *n);
    if (*n == 0) return r;
  }
}

}  // namespace sdk::httpclient
