#include <algorithm>

#include "sdk/httpclient/client.h"

namespace sdk::httpclient {

// Space offered to a read is zero-filled first (std::string::resize), so it
// is kept to what is still expected: the end of a body that arrived as
// declared is confirmed with a small buffer of its own, and a body of
// unknown length grows in chunks proportional to what has arrived.
ReadAllResult ReadAll(Body& body, int64_t sizeHint) {
  constexpr size_t kMinChunk = 4 * 1024;
  constexpr size_t kMaxChunk = 64 * 1024;
  constexpr int64_t kMaxHint = 64 * 1024 * 1024;
  ReadAllResult r;
  const size_t hint = sizeHint > 0 ? static_cast<size_t>(std::min(sizeHint, kMaxHint)) : 0;
  r.bytes.reserve(hint);
  size_t filled = 0;
  for (;;) {
    if (hint > 0 && filled == hint) {
      char probe[512];
      auto n = body.Read(probe, sizeof probe);
      if (!n.ok()) {
        r.error = n.error();
        return r;
      }
      if (*n == 0) return r;
      r.bytes.append(probe, *n);
      filled = r.bytes.size();
      continue;
    }
    if (filled == r.bytes.size()) {
      const size_t room = filled < hint ? hint - filled : std::clamp(filled, kMinChunk, kMaxChunk);
      r.bytes.resize(filled + room);
    }
    auto n = body.Read(r.bytes.data() + filled, r.bytes.size() - filled);
    if (!n.ok()) {
      r.bytes.resize(filled);
      r.error = n.error();
      return r;
    }
    if (*n == 0) {
      r.bytes.resize(filled);
      return r;
    }
    filled += *n;
  }
}

}  // namespace sdk::httpclient
