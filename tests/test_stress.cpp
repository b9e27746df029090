// Load, long life and exclusive use.
//
// - Stress: several threads issue thousands of mixed requests on their own
//   ports, bits and channels while the board floods change reports to a
//   callback and a waiter, and outputs and configuration commands go out.
//   Every input and analog channel carries a value that identifies it, so an
//   answer handed to the wrong caller shows; no request may end without its
//   value, no command may be garbled on the line, no report may be lost.
// - Hygiene: a thousand open and close cycles, plain, with a callback, and
//   with events flowing, end with the threads, descriptors and heap that the
//   process had before.
// - Exclusive access: a second open of a device, from this process or
//   another, is refused with SER_SERIALPORT_CONFLICT and leaves the first
//   open's line alone; the lock dies with its holder.
//
// Sizes (10,000 calls per thread, 1,000 cycles) are the same in every build,
// sanitizers included; SER_VELA_STRESS_REQUESTS (calls per thread) and
// SER_VELA_HYGIENE_CYCLES override them.
#include <grp.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ser_vela.h"
#include "sim_fixture.h"
#include "test_util.h"
#include "vela_sim.h"

using namespace std::chrono_literals;
using testutil::heap_in_use;
using testutil::wait_until;

namespace {

int size_from_env(const char *name, int fallback) {
    const char *text = std::getenv(name);
    const int size = text != nullptr ? std::atoi(text) : 0;
    return size > 0 ? size : fallback;
}

// ---- the child process of the exclusive-access tests ---------------------------
//
// The test program runs itself with SER_VELA_OPEN_CHILD set to a device path.
// Before any test starts, the child opens the board there (as the user
// SER_VELA_OPEN_CHILD_UID, if given), writes "status <code>" to standard
// output, keeps the board open until its standard input ends, closes it and
// exits.

[[noreturn]] void run_open_child(const char *path) {
    if (const char *uid_text = std::getenv("SER_VELA_OPEN_CHILD_UID")) {
        const auto uid = static_cast<uid_t>(std::atoi(uid_text));
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    }
    int status = SER_GENERAL_ERROR;
    ser_vela_board *board = ser_vela_open(path, B9600, &status);
    std::printf("status %d\n", status);
    std::fflush(stdout);
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    if (board != nullptr) ser_vela_close(board);
    ::_exit(0);
}

[[maybe_unused]] const bool kIsOpenChild = [] {
    if (const char *path = std::getenv("SER_VELA_OPEN_CHILD")) run_open_child(path);
    return false;
}();

// A child process holding (or failing to hold) the device. Its standard
// input is the parent's to close; it is stopped by its own PID only.
class OpenChild : public testutil::ChildProcess {
   public:
    explicit OpenChild(const std::string &path, const char *uid = nullptr)
        : ChildProcess({"/proc/self/exe"}, environment(path, uid), false, "the open child", 60s) {}

    // The status of the child's open, or 1 if it said nothing in time.
    int open_status() {
        const std::optional<std::string> line = read_line();
        int status = 1;
        if (!line || std::sscanf(line->c_str(), "status %d", &status) != 1) return 1;
        return status;
    }

    // Lets the child close its board and end; returns its exit status.
    int finish() {
        close_input();
        return wait_exit();
    }

    void kill_now() {
        signal(SIGKILL);
        wait_exit();
    }

   private:
    static std::vector<std::string> environment(const std::string &path, const char *uid) {
        std::vector<std::string> variables{"SER_VELA_OPEN_CHILD=" + path};
        if (uid != nullptr) variables.push_back(std::string("SER_VELA_OPEN_CHILD_UID=") + uid);
        for (std::string &variable : testutil::current_environment())
            variables.push_back(std::move(variable));
        return variables;
    }
};

// ---- stress ------------------------------------------------------------------------

constexpr int kThreads = 4;
constexpr int kPortValues[3] = {0x00, 0x5a, 0x03};  // port 1 is analog and reads 00
// The flood: bits 4 to 7 of port 3 toggle all the time, each reported
// under the ID 30 + bit. Port 3 keeps 3 in its low half.
constexpr int kFloodPort = 3;
constexpr int kFirstFloodBit = 4;
constexpr unsigned kFloodMask = 0xf0;
constexpr int kFloodIdBase = 30;

int analog_value_of(int channel) { return (channel + 1) * 0x1f1; }

// What a read must answer, with the flooded bits masked out of port 3;
// -1 for a flooded bit (0 or 1).
int expected_byte(int port, int raw) {
    return port == kFloodPort ? static_cast<int>(static_cast<unsigned>(raw) & ~kFloodMask) : raw;
}
int expected_bit(int port, int bit) {
    if (port == kFloodPort && bit >= kFirstFloodBit) return -1;
    return (kPortValues[port - 1] >> bit) & 1;
}

// One thing a thread reads: a port byte, a bit or an analog channel.
struct Target {
    char kind;  // 'P', 'p', 'a'
    int port;
    int index;  // bit or channel
};

std::vector<Target> all_targets() {
    std::vector<Target> targets;
    for (int port = 1; port <= 3; ++port) targets.push_back({'P', port, 0});
    for (int port = 1; port <= 3; ++port)
        for (int bit = 0; bit < 8; ++bit) targets.push_back({'p', port, bit});
    for (int channel = 0; channel < 8; ++channel) targets.push_back({'a', 0, channel});
    return targets;
}

struct Tally {
    long requests = 0;  // calls that wait for an answer
    long answered = 0;
    long timeouts = 0;
    long commands = 0;  // commands written, requests included
    long wrong = 0;     // a value that is not the target's, or an unexpected code
    std::string first_wrong;
};

void note_wrong(Tally &tally, const std::string &what) {
    if (tally.wrong++ == 0) tally.first_wrong = what;
}

// Small deterministic generator, one per thread.
struct Random {
    unsigned state;
    unsigned next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

void read_target(ser_vela_board *board, const Target &target, Tally &tally) {
    int value = -1;
    int rc = SER_GENERAL_ERROR;
    int expected = 0;
    switch (target.kind) {
        case 'P':
            rc = ser_vela_input_byte(board, target.port, &value);
            expected = expected_byte(target.port, kPortValues[target.port - 1]);
            if (rc == SER_SUCCESS) value = expected_byte(target.port, value);
            break;
        case 'p':
            rc = ser_vela_input_bit(board, target.port, target.index, &value);
            expected = expected_bit(target.port, target.index);
            if (rc == SER_SUCCESS && expected == -1 && (value == 0 || value == 1)) expected = value;
            break;
        default:
            rc = ser_vela_input_analog(board, target.index, &value);
            expected = analog_value_of(target.index);
            break;
    }
    ++tally.requests;
    ++tally.commands;
    if (rc == SER_TIMEOUT) {
        ++tally.timeouts;
    } else if (rc != SER_SUCCESS || value != expected) {
        note_wrong(tally,
                   std::string(1, target.kind) + " port " + std::to_string(target.port) +
                       " index " + std::to_string(target.index) + ": rc " + std::to_string(rc) +
                       " value " + std::to_string(value) + " expected " + std::to_string(expected));
    } else {
        ++tally.answered;
    }
}

// Commands without an answer; they change nothing that a read sees (the
// ports stay inputs with their buffers on, port 1 stays analog).
void write_something(ser_vela_board *board, Random &random, Tally &tally) {
    const unsigned pick = random.next();
    const int port = static_cast<int>(pick % 3) + 1;
    int rc = SER_SUCCESS;
    switch ((pick >> 4) % 4) {
        case 0:
            rc = ser_vela_output_byte(board, port, static_cast<int>((pick >> 8) & 0xff));
            break;
        case 1:
            rc = ser_vela_output_bit(
                board, port, static_cast<int>((pick >> 8) % 8), static_cast<int>((pick >> 12) & 1));
            break;
        case 2:
            rc = ser_vela_set_portmode(board, port, SER_PROPERTY_DIRECTION, 0);
            break;
        default:
            rc = ser_vela_set_portmode(board, port, SER_PROPERTY_BUFFER, 0);
            break;
    }
    ++tally.commands;
    if (rc != SER_SUCCESS) note_wrong(tally, "write: rc " + std::to_string(rc));
}

void check_connection(ser_vela_board *board, Tally &tally) {
    const int rc = ser_vela_verify_connection(board);
    ++tally.requests;
    ++tally.commands;
    if (rc == SER_SUCCESS) {
        ++tally.answered;
    } else if (rc == SER_TIMEOUT) {
        ++tally.timeouts;
    } else {
        note_wrong(tally, "check: rc " + std::to_string(rc));
    }
}

void request_loop(ser_vela_board *board,
                  const std::vector<Target> &mine,
                  int count,
                  unsigned seed,
                  Tally &tally) {
    Random random{seed};
    for (int i = 0; i < count; ++i) {
        const unsigned pick = random.next() % 8;
        if (pick < 5) {
            read_target(board, mine[random.next() % mine.size()], tally);
        } else if (pick < 7) {
            write_something(board, random, tally);
        } else {
            check_connection(board, tally);
        }
    }
}

// The flood as the callback sees it: every report toggles its bit, so two
// equal values in a row for one bit mean a lost or doubled event.
struct FloodTally {
    std::atomic<long> delivered{0};
    std::atomic<long> out_of_step{0};
    std::atomic<long> foreign{0};
    std::atomic<int> last[8]{};  // the flooded bits start low
};

void on_flood_event(int id, int value, void *data) {
    auto *tally = static_cast<FloodTally *>(data);
    const int bit = id - kFloodIdBase;
    if (bit < kFirstFloodBit || bit > 7) {
        tally->foreign.fetch_add(1);
        return;
    }
    if (value == tally->last[bit].load()) tally->out_of_step.fetch_add(1);
    tally->last[bit].store(value);
    tally->delivered.fetch_add(1);
}

class Stress : public SimBoardTest {
   protected:
    velasim::Options sim_options() const override {
        velasim::Options options;
        options.trace = [counter = &reports_sent](std::string_view line) {
            if (line.starts_with(">> b3.")) counter->fetch_add(1);
        };
        return options;
    }

    mutable std::atomic<long> reports_sent{0};
};

TEST_F(Stress, ManyThreadsGetTheirOwnAnswersWhileReportsFlood) {
    const int per_thread = size_from_env("SER_VELA_STRESS_REQUESTS", 10000);
    for (int port = 1; port <= 3; ++port) sim->set_input_byte(port, kPortValues[port - 1]);
    for (int channel = 0; channel < 8; ++channel)
        sim->set_analog(channel, analog_value_of(channel));
    ASSERT_EQ(ser_vela_set_portmode(board, 1, SER_PROPERTY_TYPE, 1), SER_SUCCESS);
    // Generous: only a lost answer, not a busy machine, may run into it.
    ASSERT_EQ(ser_vela_set_timeout(board, 5000), SER_SUCCESS);

    FloodTally flood;
    ASSERT_EQ(testutil::install_callback(board, on_flood_event, &flood), SER_SUCCESS);
    for (int bit = kFirstFloodBit; bit < 8; ++bit)
        ASSERT_EQ(ser_vela_register_event(board, kFloodPort, bit, kFloodIdBase + bit), SER_SUCCESS);
    ASSERT_EQ(ser_vela_verify_connection(board), SER_SUCCESS);  // the board has taken them all
    sim->clear_commands();
    for (int bit = kFirstFloodBit; bit < 8; ++bit) sim->toggle_bit(kFloodPort, bit, 1ms);

    // A waiter that keeps catching the flood.
    std::atomic<bool> stop_waiting{false};
    std::atomic<long> waits_woken{0};
    std::atomic<long> waits_wrong{0};
    std::thread waiter([&] {
        while (!stop_waiting.load()) {
            int value = -1;
            const int rc = ser_vela_wait_event(board, nullptr, 0, 500, &value);
            if (rc >= kFloodIdBase + kFirstFloodBit && rc < kFloodIdBase + 8 &&
                (value == 0 || value == 1)) {
                waits_woken.fetch_add(1);
            } else if (rc != SER_TIMEOUT) {
                waits_wrong.fetch_add(1);
            }
        }
    });

    // Each thread reads its own share of the targets, so that no two
    // requests wait for the same answer at once: every one must be answered.
    const std::vector<Target> targets = all_targets();
    std::vector<Tally> tallies(kThreads);
    std::vector<std::thread> threads;
    const auto start = testutil::Clock::now();
    for (int t = 0; t < kThreads; ++t) {
        std::vector<Target> mine;
        for (size_t i = static_cast<size_t>(t); i < targets.size(); i += kThreads)
            mine.push_back(targets[i]);
        threads.emplace_back(request_loop,
                             board,
                             mine,
                             per_thread,
                             0x9e3779b9u * static_cast<unsigned>(t + 1),
                             std::ref(tallies[static_cast<size_t>(t)]));
    }
    for (auto &thread : threads) thread.join();
    const long took = testutil::elapsed_ms(start);
    for (int bit = kFirstFloodBit; bit < 8; ++bit) sim->stop_bit(kFloodPort, bit);
    stop_waiting.store(true);
    waiter.join();

    Tally total;
    for (const Tally &tally : tallies) {
        total.requests += tally.requests;
        total.answered += tally.answered;
        total.timeouts += tally.timeouts;
        total.commands += tally.commands;
        total.wrong += tally.wrong;
        if (total.first_wrong.empty()) total.first_wrong = tally.first_wrong;
    }
    EXPECT_EQ(total.wrong, 0) << "first: " << total.first_wrong;
    EXPECT_EQ(total.timeouts, 0) << "answers were lost";
    EXPECT_EQ(total.answered, total.requests);

    // Every command arrived whole: none mixed with another on the line.
    EXPECT_TRUE(sim->wait_for_command_count(static_cast<size_t>(total.commands), 10000ms))
        << sim->commands().size() << " of " << total.commands;
    EXPECT_EQ(sim->ignored_commands(), 0);

    // Every report the board sent reached the callback, in order.
    EXPECT_TRUE(wait_until([&] { return flood.delivered.load() == reports_sent.load(); }, 10000ms))
        << flood.delivered.load() << " of " << reports_sent.load() << " reports delivered";
    EXPECT_EQ(flood.out_of_step.load(), 0);
    EXPECT_EQ(flood.foreign.load(), 0);
    EXPECT_GT(waits_woken.load(), 0);
    EXPECT_EQ(waits_wrong.load(), 0);

    std::cout << "[ figures  ] " << kThreads << " threads, " << total.requests
              << " requests answered " << total.answered << ", " << total.commands << " commands, "
              << reports_sent.load() << " reports sent, " << flood.delivered.load()
              << " delivered to the callback, " << waits_woken.load() << " waits woken, " << took
              << " ms\n";
}

// ---- hygiene -------------------------------------------------------------------------

void count_events(int, int, void *data) { static_cast<std::atomic<long> *>(data)->fetch_add(1); }

// One open and close; `mode` 0 plain, 1 with a callback, 2 with a callback
// and events flowing from the toggling bit 0 of port 3.
void open_use_close(velasim::Emulator &sim, int mode, std::atomic<long> &events) {
    int status = SER_GENERAL_ERROR;
    ser_vela_board *board = ser_vela_open(sim.path().c_str(), B9600, &status);
    ASSERT_NE(board, nullptr) << ser_vela_error_string(status);
    if (mode >= 1) {
        EXPECT_EQ(testutil::install_callback(board, count_events, &events), SER_SUCCESS);
    }
    if (mode == 2) {
        const long before = events.load();
        EXPECT_EQ(ser_vela_register_event(board, 3, 0, 30), SER_SUCCESS);
        EXPECT_TRUE(wait_until([&] { return events.load() > before; }, 5000ms))
            << "no events flowed";
    }
    EXPECT_EQ(ser_vela_close(board), SER_SUCCESS);
    sim.clear_commands();  // the board's record of commands would grow the heap
}

TEST(Hygiene, ThousandOpenCloseCyclesLeaveThreadsDescriptorsAndHeapAsTheyWere) {
    const int cycles = size_from_env("SER_VELA_HYGIENE_CYCLES", 1000);
    velasim::Emulator sim;
    sim.toggle_bit(3, 0, 1ms);
    std::atomic<long> events{0};
    const int threads = testutil::thread_count();
    // First-use allocations.
    for (int mode = 0; mode < 3; ++mode) open_use_close(sim, mode, events);
    ASSERT_TRUE(wait_until([&] { return testutil::thread_count() == threads; }));
    const int fds = testutil::open_fd_count();
    const size_t heap = heap_in_use();

    for (int i = 0; i < cycles && !::testing::Test::HasFailure(); ++i)
        open_use_close(sim, i % 3, events);

    // The library's threads are detached: the last ones may be on their way out.
    EXPECT_TRUE(wait_until([&] { return testutil::thread_count() == threads; }))
        << testutil::thread_count() << " threads, " << threads << " before";
    EXPECT_EQ(testutil::open_fd_count(), fds);
    const size_t heap_after = heap_in_use();
    EXPECT_LE(heap_after, heap + 16 * 1024) << "heap grew from " << heap << " to " << heap_after;
    std::cout << "[ figures  ] " << cycles << " cycles, " << events.load()
              << " events delivered, heap " << heap << " -> " << heap_after << " bytes\n";
}

// ---- exclusive access ------------------------------------------------------------------

using ExclusiveAccess = SimBoardTest;

TEST_F(ExclusiveAccess, AnotherProcessIsRefusedAndLeavesTheLineAlone) {
    OpenChild child(sim->path());
    EXPECT_EQ(child.open_status(), SER_SERIALPORT_CONFLICT);
    EXPECT_EQ(child.finish(), 0);
    // The refused open sent nothing; this process's requests still get
    // their own answers.
    EXPECT_TRUE(sim->commands().empty());
    sim->set_input_byte(2, 0x6b);
    int value = 0;
    EXPECT_EQ(ser_vela_input_byte(board, 2, &value), SER_SUCCESS);
    EXPECT_EQ(value, 0x6b);
}

TEST(ExclusiveAccessAcrossProcesses, HolderInAnotherProcessBlocksUntilItCloses) {
    velasim::Emulator sim;
    OpenChild holder(sim.path());
    ASSERT_EQ(holder.open_status(), SER_SUCCESS);
    int status = 1;
    EXPECT_EQ(ser_vela_open(sim.path().c_str(), B9600, &status), nullptr);
    EXPECT_EQ(status, SER_SERIALPORT_CONFLICT);
    EXPECT_EQ(holder.finish(), 0);
    ser_vela_board *board = ser_vela_open(sim.path().c_str(), B9600, &status);
    EXPECT_EQ(status, SER_SUCCESS);
    if (board != nullptr) ser_vela_close(board);
}

TEST(ExclusiveAccessAcrossProcesses, LockDiesWithAKilledHolder) {
    velasim::Emulator sim;
    OpenChild holder(sim.path());
    ASSERT_EQ(holder.open_status(), SER_SUCCESS);
    holder.kill_now();
    int status = 1;
    ser_vela_board *board = ser_vela_open(sim.path().c_str(), B9600, &status);
    EXPECT_EQ(status, SER_SUCCESS);
    if (board != nullptr) ser_vela_close(board);
}

// A program running as an ordinary user meets the terminal's exclusive mode
// before it gets to the lock; it must still hear "in use", not a line error.
TEST_F(ExclusiveAccess, OrdinaryUserIsToldTheDeviceIsInUse) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    ASSERT_EQ(::chmod(sim->path().c_str(), 0666), 0);
    OpenChild child(sim->path(), "65534");
    EXPECT_EQ(child.open_status(), SER_SERIALPORT_CONFLICT);
    EXPECT_EQ(child.finish(), 0);
}

}  // namespace
