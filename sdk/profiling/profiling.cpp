#include "sdk/profiling/profiling.h"

namespace sdk::profiling {

Error StartFromEnvironment() { return {}; }

}  // namespace sdk::profiling
