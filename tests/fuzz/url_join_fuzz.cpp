// URL joining (the login and GraphQL URLs from the configured domain) and
// path cleaning.
//
// Checks: cleaning is idempotent and its result is rooted, without empty,
// "." or ".." segments; a joined URL parses again, with the base's scheme,
// authority, query and fragment, and a path that cleaning leaves as it is
// (apart from the trailing slash an element ending in "/" asks for);
// joining "" to a joined URL whose path has no trailing slash gives it back.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "sdk/url/join.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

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
  auto baseParsed = boost::urls::parse_uri_reference(base);
  if (!joined.ok()) {
    // Only a base that does not parse fails the joining.
    Check(joined.error().message().starts_with("parse \""));
    return 0;
  }
  Check(baseParsed.has_value());
  const boost::urls::url_view& b = *baseParsed;

  auto again = boost::urls::parse_uri_reference(*joined);
  Check(again.has_value());
  const boost::urls::url_view& j = *again;
  Check(j.has_scheme() == b.has_scheme() && j.scheme() == b.scheme());
  Check(j.has_authority() == b.has_authority() && j.encoded_authority() == b.encoded_authority());
  Check(j.has_query() == b.has_query() && j.encoded_query() == b.encoded_query());
  Check(j.has_fragment() == b.has_fragment() && j.encoded_fragment() == b.encoded_fragment());

  std::string path(j.encoded_path());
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
