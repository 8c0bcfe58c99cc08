#pragma once
// What a mutex guards, written where clang's thread-safety analysis checks it (-Wthread-safety, run over the
// files that use these marks by the clang build's `threads.*` test; other compilers ignore them).
//
// A field marked VELMOR_GUARDED_BY(mutex_) is read and written only while `mutex_` is held; a function
// marked VELMOR_REQUIRES(mutex_) is called only with it held. The analysis sees a lock only through types
// that say what they do: support::Mutex and support::MutexLock below (std::mutex and std::lock_guard of
// libstdc++ carry no marks).
//
// Snapshot state, the pattern for state read off its strand: it is written on the strand, and read
// anywhere under its mutex. The writer changes the state and takes the mutex for each change it publishes
// (never across an await or a call out); readers on other threads (a synchronous getter, a UI, a test)
// copy what they need under the same mutex and never write. The strand's own reads take the mutex too, so
// that the fields can carry VELMOR_GUARDED_BY and the analysis checks every use. State that several threads
// change (the capture pipeline's) is a core without threads or clock: each thread hands it its event in one
// step under the mutex and carries out the answer after, never under it.
#include <mutex>

#if defined(__clang__)
#define VELMOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELMOR_THREAD_ANNOTATION(x)
#endif

#define VELMOR_CAPABILITY(x) VELMOR_THREAD_ANNOTATION(capability(x))
#define VELMOR_SCOPED_CAPABILITY VELMOR_THREAD_ANNOTATION(scoped_lockable)
#define VELMOR_GUARDED_BY(x) VELMOR_THREAD_ANNOTATION(guarded_by(x))
#define VELMOR_PT_GUARDED_BY(x) VELMOR_THREAD_ANNOTATION(pt_guarded_by(x))
#define VELMOR_REQUIRES(...) VELMOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VELMOR_EXCLUDES(...) VELMOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VELMOR_ACQUIRE(...) VELMOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VELMOR_RELEASE(...) VELMOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VELMOR_TRY_ACQUIRE(...) VELMOR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VELMOR_NO_THREAD_SAFETY_ANALYSIS VELMOR_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace velmor::support {

// std::mutex as the analysis sees it. Also a BasicLockable, for std::condition_variable_any.
class VELMOR_CAPABILITY("mutex") Mutex {
  public:
    void lock() VELMOR_ACQUIRE() { mutex_.lock(); }
    void unlock() VELMOR_RELEASE() { mutex_.unlock(); }
    bool try_lock() VELMOR_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  private:
    std::mutex mutex_;
};

// Holds a Mutex for its scope (std::lock_guard for Mutex).
class VELMOR_SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) VELMOR_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() VELMOR_RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    Mutex& mutex_;
};

}  // namespace velmor::support
