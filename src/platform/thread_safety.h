// Lock rules the compiler checks: clang's thread-safety attributes, as
// macros that expand to nothing on other compilers.
//
// A field marked GUARDED_BY(m) is read or written only while m is held; a
// function marked REQUIRES(m) is called only with m held; a lock marked
// ACQUIRED_BEFORE(n) / ACQUIRED_AFTER(n) is never taken in the other order
// (checked with -Wthread-safety-beta). NO_THREAD_SAFETY_ANALYSIS turns the
// checks off for one function and carries a one-line reason beside it.
#pragma once

#if defined(__clang__)
#define VADE_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VADE_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) VADE_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY VADE_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) VADE_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) VADE_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VADE_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VADE_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VADE_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VADE_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VADE_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VADE_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VADE_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VADE_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VADE_THREAD_ATTRIBUTE(no_thread_safety_analysis)
