// The host's expansion of provisioning values, step for step:
//
//   1. the text is cut at every "$$" (each one becomes a literal "$" at the end);
//   2. in each piece, ${NAME} and $__env{NAME} take the environment variable
//      (HOSTNAME, when empty, the machine's name), then $__file{path} takes the
//      file's text without surrounding white space;
//   3. then $NAME and ${NAME} are expanded again as a shell would (the text a
//      variable or a file gave is read again, so a "$" in it starts a name).
//
// A variable that is not set counts as empty; its name is reported so that
// the caller can warn. A file that cannot be read fails the value.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/result.h"

namespace check {

using sdk::Error;
using sdk::Result;

// The value of an environment variable, or nullopt when it is not set.
using LookupEnv = std::function<std::optional<std::string>(const std::string& name)>;

// Where expanded values come from.
struct Sources {
  LookupEnv env;
  // The text of a file; an error says why it cannot be read (not the path).
  std::function<Result<std::string>(const std::string& path)> readFile;
  std::function<std::string()> hostname;
};

// The process's environment, files (at most 1 MiB) and host name.
Sources ProcessSources();

struct Expansion {
  std::string value;
  // Variables that were not set, each once, in the order met.
  std::vector<std::string> unset;
  // When a $__file{...} could not be read: its path and why. `value` is then
  // meaningless.
  std::optional<std::string> unreadableFile;
  std::string fileError;

  bool ok() const { return !unreadableFile; }
};

Expansion Expand(std::string_view text, const Sources& sources);

// The variables the text refers to as written ($NAME, ${NAME},
// $__env{NAME}), as against names put together from the text a variable or
// a file gave.
std::vector<std::string> WrittenVariables(std::string_view text);

}  // namespace check
