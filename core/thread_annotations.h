// Clang's thread-safety attributes under short names. The clang-tsa build turns every mismatch
// into an error; other compilers see nothing.
#pragma once

#if defined(__clang__)
#define NUBO_TSA(x) __attribute__((x))
#else
#define NUBO_TSA(x)
#endif

#define CAPABILITY(x) NUBO_TSA(capability(x))
#define SCOPED_CAPABILITY NUBO_TSA(scoped_lockable)
#define GUARDED_BY(x) NUBO_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) NUBO_TSA(pt_guarded_by(x))
#define REQUIRES(...) NUBO_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) NUBO_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) NUBO_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) NUBO_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) NUBO_TSA(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) NUBO_TSA(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS NUBO_TSA(no_thread_safety_analysis)
