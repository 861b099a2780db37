/*
 * Converts span contexts to and from the text of trace headers, and reads the configured list of
 * formats. Both parsers trim the value, cut it into fields, decode the hex ids into byte arrays
 * and refuse ids that are all zero, so a returned context passes valid(). They mark it as remote
 * and reduce the flags to the sampled bit. The traceparent parser works at fixed offsets with
 * strict lower-case hex, while the uber-trace-id parser splits at colons and tolerates short ids
 * and either case.
 */
#include "sdk/tracing/propagation.h"

#include <algorithm>

namespace sdk::tracing {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Returns -1 for a non-digit, which DecodeHex detects as a negative half before it combines the
// two.
int LowerHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int AnyHexValue(char c) {
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return LowerHexValue(c);
}

template <size_t N>
void AppendHex(std::string& out, const std::array<uint8_t, N>& bytes) {
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
}

// Decodes exactly 2*N hex digits (lower case only when strict).
template <size_t N>
bool DecodeHex(std::string_view s, std::array<uint8_t, N>& out, bool strict) {
  // The length check keeps the indexing below in range. On a bad digit, out may already hold the
  // earlier bytes, so callers must discard it when this returns false.
  if (s.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    int hi = strict ? LowerHexValue(s[2 * i]) : AnyHexValue(s[2 * i]);
    int lo = strict ? LowerHexValue(s[2 * i + 1]) : AnyHexValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = uint8_t(hi << 4 | lo);
  }
  return true;
}

template <size_t N>
bool AllZero(const std::array<uint8_t, N>& a) {
  return std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; });
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A percent sign without two hex digits after it is copied through unchanged, so this cannot fail:
// "1%3A2" becomes "1:2", while "1%3" stays "1%3".
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = AnyHexValue(s[i + 1]), lo = AnyHexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += char(hi << 4 | lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// A hex id of up to 2*N digits, left-padded with zeros.
template <size_t N>
bool DecodePaddedHex(std::string_view s, std::array<uint8_t, N>& out) {
  // Pads to the full width so that DecodeHex can be reused: for an 8-byte id, "1f" becomes
  // fourteen zeros followed by "1f". An empty field is refused here, since padding would turn it
  // into a zero id.
  if (s.empty() || s.size() > 2 * N) return false;
  std::string padded(2 * N - s.size(), '0');
  padded += s;
  return DecodeHex(padded, out, false);
}

}  // namespace

Result<std::vector<Format>> ParsePropagation(std::string_view list) {
  std::vector<Format> formats;
  while (true) {
    auto comma = list.find(',');
    std::string_view item = TrimBlanks(list.substr(0, comma));
    if (item == "w3c") {
      formats.push_back(Format::kW3C);
    } else if (item == "jaeger") {
      formats.push_back(Format::kJaeger);
    } else if (!item.empty()) {
      std::string msg = "unsupported propagation format \"";
      msg.append(item);
      msg += '"';
      return Error::New(std::move(msg));
    }
    // The last item has no comma after it, so it is handled before the loop ends. This also lets
    // an empty list pass through once and reach the default below.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (formats.empty()) formats.push_back(Format::kW3C);
  // Naming a format twice would write its header twice.
  std::vector<Format> unique;
  for (Format f : formats) {
    if (std::find(unique.begin(), unique.end(), f) == unique.end()) unique.push_back(f);
  }
  return unique;
}

std::string FormatName(Format f) { return f == Format::kW3C ? "w3c" : "jaeger"; }

std::string FormatTraceparent(const SpanContext& ctx) {
  std::string out;
  // 2 version digits, 32 for the trace id, 16 for the span id, 2 for the flags and 3 dashes make
  // 55 characters.
  out.reserve(55);
  out += "00-";
  AppendHex(out, ctx.traceId);
  out += '-';
  AppendHex(out, ctx.spanId);
  out += ctx.sampled() ? "-01" : "-00";
  return out;
}

std::optional<SpanContext> ParseTraceparent(std::string_view value) {
  value = TrimBlanks(value);
  // From here on the fixed offsets are in range: dashes at 2, 35 and 52, the trace id from 3, the
  // span id from 36 and the flags from 53.
  if (value.size() < 55) return std::nullopt;
  std::array<uint8_t, 1> version{}, flags{};
  if (!DecodeHex(value.substr(0, 2), version, true) || version[0] == 0xFF) return std::nullopt;
  if (version[0] == 0 && value.size() != 55) return std::nullopt;
  if (value.size() > 55 && value[55] != '-') return std::nullopt;
  if (value[2] != '-' || value[35] != '-' || value[52] != '-') return std::nullopt;
  SpanContext ctx;
  if (!DecodeHex(value.substr(3, 32), ctx.traceId, true) ||
      !DecodeHex(value.substr(36, 16), ctx.spanId, true) ||
      !DecodeHex(value.substr(53, 2), flags, true)) {
    return std::nullopt;
  }
  if (AllZero(ctx.traceId) || AllZero(ctx.spanId)) return std::nullopt;
  ctx.flags = flags[0] & 1;
  ctx.remote = true;
  return ctx;
}

bool ValidTraceState(std::string_view value) {
  if (value.size() > 512) return false;
  // Where char is signed, bytes above 0x7F are negative and fail the lower bound; where it is
  // unsigned, they fail the upper one.
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c >= 0x20 && c <= 0x7E; });
}

std::string FormatUberTraceId(const SpanContext& ctx) {
  std::string out;
  out.reserve(53);
  AppendHex(out, ctx.traceId);
  out += ':';
  AppendHex(out, ctx.spanId);
  out += ctx.sampled() ? ":0:1" : ":0:0";
  return out;
}

std::optional<SpanContext> ParseUberTraceId(std::string_view raw) {
  // The pieces below are views into this string, so it must outlive them.
  const std::string value = PercentDecode(TrimBlanks(raw));
  std::string_view parts[4];
  std::string_view rest = value;
  for (int i = 0; i < 4; ++i) {
    auto colon = rest.find(':');
    // The first three fields must end in a colon and the fourth must not, so exactly four fields
    // pass: "a:b:0:1" is split, "a:b:0" and "a:b:0:1:2" are refused. The third field is not
    // examined further.
    if ((i < 3) == (colon == std::string_view::npos)) return std::nullopt;
    parts[i] = rest.substr(0, colon);
    if (colon != std::string_view::npos) rest.remove_prefix(colon + 1);
  }
  SpanContext ctx;
  if (!DecodePaddedHex(parts[0], ctx.traceId) || !DecodePaddedHex(parts[1], ctx.spanId)) {
    return std::nullopt;
  }
  if (AllZero(ctx.traceId) || AllZero(ctx.spanId)) return std::nullopt;
  std::array<uint8_t, 1> flags{};
  if (!DecodePaddedHex(parts[3], flags)) return std::nullopt;
  // 0x01 sampled, 0x02 debug (sampled on purpose).
  ctx.flags = (flags[0] & 0x03) ? 1 : 0;
  ctx.remote = true;
  return ctx;
}

}  // namespace sdk::tracing
