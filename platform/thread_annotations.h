#pragma once
// Lock rules the compiler checks: clang's thread-safety analysis (-Wthread-safety) reads these
// attributes; other compilers (GCC, MinGW) see nothing. A member marked GUARDED_BY(m) may only
// be touched with m held, a function marked REQUIRES(m) only be called with m held.
#if defined(__clang__)
#define ORL_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define ORL_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) ORL_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY ORL_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) ORL_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) ORL_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ORL_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ORL_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ORL_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ORL_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) ORL_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ORL_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ORL_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ORL_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORL_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ORL_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ORL_THREAD_ATTRIBUTE(assert_capability(x))
#define RETURN_CAPABILITY(x) ORL_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ORL_THREAD_ATTRIBUTE(no_thread_safety_analysis)
