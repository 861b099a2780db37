// dlopen for a static program: there is no dynamic loader to load with.
// OpenSSL reaches it only to load engines and provider modules, which this
// program never asks for (sdk/static/openssl.cpp keeps the configuration
// file, which could name some, from being read).
//
// The C library's own dlopen is linked anyway (its character set
// conversions use it), so defining dlopen here would not keep the linker
// from warning about OpenSSL's reference; the program is linked with
// --wrap=dlopen instead, which sends every reference here.
extern "C" void* __wrap_dlopen(const char*, int) { return nullptr; }
