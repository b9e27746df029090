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
        link = testing::TempDir() + "ser_vela_reconnect_" + name;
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
        ser_event_handler handler{};
        handler.type = SER_HANDLER_CALLBACK;
        handler.callback = on_event;
        handler.callback_data = &observer;
        ASSERT_EQ(ser_vela_set_event_handler(board, &handler), SER_SUCCESS);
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
    bool callback;                               // event callback installed (else the link thread tells)
    std::function<void(ser_vela_board *)> setup;  // what the application did before the outage
    Commands restore;                            // what must follow the reset and the check
    int event_port;                              // a port watched as a byte, whose events must flow again
};

void expect_ok(int rc) { EXPECT_EQ(rc, SER_SUCCESS) << ser_vela_error_string(rc); }

const RestoreCase kRestoreCases[] = {
    {"NothingToRestore", 1, true, [](ser_vela_board *) {}, {}, 0},
    {"PortsAndEvents", 1, true,
     [](ser_vela_board *b) {
         expect_ok(ser_vela_set_portmode(b, 1, SER_PROPERTY_DIRECTION, 1));
         expect_ok(ser_vela_register_event(b, 2, 4, 12));
         expect_ok(ser_vela_register_event(b, 2, 1, 11));
         expect_ok(ser_vela_register_event(b, 3, -1, 30));
         expect_ok(ser_vela_output_byte(b, 1, 0xa5));  // mode 1 does not re-drive it
     },
     {"S1,1\r", "v2.1\r", "v2.4\r", "V3\r"}, 3},
    {"EventsRemovedStayRemoved", 1, false,
     [](ser_vela_board *b) {
         expect_ok(ser_vela_register_event(b, 2, 0, 5));
         expect_ok(ser_vela_register_event(b, 3, -1, 30));
         expect_ok(ser_vela_register_event(b, 2, 0, 0));
         expect_ok(ser_vela_set_portmode(b, 2, SER_PROPERTY_DIRECTION, 1));
         expect_ok(ser_vela_set_portmode(b, 2, SER_PROPERTY_DIRECTION, 0));
     },
     {"V3\r"}, 3},
    {"OutputsInTheOrderWritten", 2, true,
     [](ser_vela_board *b) {
         expect_ok(ser_vela_set_portmode(b, 1, SER_PROPERTY_DIRECTION, 1));
         expect_ok(ser_vela_set_portmode(b, 2, SER_PROPERTY_DIRECTION, 1));
         expect_ok(ser_vela_register_event(b, 3, -1, 30));
         expect_ok(ser_vela_output_bit(b, 1, 6, 0));   // replaced by the byte after it
         expect_ok(ser_vela_output_byte(b, 1, 0xa5));
         expect_ok(ser_vela_output_bit(b, 1, 0, 0));
         expect_ok(ser_vela_output_byte(b, 2, 0x3c));
         expect_ok(ser_vela_output_bit(b, 1, 6, 1));
         expect_ok(ser_vela_output_byte(b, 3, 0x11));  // port 3 is an input: not re-driven
     },
     {"S1,1\r", "S2,1\r", "V3\r", "O1=a5\r", "o1.0=0\r", "O2=3c\r", "o1.6=1\r"}, 3},
    {"AnalogAndBufferWithoutCallback", 2, false,
     [](ser_vela_board *b) {
         expect_ok(ser_vela_set_portmode(b, 1, SER_PROPERTY_TYPE, 1));
         expect_ok(ser_vela_set_portmode(b, 2, SER_PROPERTY_BUFFER, 1));
         expect_ok(ser_vela_set_portmode(b, 2, SER_PROPERTY_DIRECTION, 1));
         expect_ok(ser_vela_output_byte(b, 2, 7));
         expect_ok(ser_vela_output_byte(b, 2, 9));
         expect_ok(ser_vela_register_event(b, 3, -1, 30));
     },
     {"A1\r", "X2\r", "S2,1\r", "V3\r", "O2=9\r"}, 3},
    {"ResetForgetsEverything", 2, true,
     [](ser_vela_board *b) {
         expect_ok(ser_vela_set_portmode(b, 2, SER_PROPERTY_DIRECTION, 1));
         expect_ok(ser_vela_output_byte(b, 2, 0x42));
         expect_ok(ser_vela_register_event(b, 3, -1, 30));
         expect_ok(ser_vela_reset_board(b));
         expect_ok(ser_vela_register_event(b, 3, -1, 31));
     },
     {"V3\r"}, 3},
};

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
            EXPECT_TRUE(wait_until([&] { return observer.saw_event(id, 0x42); })) << "events reach the callback";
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

INSTANTIATE_TEST_SUITE_P(Modes, Restore, ::testing::ValuesIn(kRestoreCases),
                         [](const auto &test) { return std::string(test.param.name); });

}  // namespace
