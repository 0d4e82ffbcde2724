// Clang's thread-safety attributes, and a mutex they can name.
//
// Members say which lock guards them (GUARDED_BY), functions which locks
// they need or must not hold (REQUIRES, EXCLUDES), so a clang build with
// -Wthread-safety checks every access. Under other compilers the macros
// expand to nothing.
//
// base::Mutex is a std::mutex that clang knows as a capability (libstdc++'s
// std::mutex is not annotated); base::MutexLock holds one for a scope.
// Mutex meets BasicLockable, so std::unique_lock<base::Mutex> and
// std::condition_variable_any work with it as well.
#pragma once

#include <mutex>

#if defined(__clang__)
#define VELTRIX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELTRIX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VELTRIX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VELTRIX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VELTRIX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VELTRIX_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VELTRIX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VELTRIX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VELTRIX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VELTRIX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VELTRIX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VELTRIX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VELTRIX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VELTRIX_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VELTRIX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace veltrix::base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace veltrix::base
