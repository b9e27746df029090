// Signals and the library's threads: the threads the library starts keep the
// signals that the application blocked, and calls and events go on through
// a storm of signals whose handlers do not restart system calls.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ser_vela.h"
#include "sim_fixture.h"
#include "test_util.h"
#include "vela_sim.h"

using namespace std::chrono_literals;
using testutil::install_callback;
using testutil::wait_until;

namespace {

// Adds `signals` to the calling thread's mask for its lifetime.
class BlockedSignals {
   public:
    explicit BlockedSignals(const std::vector<int> &signals) {
        sigset_t set;
        sigemptyset(&set);
        for (int s : signals) sigaddset(&set, s);
        pthread_sigmask(SIG_BLOCK, &set, &saved_);
    }
    ~BlockedSignals() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

   private:
    sigset_t saved_;
};

// Installs a counting handler for `signal` without SA_RESTART, so that an
// interrupted system call fails with EINTR; the old action comes back at
// the end.
std::atomic<long> g_signals_taken{0};
void count_signal(int) { g_signals_taken.fetch_add(1, std::memory_order_relaxed); }

class NonRestartingHandler {
   public:
    explicit NonRestartingHandler(int signal) : signal_(signal) {
        struct sigaction action {};
        action.sa_handler = &count_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(signal_, &action, &saved_);
    }
    ~NonRestartingHandler() { sigaction(signal_, &saved_, nullptr); }

   private:
    int signal_;
    struct sigaction saved_ {};
};

// The signal mask that the callback found on the event thread.
struct MaskProbe {
    std::atomic<bool> seen{false};
    sigset_t mask;
    static void callback(int, int, void *data) {
        auto *self = static_cast<MaskProbe *>(data);
        if (self->seen.load()) return;
        pthread_sigmask(SIG_BLOCK, nullptr, &self->mask);
        self->seen.store(true);
    }
};

// The board of `sim` with `probe` as its callback and one event dispatched
// to it, so that the event thread runs; nullptr when it does not open.
ser_vela_board *open_with_probe(const velasim::Emulator &sim, MaskProbe &probe) {
    ser_vela_board *board = open_with_callback(sim, &MaskProbe::callback, &probe);
    if (board != nullptr) ser_vela_dispatch_event(board, 1, 1);
    return board;
}

}  // namespace

// ---- the library's threads and the caller's mask ------------------------------------

struct MaskCase {
    bool creator_blocks_sigchld;
    bool event_thread_blocks_sigchld;
};

class EventThreadMask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(EventThreadMask, AddsToTheCreatorsMaskAndNeverRemoves) {
    const MaskCase &c = GetParam();
    std::vector<int> blocked;
    if (c.creator_blocks_sigchld) blocked.push_back(SIGCHLD);
    BlockedSignals creator_mask(blocked);

    velasim::Emulator sim;
    MaskProbe probe;
    ser_vela_board *board = open_with_probe(sim, probe);
    ASSERT_NE(board, nullptr);
    EXPECT_TRUE(wait_until([&] { return probe.seen.load(); }));
    ASSERT_EQ(ser_vela_close(board), SER_SUCCESS);
    ASSERT_TRUE(probe.seen.load());

    EXPECT_EQ(sigismember(&probe.mask, SIGCHLD) == 1, c.event_thread_blocks_sigchld);
    for (int s : {SIGUSR1, SIGINT, SIGTERM, SIGPIPE})
        EXPECT_EQ(sigismember(&probe.mask, s), 1) << s;
}

INSTANTIATE_TEST_SUITE_P(Creator,
                         EventThreadMask,
                         ::testing::Values(MaskCase{true, true}, MaskCase{false, false}),
                         [](const ::testing::TestParamInfo<MaskCase> &mask_case) {
                             return std::string(mask_case.param.creator_blocks_sigchld
                                                    ? "BlocksSigchld"
                                                    : "LetsSigchldThrough");
                         });

TEST(EventThreadSignals, ChildExitReachesASignalfdWhileACallbackIsInstalled) {
    // An application that collects SIGCHLD through a signalfd blocks it in
    // every thread; no thread of the library may take it instead.
    BlockedSignals creator_mask({SIGCHLD});
    velasim::Emulator sim;
    MaskProbe probe;
    ser_vela_board *board = open_with_probe(sim, probe);
    ASSERT_NE(board, nullptr);
    ASSERT_TRUE(wait_until([&] { return probe.seen.load(); }));  // the event thread runs

    sigset_t sigchld;
    sigemptyset(&sigchld);
    sigaddset(&sigchld, SIGCHLD);
    const int fd = signalfd(-1, &sigchld, SFD_CLOEXEC | SFD_NONBLOCK);
    ASSERT_GE(fd, 0);
    int arrived = 0;
    constexpr int kChildren = 5;
    for (int i = 0; i < kChildren; ++i) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) _exit(0);
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 5000) == 1) {
            signalfd_siginfo info{};
            while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            }
            ++arrived;
        }
        ASSERT_EQ(waitpid(child, nullptr, 0), child);
    }
    close(fd);
    EXPECT_EQ(arrived, kChildren);
    ASSERT_EQ(ser_vela_close(board), SER_SUCCESS);
}

// ---- a storm of signals ------------------------------------------------------------------

namespace {

// Sends `signal` to every registered thread, one after the other, every
// 50 µs, until stopped. Threads register before the storm starts and stay
// alive until it has stopped.
class SignalStorm {
   public:
    void target(pthread_t thread, int signal) { targets_.push_back({thread, signal}); }
    void start() {
        thread_ = std::thread([this] {
            while (running_.load()) {
                for (const auto &t : targets_) pthread_kill(t.thread, t.signal);
                std::this_thread::sleep_for(50us);
            }
        });
    }
    void stop() {
        running_.store(false);
        if (thread_.joinable()) thread_.join();
    }
    ~SignalStorm() { stop(); }

   private:
    struct Target {
        pthread_t thread;
        int signal;
    };
    std::vector<Target> targets_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// Counts events and tells the event thread's identity.
struct EventCounter {
    std::atomic<int> count{0};
    std::atomic<pthread_t> thread{};
    static void callback(int, int, void *data) {
        auto *self = static_cast<EventCounter *>(data);
        self->thread.store(pthread_self());
        self->count.fetch_add(1);
    }
};

}  // namespace

using SignalStormBoard = SimBoardTest;

TEST_F(SignalStormBoard, CallsAndEventsGoOnThroughASignalStorm) {
    NonRestartingHandler usr1(SIGUSR1);
    NonRestartingHandler chld(SIGCHLD);  // the one signal that the event thread may take
    EventCounter counter;
    ASSERT_EQ(install_callback(board, &EventCounter::callback, &counter), SER_SUCCESS);
    ASSERT_EQ(ser_vela_register_event(board, 3, 0, 30), SER_SUCCESS);
    ASSERT_TRUE(sim->wait_for_command("v3.0\r", 2000ms));
    sim->set_input_byte(1, 0x5a);
    sim->toggle_bit(3, 0, 2ms);
    ASSERT_TRUE(wait_until([&] { return counter.count.load() > 0; }));

    constexpr int kRounds = 1000;
    std::atomic<int> failures{0};
    std::latch go(1);  // the workers start once the storm is on
    auto worker = [&](auto round_body) {
        return std::thread([&, round_body] {
            go.wait();
            for (int round = 0; round < kRounds; ++round) {
                if (!round_body(round)) failures.fetch_add(1);
            }
        });
    };
    std::vector<std::thread> workers;
    // Each round's calls; a failure keeps the first code that was wrong.
    std::atomic<int> first_wrong{SER_SUCCESS};
    std::atomic<const char *> first_wrong_call{""};
    auto expect = [&](int got, int wanted, const char *call) {
        if (got == wanted) return true;
        int none = SER_SUCCESS;
        if (first_wrong.compare_exchange_strong(none, got == SER_SUCCESS ? SER_GENERAL_ERROR : got))
            first_wrong_call.store(call);
        return false;
    };
    workers.push_back(worker([&](int) {
        int byte = 0;
        int bit = 0;
        return expect(ser_vela_input_byte(board, 1, &byte), SER_SUCCESS, "input_byte") &&
               byte == 0x5a &&
               expect(ser_vela_input_bit(board, 1, 1, &bit), SER_SUCCESS, "input_bit") &&
               bit == 1 &&
               expect(ser_vela_verify_connection(board), SER_SUCCESS, "verify_connection");
    }));
    workers.push_back(worker([&](int round) {
        const int direction = round % 2;
        return expect(ser_vela_set_portmode(board, 2, SER_PROPERTY_DIRECTION, direction),
                      SER_SUCCESS,
                      "set_portmode") &&
               expect(ser_vela_register_event(board, 2, -1, round % 2 == 0 ? 0 : 20),
                      SER_SUCCESS,
                      "register_event") &&
               expect(ser_vela_set_timeout(board, 1000), SER_SUCCESS, "set_timeout");
    }));
    workers.push_back(worker([&](int) {
        const int ids[] = {30};
        return expect(ser_vela_wait_event(board, ids, 1, 5000, nullptr), 30, "wait_event");
    }));

    SignalStorm storm;
    for (auto &w : workers) storm.target(w.native_handle(), SIGUSR1);
    storm.target(counter.thread.load(), SIGCHLD);
    storm.target(pthread_self(), SIGUSR1);
    const int events_before = counter.count.load();
    const long signals_before = g_signals_taken.load();
    storm.start();
    go.count_down();
    // This thread, too, makes calls in the storm.
    int own_failures = 0;
    for (int round = 0; round < kRounds; ++round) {
        int value = 0;
        // Port 1 is digital: the analog read is refused before anything is sent.
        if (!expect(ser_vela_input_analog(board, 0, &value), SER_WRONG_PORTMODE, "input_analog"))
            ++own_failures;
        // (a target of its own: two reads of one target may share an answer)
        if (!expect(ser_vela_input_bit(board, 1, 4, &value), SER_SUCCESS, "input_bit") ||
            value != 1)
            ++own_failures;
    }
    for (auto &w : workers) w.join();
    const int events_in_storm = counter.count.load() - events_before;
    storm.stop();
    sim->stop_bit(3, 0);

    EXPECT_GT(g_signals_taken.load() - signals_before, 1000) << "the storm must really have hit";
    EXPECT_EQ(failures.load(), 0) << "of " << 3 * kRounds << " worker rounds; first wrong result "
                                  << first_wrong_call.load() << ": "
                                  << ser_vela_error_string(first_wrong.load());
    EXPECT_EQ(own_failures, 0) << "of " << kRounds << " rounds";
    EXPECT_GT(events_in_storm, 0);
    ASSERT_EQ(ser_vela_set_event_handler(board, nullptr), SER_SUCCESS);
}
