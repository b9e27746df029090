// Hardware events: registration, waiting, callback delivery on the event
// thread, and the event thread's life.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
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
using testutil::elapsed_ms;
using testutil::wait_until;

// The record size is checked at compile time, so a layout change fails the build; the full-width
// callback test checks at run time that the data pointer arrives unchanged.
static_assert(sizeof(ser::EventRecord) == 16,
              "an event record carries the data word at its full width");

using testutil::callback_handler;
using testutil::install_callback;

namespace {

using Commands = std::vector<std::string>;

// One callback call as the collector saw it; the data pointer is kept so tests can compare it with
// the address they installed.
struct Delivered {
    int id;
    int value;
    void *data;
};

// Collects what the callback receives.
struct Collector {
    // Guards events: the callback appends on the event thread while the test thread reads size()
    // or snapshot().
    std::mutex mutex;
    std::vector<Delivered> events;
    // Zero means no delay; a positive value makes the callback slow, so tests can build up a
    // backlog behind it.
    std::chrono::microseconds delay{0};

    // data is the Collector address given when the callback was installed. The delay runs before
    // the lock is taken, so a slow callback never blocks size() or snapshot() on the test thread.
    static void callback(int id, int value, void *data) {
        auto *self = static_cast<Collector *>(data);
        if (self->delay.count() > 0) std::this_thread::sleep_for(self->delay);
        std::lock_guard<std::mutex> guard(self->mutex);
        self->events.push_back({id, value, data});
    }
    size_t size() {
        std::lock_guard<std::mutex> guard(mutex);
        return events.size();
    }
    // Returns a copy made under the lock, so the test can index it while the event thread keeps
    // appending.
    std::vector<Delivered> snapshot() {
        std::lock_guard<std::mutex> guard(mutex);
        return events;
    }
};

// The handler is value-initialised, so every field but type is zero; tests use it to see how a
// handler type is treated when no callback comes with it.
ser_event_handler handler_of_type(int type) {
    ser_event_handler handler{};
    handler.type = type;
    return handler;
}

// Runs ser_vela_wait_event on its own thread and dispatches events with
// `dispatch` until the wait has ended (the wait only sees events that come
// after it began, so they keep coming until it has seen one).
template <class Dispatch>
std::pair<int, int> wait_while_dispatching(ser_vela_board *board,
                                           std::vector<int> ids,
                                           int timeout_ms,
                                           Dispatch dispatch) {
    // ids is captured by copy, so ids.data() stays valid on the waiting thread for the whole wait.
    // value stays -1 unless the wait writes it.
    auto waiter = std::async(std::launch::async, [=] {
        int value = -1;
        int rc = ser_vela_wait_event(
            board, ids.data(), static_cast<unsigned>(ids.size()), timeout_ms, &value);
        return std::make_pair(rc, value);
    });
    while (waiter.wait_for(5ms) != std::future_status::ready) dispatch();
    // Yields the wait's return code and the value it wrote, or -1 if it wrote none.
    return waiter.get();
}

}  // namespace

// ---- registration ------------------------------------------------------------------

struct RegisterCase {
    // port counts from 1, and the per-port tables are indexed port - 1. A bit of -1 selects the
    // whole-byte event, and an id of 0 turns the event off.
    int port, bit, id;
    const char *command;
};

// Each case is named and printed after the command it sends.
std::string CommandName(const RegisterCase &c) {
    // The first four characters name the case: "v1.3\r" gives "v1.3", while a three-character
    // command such as "V2\r" passes whole. test_name makes the final name from that.
    return testutil::test_name(std::string_view(c.command).substr(0, 4));
}
void PrintTo(const RegisterCase &c, std::ostream *os) { *os << CommandName(c); }

// SimBoardTest supplies the open board and its emulator, sim; the parameter picks one
// registration.
class Registration : public SimBoardTest, public ::testing::WithParamInterface<RegisterCase> {};

TEST_P(Registration, SendsTheReportCommandAndKeepsTheId) {
    const RegisterCase &c = GetParam();
    ASSERT_EQ(ser_vela_register_event(board, c.port, c.bit, c.id), SER_SUCCESS);
    ASSERT_TRUE(sim->wait_for_command_count(1, 2000ms));
    EXPECT_EQ(sim->commands(), Commands{c.command});
    // Port 2 reads byte_event_id[1]; port 1, bit 3 reads bit_event_id[0][3].
    const int stored = c.bit == -1 ? board->byte_event_id[c.port - 1].load()
                                   : board->bit_event_id[c.port - 1][c.bit].load();
    EXPECT_EQ(stored, c.id);
    // This first reading only feeds the failure message; the check below polls, because the
    // emulator's watch state can lag behind the command.
    const bool watched = c.bit == -1 ? sim->byte_watched(c.port) : sim->bit_watched(c.port, c.bit);
    // A non-zero id must leave the byte or bit watched, and an id of 0 must leave it unwatched.
    EXPECT_TRUE(wait_until([&] {
        return (c.bit == -1 ? sim->byte_watched(c.port) : sim->bit_watched(c.port, c.bit)) ==
               (c.id != 0);
    })) << watched;
}

// Upper case V and C switch a byte event on and off, and lower case v and c switch a bit event, as
// "port.bit".
INSTANTIATE_TEST_SUITE_P(Commands,
                         Registration,
                         ::testing::Values(RegisterCase{2, -1, 5, "V2\r"},
                                           RegisterCase{2, -1, 0, "C2\r"},
                                           RegisterCase{1, 3, 7, "v1.3\r"},
                                           RegisterCase{1, 3, 0, "c1.3\r"},
                                           RegisterCase{3, 7, 1, "v3.7\r"}),
                         [](const ::testing::TestParamInfo<RegisterCase> &case_info) {
                             return CommandName(case_info.param);
                         });

using EventRegistration = SimBoardTest;

TEST_F(EventRegistration, RegistrationRefusalsChangeAndSendNothing) {
    // A byte event on port 3 gives the conflict case below something to collide with.
    ASSERT_EQ(ser_vela_register_event(board, 3, -1, 4), SER_SUCCESS);
    ASSERT_TRUE(sim->wait_for_command("V3\r", 2000ms));
    // The command list is cleared so the final check shows the refused calls sent nothing.
    sim->clear_commands();
    // Ports 0 and 4 and bits -2 and 8 fall outside the accepted range, a negative id is refused,
    // and bit 2 of port 3 clashes with the byte event already there.
    const struct {
        int port, bit, id, result;
    } cases[] = {
        {0, -1, 1, SER_INVALID_PORT},
        {4, 0, 1, SER_INVALID_PORT},
        {1, -2, 1, SER_INVALID_BIT},
        {1, 8, 1, SER_INVALID_BIT},
        {1, 0, -1, SER_INVALID_EVENTID},
        {3, 2, 6, SER_EVENT_CONFLICT},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ser_vela_register_event(board, c.port, c.bit, c.id), c.result)
            << c.port << " " << c.bit << " " << c.id;
    // Index [2][2] is port 3, bit 2: the refused registration left it at 0, and the byte id 4 is
    // still in place.
    EXPECT_EQ(board->bit_event_id[2][2].load(), 0);
    EXPECT_EQ(board->byte_event_id[2].load(), 4);

    // This port mode sends "A1\r". While port 1 is in it, both byte and bit events on that port
    // are refused.
    ASSERT_EQ(ser_vela_set_portmode(board, 1, 2, 1), SER_SUCCESS);
    EXPECT_EQ(ser_vela_register_event(board, 1, -1, 3), SER_WRONG_PORTMODE);
    EXPECT_EQ(ser_vela_register_event(board, 1, 5, 3), SER_WRONG_PORTMODE);
    // Other ports are not affected.
    EXPECT_EQ(ser_vela_register_event(board, 2, 5, 3), SER_SUCCESS);
    ASSERT_TRUE(sim->wait_for_command("v2.5\r", 2000ms));
    // Only the port mode and the one accepted registration reached the board; every refusal sent
    // nothing.
    EXPECT_EQ(sim->commands(), (Commands{"A1\r", "v2.5\r"}));
}

TEST_F(EventRegistration, ByteRegistrationDropsThePortsBitIds) {
    ASSERT_EQ(ser_vela_register_event(board, 2, 1, 11), SER_SUCCESS);
    ASSERT_EQ(ser_vela_register_event(board, 2, 6, 16), SER_SUCCESS);
    ASSERT_EQ(ser_vela_register_event(board, 2, -1, 20), SER_SUCCESS);
    // Registering the byte event cleared ids 11 and 16 along with the rest of port 2's bit ids.
    for (int bit = 0; bit < 8; ++bit) EXPECT_EQ(board->bit_event_id[1][bit].load(), 0);
    EXPECT_EQ(board->byte_event_id[1].load(), 20);
    // Turning the byte event off allows bit events again.
    ASSERT_EQ(ser_vela_register_event(board, 2, -1, 0), SER_SUCCESS);
    // With the byte id back at 0 there is nothing for a bit event to conflict with.
    EXPECT_EQ(ser_vela_register_event(board, 2, 1, 11), SER_SUCCESS);
}

// ---- waiting ---------------------------------------------------------------------------

using EventWaiting = SimBoardTest;

TEST_F(EventWaiting, WaitForAnyEventSeesABoardReport) {
    ASSERT_EQ(ser_vela_register_event(board, 3, -1, 5), SER_SUCCESS);
    ASSERT_TRUE(sim->wait_for_command("V3\r", 2000ms));
    int level = 0;
    // An empty id list takes any event. Each dispatch flips the input between 0x42 and 0x41, so
    // every round produces a fresh report until the wait has seen one.
    const auto [id, value] = wait_while_dispatching(
        board, {}, 5000, [&] { sim->set_input_byte(3, (++level % 2) ? 0x42 : 0x41); });
    EXPECT_EQ(id, 5);
    // Either value can be the one reported, depending on which change came first after the wait
    // began.
    EXPECT_TRUE(value == 0x42 || value == 0x41) << value;
}

TEST_F(EventWaiting, WaitForAListIgnoresOtherIds) {
    // Id 5 is outside the list and is skipped; id 9 is in it and ends the wait with its value, 99.
    const auto [id, value] = wait_while_dispatching(board, {4, 0, 9}, 5000, [&] {
        ser_vela_dispatch_event(board, 5, 55);
        ser_vela_dispatch_event(board, 9, 99);
    });
    EXPECT_EQ(id, 9);
    EXPECT_EQ(value, 99);
}

TEST_F(EventWaiting, WaitTimesOutOnItsBudgetWhateverElseHappens) {
    const auto start = testutil::Clock::now();
    // Id 5 keeps arriving, but the wait lists only 4, so none of these events may end or lengthen
    // the wait.
    const auto [id, value] =
        wait_while_dispatching(board, {4}, 500, [&] { ser_vela_dispatch_event(board, 5, 1); });
    const long took = elapsed_ms(start);
    EXPECT_EQ(id, SER_TIMEOUT);
    EXPECT_EQ(value, -1);  // untouched
    // The 450 ms lower bound allows for timer granularity; the upper bound gives 700 ms of
    // scheduling slack over the 500 ms budget.
    EXPECT_GE(took, 450);
    EXPECT_LE(took, 500 + 700);
}

TEST_F(EventWaiting, WaitAcceptsANullValueAddressAndIgnoresEarlierEvents) {
    // This event precedes the wait, so the 300 ms wait below must time out without it.
    ser_vela_dispatch_event(board, 7, 1);  // before the wait: not returned
    auto waiter = std::async(std::launch::async,
                             [&] { return ser_vela_wait_event(board, nullptr, 0, 300, nullptr); });
    EXPECT_EQ(waiter.get(), SER_TIMEOUT);
    const int ids[] = {7};
    auto second = std::async(std::launch::async,
                             [&] { return ser_vela_wait_event(board, ids, 1, 5000, nullptr); });
    while (second.wait_for(5ms) != std::future_status::ready) ser_vela_dispatch_event(board, 7, 2);
    EXPECT_EQ(second.get(), 7);
    // A null list with a non-zero count is refused as an invalid id, before any waiting.
    EXPECT_EQ(ser_vela_wait_event(board, nullptr, 2, 10, nullptr), SER_INVALID_EVENTID);
}

// ---- callback delivery ----------------------------------------------------------------------

using CallbackDelivery = SimBoardTest;

TEST_F(CallbackDelivery, CallbackGetsEveryEventInOrderWithItsDataAtFullWidth) {
    Collector collector;
    ASSERT_EQ(install_callback(board, &Collector::callback, &collector), SER_SUCCESS);
    // The 1000 events are queued far faster than the callback runs; the negated value shows the
    // sign survives.
    for (int i = 1; i <= 1000; ++i) ser_vela_dispatch_event(board, i, -i);
    // Removing the handler delivers everything still queued before it returns.
    ASSERT_EQ(ser_vela_set_event_handler(board, nullptr), SER_SUCCESS);
    const auto events = collector.snapshot();
    ASSERT_EQ(events.size(), 1000u);
    for (int i = 1; i <= 1000; ++i) {
        EXPECT_EQ(events[i - 1].id, i);
        EXPECT_EQ(events[i - 1].value, -i);
        // ASSERT stops at the first wrong pointer instead of reporting up to 1000 failures.
        ASSERT_EQ(events[i - 1].data, &collector);
    }
}

TEST_F(CallbackDelivery, BoardReportsReachBothTheCallbackAndAWaiter) {
    Collector collector;
    ASSERT_EQ(install_callback(board, &Collector::callback, &collector), SER_SUCCESS);
    ASSERT_EQ(ser_vela_register_event(board, 2, 3, 23), SER_SUCCESS);
    ASSERT_EQ(ser_vela_register_event(board, 3, -1, 30), SER_SUCCESS);
    ASSERT_TRUE(sim->wait_for_command("V3\r", 2000ms));
    // One bit change and two byte changes must reach the callback in this order, each with its own
    // id.
    sim->set_input_bit(2, 3, 1);
    sim->set_input_byte(3, 0x10);
    sim->set_input_byte(3, 0x20);
    ASSERT_TRUE(wait_until([&] { return collector.size() == 3; }));
    const auto events = collector.snapshot();
    EXPECT_EQ(events[0].id, 23);
    EXPECT_EQ(events[0].value, 1);
    EXPECT_EQ(events[1].id, 30);
    EXPECT_EQ(events[1].value, 0x10);
    EXPECT_EQ(events[2].id, 30);
    EXPECT_EQ(events[2].value, 0x20);

    int flip = 0;
    // Each dispatch flips bit 3 between 1 and 0, so every round produces a report for id 23.
    const auto [id, value] =
        wait_while_dispatching(board, {23}, 5000, [&] { sim->set_input_bit(2, 3, flip ^= 1); });
    EXPECT_EQ(id, 23);
    EXPECT_TRUE(value == 0 || value == 1);
    // Before the collector goes.
    ASSERT_EQ(ser_vela_set_event_handler(board, nullptr), SER_SUCCESS);
}

TEST_F(CallbackDelivery, HandlerTypes) {
    Collector first, second;
    auto install_first = callback_handler(&Collector::callback, &first);
    auto install_second = callback_handler(&Collector::callback, &second);
    ASSERT_EQ(ser_vela_set_event_handler(board, &install_first), SER_SUCCESS);
    // A second install while a callback is active still returns success, but dispatches keep going
    // to the first.
    ASSERT_EQ(ser_vela_set_event_handler(board, &install_second), SER_SUCCESS);  // kept: the first
    ser_vela_dispatch_event(board, 1, 1);
    ASSERT_TRUE(wait_until([&] { return first.size() == 1; }));
    EXPECT_EQ(second.size(), 0u);

    const struct {
        int type, result;
    } cases[] = {{2, SER_NOT_SUPPORTED},
                 {3, SER_NOT_SUPPORTED},
                 {9, SER_INVALID_EVENTTYPE},
                 {-1, SER_INVALID_EVENTTYPE}};
    // Each round reinstalls the callback first. Afterwards handler_type is 0 even when the new
    // type was refused, so a refused type still removes the old callback.
    for (const auto &c : cases) {
        ASSERT_EQ(ser_vela_set_event_handler(board, &install_first), SER_SUCCESS);
        auto handler = handler_of_type(c.type);
        EXPECT_EQ(ser_vela_set_event_handler(board, &handler), c.result) << c.type;
        EXPECT_EQ(board->handler_type.load(), 0) << c.type;  // the callback is gone
    }
    auto none = handler_of_type(0);
    // Type 0, with no callback, is accepted.
    EXPECT_EQ(ser_vela_set_event_handler(board, &none), SER_SUCCESS);
}

TEST_F(CallbackDelivery, FloodWithASlowCallbackNeverStallsAnswers) {
    Collector collector;
    collector.delay = std::chrono::microseconds(200);
    ASSERT_EQ(install_callback(board, &Collector::callback, &collector), SER_SUCCESS);
    ASSERT_EQ(ser_vela_register_event(board, 3, -1, 3), SER_SUCCESS);
    // Port 1 holds a known value, so each request below can be judged right or wrong.
    sim->set_input_byte(1, 0x77);
    // The pipe now queues most of the flood, so the event thread stays busy
    // throughout; a stalled reader still shows as a failed request, but a
    // loaded sanitizer build gets more than the default second per answer.
    ASSERT_EQ(ser_vela_set_timeout(board, 10000), SER_SUCCESS);

    std::atomic<int> waiter_events{0};
    std::atomic<bool> flooding{true};
    // The waiter repeats 200 ms waits for any event and counts those with id 3, the id registered
    // for port 3's byte event.
    std::thread waiter([&] {
        while (flooding.load()) {
            if (ser_vela_wait_event(board, nullptr, 0, 200, nullptr) == 3)
                waiter_events.fetch_add(1);
        }
    });
    // Each line is six characters ("B3=xx\r"), which fits the eight-byte buffer with its
    // terminator. Lines are injected in chunks as soon as a chunk passes 600 bytes, which happens
    // after 101 lines (606 bytes).
    std::thread flood([&] {
        std::string burst;
        for (int i = 0; i < 10000; ++i) {
            char line[8];
            std::snprintf(line, sizeof line, "B3=%02x\r", i & 0xff);
            burst += line;
            if (burst.size() > 600) {
                sim->inject(burst);
                burst.clear();
            }
        }
        sim->inject(burst);
    });
    // Requests run while the reports stream in, until both the waiter and
    // the callback have seen events (and at least 50 requests were made).
    int failures = 0;
    int requests = 0;
    const auto start = testutil::Clock::now();
    // The loop runs until there are 50 requests and both event paths have seen something, with a
    // 20 s cap so a dead path cannot hang the test.
    while (requests < 50 || waiter_events.load() == 0 || collector.size() == 0) {
        int value = 0;
        if (ser_vela_input_byte(board, 1, &value) != SER_SUCCESS || value != 0x77) ++failures;
        ++requests;
        if (elapsed_ms(start) > 20000) break;
    }
    // The flood is joined before the waiter is stopped, so waits keep running while the reports
    // arrive.
    flood.join();
    flooding.store(false);
    waiter.join();
    EXPECT_EQ(failures, 0) << "of " << requests << " requests";
    EXPECT_GT(waiter_events.load(), 0);
    // The callback got its share (the pipe drops what it cannot hold).
    EXPECT_GT(collector.size(), 0u);
    ASSERT_EQ(ser_vela_set_event_handler(board, nullptr), SER_SUCCESS);
}

// The pipe holds a whole burst for a callback far slower than the reader:
// with the system's default pipe (4,096 records) most of it would be lost.
TEST_F(CallbackDelivery, BurstOfTenThousandReportsReachesASlowCallbackWhole) {
    // 10000 lines of 6 bytes each make 60000 bytes.
    constexpr int kReports = 10000;  // 60 KB of lines: within what the emulator holds back
    Collector collector;
    // 20 µs per call makes the callback slower than the reader, so records pile up in the pipe.
    collector.delay = std::chrono::microseconds(20);
    ASSERT_EQ(install_callback(board, &Collector::callback, &collector), SER_SUCCESS);
    ASSERT_EQ(ser_vela_register_event(board, 3, -1, 3), SER_SUCCESS);
    ASSERT_TRUE(sim->wait_for_command("V3\r", 2000ms));
    std::string burst;
    for (int i = 0; i < kReports; ++i) {
        char line[8];
        std::snprintf(line, sizeof line, "B3=%02x\r", i & 0xff);
        burst += line;
    }
    sim->inject(burst);
    EXPECT_TRUE(wait_until([&] { return collector.size() == kReports; }, 120000ms))
        << collector.size();
    ASSERT_EQ(ser_vela_set_event_handler(board, nullptr), SER_SUCCESS);
    const auto events = collector.snapshot();
    ASSERT_EQ(events.size(), static_cast<size_t>(kReports));
    // Values wrap at 0xff, so event 300 carries 300 - 256 = 0x2c; any loss or reordering shows at
    // the first wrong index.
    for (int i = 0; i < kReports; ++i) ASSERT_EQ(events[i].value, i & 0xff) << "event " << i;
}

TEST(EventClose, CloseWhileEventsFlowCompletes) {
    velasim::Emulator sim;
    Collector collector;
    // The callback is installed when the board opens, at 38400 baud.
    ser_vela_board *board = open_with_callback(sim, &Collector::callback, &collector, B38400);
    ASSERT_NE(board, nullptr);
    ASSERT_EQ(ser_vela_register_event(board, 2, 0, 20), SER_SUCCESS);
    sim.toggle_bit(2, 0, 2ms);
    // At least ten deliveries show that events are flowing when close begins.
    ASSERT_TRUE(wait_until([&] { return collector.size() >= 10; }));
    const auto start = testutil::Clock::now();
    EXPECT_EQ(ser_vela_close(board), SER_SUCCESS);
    // The bound is one 1500 ms read period plus 1000 ms of slack.
    EXPECT_LE(elapsed_ms(start), 1500 + 1000);
    sim.stop_bit(2, 0);
}

// ---- the event thread's life ------------------------------------------------------------------

using EventThreadLife = SimBoardTest;

TEST_F(EventThreadLife, NoRecordGoesToAPipeClosedByAHandlerRemoval) {
    Collector collector;
    auto handler = callback_handler(&Collector::callback, &collector);
    std::atomic<bool> running{true};
    std::thread dispatcher([&] {
        while (running.load()) ser_vela_dispatch_event(board, 1, 2);
    });
    int stray_bytes = 0;
    for (int round = 0; round < 100; ++round) {
        ASSERT_EQ(ser_vela_set_event_handler(board, &handler), SER_SUCCESS);
        ASSERT_EQ(ser_vela_set_event_handler(board, nullptr), SER_SUCCESS);
        // The removed pipe's descriptor numbers are free now and likely
        // handed to this new pipe: a dispatcher that still used the old
        // number would write into it.
        int canary[2];
        // O_NONBLOCK makes read fail at once on an empty pipe, so the drain loop ends instead of
        // blocking.
        ASSERT_EQ(::pipe2(canary, O_NONBLOCK), 0);
        // This gives a dispatcher that still holds the old descriptor time to write into the new
        // pipe.
        std::this_thread::sleep_for(1ms);
        char byte;
        while (::read(canary[0], &byte, 1) == 1) ++stray_bytes;
        ::close(canary[0]);
        ::close(canary[1]);
    }
    running.store(false);
    dispatcher.join();
    EXPECT_EQ(stray_bytes, 0);
}

TEST_F(EventThreadLife, RemovalDoesNotWaitForAnEventThreadThatAlreadyEnded) {
    // The callback swaps a descriptor that cannot be read under the pipe's
    // read end, on the event thread itself: the thread's next read fails and
    // it ends on its own.
    struct PipeBreaker {
        ser_vela_board *board;
        static void callback(int, int, void *data) {
            auto *self = static_cast<PipeBreaker *>(data);
            // The descriptor is opened write-only, so once dup2 places it at pipe_read_fd, the
            // next read on that number fails.
            const int unreadable = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            ::dup2(unreadable, self->board->pipe_read_fd);
            ::close(unreadable);
        }
    } breaker{board};
    ASSERT_EQ(install_callback(board, &PipeBreaker::callback, &breaker), SER_SUCCESS);
    ser_vela_dispatch_event(board, 1, 1);
    // event_thread is read between prewait and release on reply_event, so it is seen in a
    // consistent state while the thread shuts itself down.
    ASSERT_TRUE(wait_until([&] {
        ser_event_prewait(&board->reply_event);
        const bool alive = board->event_thread.load() != ser::kEventThreadNone;
        ser_event_release(&board->reply_event);
        return !alive;
    }));
    auto removal =
        std::async(std::launch::async, [&] { return ser_vela_set_event_handler(board, nullptr); });
    // A removal that waited for the ended thread would still be pending after three seconds.
    ASSERT_EQ(removal.wait_for(3s), std::future_status::ready)
        << "removal waits for a thread that is gone";
    EXPECT_EQ(removal.get(), SER_SUCCESS);
}

namespace {

// A callback that blocks until the test lets it go.
struct BlockingCallback {
    // entered tells the test the callback is running; release holds it until the test lets go.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> release_future = release.get_future().share();
    std::atomic<bool> finished{false};
    // Only the first call blocks, so entered is set only once; a later call returns at once.
    std::atomic<bool> first{true};

    static void callback(int, int, void *data) {
        auto *self = static_cast<BlockingCallback *>(data);
        if (!self->first.exchange(false)) return;
        self->entered.set_value();
        self->release_future.wait();
        // The pause means finished becomes true only if close really waited for the callback to
        // return.
        std::this_thread::sleep_for(50ms);
        self->finished.store(true);
    }
};

// Calls that would wait for the event thread, made from its own callback.
struct SelfCallingCallback {
    ser_vela_board *board = nullptr;
    // 1 marks a result not yet stored; the test polls close_result until it changes.
    std::atomic<int> handler_result{1};
    std::atomic<int> close_result{1};
    std::atomic<int> calls{0};

    static void callback(int, int, void *data) {
        auto *self = static_cast<SelfCallingCallback *>(data);
        // Only the first call tries both operations, so the second event just counts.
        if (self->calls.fetch_add(1) == 0) {
            self->handler_result.store(ser_vela_set_event_handler(self->board, nullptr));
            self->close_result.store(ser_vela_close(self->board));
        }
    }
};

}  // namespace

TEST(EventClose, HandleOutlivesTheEventThreadEvenWhenTheLockTimesOut) {
    velasim::Emulator sim;
    BlockingCallback blocking;
    ser_vela_board *board = open_with_callback(sim, &BlockingCallback::callback, &blocking);
    ASSERT_NE(board, nullptr);
    // A 100 ms time-out makes close give up quickly on the configuration lock held below.
    ASSERT_EQ(ser_vela_set_timeout(board, 100), SER_SUCCESS);
    ser_vela_dispatch_event(board, 1, 1);
    blocking.entered.get_future().wait();

    // Another holder keeps the configuration lock: close cannot take it for
    // the handler removal, and must still wait for the running callback.
    ASSERT_EQ(ser_mutex_wait(&board->cmd_lock, nullptr), 0);
    auto closing = std::async(std::launch::async, [&] { return ser_vela_close(board); });
    // Four hundred ms on, close must still be waiting, because the callback has not returned.
    EXPECT_EQ(closing.wait_for(400ms), std::future_status::timeout);
    blocking.release.set_value();
    EXPECT_EQ(closing.get(), SER_SUCCESS);
    // finished is set only after the 50 ms sleep, so it shows close waited for the whole callback.
    EXPECT_TRUE(blocking.finished.load());
}

TEST_F(EventThreadLife, CallbackCannotRemoveItsOwnHandlerOrCloseItsBoard) {
    SelfCallingCallback self;
    self.board = board;
    ASSERT_EQ(install_callback(board, &SelfCallingCallback::callback, &self), SER_SUCCESS);
    ser_vela_dispatch_event(board, 1, 1);
    // Both calls run on the event thread inside the first callback; the test waits until close has
    // returned.
    ASSERT_TRUE(wait_until([&] { return self.close_result.load() != 1; }));
    EXPECT_EQ(self.handler_result.load(), SER_THREAD_ERROR);
    EXPECT_EQ(self.close_result.load(), SER_THREAD_ERROR);
    // The handler is still installed and the board still works.
    ser_vela_dispatch_event(board, 2, 2);
    // A second delivery shows the handler stayed installed after the refused removal.
    EXPECT_TRUE(wait_until([&] { return self.calls.load() == 2; }));
    EXPECT_EQ(ser_vela_verify_connection(board), SER_SUCCESS);
    // The handler goes before self, whose address the callback holds.
    ASSERT_EQ(ser_vela_set_event_handler(board, nullptr), SER_SUCCESS);
}
