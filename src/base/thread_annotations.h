// Clang's thread-safety attributes, and the mutexes they can name.
//
// Members say which lock guards them (GUARDED_BY), functions which locks
// they need or must not hold (REQUIRES, EXCLUDES), so a clang build with
// -Wthread-safety (`make check-threads`) checks every access. Under other
// compilers the macros expand to nothing.
//
// libstdc++'s mutexes and locks are not annotated, so code locks through
// these instead:
//   base::Mutex        a std::mutex clang knows as a capability, with
//                      Wait/WaitFor/WaitUntil on a std::condition_variable
//   base::MutexLock    holds a Mutex for a scope
//   base::UniqueLock   the same, but may Unlock() early and Lock() again
//   base::SharedMutex  a std::shared_mutex; base::ReaderLock holds it
//                      shared for a scope, base::WriterLock exclusively
//
// A predicate handed to Wait* reads guarded members, so it says so:
//   mu_.Wait(cv_, [&]() REQUIRES(mu_) { return done_; });
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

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
#define REQUIRES_SHARED(...) VELTRIX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VELTRIX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VELTRIX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VELTRIX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VELTRIX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VELTRIX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VELTRIX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VELTRIX_THREAD_ANNOTATION(assert_capability(x))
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

  // Waits on `cv`: the mutex is let go while waiting and held again on
  // return (spurious wake-ups included, as std::condition_variable).
  void Wait(std::condition_variable& cv) REQUIRES(this) {
    Adopted l(mu_);
    cv.wait(l.lock);
  }
  template <class Rep, class Period>
  std::cv_status WaitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& d)
      REQUIRES(this) {
    Adopted l(mu_);
    return cv.wait_for(l.lock, d);
  }
  template <class Clock, class Duration>
  std::cv_status WaitUntil(std::condition_variable& cv,
                           const std::chrono::time_point<Clock, Duration>& t) REQUIRES(this) {
    Adopted l(mu_);
    return cv.wait_until(l.lock, t);
  }

  // The same until `done()` holds (checked with the mutex held); the timed
  // forms return done()'s last answer. The analysis cannot tell that the
  // caller's predicate needs this very mutex, so these bodies go unchecked;
  // the predicate itself is checked where it is written (REQUIRES(mu)).
  template <class Pred>
  void Wait(std::condition_variable& cv, Pred done) REQUIRES(this) NO_THREAD_SAFETY_ANALYSIS {
    Adopted l(mu_);
    cv.wait(l.lock, std::move(done));
  }
  template <class Rep, class Period, class Pred>
  bool WaitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& d, Pred done)
      REQUIRES(this) NO_THREAD_SAFETY_ANALYSIS {
    Adopted l(mu_);
    return cv.wait_for(l.lock, d, std::move(done));
  }
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& t,
                 Pred done) REQUIRES(this) NO_THREAD_SAFETY_ANALYSIS {
    Adopted l(mu_);
    return cv.wait_until(l.lock, t, std::move(done));
  }

 private:
  // The held mutex as the std::unique_lock a condition variable waits with;
  // it stays held (and owned by the caller's lock) when the wait returns.
  struct Adopted {
    explicit Adopted(std::mutex& mu) : lock(mu, std::adopt_lock) {}
    ~Adopted() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };

  std::mutex mu_;
};

// Tells MutexLock to take over a mutex the caller already holds
// (`if (mu.try_lock()) { MutexLock held(mu, kAdoptLock); ... }`).
struct AdoptLock {
  explicit AdoptLock() = default;
};
inline constexpr AdoptLock kAdoptLock{};

// Holds a Mutex for a scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  MutexLock(Mutex& mu, AdoptLock) REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds a Mutex for a scope, and may let it go early (Unlock) and take it
// again (Lock); the destructor lets it go if held.
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~UniqueLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void Unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A reader/writer mutex.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex shared (readers) for a scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex exclusively (a writer) for a scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace veltrix::base
