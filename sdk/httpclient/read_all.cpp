#include <algorithm>

#include "sdk/httpclient/client.h"

namespace sdk::httpclient {
namespace {

// Space set aside before the first byte, at most: a declared length is the
// sender's claim, and a body that claims 60 MB may bring 10 bytes.
constexpr size_t kMaxUpFront = 1 << 20;
constexpr size_t kMinChunk = 4 * 1024;
constexpr size_t kMaxChunk = 64 * 1024;

// Grows s to n bytes with a capacity of exactly n (std::string would round
// a growth up to twice the old capacity).
void GrowExactly(std::string& s, size_t n) {
  if (n > s.capacity()) {
    std::string bigger;
    bigger.reserve(n);
    bigger.append(s);
    s.swap(bigger);
  }
  s.resize(n);
}

}  // namespace

// Space offered to a read is zero-filled first (std::string::resize), so it
// is kept to what is still expected. With a declared length the buffer
// starts at the smaller of that length, the response limit and 1 MiB, and
// doubles as bytes arrive, never past the declared length: a truthful body
// ends in a buffer of its exact size, a lying one costs at most twice what
// it sent. Its end is then confirmed with a small buffer of its own. A body
// of unknown length grows in chunks proportional to what has arrived.
ReadAllResult ReadAll(Body& body, int64_t sizeHint) {
  ReadAllResult r;
  const size_t declared = sizeHint > 0 ? static_cast<size_t>(sizeHint) : 0;
  size_t upFront = std::min(declared, kMaxUpFront);
  if (const int64_t limit = body.SizeLimit(); limit > 0) {
    upFront = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(upFront), limit));
  }
  r.bytes.reserve(upFront);
  size_t filled = 0;
  for (;;) {
    if (declared > 0 && filled == declared) {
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
      if (filled < declared) {
        GrowExactly(r.bytes, filled == 0 ? upFront : filled + std::min(declared - filled, filled));
      } else {
        r.bytes.resize(filled + std::clamp(filled, kMinChunk, kMaxChunk));
      }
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
