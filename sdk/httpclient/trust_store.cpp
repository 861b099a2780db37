#include "sdk/httpclient/trust_store.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <filesystem>

#include "sdk/httpclient/transfer.h"

namespace sdk::httpclient {

const RootPlaces& SystemRootPlaces() {
  static const RootPlaces places{
      {
          "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine
          "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6
          "/etc/ssl/ca-bundle.pem",                             // openSUSE
          "/etc/pki/tls/cacert.pem",                            // OpenELEC
          "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7+
          "/etc/ssl/cert.pem",                                  // Alpine
      },
      {
          "/etc/ssl/certs",
          "/etc/pki/tls/certs",
      },
  };
  return places;
}

TlsRoots FindRoots(const RootPlaces& places) {
  TlsRoots r;
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) r.caFile = f;
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) r.caPath = d;
  if (!r.caFile.empty() || !r.caPath.empty()) return r;

  std::error_code ec;
  for (const auto& f : places.files) {
    if (std::filesystem::is_regular_file(f, ec)) {
      r.caFile = f;
      return r;
    }
  }
  for (const auto& d : places.dirs) {
    if (std::filesystem::is_directory(d, ec)) {
      r.caPath = d;
      return r;
    }
  }
  r.missing = "no trusted root certificates found: SSL_CERT_FILE and SSL_CERT_DIR are not set "
              "and none of these exists:";
  const char* sep = " ";
  for (const auto* list : {&places.files, &places.dirs}) {
    for (const auto& p : *list) {
      r.missing += sep;
      r.missing += p;
      sep = ", ";
    }
  }
  return r;
}

TrustStore::TrustStore(const TlsRoots& roots)
    : caFile_(roots.caFile), caPath_(roots.caPath), missing_(roots.missing) {}

TrustStore::~TrustStore() {
  if (store_) X509_STORE_free(store_);
}

Error TrustStore::Missing() const {
  return missing_.empty() ? Error() : Error::New(missing_);
}

X509_STORE* TrustStore::Get() {
  std::lock_guard lock(mu_);
  if (store_) return store_;
  const std::string& file = caFile_;
  const std::string& path = caPath_;
  if (file.empty() && path.empty()) return nullptr;
  X509_STORE* s = X509_STORE_new();
  if (!s) return nullptr;
  // The same loading and flags as libcurl's own store: a file that cannot
  // be read fails, directories are looked up lazily by subject hash.
  bool ok = true;
  if (!file.empty() && X509_STORE_load_file(s, file.c_str()) != 1) ok = false;
  if (ok && !path.empty() && X509_STORE_load_path(s, path.c_str()) != 1) ok = false;
  if (!ok) {
    ERR_clear_error();
    X509_STORE_free(s);
    return nullptr;  // tried again by the next request
  }
  X509_STORE_set_flags(s, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  store_ = s;
  return store_;
}

CURLcode TrustStore::OnSslContext(CURL*, void* sslCtx, void* store) {
  auto* s = static_cast<X509_STORE*>(store);
  if (X509_STORE_up_ref(s) != 1) return CURLE_OUT_OF_MEMORY;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslCtx), s);  // drops libcurl's empty one
  return CURLE_OK;
}

void TrustStore::Apply(CURL* e, bool tlsProxy) {
  X509_STORE* s = tlsProxy ? nullptr : Get();
  if (s) {
    // Nothing for libcurl to read: the context gets the shared store.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &TrustStore::OnSslContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, s);
    return;
  }
  const char* file = caFile_.empty() ? nullptr : caFile_.c_str();
  const char* path = caPath_.empty() ? nullptr : caPath_.c_str();
  curl_easy_setopt(e, CURLOPT_CAINFO, file);
  curl_easy_setopt(e, CURLOPT_CAPATH, path);
  if (tlsProxy) {
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, file);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, path);
  }
}

}  // namespace sdk::httpclient
