// Lock annotations for clang's thread-safety analysis.
//
// They say which lock guards a member and which lock a function expects,
// and clang checks them when the library is built with -Wthread-safety
// and QZT_THREAD_SAFETY_ANALYSIS defined (see tests/thread_safety.sh).  In
// every other build they expand to nothing, so they change neither the
// layout of a class nor any symbol.
#ifndef QZTSDK_THREAD_ANNOTATIONS_H
#define QZTSDK_THREAD_ANNOTATIONS_H

#if defined(__clang__) && defined(QZT_THREAD_SAFETY_ANALYSIS)
#define QZT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QZT_THREAD_ANNOTATION(x)
#endif

#define QZT_CAPABILITY(x) QZT_THREAD_ANNOTATION(capability(x))
#define QZT_SCOPED_CAPABILITY QZT_THREAD_ANNOTATION(scoped_lockable)
#define QZT_GUARDED_BY(x) QZT_THREAD_ANNOTATION(guarded_by(x))
#define QZT_PT_GUARDED_BY(x) QZT_THREAD_ANNOTATION(pt_guarded_by(x))
#define QZT_REQUIRES(...) QZT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QZT_EXCLUDES(...) QZT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QZT_ACQUIRE(...) QZT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QZT_RELEASE(...) QZT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QZT_RETURN_CAPABILITY(x) QZT_THREAD_ANNOTATION(lock_returned(x))
#define QZT_NO_THREAD_SAFETY_ANALYSIS QZT_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // QZTSDK_THREAD_ANNOTATIONS_H
