// OpenSSL without its configuration file. The file's place is compiled into
// the library (the build machine's /usr/lib/ssl/openssl.cnf), which means
// nothing on another distribution, and what it may ask for (engines,
// provider modules) a static program cannot load. Initialising OpenSSL
// with NO_LOAD_CONFIG before anything else marks the configuration as done,
// so later initialisations (libcurl's, gRPC's) do not read it either.
#include <openssl/crypto.h>

namespace {

[[maybe_unused]] const bool kInitialised =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;

}  // namespace
