// libcurl, loaded on the first outgoing request instead of at start.
//
// libcurl brings about 25 shared libraries with it (two TLS stacks, Kerberos,
// LDAP, SSH, IDN, compression), several of which run initialisers when they
// are loaded. Loading them costs the process about 10 ms of CPU and 3 MiB of
// resident memory before it can answer the host, although only outgoing
// requests need them. The functions below stand in for the libcurl entry
// points the plugin calls: the first call loads libcurl and every call goes
// on to the library's own function. The executable is linked with
// --as-needed, so libcurl is no load-time dependency as long as each libcurl
// function the plugin calls is defined here; one that is not simply brings
// back the load-time dependency (and the start-up cost), nothing breaks.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The symbol version every libcurl entry point carries in the OpenSSL
// flavour of the library the plugin is built against.
constexpr const char* kVersion = "CURL_OPENSSL_4";
constexpr const char* kLibrary = "libcurl.so.4";

struct Library {
  void* handle = nullptr;
  std::string error;
};

const Library& Load() {
  static const Library lib = [] {
    Library l;
    l.handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!l.handle) {
      const char* e = dlerror();
      l.error = std::string("cannot load ") + kLibrary + ": " + (e ? e : "unknown error");
    }
    return l;
  }();
  return lib;
}

// Only reached once curl_global_init succeeded, that is with the library
// loaded: a missing function here means a different library than the one
// the plugin was built against, and there is no way to go on.
void* Resolve(const char* name) {
  const Library& lib = Load();
  void* fn = lib.handle ? dlvsym(lib.handle, name, kVersion) : nullptr;
  if (!fn) {
    std::fprintf(stderr, "libcurl: %s\n", lib.handle ? (std::string("no ") + name).c_str()
                                                     : lib.error.c_str());
    std::abort();
  }
  return fn;
}

template <class Fn>
Fn Get(const char* name) {
  return reinterpret_cast<Fn>(Resolve(name));
}

#define LAZY(name) static const auto real = Get<decltype(&::name)>(#name)

// The option setters take exactly one argument after the option: a long, a
// curl_off_t, an object or a function pointer, all passed in one 64-bit
// integer slot, so it is handed on as such.
void* OneArgument(std::va_list ap) { return va_arg(ap, void*); }

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  if (!Load().handle) {
    std::fprintf(stderr, "%s\n", Load().error.c_str());
    return CURLE_FAILED_INIT;
  }
  LAZY(curl_global_init);
  return real(flags);
}

const char* curl_easy_strerror(CURLcode code) {
  // Also asked for the failure of curl_global_init, library or not.
  if (!Load().handle) return "libcurl could not be loaded";
  LAZY(curl_easy_strerror);
  return real(code);
}

const char* curl_multi_strerror(CURLMcode code) {
  if (!Load().handle) return "libcurl could not be loaded";
  LAZY(curl_multi_strerror);
  return real(code);
}

CURL* curl_easy_init(void) {
  LAZY(curl_easy_init);
  return real();
}

void curl_easy_cleanup(CURL* h) {
  LAZY(curl_easy_cleanup);
  real(h);
}

void curl_easy_reset(CURL* h) {
  LAZY(curl_easy_reset);
  real(h);
}

CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  LAZY(curl_easy_setopt);
  std::va_list ap;
  va_start(ap, option);
  void* arg = OneArgument(ap);
  va_end(ap);
  return real(h, option, arg);
}

CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  LAZY(curl_easy_getinfo);
  std::va_list ap;
  va_start(ap, info);
  void* arg = OneArgument(ap);
  va_end(ap);
  return real(h, info, arg);
}

CURLcode curl_easy_perform(CURL* h) {
  LAZY(curl_easy_perform);
  return real(h);
}

CURLM* curl_multi_init(void) {
  LAZY(curl_multi_init);
  return real();
}

CURLMcode curl_multi_cleanup(CURLM* m) {
  LAZY(curl_multi_cleanup);
  return real(m);
}

CURLMcode curl_multi_setopt(CURLM* m, CURLMoption option, ...) {
  LAZY(curl_multi_setopt);
  std::va_list ap;
  va_start(ap, option);
  void* arg = OneArgument(ap);
  va_end(ap);
  return real(m, option, arg);
}

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  LAZY(curl_multi_add_handle);
  return real(m, h);
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  LAZY(curl_multi_remove_handle);
  return real(m, h);
}

CURLMcode curl_multi_perform(CURLM* m, int* running) {
  LAZY(curl_multi_perform);
  return real(m, running);
}

CURLMcode curl_multi_poll(CURLM* m, struct curl_waitfd extra[], unsigned int count, int timeoutMs,
                          int* numfds) {
  LAZY(curl_multi_poll);
  return real(m, extra, count, timeoutMs, numfds);
}

CURLMcode curl_multi_wakeup(CURLM* m) {
  LAZY(curl_multi_wakeup);
  return real(m);
}

CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
  LAZY(curl_multi_info_read);
  return real(m, left);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* s) {
  LAZY(curl_slist_append);
  return real(list, s);
}

void curl_slist_free_all(struct curl_slist* list) {
  LAZY(curl_slist_free_all);
  real(list);
}

CURLU* curl_url(void) {
  LAZY(curl_url);
  return real();
}

void curl_url_cleanup(CURLU* u) {
  LAZY(curl_url_cleanup);
  real(u);
}

CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
  LAZY(curl_url_set);
  return real(u, what, part, flags);
}

CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
  LAZY(curl_url_get);
  return real(u, what, part, flags);
}

const char* curl_url_strerror(CURLUcode code) {
  LAZY(curl_url_strerror);
  return real(code);
}

CURLSH* curl_share_init(void) {
  LAZY(curl_share_init);
  return real();
}

CURLSHcode curl_share_cleanup(CURLSH* sh) {
  LAZY(curl_share_cleanup);
  return real(sh);
}

CURLSHcode curl_share_setopt(CURLSH* sh, CURLSHoption option, ...) {
  LAZY(curl_share_setopt);
  std::va_list ap;
  va_start(ap, option);
  void* arg = OneArgument(ap);
  va_end(ap);
  return real(sh, option, arg);
}

const char* curl_share_strerror(CURLSHcode code) {
  if (!Load().handle) return "libcurl could not be loaded";
  LAZY(curl_share_strerror);
  return real(code);
}

CURLcode curl_easy_pause(CURL* h, int bitmask) {
  LAZY(curl_easy_pause);
  return real(h, bitmask);
}

CURLMcode curl_multi_wait(CURLM* m, struct curl_waitfd extra[], unsigned int count, int timeoutMs,
                          int* numfds) {
  LAZY(curl_multi_wait);
  return real(m, extra, count, timeoutMs, numfds);
}

CURLMcode curl_multi_timeout(CURLM* m, long* timeoutMs) {
  LAZY(curl_multi_timeout);
  return real(m, timeoutMs);
}

void curl_global_cleanup(void) {
  if (!Load().handle) return;
  LAZY(curl_global_cleanup);
  real();
}

curl_version_info_data* curl_version_info(CURLversion age) {
  LAZY(curl_version_info);
  return real(age);
}

void curl_free(void* p) {
  LAZY(curl_free);
  real(p);
}

}  // extern "C"
