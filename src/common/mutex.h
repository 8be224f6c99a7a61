// A mutex and its scoped lock, annotated for the thread-safety analysis
// (std::mutex of libstdc++ carries no annotations, and std::unique_lock of
// no standard library does).  For the library's own locks; the public
// classes keep their std::mutex members.
#ifndef QZTSDK_SRC_COMMON_MUTEX_H
#define QZTSDK_SRC_COMMON_MUTEX_H

#include <qztsdk/thread_annotations.h>

#include <condition_variable>
#include <mutex>

namespace qzt {
namespace internal {

class QZT_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() QZT_ACQUIRE() { m_mutex.lock(); }
    void unlock() QZT_RELEASE() { m_mutex.unlock(); }

private:
    friend class MutexLock;
    std::mutex m_mutex;
};

// Holds `mutex` for its scope.  wait() gives it up while it sleeps on a
// condition variable and holds it again when it returns; callers test their
// condition in a loop around it, in their own scope, where the analysis
// sees the lock held.
class QZT_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) QZT_ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
    ~MutexLock() QZT_RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void wait(std::condition_variable& condition) { condition.wait(m_lock); }

private:
    std::unique_lock<std::mutex> m_lock;
};

}  // namespace internal
}  // namespace qzt

#endif  // QZTSDK_SRC_COMMON_MUTEX_H
