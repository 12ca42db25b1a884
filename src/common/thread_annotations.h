#pragma once

// Clang's thread-safety attributes, so that the compiler checks which lock guards
// which member (the clang pass of the checks builds with -Wthread-safety). Other
// compilers see nothing. The names follow clang's documentation.

#if defined(__clang__)
#define NEXADEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NEXADEL_THREAD_ANNOTATION(x)
#endif

// On a class: it is a lock (named `x` in diagnostics).
#define CAPABILITY(x) NEXADEL_THREAD_ANNOTATION(capability(x))
// On a class: an object that holds a lock for its lifetime.
#define SCOPED_CAPABILITY NEXADEL_THREAD_ANNOTATION(scoped_lockable)

// On a member: read and written only with the lock held.
#define GUARDED_BY(x) NEXADEL_THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: what it points to is read and written only with the lock held.
#define PT_GUARDED_BY(x) NEXADEL_THREAD_ANNOTATION(pt_guarded_by(x))

// On a function: callers hold the lock (exclusively, or at least shared).
#define REQUIRES(...) NEXADEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) NEXADEL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: callers must not hold the lock (it takes it itself).
#define EXCLUDES(...) NEXADEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: it takes or gives back the lock.
#define ACQUIRE(...) NEXADEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) NEXADEL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) NEXADEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) NEXADEL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) NEXADEL_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) NEXADEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) NEXADEL_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// On a function: tells the analysis that the lock is held from here on (checked by
// the caller's logic, such as a condition variable's predicate).
#define ASSERT_CAPABILITY(x) NEXADEL_THREAD_ANNOTATION(assert_capability(x))
// On a function: it returns the lock named.
#define RETURN_CAPABILITY(x) NEXADEL_THREAD_ANNOTATION(lock_returned(x))

// On a function: not analysed (for the few places the analysis cannot follow).
#define NO_THREAD_SAFETY_ANALYSIS NEXADEL_THREAD_ANNOTATION(no_thread_safety_analysis)
