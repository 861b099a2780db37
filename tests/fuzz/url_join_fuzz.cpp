// URL joining (the login and GraphQL URLs from the configured domain) and
// path cleaning.
//
// Checks: cleaning is idempotent and its result is rooted, without empty,
// "." or ".." segments; a joined URL parses again, with the base's scheme,
// authority, query and fragment, and a path that cleaning leaves as it is
// (apart from the trailing slash an element ending in "/" asks for, and a
// "./" in front of a first segment with a colon);
// joining "" to a joined URL whose path has no trailing slash gives it back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "sdk/url/join.h"
#include "sdk/url/url.h"
#include "tests/fuzz/check.h"

namespace {

void CheckClean(std::string_view path) {
  const std::string once = sdk::url::CleanRootedPath(path);
  Check(!once.empty() && once.front() == '/');
  Check(once == "/" || once.back() != '/');
  Check(once.find("//") == std::string::npos);
  Check(once.find("/./") == std::string::npos && !once.ends_with("/."));
  Check(once.find("/../") == std::string::npos && !once.ends_with("/.."));
  Check(sdk::url::CleanRootedPath(once) == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string base = in.ConsumeRandomLengthString(512);
  const std::string elem = in.ConsumeRemainingBytesAsString();

  CheckClean(base);
  CheckClean(elem);

  auto joined = sdk::url::JoinPath(base, elem);
  auto b = sdk::url::Parse(base);
  if (!joined.ok()) {
    // Only a base that does not parse (user information included, as the
    // host reads it) fails the joining, with the parser's error.
    auto strict = sdk::url::ParseStrictUserinfo(base);
    Check(!strict.ok() && joined.error().message() == strict.error().message());
    return 0;
  }
  Check(b.ok());

  auto j = sdk::url::Parse(*joined);
  Check(j.ok());
  Check(j->scheme == b->scheme && j->hasAuthority == b->hasAuthority);
  Check(j->hasUserinfo == b->hasUserinfo && j->user == b->user && j->password == b->password);
  Check(j->host == b->host && j->asciiHost == b->asciiHost && j->port == b->port);
  Check(j->hasQuery == b->hasQuery && j->rawQuery == b->rawQuery);
  Check(j->hasFragment == b->hasFragment && j->fragment == b->fragment);

  std::string path = j->path;
  // "./" keeps a first segment with a colon from reading as a scheme.
  if (j->scheme.empty() && !j->hasAuthority && path.starts_with("./")) {
    Check(path.substr(2, path.find('/', 2)).find(':') != std::string::npos);
    path.erase(0, 2);
  }
  const bool rooted = path.starts_with('/');
  if (elem.ends_with('/') && path.size() > 1 && path.back() == '/') path.pop_back();
  if (rooted) {
    Check(sdk::url::CleanRootedPath(path) == path);
  } else if (!path.empty()) {
    Check(sdk::url::CleanRootedPath("/" + path) == "/" + path);
  }

  if (!elem.ends_with('/')) {
    auto twice = sdk::url::JoinPath(*joined, "");
    Check(twice.ok() && *twice == *joined);
  }
  return 0;
}
