#pragma once
// Clang's thread-safety annotations: which lock guards a field, which a function needs
// held, which it takes or lets go. Clang builds check them (-Wthread-safety, an error
// there like every warning); other compilers see nothing.

#if defined(__clang__)
#define KESTO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KESTO_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define CAPABILITY(name) KESTO_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock for their lifetime (or until told to let go).
#define SCOPED_CAPABILITY KESTO_THREAD_ANNOTATION(scoped_lockable)
// The field is read and written only with the lock held.
#define GUARDED_BY(lock) KESTO_THREAD_ANNOTATION(guarded_by(lock))
// The function must be called with the lock held and returns with it held.
#define REQUIRES(...) KESTO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function must be called without the lock (it takes it itself).
#define EXCLUDES(...) KESTO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes the lock and returns with it held.
#define ACQUIRE(...) KESTO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function lets go of the lock, which it was called with.
#define RELEASE(...) KESTO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function takes the lock when it returns true.
#define TRY_ACQUIRE(...) KESTO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
