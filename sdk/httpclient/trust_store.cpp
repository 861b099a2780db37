#include "sdk/httpclient/trust_store.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "sdk/httpclient/transfer.h"

namespace sdk::httpclient {
namespace {

// libcurl's built-in locations, used when the environment names none.
void DefaultLocations(std::string& file, std::string& path) {
  CURL* e = curl_easy_init();
  if (!e) return;
  char* f = nullptr;
  char* p = nullptr;
  curl_easy_getinfo(e, CURLINFO_CAINFO, &f);
  curl_easy_getinfo(e, CURLINFO_CAPATH, &p);
  if (f) file = f;
  if (p) path = p;
  curl_easy_cleanup(e);
}

}  // namespace

TrustStore::TrustStore(const TlsRoots& roots)
    : caFile_(roots.caFile), caPath_(roots.caPath), replaceDefaults_(roots.replaceDefaults) {}

TrustStore::~TrustStore() {
  if (store_) X509_STORE_free(store_);
}

X509_STORE* TrustStore::Get() {
  std::lock_guard lock(mu_);
  if (store_) return store_;
  std::string file = caFile_, path = caPath_;
  if (!replaceDefaults_) DefaultLocations(file, path);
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
  if (replaceDefaults_) {
    curl_easy_setopt(e, CURLOPT_CAINFO, caFile_.empty() ? nullptr : caFile_.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, caPath_.empty() ? nullptr : caPath_.c_str());
  }
}

}  // namespace sdk::httpclient
