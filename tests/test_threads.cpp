// Threads layer: deadline arithmetic, detached threads, the signal event's
// timed waits and the timed lock.
//
// Helper threads prove that a waiter is asleep before they act: a waiter
// holds the event's mutex until its wait gives it up, so a helper that gets
// the mutex knows the waiter is inside the wait and its deadline is set.
// Where a delay is what a case is about, the helper sleeps, never the test.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ser_vela.h"
#include "ser_vela_internal.h"
#include "test_util.h"

namespace {

using std::chrono::milliseconds;
using testutil::Clock;
using testutil::elapsed_ms;
using namespace std::chrono_literals;

constexpr unsigned kMaxMs = 4294967295u;  // a time-out of -1 read as unsigned

// ---- deadline arithmetic ----------------------------------------------------

struct DeadlineCase {
    const char *name;
    time_t now_sec;
    long now_usec;
    unsigned timeout_ms;
    time_t deadline_sec;
    long deadline_nsec;
};

constexpr DeadlineCase kDeadlineCases[] = {
    {"NanosecondCarryMovesIntoSeconds", 10, 600000, 1500, 12, 100000000},
    {"ZeroMsIsNow", 5, 250000, 0, 5, 250000000},
    {"WholeSeconds", 0, 0, 2000, 2, 0},
    {"LargestNanosecondSum", 7, 999999, 999, 8, 998999000},
    {"MinusOneReadAsUnsigned", 100, 0, kMaxMs, 4295067, 295000000},
    {"MinusOneWithCarry", 100, 999999, kMaxMs, 4295068, 294999000},
};

void PrintTo(const DeadlineCase &c, std::ostream *os) { *os << c.name; }

class DeadlineAfter : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(DeadlineAfter, SplitsTheTimeoutIntoSecondsAndNanoseconds) {
    const DeadlineCase &c = GetParam();
    timespec deadline = ser::deadline_after(c.now_sec, c.now_usec, c.timeout_ms);
    EXPECT_EQ(deadline.tv_sec, c.deadline_sec);
    EXPECT_EQ(deadline.tv_nsec, c.deadline_nsec);
    // Measured from the same instant, the whole time-out is still left.
    EXPECT_EQ(ser::ms_until(deadline, c.now_sec, c.now_usec), c.timeout_ms);
}

INSTANTIATE_TEST_SUITE_P(Table,
                         DeadlineAfter,
                         ::testing::ValuesIn(kDeadlineCases),
                         [](const ::testing::TestParamInfo<DeadlineCase> &case_info) {
                             return std::string(case_info.param.name);
                         });

struct RemainingCase {
    const char *name;
    timespec deadline;
    time_t now_sec;
    long now_usec;
    unsigned expected_ms;
};

constexpr RemainingCase kRemainingCases[] = {
    {"AcrossSeconds", {12, 100000000}, 10, 600000, 1500},
    {"OneMillisecondLeft", {10, 500000000}, 10, 499000, 1},
    {"SubMillisecondsTruncate", {10, 500999999}, 10, 999, 500},
    {"AtTheDeadline", {10, 500000000}, 10, 500000, 0},
    {"JustPast", {10, 500000000}, 10, 501000, 0},
    {"LongPast", {10, 0}, 1000000, 0, 0},
};

void PrintTo(const RemainingCase &c, std::ostream *os) { *os << c.name; }

class MsUntil : public ::testing::TestWithParam<RemainingCase> {};

TEST_P(MsUntil, CountsWholeMillisecondsAndNeverGoesBelowZero) {
    const RemainingCase &c = GetParam();
    EXPECT_EQ(ser::ms_until(c.deadline, c.now_sec, c.now_usec), c.expected_ms);
}

INSTANTIATE_TEST_SUITE_P(Table,
                         MsUntil,
                         ::testing::ValuesIn(kRemainingCases),
                         [](const ::testing::TestParamInfo<RemainingCase> &case_info) {
                             return std::string(case_info.param.name);
                         });

// ---- thread launch --------------------------------------------------------

struct ThreadProbe {
    std::mutex mutex;
    std::condition_variable changed;
    bool ran = false;
    void *arg = nullptr;
    int detach_state = -1;
};

// The argument is a heap copy of the test's shared pointer: the detached
// thread owns it, so the probe outlives whichever side finishes last.
void *RecordThreadFacts(void *arg) {
    int state = -1;
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
        ::pthread_attr_getdetachstate(&attr, &state);
        ::pthread_attr_destroy(&attr);
    }
    std::unique_ptr<std::shared_ptr<ThreadProbe>> owner(
        static_cast<std::shared_ptr<ThreadProbe> *>(arg));
    ThreadProbe &probe = **owner;
    std::lock_guard guard(probe.mutex);
    probe.arg = arg;
    probe.detach_state = state;
    probe.ran = true;
    probe.changed.notify_all();
    return nullptr;
}

TEST(ThreadCreate, RunsTheRoutineDetachedWithItsArgument) {
    auto probe = std::make_shared<ThreadProbe>();
    auto *arg = new std::shared_ptr<ThreadProbe>(probe);
    if (ser_thread_create(RecordThreadFacts, arg) != 0) {
        delete arg;
        FAIL() << "ser_thread_create failed";
    }

    std::unique_lock guard(probe->mutex);
    ASSERT_TRUE(probe->changed.wait_for(guard, 10s, [&probe] { return probe->ran; }));
    EXPECT_EQ(probe->arg, arg);
    EXPECT_EQ(probe->detach_state, PTHREAD_CREATE_DETACHED);
}

TEST(ThreadsLifecycle, FreshObjectsDestroyCleanly) {
    ser_event event{};
    ASSERT_EQ(ser_event_init(&event), 0);
    EXPECT_EQ(ser_event_destroy(&event), 0);

    ser_mutex lock{};
    ASSERT_EQ(ser_mutex_init(&lock), 0);
    EXPECT_EQ(lock.busy, 0);
    EXPECT_EQ(ser_mutex_destroy(&lock), 0);
}

// ---- signal event -----------------------------------------------------------

// Broadcasts on `event` once the waiter, which must hold the event's mutex
// when this is constructed, has gone to sleep: first `delay`, then set the
// waiter's flag and broadcast, then keep the mutex for `hold` more, so that
// the woken waiter can return only after that.
class Broadcaster {
   public:
    Broadcaster(ser_event *event, bool *fired, milliseconds delay, milliseconds hold = 0ms)
        : thread_([=] { Run(event, fired, delay, hold); }) {}
    ~Broadcaster() { thread_.join(); }
    Broadcaster(const Broadcaster &) = delete;
    Broadcaster &operator=(const Broadcaster &) = delete;

   private:
    static void Run(ser_event *event, bool *fired, milliseconds delay, milliseconds hold) {
        ASSERT_EQ(ser_event_prewait(event), 0);  // the waiter is now inside its wait
        EXPECT_EQ(ser_event_release(event), 0);
        std::this_thread::sleep_for(delay);
        ASSERT_EQ(ser_event_prewait(event), 0);
        *fired = true;
        EXPECT_EQ(ser_event_broadcast(event), 0);
        std::this_thread::sleep_for(hold);
        EXPECT_EQ(ser_event_release(event), 0);
    }

    std::thread thread_;
};

class SignalEvent : public ::testing::Test {
   protected:
    void SetUp() override { ASSERT_EQ(ser_event_init(&event_), 0); }
    void TearDown() override { EXPECT_EQ(ser_event_destroy(&event_), 0); }

    // The documented waiter loop: wait until the flag is set, all waits
    // against one time-out. The caller holds the mutex.
    int WaitUntilFired(int *timeout_ms) {
        int rc = 0;
        while (!fired_) {
            rc = ser_event_wait(&event_, timeout_ms);
            if (rc != 0) break;
        }
        return rc;
    }

    ser_event event_{};
    bool fired_ = false;  // the waiter's condition, guarded by event_.mutex
};

TEST_F(SignalEvent, TimesOutAtTheDeadlineAndKeepsTheTimeout) {
    struct Case {
        int timeout_ms;
        long long min_elapsed_ms;
    };
    for (const Case c : {Case{0, 0}, Case{200, 150}}) {
        SCOPED_TRACE(c.timeout_ms);
        ASSERT_EQ(ser_event_prewait(&event_), 0);
        int timeout = c.timeout_ms;
        const auto start = Clock::now();
        const int rc = ser_event_wait(&event_, &timeout);
        const long long elapsed = elapsed_ms(start);
        EXPECT_EQ(ser_event_release(&event_), 0);

        EXPECT_EQ(rc, 1);
        EXPECT_EQ(timeout, c.timeout_ms);
        EXPECT_GE(elapsed, c.min_elapsed_ms);
        EXPECT_LT(elapsed, c.min_elapsed_ms + 3000);
    }
}

TEST_F(SignalEvent, BroadcastPartWayLeavesTheRestOfTheTimeout) {
    ASSERT_EQ(ser_event_prewait(&event_), 0);
    int timeout = 1000;
    int rc = 0;
    {
        Broadcaster broadcaster(&event_, &fired_, 300ms);
        rc = WaitUntilFired(&timeout);
        EXPECT_EQ(ser_event_release(&event_), 0);
    }
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(fired_);
    // At least 300 ms passed after the deadline was set; allow up to 900.
    EXPECT_LE(timeout, 700);
    EXPECT_GE(timeout, 100);
}

TEST_F(SignalEvent, NullTimeoutWaitsForTheBroadcast) {
    ASSERT_EQ(ser_event_prewait(&event_), 0);
    int rc = -2;
    {
        Broadcaster broadcaster(&event_, &fired_, 100ms);
        rc = WaitUntilFired(nullptr);
        EXPECT_EQ(ser_event_release(&event_), 0);
    }
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(fired_);
}

TEST_F(SignalEvent, MinusOneIsALongTimeoutNotAnExpiredOne) {
    ASSERT_EQ(ser_event_prewait(&event_), 0);
    int timeout = -1;
    int rc = -2;
    long long elapsed = 0;
    {
        Broadcaster broadcaster(&event_, &fired_, 200ms);
        const auto start = Clock::now();
        rc = WaitUntilFired(&timeout);
        elapsed = elapsed_ms(start);
        EXPECT_EQ(ser_event_release(&event_), 0);
    }
    EXPECT_EQ(rc, 0);
    EXPECT_GE(elapsed, 150);
    const unsigned left = static_cast<unsigned>(timeout);
    EXPECT_LE(left, kMaxMs - 200);
    EXPECT_GE(left, kMaxMs - 60000);
}

// The broadcast comes in time, but the broadcaster keeps the mutex past the
// deadline: the wait still reports a wake-up, with nothing left, and a wait
// with what is left times out at once.
TEST_F(SignalEvent, WakeUpAfterTheDeadlineLeavesZero) {
    ASSERT_EQ(ser_event_prewait(&event_), 0);
    int timeout = 400;
    int first = -2;
    {
        Broadcaster broadcaster(&event_, &fired_, 0ms, 1000ms);
        first = ser_event_wait(&event_, &timeout);
    }
    EXPECT_EQ(first, 0);
    EXPECT_TRUE(fired_);
    EXPECT_EQ(timeout, 0);

    const auto start = Clock::now();
    const int second = ser_event_wait(&event_, &timeout);
    const long long elapsed = elapsed_ms(start);
    EXPECT_EQ(ser_event_release(&event_), 0);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(timeout, 0);
    EXPECT_LT(elapsed, 500);
}

// ---- timed lock ---------------------------------------------------------------

// Holds the lock on its own thread from construction until told to let go.
class LockHolder {
   public:
    explicit LockHolder(ser_mutex *lock) : lock_(lock), thread_([this] { Run(); }) {
        std::unique_lock guard(mutex_);
        changed_.wait(guard, [this] { return held_; });
    }
    ~LockHolder() {
        ReleaseIn(0ms);
        thread_.join();
    }
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

    // The holder lets go `delay` from now; only the first request counts.
    void ReleaseIn(milliseconds delay) {
        std::lock_guard guard(mutex_);
        if (release_requested_) return;
        release_requested_ = true;
        delay_ = delay;
        changed_.notify_all();
    }
    // True from just before the holder releases the lock.
    bool released() const { return released_.load(); }

   private:
    void Run() {
        EXPECT_EQ(ser_mutex_wait(lock_, nullptr), 0);
        milliseconds delay{};
        {
            std::unique_lock guard(mutex_);
            held_ = true;
            changed_.notify_all();
            changed_.wait(guard, [this] { return release_requested_; });
            delay = delay_;
        }
        std::this_thread::sleep_for(delay);
        released_ = true;
        EXPECT_EQ(ser_mutex_release(lock_), 0);
    }

    ser_mutex *lock_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool release_requested_ = false;
    milliseconds delay_{};
    std::atomic<bool> released_{false};
    std::thread thread_;  // last: starts once the members above exist
};

class TimedLock : public ::testing::Test {
   protected:
    void SetUp() override { ASSERT_EQ(ser_mutex_init(&lock_), 0); }
    void TearDown() override { EXPECT_EQ(ser_mutex_destroy(&lock_), 0); }

    ser_mutex lock_{};
};

TEST_F(TimedLock, FreeLockIsTakenAtOnceAndTheTimeoutShrinks) {
    for (const int given : {1000, 0}) {
        SCOPED_TRACE(given);
        int timeout = given;
        const auto start = Clock::now();
        EXPECT_EQ(ser_mutex_wait(&lock_, &timeout), 0);
        EXPECT_LT(elapsed_ms(start), 500);
        EXPECT_EQ(lock_.busy, 1);
        EXPECT_LE(timeout, given);
        EXPECT_GE(timeout, given / 2);
        EXPECT_EQ(ser_mutex_release(&lock_), 0);
        EXPECT_EQ(lock_.busy, 0);
    }
}

TEST_F(TimedLock, HeldLockTimesOutAndLeavesEverythingAsItWas) {
    LockHolder holder(&lock_);
    struct Case {
        int timeout_ms;
        long long min_elapsed_ms;
    };
    for (const Case c : {Case{200, 150}, Case{0, 0}}) {
        SCOPED_TRACE(c.timeout_ms);
        int timeout = c.timeout_ms;
        const auto start = Clock::now();
        EXPECT_EQ(ser_mutex_wait(&lock_, &timeout), 1);
        const long long elapsed = elapsed_ms(start);
        EXPECT_GE(elapsed, c.min_elapsed_ms);
        EXPECT_LT(elapsed, c.min_elapsed_ms + 3000);
        EXPECT_EQ(timeout, c.timeout_ms);
        EXPECT_EQ(lock_.busy, 1);
    }
}

TEST_F(TimedLock, NullTimeoutWaitsUntilReleased) {
    LockHolder holder(&lock_);
    holder.ReleaseIn(300ms);
    EXPECT_EQ(ser_mutex_wait(&lock_, nullptr), 0);
    EXPECT_TRUE(holder.released());
    EXPECT_EQ(lock_.busy, 1);
    EXPECT_EQ(ser_mutex_release(&lock_), 0);
}

// One release, 300 ms in, lets exactly one waiter in; the other goes on
// waiting until its own deadline.
TEST_F(TimedLock, OneReleaseAdmitsExactlyOneOfTwoWaiters) {
    constexpr int kTimeoutMs = 1500;
    struct Waiter {
        int rc = -2;
        int timeout = kTimeoutMs;
        long long elapsed_ms = 0;
    };
    Waiter waiters[2];
    {
        LockHolder holder(&lock_);
        std::latch started(2);
        auto wait_for_lock = [this, &started](Waiter *waiter) {
            started.count_down();
            const auto start = Clock::now();
            waiter->rc = ser_mutex_wait(&lock_, &waiter->timeout);
            waiter->elapsed_ms = testutil::elapsed_ms(start);
        };
        std::thread first(wait_for_lock, &waiters[0]);
        std::thread second(wait_for_lock, &waiters[1]);
        started.wait();
        holder.ReleaseIn(300ms);
        first.join();
        second.join();
    }
    ASSERT_EQ(waiters[0].rc + waiters[1].rc, 1) << waiters[0].rc << " and " << waiters[1].rc;
    const Waiter &winner = waiters[0].rc == 0 ? waiters[0] : waiters[1];
    const Waiter &loser = waiters[0].rc == 0 ? waiters[1] : waiters[0];
    EXPECT_EQ(winner.rc, 0);
    EXPECT_LE(winner.timeout, kTimeoutMs - 100);  // about 300 ms went by
    EXPECT_EQ(loser.rc, 1);
    EXPECT_EQ(loser.timeout, kTimeoutMs);
    EXPECT_GE(loser.elapsed_ms, kTimeoutMs - 100);
    EXPECT_EQ(lock_.busy, 1);  // the winner never released it
    EXPECT_EQ(ser_mutex_release(&lock_), 0);
}

TEST_F(TimedLock, AskingAgainForAHeldLockTimesOutInsteadOfDeadlocking) {
    ASSERT_EQ(ser_mutex_wait(&lock_, nullptr), 0);
    int timeout = 200;
    const auto start = Clock::now();
    EXPECT_EQ(ser_mutex_wait(&lock_, &timeout), 1);
    const long long elapsed = elapsed_ms(start);
    EXPECT_GE(elapsed, 150);
    EXPECT_LT(elapsed, 3200);
    EXPECT_EQ(timeout, 200);
    EXPECT_EQ(lock_.busy, 1);
    EXPECT_EQ(ser_mutex_release(&lock_), 0);
    EXPECT_EQ(lock_.busy, 0);
}

}  // namespace
