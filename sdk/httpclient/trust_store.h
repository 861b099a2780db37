// The trusted roots of a client: where they are, and the store read from
// there once and shared by every connection.
//
// Where: SSL_CERT_FILE and SSL_CERT_DIR when either is set, else the first
// of the places where the distributions keep their roots that exists.
// libcurl is built without default locations of its own, since the build
// machine's would mean nothing on another distribution.
//
// libcurl builds a certificate store for each handle (its CA cache lives in
// the handle's multi, and every pooled handle has a multi of its own), so a
// root bundle of the system's size would be read and parsed again for
// every new connection. Instead the store is built here once, from the same
// files and directories libcurl would read, and handed to each TLS context
// through CURLOPT_SSL_CTX_FUNCTION.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/core/result.h"

typedef struct x509_store_st X509_STORE;

namespace sdk::httpclient {

struct TlsRoots {
  std::string caFile;  // "" for none
  std::string caPath;  // "" for none; colon-separated directories
  std::string missing;  // why there are none; "" when there are
};

// Bundle files and certificate directories, each list in the order tried.
struct RootPlaces {
  std::vector<std::string> files;
  std::vector<std::string> dirs;
};

// Where the common distributions keep the system's trusted roots.
const RootPlaces& SystemRootPlaces();

// SSL_CERT_FILE and SSL_CERT_DIR when either is set (even when what they
// name cannot be read: the connections then fail with the reason); else the
// first file of `places` that exists, else its first directory that exists;
// else no roots, and `missing` names the places looked at.
TlsRoots FindRoots(const RootPlaces& places);

class TrustStore {
 public:
  explicit TrustStore(const TlsRoots& roots);
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // Why no TLS connection can be verified (no roots found), or no error.
  Error Missing() const;

  // Sets the handle's trust options: the shared store when it could be
  // built, otherwise the file and directory for libcurl to read itself (so
  // that an unreadable bundle fails the connection with libcurl's own
  // error). A TLS proxy gets the same file and directory, read by libcurl.
  void Apply(CURL* easy, bool tlsProxy);

 private:
  X509_STORE* Get();  // null when the roots cannot be read now
  static CURLcode OnSslContext(CURL*, void* sslCtx, void* store);

  const std::string caFile_;  // "" for none
  const std::string caPath_;  // "" for none; colon-separated
  const std::string missing_;
  std::mutex mu_;
  X509_STORE* store_ = nullptr;  // guarded by mu_ until set, then read-only
};

}  // namespace sdk::httpclient
