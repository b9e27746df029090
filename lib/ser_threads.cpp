// Threads layer: detached threads, the signal event and the timed lock.
// Every deadline is taken from the monotonic clock, so that a change of the
// wall clock neither stretches nor cuts a time-out.
#include <pthread.h>

#include <cerrno>
#include <cstdint>

#include "ser_vela_internal.h"

namespace ser {

void monotonic_now(time_t *sec, long *usec) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    *sec = now.tv_sec;
    *usec = now.tv_nsec / 1000;
}

long ms_since(time_t sec, long usec) {
    time_t now_sec = 0;
    long now_usec = 0;
    monotonic_now(&now_sec, &now_usec);
    return static_cast<long>(now_sec - sec) * 1000 + (now_usec - usec) / 1000;
}

timespec deadline_after(time_t now_sec, long now_usec, unsigned timeout_ms) {
    // At most 999,000,000 + 999,999,000: fits comfortably in 64 bits.
    int64_t ns =
        static_cast<int64_t>(timeout_ms % 1000) * 1000000 + static_cast<int64_t>(now_usec) * 1000;
    timespec deadline{};
    deadline.tv_sec =
        now_sec + static_cast<time_t>(timeout_ms / 1000) + static_cast<time_t>(ns / 1000000000);
    deadline.tv_nsec = static_cast<long>(ns % 1000000000);
    return deadline;
}

unsigned ms_until(const timespec &deadline, time_t now_sec, long now_usec) {
    int64_t left = (static_cast<int64_t>(deadline.tv_sec) - now_sec) * 1000 +
                   deadline.tv_nsec / 1000000 - now_usec / 1000;
    if (left <= 0) return 0;
    return left > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(left);
}

}  // namespace ser

namespace {

timespec deadline_from_now(const int *timeout_ms) {
    time_t sec = 0;
    long usec = 0;
    ser::monotonic_now(&sec, &usec);
    return ser::deadline_after(sec, usec, static_cast<unsigned>(*timeout_ms));
}

// Writes the milliseconds left before `deadline` back into the caller's
// time-out, as an unsigned count.
void store_remaining(int *timeout_ms, const timespec &deadline) {
    time_t sec = 0;
    long usec = 0;
    ser::monotonic_now(&sec, &usec);
    *timeout_ms = static_cast<int>(ser::ms_until(deadline, sec, usec));
}

// A condition variable whose timed waits measure the monotonic clock.
int init_monotonic_cond(pthread_cond_t *cond) {
    pthread_condattr_t attr;
    if (::pthread_condattr_init(&attr) != 0) return -1;
    int rc = ::pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0) rc = ::pthread_cond_init(cond, &attr);
    ::pthread_condattr_destroy(&attr);
    return rc == 0 ? 0 : -1;
}

// A mutex and its monotonic condition; on failure neither is left made.
int init_mutex_and_cond(pthread_mutex_t *mutex, pthread_cond_t *cond) {
    if (::pthread_mutex_init(mutex, nullptr) != 0) return -1;
    if (init_monotonic_cond(cond) != 0) {
        ::pthread_mutex_destroy(mutex);
        return -1;
    }
    return 0;
}

// One wait on `cond`: 0 woken, 1 deadline passed, -1 failure.
int wait_once(pthread_cond_t *cond, pthread_mutex_t *mutex, const timespec *deadline) {
    int rc = deadline != nullptr ? ::pthread_cond_timedwait(cond, mutex, deadline)
                                 : ::pthread_cond_wait(cond, mutex);
    if (rc == 0) return 0;
    return rc == ETIMEDOUT ? 1 : -1;
}

}  // namespace

namespace ser {

int mutex_wait_unless(ser_mutex *lock,
                      int *timeout_ms,
                      const std::atomic<int> *word,
                      int cancel_value) {
    if (lock == nullptr) return -1;
    // The deadline is fixed before the mutex is taken, so that time spent
    // getting the mutex counts against the time-out, and it stays fixed
    // across wake-ups in which another thread took the lock first.
    timespec deadline{};
    if (timeout_ms != nullptr) deadline = deadline_from_now(timeout_ms);
    if (::pthread_mutex_lock(&lock->mutex) != 0) return -1;

    // The cancel word is tested under the mutex before every wait; whoever
    // sets it broadcasts under the same mutex, so no waiter sleeps through it.
    int rc = 0;
    for (;;) {
        if (word != nullptr && word->load() == cancel_value) {
            // A release may have woken this waiter alone: pass that on.
            if (lock->busy == 0) ::pthread_cond_signal(&lock->cond);
            rc = -1;
            break;
        }
        if (lock->busy == 0) break;
        rc = wait_once(&lock->cond, &lock->mutex, timeout_ms != nullptr ? &deadline : nullptr);
        if (rc != 0) break;
    }
    bool acquired = rc == 0;
    if (acquired) {
        lock->busy = 1;
        if (timeout_ms != nullptr) store_remaining(timeout_ms, deadline);
    }
    if (::pthread_mutex_unlock(&lock->mutex) != 0) {
        if (acquired) lock->busy = 0;
        return -1;
    }
    return rc;
}

void mutex_wake_waiters(ser_mutex *lock) {
    if (::pthread_mutex_lock(&lock->mutex) != 0) return;
    ::pthread_cond_broadcast(&lock->cond);
    ::pthread_mutex_unlock(&lock->mutex);
}

}  // namespace ser

SER_API int ser_thread_create(void *(*routine)(void *), void *arg) {
    if (routine == nullptr) return -1;
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return -1;
    int rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc == 0) {
        pthread_t thread;
        rc = ::pthread_create(&thread, &attr, routine, arg);
    }
    ::pthread_attr_destroy(&attr);
    return rc == 0 ? 0 : -1;
}

// ---- signal event --------------------------------------------------------

SER_API int ser_event_init(ser_event *event) {
    if (event == nullptr) return -1;
    return init_mutex_and_cond(&event->mutex, &event->cond);
}

SER_API int ser_event_prewait(ser_event *event) {
    if (event == nullptr) return -1;
    return ::pthread_mutex_lock(&event->mutex) == 0 ? 0 : -1;
}

SER_API int ser_event_wait(ser_event *event, int *timeout_ms) {
    if (event == nullptr) return -1;
    if (timeout_ms == nullptr) return wait_once(&event->cond, &event->mutex, nullptr);
    timespec deadline = deadline_from_now(timeout_ms);
    int rc = wait_once(&event->cond, &event->mutex, &deadline);
    if (rc == 0) store_remaining(timeout_ms, deadline);
    return rc;
}

SER_API int ser_event_broadcast(ser_event *event) {
    if (event == nullptr) return -1;
    return ::pthread_cond_broadcast(&event->cond) == 0 ? 0 : -1;
}

SER_API int ser_event_release(ser_event *event) {
    if (event == nullptr) return -1;
    return ::pthread_mutex_unlock(&event->mutex) == 0 ? 0 : -1;
}

SER_API int ser_event_destroy(ser_event *event) {
    if (event == nullptr) return -1;
    if (::pthread_cond_destroy(&event->cond) != 0) return -1;
    return ::pthread_mutex_destroy(&event->mutex) == 0 ? 0 : -1;
}

// ---- timed lock ------------------------------------------------------------

SER_API int ser_mutex_init(ser_mutex *lock) {
    if (lock == nullptr) return -1;
    if (init_mutex_and_cond(&lock->mutex, &lock->cond) != 0) return -1;
    lock->busy = 0;
    return 0;
}

SER_API int ser_mutex_wait(ser_mutex *lock, int *timeout_ms) {
    return ser::mutex_wait_unless(lock, timeout_ms, nullptr, 0);
}

SER_API int ser_mutex_release(ser_mutex *lock) {
    if (lock == nullptr) return -1;
    if (::pthread_mutex_lock(&lock->mutex) != 0) return -1;
    lock->busy = 0;
    int signalled = ::pthread_cond_signal(&lock->cond);
    int unlocked = ::pthread_mutex_unlock(&lock->mutex);
    return signalled == 0 && unlocked == 0 ? 0 : -1;
}

SER_API int ser_mutex_destroy(ser_mutex *lock) {
    if (lock == nullptr) return -1;
    if (::pthread_mutex_destroy(&lock->mutex) != 0) return -1;
    return ::pthread_cond_destroy(&lock->cond) == 0 ? 0 : -1;
}
