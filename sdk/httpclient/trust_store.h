// The trusted roots of a client, read once and shared by every connection.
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

typedef struct x509_store_st X509_STORE;

namespace sdk::httpclient {

struct TlsRoots;

class TrustStore {
 public:
  explicit TrustStore(const TlsRoots& roots);
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // Sets the handle's trust options: the shared store when it could be
  // built, otherwise the file and directory for libcurl to read itself (so
  // that a missing or unreadable bundle fails the connection with
  // libcurl's own error, as before). A TLS proxy keeps libcurl's handling.
  void Apply(CURL* easy, bool tlsProxy);

 private:
  X509_STORE* Get();  // null when the roots cannot be read now
  static CURLcode OnSslContext(CURL*, void* sslCtx, void* store);

  const std::string caFile_;  // "" for none
  const std::string caPath_;  // "" for none; colon-separated
  const bool replaceDefaults_;
  std::mutex mu_;
  X509_STORE* store_ = nullptr;  // guarded by mu_ until set, then read-only
};

}  // namespace sdk::httpclient
