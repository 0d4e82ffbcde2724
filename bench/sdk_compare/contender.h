// Small helpers shared by the contender programs of bench_sdk_compare.
#pragma once

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace veltrix::benchsdk {

inline double MonoSeconds() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Peak resident memory of this program image in KiB (VmHWM). getrusage's
// figure would also count the image that ran before exec.
inline long PeakRSSKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char buf[256];
  long kib = -1;
  while (std::fgets(buf, sizeof buf, f) != nullptr) {
    if (std::strncmp(buf, "VmHWM:", 6) == 0) kib = std::strtol(buf + 6, nullptr, 10);
  }
  std::fclose(f);
  return kib;
}

}  // namespace veltrix::benchsdk
