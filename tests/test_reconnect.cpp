// A lost link: the board is unplugged and plugged back in behind the same
// link path. The library must notice, tell the link handler, reconnect and
// restore the board's set-up, which the emulator's record of commands shows
// command by command; calls during the outage fail at once; many outages
// leave nothing behind; close ends an outage.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ser_vela.h"
#include "syscall_faults.h"
#include "test_util.h"
#include "vela_sim.h"

using namespace std::chrono_literals;
using testutil::wait_until;
using Commands = std::vector<std::string>;

namespace {

// What the link handler and the event callback saw, and on which threads.
struct Observer {
    std::mutex mutex;
    std::vector<int> link_changes;
    std::vector<std::thread::id> link_threads;
    std::vector<std::pair<int, int>> events;  // (id, value)
    std::thread::id event_thread;

    std::vector<int> changes() {
        std::lock_guard<std::mutex> hold(mutex);
        return link_changes;
    }
    bool saw_event(int id, int value) {
        std::lock_guard<std::mutex> hold(mutex);
        for (const auto &event : events) {
            if (event.first == id && event.second == value) return true;
        }
        return false;
    }
};

void on_link(ser_vela_board *, int up, void *data) {
    auto *observer = static_cast<Observer *>(data);
    std::lock_guard<std::mutex> hold(observer->mutex);
    observer->link_changes.push_back(up);
    observer->link_threads.push_back(std::this_thread::get_id());
}

void on_event(int id, int value, void *data) {
    auto *observer = static_cast<Observer *>(data);
    std::lock_guard<std::mutex> hold(observer->mutex);
    observer->events.emplace_back(id, value);
    observer->event_thread = std::this_thread::get_id();
}

// An emulator behind a link of its own, the board opened through the link,
// and an observer on the link handler.
class ReconnectTest : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char &c : name) c = c == '/' ? '_' : c;  // parameterised names hold '/'
        link = testutil::scratch_path(std::string("ser_vela_reconnect_") + name);
        velasim::Options options;
        options.link = link;
        sim = std::make_unique<velasim::Emulator>(options);
        int status = SER_GENERAL_ERROR;
        board = ser_vela_open(link.c_str(), B9600, &status);
        ASSERT_NE(board, nullptr) << ser_vela_error_string(status);
        ASSERT_EQ(ser_vela_set_link_handler(board, on_link, &observer), SER_SUCCESS);
    }

    void TearDown() override {
        if (board != nullptr) {
            EXPECT_EQ(ser_vela_close(board), SER_SUCCESS);
        }
        board = nullptr;
        sim.reset();
    }

    void install_callback() {
        ASSERT_EQ(testutil::install_callback(board, on_event, &observer), SER_SUCCESS);
    }

    bool link_is(int state, std::chrono::milliseconds limit = 10'000ms) {
        return wait_until([&] { return ser_vela_link_state(board) == state; }, limit);
    }

    void unplug() {
        sim->unplug();
        ASSERT_TRUE(link_is(0)) << "the hang-up takes the link down";
    }

    // Unplugs, clears the record of commands and plugs back in; waits until
    // the library has restored the board.
    void unplug_and_plug() {
        unplug();
        sim->clear_commands();
        sim->plug();
        ASSERT_TRUE(link_is(1)) << "the board is back";
    }

    std::string link;
    std::unique_ptr<velasim::Emulator> sim;
    ser_vela_board *board = nullptr;
    Observer observer;
};

// ---- restoring -----------------------------------------------------------------------

struct RestoreCase {
    const char *name;
    int mode;
    bool callback;  // event callback installed (else the link thread tells)
    std::function<void(ser_vela_board *)> setup;  // what the application did before the outage
    Commands restore;                             // what must follow the reset and the check
    int event_port;  // a port watched as a byte, whose events must flow again
};

void expect_ok(int rc) { EXPECT_EQ(rc, SER_SUCCESS) << ser_vela_error_string(rc); }

const RestoreCase kRestoreCases[] = {
    {"NothingToRestore", 1, true, [](ser_vela_board *) {}, {}, 0},
    {"PortsAndEvents",
     1,
     true,
     [](ser_vela_board *b) {
         expect_ok(ser_vela_set_portmode(b, 1, SER_PROPERTY_DIRECTION, 1));
         expect_ok(ser_vela_register_event(b, 2, 4, 12));
         expect_ok(ser_vela_register_event(b, 2, 1, 11));
         expect_ok(ser_vela_register_event(b, 3, -1, 30));
         expect_ok(ser_vela_output_byte(b, 1, 0xa5));  // mode 1 does not re-drive it
     },
     {"S1,1\r", "v2.1\r", "v2.4\r", "V3\r"},
     3},
    {"EventsRemovedStayRemoved",
     1,
     false,
     [](ser_vela_board *b) {
         expect_ok(ser_vela_register_event(b, 2, 0, 5));
         expect_ok(ser_vela_register_event(b, 3, -1, 30));
         expect_ok(ser_vela_register_event(b, 2, 0, 0));
         expect_ok(ser_vela_set_portmode(b, 2, SER_PROPERTY_DIRECTION, 1));
         expect_ok(ser_vela_set_portmode(b, 2, SER_PROPERTY_DIRECTION, 0));
     },
     {"V3\r"},
     3},
    {"OutputsInTheOrderWritten",
     2,
     true,
     [](ser_vela_board *b) {
         expect_ok(ser_vela_set_portmode(b, 1, SER_PROPERTY_DIRECTION, 1));
         expect_ok(ser_vela_set_portmode(b, 2, SER_PROPERTY_DIRECTION, 1));
         expect_ok(ser_vela_register_event(b, 3, -1, 30));
         expect_ok(ser_vela_output_bit(b, 1, 6, 0));  // replaced by the byte after it
         expect_ok(ser_vela_output_byte(b, 1, 0xa5));
         expect_ok(ser_vela_output_bit(b, 1, 0, 0));
         expect_ok(ser_vela_output_byte(b, 2, 0x3c));
         expect_ok(ser_vela_output_bit(b, 1, 6, 1));
         expect_ok(ser_vela_output_byte(b, 3, 0x11));  // port 3 is an input: not re-driven
     },
     {"S1,1\r", "S2,1\r", "V3\r", "O1=a5\r", "o1.0=0\r", "O2=3c\r", "o1.6=1\r"},
     3},
    {"AnalogAndBufferWithoutCallback",
     2,
     false,
     [](ser_vela_board *b) {
         expect_ok(ser_vela_set_portmode(b, 1, SER_PROPERTY_TYPE, 1));
         expect_ok(ser_vela_set_portmode(b, 2, SER_PROPERTY_BUFFER, 1));
         expect_ok(ser_vela_set_portmode(b, 2, SER_PROPERTY_DIRECTION, 1));
         expect_ok(ser_vela_output_byte(b, 2, 7));
         expect_ok(ser_vela_output_byte(b, 2, 9));
         expect_ok(ser_vela_register_event(b, 3, -1, 30));
     },
     {"A1\r", "X2\r", "S2,1\r", "V3\r", "O2=9\r"},
     3},
    {"ResetForgetsEverything",
     2,
     true,
     [](ser_vela_board *b) {
         expect_ok(ser_vela_set_portmode(b, 2, SER_PROPERTY_DIRECTION, 1));
         expect_ok(ser_vela_output_byte(b, 2, 0x42));
         expect_ok(ser_vela_register_event(b, 3, -1, 30));
         expect_ok(ser_vela_reset_board(b));
         expect_ok(ser_vela_register_event(b, 3, -1, 31));
     },
     {"V3\r"},
     3},
};

void PrintTo(const RestoreCase &c, std::ostream *os) { *os << c.name; }

class Restore : public ReconnectTest, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(Restore, TheBoardComesBackAsTheApplicationLeftIt) {
    const RestoreCase &c = GetParam();
    ASSERT_EQ(ser_vela_set_reconnect(board, c.mode), SER_SUCCESS);
    if (c.callback) install_callback();
    c.setup(board);
    // The answer to a check comes after every earlier command was carried out.
    ASSERT_EQ(ser_vela_verify_connection(board), SER_SUCCESS);

    // A waiter that is already waiting when the link drops keeps waiting.
    std::atomic<int> waited{0};
    std::atomic<int> waited_value{-1};
    std::thread waiter;
    if (c.event_port != 0) {
        waiter = std::thread([&] {
            int value = 0;
            const int ids[] = {30, 31};
            waited = ser_vela_wait_event(board, ids, 2, 30'000, &value);
            waited_value = value;
        });
    }

    const unsigned modes_before[] = {sim->port_mode(1), sim->port_mode(2), sim->port_mode(3)};
    const int latches_before[] = {sim->latch(1), sim->latch(2), sim->latch(3)};
    unplug_and_plug();
    if (HasFailure()) {
        sim->set_input_byte(3, 1);  // free the waiter
        if (waiter.joinable()) waiter.join();
        return;
    }

    Commands expected{"R\r", "P\r"};
    expected.insert(expected.end(), c.restore.begin(), c.restore.end());
    // The link is up once the restore is written; the emulator may still be reading it.
    sim->wait_for_command_count(expected.size(), 5000ms);
    EXPECT_EQ(sim->commands(), expected);
    for (int port = 1; port <= 3; ++port) {
        EXPECT_EQ(sim->port_mode(port), modes_before[port - 1]) << "port " << port;
        if (c.mode == 2 && (sim->port_mode(port) & 2u) != 0) {
            EXPECT_EQ(sim->latch(port), latches_before[port - 1]) << "port " << port;
        }
    }
    EXPECT_EQ(waited.load(), 0) << "the waiter is still waiting";

    if (c.event_port != 0) {
        sim->set_input_byte(c.event_port, 0x42);
        waiter.join();
        EXPECT_GE(waited.load(), 30) << ser_vela_error_string(waited.load());
        EXPECT_EQ(waited_value.load(), 0x42);
        if (c.callback) {
            const int id = waited.load();
            EXPECT_TRUE(wait_until([&] { return observer.saw_event(id, 0x42); }))
                << "events reach the callback";
        }
    }

    EXPECT_TRUE(wait_until([&] { return observer.changes().size() >= 2; }));
    EXPECT_EQ(observer.changes(), (std::vector<int>{0, 1})) << "down once, then up once";
    std::lock_guard<std::mutex> hold(observer.mutex);
    for (const auto &thread : observer.link_threads) {
        EXPECT_NE(thread, std::this_thread::get_id());
        if (c.callback && !observer.events.empty()) {
            EXPECT_EQ(thread, observer.event_thread) << "on the event thread";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes,
                         Restore,
                         ::testing::ValuesIn(kRestoreCases),
                         testutil::case_name<RestoreCase>);

// ---- during the outage ----------------------------------------------------------------

constexpr long kReadPeriodMs = 1500;
constexpr long kMarginMs = 1500;  // sanitizer builds on a loaded machine

struct OutageCall {
    const char *name;
    std::function<int(ser_vela_board *)> call;
};

const OutageCall kOutageCalls[] = {
    {"check", [](ser_vela_board *b) { return ser_vela_verify_connection(b); }},
    {"input byte",
     [](ser_vela_board *b) {
         int v = -1;
         return ser_vela_input_byte(b, 2, &v);
     }},
    {"input bit",
     [](ser_vela_board *b) {
         int v = -1;
         return ser_vela_input_bit(b, 2, 3, &v);
     }},
    {"input analog",
     [](ser_vela_board *b) {
         int v = -1;
         return ser_vela_input_analog(b, 0, &v);
     }},
    {"output byte", [](ser_vela_board *b) { return ser_vela_output_byte(b, 1, 0x55); }},
    {"output bit", [](ser_vela_board *b) { return ser_vela_output_bit(b, 1, 2, 1); }},
    {"port mode",
     [](ser_vela_board *b) { return ser_vela_set_portmode(b, 3, SER_PROPERTY_DIRECTION, 1); }},
    {"register", [](ser_vela_board *b) { return ser_vela_register_event(b, 3, -1, 9); }},
    {"reset", [](ser_vela_board *b) { return ser_vela_reset_board(b); }},
};

using LinkOutage = ReconnectTest;

TEST_F(LinkOutage, CallsThatWouldSendFailAtOnceAndChangeNothingWhileTheLinkIsDown) {
    ASSERT_EQ(ser_vela_set_reconnect(board, 1), SER_SUCCESS);
    ASSERT_EQ(ser_vela_set_portmode(board, 1, SER_PROPERTY_TYPE, 1), SER_SUCCESS);
    ASSERT_EQ(ser_vela_register_event(board, 2, -1, 20), SER_SUCCESS);
    ASSERT_EQ(ser_vela_set_timeout(board, 5000), SER_SUCCESS);
    // A request already waiting when the link drops ends in SER_TIMEOUT at its time-out.
    sim->set_faults({.silent = true});
    std::atomic<int> waiting_request{1};
    std::atomic<long> request_ms{0};
    std::thread request([&] {
        int value = -1;
        const auto start = testutil::Clock::now();
        waiting_request = ser_vela_input_byte(board, 3, &value);
        request_ms = testutil::elapsed_ms(start);
    });
    ASSERT_TRUE(sim->wait_for_command("I3\r", 5000ms));
    unplug();

    for (const auto &c : kOutageCalls) {
        const auto start = testutil::Clock::now();
        EXPECT_EQ(c.call(board), SER_SERIAL_ERROR) << c.name;
        EXPECT_LE(testutil::elapsed_ms(start), kMarginMs) << c.name << " waited";
    }
    EXPECT_EQ(ser_vela_get_portmode(board, 1, SER_PROPERTY_TYPE), 1) << "the record is untouched";
    EXPECT_EQ(ser_vela_get_portmode(board, 3, SER_PROPERTY_DIRECTION), 0);
    EXPECT_EQ(ser_vela_wait_event(board, nullptr, 0, 200, nullptr), SER_TIMEOUT)
        << "event waits wait";
    EXPECT_EQ(ser_vela_link_state(board), 0);

    sim->set_faults({});
    sim->clear_commands();
    sim->plug();
    ASSERT_TRUE(link_is(1));
    sim->wait_for_command_count(4, 5000ms);
    EXPECT_EQ(sim->commands(), (Commands{"R\r", "P\r", "A1\r", "V2\r"}))
        << "nothing refused was recorded";
    request.join();
    EXPECT_EQ(waiting_request.load(), SER_TIMEOUT);
    EXPECT_GE(request_ms.load(), 4900) << "the waiting request is not cut short";
}

TEST_F(LinkOutage, ModeZeroTellsTheHandlerAndStaysDownUntilReconnectionIsTurnedOn) {
    ASSERT_EQ(ser_vela_register_event(board, 3, -1, 30), SER_SUCCESS);
    sim->set_faults({.silent = true});
    std::atomic<int> waiting_request{1};
    std::thread request([&] {
        int value = -1;
        waiting_request = ser_vela_input_bit(board, 3, 1, &value);
    });
    ASSERT_TRUE(sim->wait_for_command("i3.1\r", 5000ms));
    unplug();
    request.join();
    EXPECT_EQ(waiting_request.load(), SER_TIMEOUT) << "in every mode";
    sim->set_faults({});
    sim->plug();
    EXPECT_EQ(ser_vela_output_byte(board, 1, 1), SER_SERIAL_ERROR) << "the old line is dead";
    EXPECT_FALSE(link_is(1, 1000ms)) << "no reconnection in mode 0";
    EXPECT_EQ(observer.changes(), std::vector<int>{0});

    sim->clear_commands();
    ASSERT_EQ(ser_vela_set_reconnect(board, 1), SER_SUCCESS);
    ASSERT_TRUE(link_is(1)) << "turned on during the outage, reconnection starts";
    sim->wait_for_command_count(3, 5000ms);
    EXPECT_EQ(sim->commands(), (Commands{"R\r", "P\r", "V3\r"}));
    EXPECT_TRUE(wait_until([&] { return observer.changes().size() == 2; }));
    EXPECT_EQ(observer.changes(), (std::vector<int>{0, 1}));
}

using ReconnectSettings = ReconnectTest;

TEST_F(ReconnectSettings, ModesAndHandlesAreChecked) {
    for (int mode : {-1, 3, 100}) {
        EXPECT_EQ(ser_vela_set_reconnect(board, mode), SER_NOT_SUPPORTED) << mode;
    }
    for (int mode : {0, 1, 2}) {
        EXPECT_EQ(ser_vela_set_reconnect(board, mode), SER_SUCCESS) << mode;
    }
    EXPECT_EQ(ser_vela_set_reconnect(nullptr, 1), SER_INVALID_HANDLE);
    EXPECT_EQ(ser_vela_link_state(nullptr), SER_INVALID_HANDLE);
    EXPECT_EQ(ser_vela_set_link_handler(nullptr, on_link, nullptr), SER_INVALID_HANDLE);
    EXPECT_EQ(ser_vela_link_state(board), 1);
    // Without a handler the outage goes untold, and the board still comes back.
    EXPECT_EQ(ser_vela_set_link_handler(board, nullptr, nullptr), SER_SUCCESS);
    unplug_and_plug();
    EXPECT_TRUE(observer.changes().empty());
}

// What a link handler did when the link came back: it reads a port (the
// reader is free again) and tries to close the board (refused: close would
// wait for the handler's own thread).
struct HandlerCalls {
    std::atomic<int> read{1};
    std::atomic<int> value{-1};
    std::atomic<int> close{1};
};

void call_back_into_the_library(ser_vela_board *board, int up, void *data) {
    if (up == 0) return;
    auto *calls = static_cast<HandlerCalls *>(data);
    int value = -1;
    calls->read = ser_vela_input_byte(board, 3, &value);
    calls->value = value;
    calls->close = ser_vela_close(board);
}

class LinkHandlerCalls : public ReconnectTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LinkHandlerCalls, MayUseTheBoardButNotCloseIt) {
    const bool on_event_thread = GetParam();
    if (on_event_thread) install_callback();
    HandlerCalls calls;
    ASSERT_EQ(ser_vela_set_link_handler(board, call_back_into_the_library, &calls), SER_SUCCESS);
    ASSERT_EQ(ser_vela_set_reconnect(board, 1), SER_SUCCESS);
    sim->set_input_byte(3, 0x77);
    unplug_and_plug();
    ASSERT_TRUE(wait_until([&] { return calls.close.load() != 1; }));
    EXPECT_EQ(calls.read.load(), SER_SUCCESS) << ser_vela_error_string(calls.read.load());
    EXPECT_EQ(calls.value.load(), 0x77);
    EXPECT_EQ(calls.close.load(), SER_THREAD_ERROR);
    EXPECT_EQ(ser_vela_link_state(board), 1) << "the board is still open";
}

INSTANTIATE_TEST_SUITE_P(Threads, LinkHandlerCalls, ::testing::Bool(), [](const auto &test) {
    return std::string(test.param ? "EventThread" : "LinkThread");
});

// ---- tries that fail -------------------------------------------------------------------

using ReconnectTries = ReconnectTest;

TEST_F(ReconnectTries, FailedTriesGoOnWithoutLeakingUntilTheBoardIsRestored) {
    ASSERT_EQ(ser_vela_set_reconnect(board, 2), SER_SUCCESS);
    ASSERT_EQ(ser_vela_set_portmode(board, 2, SER_PROPERTY_DIRECTION, 1), SER_SUCCESS);
    ASSERT_EQ(ser_vela_output_byte(board, 2, 0x81), SER_SUCCESS);
    ASSERT_EQ(ser_vela_verify_connection(board), SER_SUCCESS);
    const int fds = testutil::open_fd_count();  // the board's line and the emulator's open
    unplug();

    // A board that does not answer the check: each try ends and the next follows.
    sim->set_faults({.silent = true});
    sim->clear_commands();
    sim->plug();
    EXPECT_TRUE(wait_until([&] { return sim->commands().size() >= 6; }, 20'000ms)) << "three tries";
    EXPECT_EQ(ser_vela_link_state(board), 0);
    const Commands tries = sim->commands();
    for (size_t i = 0; i + 1 < 6; i += 2) {
        EXPECT_EQ(Commands(tries.begin() + i, tries.begin() + i + 2), (Commands{"R\r", "P\r"}))
            << "try " << i / 2;
    }
    // A try holds one line at most, and nothing of it stays open after it.
    EXPECT_LE(testutil::open_fd_count(), fds);

    // The board vanishes again during the restore: the tries go on.
    sim->unplug();
    sim->set_faults({.unplug_after = 3});  // the reset, the check, then the first restoring command
    sim->plug();
    ASSERT_TRUE(wait_until([&] { return sim->unplugged(); }, 20'000ms));
    sim->set_faults({});
    sim->clear_commands();
    sim->plug();
    ASSERT_TRUE(link_is(1, 20'000ms));
    sim->wait_for_command_count(4, 5000ms);
    EXPECT_EQ(sim->commands(), (Commands{"R\r", "P\r", "S2,1\r", "O2=81\r"}));
    EXPECT_EQ(sim->latch(2), 0x81);

    // Whatever the vanishing restore looked like, the handler saw alternating
    // changes, starting with down and ending with up.
    EXPECT_TRUE(wait_until([&] {
        auto c = observer.changes();
        return !c.empty() && c.back() == 1;
    }));
    const std::vector<int> changes = observer.changes();
    for (size_t i = 0; i < changes.size(); ++i) {
        EXPECT_EQ(changes[i], i % 2 == 0 ? 0 : 1) << "change " << i;
    }
}

// ---- close during an outage ------------------------------------------------------------------

struct CloseCase {
    const char *name;
    bool board_present_but_silent;  // a try is waiting for the check's answer
};

void PrintTo(const CloseCase &c, std::ostream *os) { *os << c.name; }

class CloseDuringOutage : public ReconnectTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseDuringOutage, EndsTheTriesWithinOneReadPeriod) {
    ASSERT_EQ(ser_vela_set_reconnect(board, 1), SER_SUCCESS);
    // The check of a try would wait this long.
    ASSERT_EQ(ser_vela_set_timeout(board, 60'000), SER_SUCCESS);
    install_callback();
    unplug();
    if (GetParam().board_present_but_silent) {
        sim->set_faults({.silent = true});
        sim->clear_commands();
        sim->plug();
        ASSERT_TRUE(sim->wait_for_command("P\r", 10'000ms));
    }
    const auto start = testutil::Clock::now();
    EXPECT_EQ(ser_vela_close(board), SER_SUCCESS);
    EXPECT_LE(testutil::elapsed_ms(start), kReadPeriodMs + kMarginMs);
    board = nullptr;
    EXPECT_EQ(observer.changes(), std::vector<int>{0});
}

INSTANTIATE_TEST_SUITE_P(Outages,
                         CloseDuringOutage,
                         ::testing::Values(CloseCase{"NothingToOpen", false},
                                           CloseCase{"SilentBoard", true}),
                         testutil::case_name<CloseCase>);

// ---- a configuration call whose write fails -------------------------------------------

struct FailedCallCase {
    const char *name;
    int mode;
    std::function<void(ser_vela_board *)> setup;  // what the application did before
    const char *command;                          // the failing call's command
    std::function<int(ser_vela_board *)> call;
    Commands restore;  // what must follow the reset and the check
};

void PrintTo(const FailedCallCase &c, std::ostream *os) { *os << c.name; }

const FailedCallCase kFailedCalls[] = {
    {"PortDirection",
     1,
     [](ser_vela_board *) {},
     "S3,1\r",
     [](ser_vela_board *b) { return ser_vela_set_portmode(b, 3, SER_PROPERTY_DIRECTION, 1); },
     {}},
    {"AnalogKeepsTheEventsOfPort1",
     1,
     [](ser_vela_board *b) { expect_ok(ser_vela_register_event(b, 1, -1, 10)); },
     "A1\r",
     [](ser_vela_board *b) { return ser_vela_set_portmode(b, 1, SER_PROPERTY_TYPE, 1); },
     {"V1\r"}},
    {"ByteEventKeepsTheBitEvents",
     1,
     [](ser_vela_board *b) { expect_ok(ser_vela_register_event(b, 2, 3, 23)); },
     "V2\r",
     [](ser_vela_board *b) { return ser_vela_register_event(b, 2, -1, 20); },
     {"v2.3\r"}},
    {"BitEvent",
     1,
     [](ser_vela_board *) {},
     "v3.1\r",
     [](ser_vela_board *b) { return ser_vela_register_event(b, 3, 1, 31); },
     {}},
    {"RemovalKeepsTheEvent",
     1,
     [](ser_vela_board *b) { expect_ok(ser_vela_register_event(b, 3, -1, 30)); },
     "C3\r",
     [](ser_vela_board *b) { return ser_vela_register_event(b, 3, -1, 0); },
     {"V3\r"}},
    {"ResetKeepsTheSetUpAndTheOutputs",
     2,
     [](ser_vela_board *b) {
         expect_ok(ser_vela_set_portmode(b, 2, SER_PROPERTY_DIRECTION, 1));
         expect_ok(ser_vela_output_byte(b, 2, 0x42));
         expect_ok(ser_vela_register_event(b, 3, -1, 30));
     },
     "R\r",
     [](ser_vela_board *b) { return ser_vela_reset_board(b); },
     {"S2,1\r", "V3\r", "O2=42\r"}},
};

// Every recorded port property, port by port.
std::vector<int> recorded_modes(ser_vela_board *board) {
    std::vector<int> modes;
    for (int port = 1; port <= 3; ++port) {
        for (int property = SER_PROPERTY_BUFFER; property <= SER_PROPERTY_TYPE; ++property)
            modes.push_back(ser_vela_get_portmode(board, port, property));
    }
    return modes;
}

class FailedCall : public ReconnectTest, public ::testing::WithParamInterface<FailedCallCase> {};

// The call's write fails because the device has gone, so the call returns
// SER_SERIAL_ERROR: it must change nothing, and the reconnect's restore
// must not carry it out.
TEST_P(FailedCall, ChangesNothingThatTheRestoreWouldReplay) {
    const FailedCallCase &c = GetParam();
    ASSERT_EQ(ser_vela_set_reconnect(board, c.mode), SER_SUCCESS);
    c.setup(board);
    ASSERT_EQ(ser_vela_verify_connection(board), SER_SUCCESS);
    const std::vector<int> modes = recorded_modes(board);
    sim->clear_commands();

    syscall_faults::arm(syscall_faults::Call::write, c.command, syscall_faults::Fault::fail, EIO);
    EXPECT_EQ(c.call(board), SER_SERIAL_ERROR);
    EXPECT_TRUE(syscall_faults::wait_struck(0ms)) << "the call wrote its command";
    syscall_faults::disarm();
    EXPECT_EQ(recorded_modes(board), modes);

    ASSERT_TRUE(wait_until([&] { return observer.changes().size() >= 2; }, 10'000ms))
        << "the link goes down and comes back";
    Commands expected{"R\r", "P\r"};
    expected.insert(expected.end(), c.restore.begin(), c.restore.end());
    sim->wait_for_command_count(expected.size(), 5000ms);
    EXPECT_EQ(sim->commands(), expected);
    EXPECT_EQ(recorded_modes(board), modes);
}

INSTANTIATE_TEST_SUITE_P(Calls,
                         FailedCall,
                         ::testing::ValuesIn(kFailedCalls),
                         testutil::case_name<FailedCallCase>);

// ---- a command that goes out in part on the device ----------------------------------------

struct PartWriteCase {
    const char *name;
    syscall_faults::Fault fault;  // the write takes the first 3 bytes, then ...
    int rc;                       // the output call's result
    Commands commands;            // what reaches the board, the next output included
};

void PrintTo(const PartWriteCase &c, std::ostream *os) { *os << c.name; }

const PartWriteCase kPartWrites[] = {
    // ... returns 3, as a write that a signal interrupted: the rest follows.
    {"ShortWriteIsCarriedOn", syscall_faults::Fault::shorten, SER_SUCCESS, {"O1=c1\r", "O1=c4\r"}},
    // ... the device fails: the call fails and the link goes down; the
    // reconnect ends the part with an empty line before its reset, so the
    // board takes the reset whole and nothing is glued to the part.
    {"RestCannotGoOut",
     syscall_faults::Fault::cut,
     SER_SERIAL_ERROR,
     {"O1=\r", "R\r", "P\r", "O1=c4\r"}},
};

class PartWrite : public ReconnectTest, public ::testing::WithParamInterface<PartWriteCase> {};

TEST_P(PartWrite, NeverLeavesHalfACommandOnTheLine) {
    const PartWriteCase &c = GetParam();
    ASSERT_EQ(ser_vela_set_reconnect(board, 1), SER_SUCCESS);
    sim->clear_commands();
    syscall_faults::arm(syscall_faults::Call::write, "O1=c1\r", c.fault, EIO, 3);
    EXPECT_EQ(ser_vela_output_byte(board, 1, 0xc1), c.rc);
    EXPECT_TRUE(syscall_faults::wait_struck(0ms));
    syscall_faults::disarm();

    const std::vector<int> changes =
        c.rc == SER_SUCCESS ? std::vector<int>{} : std::vector<int>{0, 1};
    ASSERT_TRUE(wait_until([&] { return observer.changes().size() >= changes.size(); }, 10'000ms))
        << "the link goes down and comes back";
    EXPECT_EQ(ser_vela_output_byte(board, 1, 0xc4), SER_SUCCESS);
    sim->wait_for_command_count(c.commands.size(), 5000ms);
    EXPECT_EQ(sim->commands(), c.commands);
    EXPECT_EQ(observer.changes(), changes);
}

INSTANTIATE_TEST_SUITE_P(Writes,
                         PartWrite,
                         ::testing::ValuesIn(kPartWrites),
                         testutil::case_name<PartWriteCase>);

// ---- many outages ------------------------------------------------------------------------------

using ManyOutages = ReconnectTest;

TEST_F(ManyOutages, HundredOutagesLeaveThreadsDescriptorsAndHeapAsTheyWere) {
    ASSERT_EQ(ser_vela_set_reconnect(board, 2), SER_SUCCESS);
    install_callback();
    ASSERT_EQ(ser_vela_register_event(board, 3, -1, 30), SER_SUCCESS);
    ASSERT_EQ(ser_vela_set_portmode(board, 1, SER_PROPERTY_DIRECTION, 1), SER_SUCCESS);
    ASSERT_EQ(ser_vela_output_byte(board, 1, 0x5a), SER_SUCCESS);
    unplug_and_plug();  // first-use allocations
    sim->clear_commands();
    constexpr int kCycles = 100;
    {
        std::lock_guard<std::mutex> hold(observer.mutex);
        observer.link_changes.reserve(4 * kCycles);
        observer.link_threads.reserve(4 * kCycles);
        observer.events.reserve(4 * kCycles);
    }
    const int threads = testutil::thread_count();
    const int fds = testutil::open_fd_count();
    const size_t heap = testutil::heap_in_use();

    for (int i = 0; i < kCycles && !HasFailure(); ++i) {
        unplug_and_plug();
        ASSERT_TRUE(wait_until([&] { return sim->byte_watched(3); }))
            << "restored after outage " << i;
        const int level = i % 255 + 1;  // a new level every time, so the board reports it
        sim->set_input_byte(3, level);
        ASSERT_TRUE(wait_until([&] { return observer.saw_event(30, level); }))
            << "events flow after outage " << i;
        sim->clear_commands();  // the board's record of commands would grow the heap
    }
    EXPECT_EQ(sim->latch(1), 0x5a);
    EXPECT_TRUE(wait_until([&] { return observer.changes().size() == 2 * (kCycles + 1); }))
        << observer.changes().size() << " link changes told";
    EXPECT_TRUE(wait_until([&] { return testutil::thread_count() == threads; }))
        << testutil::thread_count() << " threads, " << threads << " before";
    EXPECT_EQ(testutil::open_fd_count(), fds);
    const size_t heap_after = testutil::heap_in_use();
    EXPECT_LE(heap_after, heap + 16 * 1024) << "heap grew from " << heap << " to " << heap_after;
    std::cout << "[ figures  ] " << kCycles << " outages, heap " << heap << " -> " << heap_after
              << " bytes\n";

    // Exclusive access holds across the reconnects.
    int status = SER_GENERAL_ERROR;
    EXPECT_EQ(ser_vela_open(link.c_str(), B9600, &status), nullptr);
    EXPECT_EQ(status, SER_SERIALPORT_CONFLICT);
}

}  // namespace
