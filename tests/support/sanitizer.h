// Whether this build runs under a sanitizer, for tests whose work is counted
// in rounds or bounded in time: under AddressSanitizer or ThreadSanitizer
// everything runs several times slower, so such tests do fewer rounds (the
// same checks) rather than overrun their time limit.
#pragma once

namespace veltrix::testing_sanitizer {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// ThreadSanitizer alone: its instrumentation of every memory access makes
// bulk copies (a body of a hundred megabytes) slower than any sane bound.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitized = true;
#else
inline constexpr bool kThreadSanitized = false;
#endif
#else
inline constexpr bool kThreadSanitized = false;
#endif

// A time bound of a plain build, stretched to fit a sanitizer's slowdown.
template <class Duration>
constexpr Duration Bound(Duration normal) {
  return kSanitized ? normal * 4 : normal;
}

// `normal` rounds in a plain build, a quarter of them (at least one) under
// a sanitizer.
constexpr int Rounds(int normal) { return kSanitized ? (normal / 4 > 0 ? normal / 4 : 1) : normal; }

}  // namespace veltrix::testing_sanitizer
