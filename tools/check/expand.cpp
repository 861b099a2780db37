#include "tools/check/expand.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace check {
namespace {

constexpr size_t kMaxFileBytes = 1 << 20;

bool WordChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Names a shell gives one character: $1, $*, ${?}, ...
bool SpecialVar(char c) { return std::strchr("*#$@!?-0123456789", c) != nullptr && c != '\0'; }

// One match of the host's pattern \$(|__\w+){([^}]+)}.
struct Reference {
  std::string whole;   // the text matched
  std::string prefix;  // "" or "__<word>"
  std::string arg;     // between the braces
};

// Every match, left to right, not overlapping, as a regular-expression
// search for the pattern finds them.
std::vector<Reference> FindReferences(std::string_view s) {
  std::vector<Reference> out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '$') {
      ++i;
      continue;
    }
    size_t brace = std::string_view::npos;
    if (i + 1 < s.size() && s[i + 1] == '{') {
      brace = i + 1;
    } else if (s.substr(i + 1, 2) == "__") {
      size_t k = i + 3;
      while (k < s.size() && WordChar(s[k])) ++k;
      if (k > i + 3 && k < s.size() && s[k] == '{') brace = k;
    }
    size_t close = brace == std::string_view::npos ? brace : s.find('}', brace + 1);
    if (close == std::string_view::npos || close == brace + 1) {
      ++i;
      continue;
    }
    out.push_back({std::string(s.substr(i, close + 1 - i)), std::string(s.substr(i + 1, brace - i - 1)),
                   std::string(s.substr(brace + 1, close - brace - 1))});
    i = close + 1;
  }
  return out;
}

class Expander {
 public:
  Expander(const Sources& sources, Expansion& result) : sources_(sources), result_(result) {}

  std::string Variable(const std::string& name, bool hostnameWhenEmpty = false) {
    std::optional<std::string> v;
    if (name.find('\0') == std::string::npos && sources_.env) v = sources_.env(name);
    if (hostnameWhenEmpty && v.value_or("").empty() && sources_.hostname) return sources_.hostname();
    if (!v) Unset(name);
    return v.value_or("");
  }

  // Step 2 for one expander: the matches are those of the text as it was
  // before this expander ran; each replaces its first occurrence in the text
  // as it is now.
  bool Apply(std::string& s, bool env) {
    for (const auto& ref : FindReferences(s)) {
      std::string updated;
      if (env && (ref.prefix.empty() || ref.prefix == "__env")) {
        updated = Variable(ref.arg, ref.arg == "HOSTNAME");
      } else if (!env && ref.prefix == "__file") {
        auto text = sources_.readFile ? sources_.readFile(ref.arg) : Error::New("no files");
        if (!text.ok()) {
          result_.unreadableFile = ref.arg;
          result_.fileError = text.error().message();
          return false;
        }
        updated = Trim(*text);
      } else {
        continue;
      }
      if (auto at = s.find(ref.whole); at != std::string::npos) {
        s.replace(at, ref.whole.size(), updated);
      }
    }
    return true;
  }

  // Step 3, as a shell-style expansion of $NAME, ${NAME} and $<special>.
  std::string Shell(std::string_view s) {
    std::string out;
    size_t i = 0;
    for (size_t j = 0; j < s.size(); ++j) {
      if (s[j] != '$' || j + 1 >= s.size()) continue;
      out.append(s.substr(i, j - i));
      std::string_view rest = s.substr(j + 1);
      std::string name;
      size_t width = 0;
      if (rest[0] == '{') {
        if (rest.size() > 2 && SpecialVar(rest[1]) && rest[2] == '}') {
          name = rest.substr(1, 1);
          width = 3;
        } else {
          size_t close = rest.find('}', 1);
          if (close == std::string_view::npos) {
            width = 1;  // "${" without its end: both characters go
          } else if (close == 1) {
            width = 2;  // "${}" goes
          } else {
            name = rest.substr(1, close - 1);
            width = close + 1;
          }
        }
      } else if (SpecialVar(rest[0])) {
        name = rest.substr(0, 1);
        width = 1;
      } else {
        while (width < rest.size() && WordChar(rest[width])) ++width;
        name = rest.substr(0, width);
      }
      if (!name.empty()) {
        out += Variable(name);
      } else if (width == 0) {
        out += '$';  // not followed by a name: stays
      }
      j += width;
      i = j + 1;
    }
    if (i < s.size()) out.append(s.substr(i));
    return out;
  }

 private:
  static std::string Trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    size_t b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos) return "";
    return std::string(s.substr(b, s.find_last_not_of(kSpace) + 1 - b));
  }
  void Unset(const std::string& name) {
    if (std::find(result_.unset.begin(), result_.unset.end(), name) == result_.unset.end()) {
      result_.unset.push_back(name);
    }
  }

  const Sources& sources_;
  Expansion& result_;
};

Result<std::string> ReadSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::New(std::strerror(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Error::New(e == EAGAIN ? "not a file that can be read now" : std::strerror(e));
    }
    if (n == 0) break;
    text.append(buf, size_t(n));
    if (text.size() > kMaxFileBytes) {
      ::close(fd);
      return Error::New("larger than 1 MiB");
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

Sources ProcessSources() {
  Sources s;
  s.env = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  s.readFile = ReadSmallFile;
  s.hostname = [] {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return std::string();
    return std::string(name);
  };
  return s;
}

namespace {

// Step 1: the text between the "$$"s, each piece handed to `expand`, which
// returns the piece's expansion or nothing to stop; a literal "$" for each
// cut. Nothing when `expand` stopped.
template <class ExpandPiece>
std::optional<std::string> ForEachPiece(std::string_view text, ExpandPiece expand) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t cut = text.find("$$", start);
    std::string piece(text.substr(start, cut == std::string_view::npos ? cut : cut - start));
    std::optional<std::string> expanded = expand(piece);
    if (!expanded) return std::nullopt;
    out += *expanded;
    if (cut == std::string_view::npos) break;
    out += '$';
    start = cut + 2;
  }
  return out;
}

}  // namespace

Expansion Expand(std::string_view text, const Sources& sources) {
  Expansion result;
  Expander expander(sources, result);
  auto out = ForEachPiece(text, [&](std::string& piece) -> std::optional<std::string> {
    if (!expander.Apply(piece, true) || !expander.Apply(piece, false)) return std::nullopt;
    return expander.Shell(piece);
  });
  if (out) result.value = std::move(*out);
  return result;
}

std::vector<std::string> WrittenVariables(std::string_view text) {
  // Expanded where no variable is set and no file is read, every name met
  // is one the text writes.
  const Sources none;
  Expansion names;
  Expander expander(none, names);
  ForEachPiece(text, [&](std::string& piece) -> std::optional<std::string> {
    expander.Apply(piece, true);
    return expander.Shell(piece);
  });
  return names.unset;
}

}  // namespace check
