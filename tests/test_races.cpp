// Races between callers, the reader and the event thread: handler swaps
// while reports flow, racing handler installs, calls that the callback makes
// while its thread is being stopped, and configuration calls racing each
// other. Each case is provoked on purpose: by holding the configuration lock
// to line threads up behind it, or by a loop that meets the race often.
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ser_vela.h"
#include "ser_vela_internal.h"
#include "sim_fixture.h"
#include "test_util.h"
#include "vela_sim.h"

using namespace std::chrono_literals;
using testutil::install_callback;
using testutil::wait_until;

namespace {

pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The scheduler state of one of this process's threads ('R', 'S', ...), or
// 0 when it cannot be read.
char thread_state(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? 0 : text[paren + 2];
}

// True once thread `tid` has published itself and sleeps (blocked in a wait).
bool sleeping(const std::atomic<pid_t> &tid) {
    const pid_t t = tid.load();
    return t != 0 && thread_state(t) == 'S';
}

// Removes the board's event handler when it goes out of scope, so that a
// test that stops early leaves no callback with data that is about to go.
struct HandlerRemoval {
    ser_vela_board *board;
    ~HandlerRemoval() { ser_vela_set_event_handler(board, nullptr); }
};

// Dispatches events from a thread of its own, values counting up from 1,
// pausing `pause` between dispatches, until it is destroyed.
class Pump {
   public:
    Pump(ser_vela_board *board, std::chrono::microseconds pause)
        : thread_([this, board, pause] {
              while (running_.load()) {
                  ser_vela_dispatch_event(board, 1, next_.fetch_add(1));
                  if (pause.count() > 0) std::this_thread::sleep_for(pause);
              }
          }) {}
    ~Pump() {
        running_.store(false);
        thread_.join();
    }
    int dispatched() const { return next_.load() - 1; }

   private:
    std::atomic<bool> running_{true};
    std::atomic<int> next_{1};
    std::thread thread_;
};

}  // namespace

// ---- handler swaps -------------------------------------------------------------------

namespace {

// One installation of a callback: which of the two callbacks it was made
// for, and whether its removal has returned.
struct Installation {
    int callback;
    std::atomic<bool> removed{false};
    explicit Installation(int which) : callback(which) {}
};

struct SwapCounts {
    std::atomic<int> calls{0};
    std::atomic<int> foreign_data{0};   // a callback got the other callback's data
    std::atomic<int> after_removal{0};  // called for an installation already removed
};
SwapCounts g_swaps;

template <int Which>
void swap_callback(int, int, void *data) {
    const auto *installation = static_cast<const Installation *>(data);
    g_swaps.calls.fetch_add(1);
    if (installation->callback != Which) g_swaps.foreign_data.fetch_add(1);
    if (installation->removed.load()) g_swaps.after_removal.fetch_add(1);
}

}  // namespace

using HandlerRaces = SimBoardTest;

TEST_F(HandlerRaces, HandlerSwapsNeverCrossCallbacksOrOutliveTheirRemoval) {
    g_swaps.calls = 0;
    g_swaps.foreign_data = 0;
    g_swaps.after_removal = 0;
    const ser_event_callback callbacks[2] = {&swap_callback<0>, &swap_callback<1>};
    std::deque<Installation> installations;  // outlive every callback
    HandlerRemoval removal{board};
    {
        Pump pump(board, 0us);
        for (int round = 0; round < 1000; ++round) {
            Installation &current = installations.emplace_back(round % 2);
            ASSERT_EQ(install_callback(board, callbacks[round % 2], &current), SER_SUCCESS);
            // Events are dispatched while this installation is current.
            const int before = pump.dispatched();
            ASSERT_TRUE(wait_until([&] { return pump.dispatched() >= before + 2; }));
            ASSERT_EQ(ser_vela_set_event_handler(board, nullptr), SER_SUCCESS);
            current.removed.store(true);
        }
    }
    EXPECT_GT(g_swaps.calls.load(), 0);
    EXPECT_EQ(g_swaps.foreign_data.load(), 0) << "of " << g_swaps.calls.load() << " calls";
    EXPECT_EQ(g_swaps.after_removal.load(), 0) << "of " << g_swaps.calls.load() << " calls";
}

// ---- racing installs -----------------------------------------------------------------------

namespace {

// What the callback of one racing installer received, in order.
struct InstallerLog {
    std::mutex mutex;
    std::vector<int> values;
    static void callback(int, int value, void *data) {
        auto *self = static_cast<InstallerLog *>(data);
        std::lock_guard<std::mutex> guard(self->mutex);
        self->values.push_back(value);
    }
    size_t size() {
        std::lock_guard<std::mutex> guard(mutex);
        return values.size();
    }
};

}  // namespace

TEST_F(HandlerRaces, RacingInstallsBuildTheHandlerOnce) {
    // Two installers with data of their own pass the cheap "already
    // installed?" test while this thread holds the configuration lock, and
    // queue up behind it. Only the first to get the lock may build the
    // handler; the second must change nothing. Had the second rebuilt it,
    // the first handler's thread would have been torn down, and the round's
    // events would have gone to both data words.
    // Installers wait for the lock without limit.
    ASSERT_EQ(ser_vela_set_timeout(board, 0), SER_SUCCESS);
    Pump pump(board, 20us);
    int rebuilt_rounds = 0;
    constexpr int kRounds = 100;
    for (int round = 0; round < kRounds; ++round) {
        InstallerLog logs[2];
        HandlerRemoval removal{board};
        std::atomic<pid_t> tids[2] = {0, 0};
        std::atomic<int> results[2] = {1, 1};
        ASSERT_EQ(ser_mutex_wait(&board->cmd_lock, nullptr), 0);
        std::vector<std::thread> installers;
        for (int i = 0; i < 2; ++i) {
            installers.emplace_back([&, i] {
                tids[i].store(current_tid());
                results[i].store(install_callback(board, &InstallerLog::callback, &logs[i]));
            });
        }
        const bool queued = wait_until([&] { return sleeping(tids[0]) && sleeping(tids[1]); });
        ser_mutex_release(&board->cmd_lock);
        for (auto &t : installers) t.join();
        ASSERT_TRUE(queued) << "round " << round;
        ASSERT_EQ(results[0].load(), SER_SUCCESS);
        ASSERT_EQ(results[1].load(), SER_SUCCESS);
        ASSERT_TRUE(wait_until([&] { return logs[0].size() + logs[1].size() >= 20; }))
            << "round " << round;
        ASSERT_EQ(ser_vela_set_event_handler(board, nullptr), SER_SUCCESS);

        if (!logs[0].values.empty() && !logs[1].values.empty()) ++rebuilt_rounds;
    }
    EXPECT_EQ(rebuilt_rounds, 0) << "of " << kRounds << " rounds delivered to both installers";
}

// ---- calls from the callback while its thread is stopped ---------------------------

namespace {

// The first call blocks until the test opens the gate; every call then makes
// a configuration call and keeps its result.
struct ConfiguringCallback {
    ser_vela_board *board = nullptr;
    std::promise<void> entered;
    std::promise<void> gate;
    std::shared_future<void> gate_open = gate.get_future().share();
    std::mutex mutex;
    std::vector<int> results;
    std::atomic<bool> first{true};

    static void callback(int, int, void *data) {
        auto *self = static_cast<ConfiguringCallback *>(data);
        if (self->first.exchange(false)) {
            self->entered.set_value();
            self->gate_open.wait();
        }
        const int rc = ser_vela_set_portmode(self->board, 2, SER_PROPERTY_DIRECTION, 1);
        std::lock_guard<std::mutex> guard(self->mutex);
        self->results.push_back(rc);
    }
};

}  // namespace

class QueuedCallbacksDuringRemoval : public SimBoardTest,
                                     public ::testing::WithParamInterface<int> {};

TEST_P(QueuedCallbacksDuringRemoval, ConfigurationCallsFailAtOnce) {
    // Six events wait for the callback when the removal begins; the remover
    // holds the configuration lock until the event thread has ended. Each
    // configuration call from the callback must refuse at once rather than
    // wait for that lock (a time-out each, or for ever with time-out 0).
    ASSERT_EQ(ser_vela_set_timeout(board, GetParam()), SER_SUCCESS);
    ConfiguringCallback configuring;
    configuring.board = board;
    ASSERT_EQ(install_callback(board, &ConfiguringCallback::callback, &configuring), SER_SUCCESS);
    for (int i = 1; i <= 6; ++i) ser_vela_dispatch_event(board, i, i);
    configuring.entered.get_future().wait();

    auto removal =
        std::async(std::launch::async, [&] { return ser_vela_set_event_handler(board, nullptr); });
    ASSERT_TRUE(wait_until([&] {  // the stop has begun
        ser_event_prewait(&board->reply_event);
        const bool stopping = board->event_thread.load() == ser::kEventThreadStopping;
        ser_event_release(&board->reply_event);
        return stopping;
    }));
    const auto start = testutil::Clock::now();
    configuring.gate.set_value();
    if (removal.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "removal still waits for the callback after 30 s";
        // Let the stuck callback through, so that the test can end.
        ser_mutex_release(&board->cmd_lock);
    }
    EXPECT_EQ(removal.get(), SER_SUCCESS);
    const long took = testutil::elapsed_ms(start);

    std::lock_guard<std::mutex> guard(configuring.mutex);
    EXPECT_EQ(configuring.results, std::vector<int>(6, SER_THREAD_ERROR))
        << "removal took " << took << " ms";
    EXPECT_EQ(ser_vela_get_portmode(board, 2, SER_PROPERTY_DIRECTION), 0);
    EXPECT_EQ(sim->commands(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(TimeOuts, QueuedCallbacksDuringRemoval, ::testing::Values(1000, 0));

namespace {

// Calls ser_vela_set_timeout from the callback and keeps the result.
struct TimeoutSettingCallback {
    ser_vela_board *board = nullptr;
    std::atomic<pid_t> tid{0};
    std::atomic<int> result{1};
    std::atomic<bool> first{true};

    static void callback(int, int, void *data) {
        auto *self = static_cast<TimeoutSettingCallback *>(data);
        if (!self->first.exchange(false)) return;
        self->tid.store(current_tid());
        self->result.store(ser_vela_set_timeout(self->board, 250));
    }
};

// Takes the configuration lock and has the callback called: its call then
// waits for the lock, and has not returned.
void CallBehindTheHeldLock(ser_vela_board *board, TimeoutSettingCallback &setting) {
    ASSERT_EQ(ser_mutex_wait(&board->cmd_lock, nullptr), 0);
    ser_vela_dispatch_event(board, 1, 1);
    ASSERT_TRUE(wait_until([&] { return sleeping(setting.tid); }));
    EXPECT_EQ(setting.result.load(), 1) << "the call must wait while nothing stops its thread";
}

}  // namespace

TEST(CallbackDuringClose, ACallAlreadyWaitingForTheLockIsWokenByTheStop) {
    // The callback waits (without limit) for the configuration lock, which
    // another holder keeps, before close begins. Close cannot take the lock
    // for the removal and stops the event thread all the same: that stop
    // must wake the waiting call, which then fails instead of holding the
    // close up for ever.
    velasim::Emulator sim;
    TimeoutSettingCallback setting;
    ser_vela_board *board = open_with_callback(sim, &TimeoutSettingCallback::callback, &setting);
    ASSERT_NE(board, nullptr);
    setting.board = board;
    ASSERT_EQ(ser_vela_set_timeout(board, 100), SER_SUCCESS);  // close gives up on the lock quickly
    ASSERT_NO_FATAL_FAILURE(CallBehindTheHeldLock(board, setting));

    auto closing = std::async(std::launch::async, [&] { return ser_vela_close(board); });
    if (closing.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "close still waits for the callback after 30 s";
        // Let the stuck callback through, so that the test can end.
        ser_mutex_release(&board->cmd_lock);
    }
    EXPECT_EQ(closing.get(), SER_SUCCESS);
    EXPECT_EQ(setting.result.load(), SER_THREAD_ERROR);
}

using CallbackLocking = SimBoardTest;

TEST_F(CallbackLocking, ACallbackWaitsForTheLockAsUsualWhileItsThreadRuns) {
    TimeoutSettingCallback setting;
    setting.board = board;
    ASSERT_EQ(install_callback(board, &TimeoutSettingCallback::callback, &setting), SER_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(CallBehindTheHeldLock(board, setting));
    ser_mutex_release(&board->cmd_lock);
    ASSERT_TRUE(wait_until([&] { return setting.result.load() != 1; }));
    EXPECT_EQ(setting.result.load(), SER_SUCCESS);
    EXPECT_EQ(board->timeout_ms.load(), 250);
    ASSERT_EQ(ser_vela_set_event_handler(board, nullptr), SER_SUCCESS);
}

// ---- configuration calls racing each other -------------------------------------------

namespace {

std::atomic<int> g_nudges{0};
void count_nudge(int) { g_nudges.fetch_add(1); }

// A signal handler, with SA_RESTART, that only counts: a thread nudged in a
// blocked write leaves it and starts the write again, behind the other
// writers already waiting for the terminal.
class Nudge {
   public:
    Nudge() {
        struct sigaction action {};
        action.sa_handler = &count_nudge;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGUSR2, &action, &saved_);
    }
    ~Nudge() { sigaction(SIGUSR2, &saved_, nullptr); }

   private:
    struct sigaction saved_ {};
};

}  // namespace

using ConfigurationRaces = SimBoardTest;

TEST_F(ConfigurationRaces, RacingConfigurationLeavesBoardAndRecordAgreeing) {
    // Three callers change port 2 at the same moment, one of them resetting
    // the board. The line's output is stopped while they call, so that the
    // caller that writes first blocks in its write; then one of the callers
    // is nudged by a signal, which sends it to the back of the writers
    // waiting for the terminal, and the output is restarted. The commands
    // must still reach the board in the order in which the library recorded
    // them: after each round the board's modes are what the library records.
    // Callers wait for the lock without limit.
    ASSERT_EQ(ser_vela_set_timeout(board, 0), SER_SUCCESS);
    Nudge nudge;
    constexpr int kRounds = 200;
    constexpr int kCallers = 3;
    std::barrier sync(kCallers + 1);
    std::atomic<pid_t> calling[kCallers] = {0, 0, 0};
    auto caller = [&](int which) {
        const pid_t tid = current_tid();
        for (int round = 0; round < kRounds; ++round) {
            sync.arrive_and_wait();
            const int value = (round + which) % 2;
            const int property = which == 0 ? SER_PROPERTY_DIRECTION : SER_PROPERTY_BUFFER;
            calling[which].store(tid);
            const int rc = which == 2 ? ser_vela_reset_board(board)
                                      : ser_vela_set_portmode(board, 2, property, value);
            calling[which].store(0);
            EXPECT_EQ(rc, SER_SUCCESS);
            sync.arrive_and_wait();
        }
    };
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) callers.emplace_back(caller, i);
    auto all_blocked = [&] {
        return sleeping(calling[0]) && sleeping(calling[1]) && sleeping(calling[2]);
    };

    int disagreements = 0;
    int unforced_rounds = 0;
    std::string first_disagreement;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_EQ(tcflow(board->serial.fd, TCOOFF), 0);
        sync.arrive_and_wait();
        // Each caller blocks, in its write or waiting for its turn.
        bool forced = wait_until(all_blocked, 2000ms);
        const int nudges = g_nudges.load();
        pthread_kill(callers[static_cast<size_t>(round % kCallers)].native_handle(), SIGUSR2);
        forced =
            wait_until([&] { return g_nudges.load() > nudges && all_blocked(); }, 2000ms) && forced;
        if (!forced) ++unforced_rounds;
        ASSERT_EQ(tcflow(board->serial.fd, TCOON), 0);
        sync.arrive_and_wait();
        // Every command of the round has been carried out once it is recorded.
        EXPECT_TRUE(sim->wait_for_command_count(kCallers, 5000ms)) << "round " << round;
        unsigned recorded = 0;
        for (int property = 0; property <= SER_PROPERTY_TYPE; ++property)
            recorded |= static_cast<unsigned>(ser_vela_get_portmode(board, 2, property))
                        << property;
        if (recorded != sim->port_mode(2) && disagreements++ == 0)
            first_disagreement = "round " + std::to_string(round) + ": library " +
                                 std::to_string(recorded) + ", board " +
                                 std::to_string(sim->port_mode(2));
        sim->clear_commands();
    }
    for (auto &t : callers) t.join();
    EXPECT_EQ(disagreements, 0) << "of " << kRounds << " rounds; first " << first_disagreement;
    EXPECT_LT(unforced_rounds, kRounds / 2) << "the interleaving was seldom set up";
}
