// Which sanitizer this code is built with, the same way under g++ (which
// defines __SANITIZE_ADDRESS__ / __SANITIZE_THREAD__) and clang (which only
// answers __has_feature).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define SDK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SDK_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define SDK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SDK_TSAN 1
#endif
#endif
