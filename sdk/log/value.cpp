#include "sdk/log/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "sdk/json/escape.h"

namespace sdk::log {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

void AppendNumber(std::string& out, double d) {
  char buf[32];
  // Shortest round-trip form, exponent only for very large or small values.
  const double a = std::fabs(d);
  auto fmt = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific
                                                   : std::chars_format::fixed;
  auto r = std::to_chars(buf, buf + sizeof buf, d, fmt);
  // A negative exponent is written without a leading zero (1e-7, not 1e-07),
  // as JSON encoders commonly do.
  const size_t n = size_t(r.ptr - buf);
  if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --r.ptr;
  }
  out.append(buf, r.ptr);
}

}  // namespace

std::string Value::Text() const {
  return std::visit(
      Overload{
          [](std::monostate) { return std::string("<nil>"); },
          [](bool b) { return std::string(b ? "true" : "false"); },
          [](int64_t i) { return std::to_string(i); },
          [](uint64_t u) { return std::to_string(u); },
          [](double d) {
            std::string s;
            AppendNumber(s, d);
            return s;
          },
          [](const std::string& s) { return s; },
          [](const std::vector<std::string>& l) {
            std::string s = "[";
            for (size_t i = 0; i < l.size(); ++i) {
              if (i) s += ' ';
              s += l[i];
            }
            return s + "]";
          },
          [](const Error& e) { return e ? e.message() : std::string("<nil>"); },
      },
      v_);
}

bool Value::AppendJson(std::string& out) const {
  return std::visit(Overload{
                        [&](std::monostate) {
                          out += "null";
                          return true;
                        },
                        [&](bool b) {
                          out += b ? "true" : "false";
                          return true;
                        },
                        [&](int64_t i) {
                          char buf[24];
                          out.append(buf, std::to_chars(buf, buf + sizeof buf, i).ptr);
                          return true;
                        },
                        [&](uint64_t u) {
                          char buf[24];
                          out.append(buf, std::to_chars(buf, buf + sizeof buf, u).ptr);
                          return true;
                        },
                        [&](double d) {
                          if (!std::isfinite(d)) return false;
                          AppendNumber(out, d);
                          return true;
                        },
                        [&](const std::string& s) {
                          json::AppendQuoted(out, s);
                          return true;
                        },
                        [&](const std::vector<std::string>& l) {
                          out += '[';
                          for (size_t i = 0; i < l.size(); ++i) {
                            if (i) out += ',';
                            json::AppendQuoted(out, l[i]);
                          }
                          out += ']';
                          return true;
                        },
                        [&](const Error& e) {
                          if (e) {
                            json::AppendQuoted(out, e.message());
                          } else {
                            out += "null";
                          }
                          return true;
                        },
                    },
                    v_);
}

}  // namespace sdk::log
