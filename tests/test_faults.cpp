// Every kind of board call against every way the board or the line can fail.
//
// Each cell of the matrix opens a fresh emulated board, prepares the call
// (port 1 analog for the analog read, a watched bit that toggles for the
// event wait), switches one fault on and makes the call. The call must end
// with the code that its documentation promises for that fault, within its
// time-out plus a margin, and never hand back a wrong value. After every
// fault but an unplug the fault is switched off again and the same handle
// must answer a connection check and the same call correctly. Close must end
// within one read period in every cell, and also while the fault is still on.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "ser_vela.h"
#include "sim_fixture.h"
#include "test_util.h"
#include "vela_sim.h"

using namespace std::chrono_literals;
using testutil::elapsed_ms;
using testutil::wait_until;

namespace {

constexpr int kCallTimeoutMs = 250;       // the board's time-out during the faulty call
constexpr int kRecoveryTimeoutMs = 3000;  // afterwards: late lines may still be queued ahead
constexpr long kMarginMs = 750;           // scheduling slack on a loaded machine
constexpr long kReadPeriodMs = 1500;
constexpr int kUntouched = -12345;  // a result address that must not be written

// What the board lets through under a fault.
enum class Expect {
    Success,           // the call's value (or event ID) arrives
    Timeout,           // SER_TIMEOUT, result address untouched
    SuccessOrTimeout,  // either, but never a wrong value
    SerialError,       // the line is gone: SER_SERIAL_ERROR, nothing written
};

// How the fault is brought about.
enum class Mode {
    Faults,                 // set_faults before the call
    UnplugDuringCall,       // the board vanishes as the call's command arrives
    UnplugWhileEventsFlow,  // events are being delivered when the board vanishes
};

struct FaultCase {
    const char *name;
    velasim::Faults faults;
    Mode mode;
    Expect request;  // connection check and the three reads
    Expect wait;     // waiting for an event
    Expect write;    // output, configuration, registration
    int tries = 1;   // calls under the fault (more where the outcome varies)
};

const FaultCase kFaultCases[] = {
    {"Silent", {.silent = true}, Mode::Faults, Expect::Timeout, Expect::Timeout, Expect::Success},
    {"LateAnswer",
     {.answer_delay_ms = kCallTimeoutMs + 400},
     Mode::Faults,
     Expect::Timeout,
     Expect::Timeout,
     Expect::Success},
    {"SplitAnswer",
     {.split_pause_ms = 40},
     Mode::Faults,
     Expect::Success,
     Expect::Success,
     Expect::Success},
    {"CrLf", {.crlf = true}, Mode::Faults, Expect::Success, Expect::Success, Expect::Success},
    {"Garbage", {.garbage = true}, Mode::Faults, Expect::Success, Expect::Success, Expect::Success},
    {"Overlong",
     {.overlong = true},
     Mode::Faults,
     Expect::Success,
     Expect::Success,
     Expect::Success},
    {"AllAnswersDropped",
     {.drop_percent = 100},
     Mode::Faults,
     Expect::Timeout,
     Expect::Timeout,
     Expect::Success},
    {"HalfTheAnswersDropped",
     {.drop_percent = 50},
     Mode::Faults,
     Expect::SuccessOrTimeout,
     Expect::SuccessOrTimeout,
     Expect::Success,
     4},
    // The call's own command still reaches the board; then it is gone. A
    // wait sends nothing: the board vanishes while it waits, possibly just
    // after one more event.
    {"UnplugDuringCall",
     {.unplug_after = 1},
     Mode::UnplugDuringCall,
     Expect::Timeout,
     Expect::SuccessOrTimeout,
     Expect::Success},
    {"UnplugWhileEventsFlow",
     {},
     Mode::UnplugWhileEventsFlow,
     Expect::SerialError,
     Expect::Timeout,
     Expect::SerialError},
};

// The identifying values that the emulated board answers with.
constexpr int kBytePort = 3;
constexpr int kByteValue = 0xa7;
constexpr int kBit = 5;  // bit 5 of 0xa7 is 1
constexpr int kAnalogChannel = 6;
constexpr int kAnalogValue = 0xabc;
constexpr int kEventPort = 2;
constexpr int kEventBit = 5;
constexpr int kEventId = 25;
constexpr auto kTogglePeriod = 30ms;

struct Outcome {
    int rc = SER_GENERAL_ERROR;
    int value = kUntouched;
};

enum class Kind { Request, Wait, Write };

struct CallCase {
    const char *name;
    Kind kind;
    // Run once before the fault: what the call needs on board and host.
    std::function<void(ser_vela_board *, velasim::Emulator &)> prepare;
    // Run once the fault is on, so that nothing made before it counts.
    std::function<void(velasim::Emulator &)> after_fault;
    std::function<Outcome(ser_vela_board *)> run;
    int expected_value;   // for requests and waits (-1: 0 or 1)
    const char *command;  // for writes: what the board must receive
};

// The outcome of a call that writes its value through the address it is
// given.
Outcome with_value(const std::function<int(int *)> &call) {
    Outcome out;
    out.rc = call(&out.value);
    return out;
}

// The outcome of a call that gives back a status alone.
Outcome status_only(int rc) { return Outcome{rc, kUntouched}; }

void no_preparation(ser_vela_board *, velasim::Emulator &) {}

void nothing_more(velasim::Emulator &) {}

void watch_bit(ser_vela_board *board, velasim::Emulator &sim) {
    ASSERT_EQ(ser_vela_register_event(board, kEventPort, kEventBit, kEventId), SER_SUCCESS);
    ASSERT_TRUE(sim.wait_for_command("v2.5\r", 2000ms));
}

void toggle_watched_bit(velasim::Emulator &sim) {
    sim.toggle_bit(kEventPort, kEventBit, kTogglePeriod);
}

const CallCase kCallCases[] = {
    {"Check",
     Kind::Request,
     no_preparation,
     nothing_more,
     [](ser_vela_board *b) { return status_only(ser_vela_verify_connection(b)); },
     kUntouched,
     nullptr},
    {"InputByte",
     Kind::Request,
     no_preparation,
     nothing_more,
     [](ser_vela_board *b) {
         return with_value([b](int *v) { return ser_vela_input_byte(b, kBytePort, v); });
     },
     kByteValue,
     nullptr},
    {"InputBit",
     Kind::Request,
     no_preparation,
     nothing_more,
     [](ser_vela_board *b) {
         return with_value([b](int *v) { return ser_vela_input_bit(b, kBytePort, kBit, v); });
     },
     1,
     nullptr},
    {"InputAnalog",
     Kind::Request,
     [](ser_vela_board *b, velasim::Emulator &) {
         ASSERT_EQ(ser_vela_set_portmode(b, 1, SER_PROPERTY_TYPE, 1), SER_SUCCESS);
     },
     nothing_more,
     [](ser_vela_board *b) {
         return with_value([b](int *v) { return ser_vela_input_analog(b, kAnalogChannel, v); });
     },
     kAnalogValue,
     nullptr},
    {"Output",
     Kind::Write,
     no_preparation,
     nothing_more,
     [](ser_vela_board *b) { return status_only(ser_vela_output_byte(b, kBytePort, 0x3c)); },
     kUntouched,
     "O3=3c\r"},
    {"Configuration",
     Kind::Write,
     no_preparation,
     nothing_more,
     [](ser_vela_board *b) {
         return status_only(ser_vela_set_portmode(b, 2, SER_PROPERTY_BUFFER, 1));
     },
     kUntouched,
     "X2\r"},
    {"Registration",
     Kind::Write,
     no_preparation,
     nothing_more,
     [](ser_vela_board *b) { return status_only(ser_vela_register_event(b, kBytePort, -1, 33)); },
     kUntouched,
     "V3\r"},
    {"WaitEvent",
     Kind::Wait,
     watch_bit,
     toggle_watched_bit,
     [](ser_vela_board *b) {
         const int ids[] = {kEventId};
         return with_value(
             [&](int *v) { return ser_vela_wait_event(b, ids, 1, kCallTimeoutMs, v); });
     },
     -1,
     nullptr},
};

// Readable test names in failure messages.
void PrintTo(const FaultCase &fault, std::ostream *os) { *os << fault.name; }
void PrintTo(const CallCase &call, std::ostream *os) { *os << call.name; }

void count_event(int, int, void *data) { static_cast<std::atomic<int> *>(data)->fetch_add(1); }

// Checks one outcome against what the fault allows; `sent` tells whether
// the board recorded a write call's command.
void expect_outcome(const CallCase &call, Expect expect, const Outcome &out, bool sent) {
    const int success_rc = call.kind == Kind::Wait ? kEventId : SER_SUCCESS;
    const bool succeeded = out.rc == success_rc;
    switch (expect) {
        case Expect::Success:
            EXPECT_EQ(out.rc, success_rc) << ser_vela_error_string(out.rc);
            break;
        case Expect::Timeout:
            EXPECT_EQ(out.rc, SER_TIMEOUT) << ser_vela_error_string(out.rc);
            break;
        case Expect::SuccessOrTimeout:
            EXPECT_TRUE(succeeded || out.rc == SER_TIMEOUT) << ser_vela_error_string(out.rc);
            break;
        case Expect::SerialError:
            EXPECT_EQ(out.rc, SER_SERIAL_ERROR) << ser_vela_error_string(out.rc);
            break;
    }
    if (!succeeded) {
        EXPECT_EQ(out.value, kUntouched) << "a failed call wrote its result";
        return;
    }
    if (call.kind == Kind::Write) {
        EXPECT_TRUE(sent) << "the board never received " << call.command;
    }
    if (call.expected_value == -1) {
        EXPECT_TRUE(out.value == 0 || out.value == 1) << out.value;
    } else {
        EXPECT_EQ(out.value, call.expected_value);
    }
}

Expect expectation(const FaultCase &fault, Kind kind) {
    switch (kind) {
        case Kind::Request:
            return fault.request;
        case Kind::Wait:
            return fault.wait;
        case Kind::Write:
            break;
    }
    return fault.write;
}

class FaultMatrix : public SimBoardTest,
                    public ::testing::WithParamInterface<std::tuple<FaultCase, CallCase>> {
   protected:
    void SetUp() override {
        SimBoardTest::SetUp();
        if (HasFatalFailure()) return;
        sim->set_input_byte(kBytePort, kByteValue);
        sim->set_analog(kAnalogChannel, kAnalogValue);
        ASSERT_EQ(ser_vela_set_timeout(board, kCallTimeoutMs), SER_SUCCESS);
    }

    // Events are delivered to a callback when the board is pulled out.
    void unplug_while_events_flow() {
        ASSERT_EQ(testutil::install_callback(board, count_event, &delivered), SER_SUCCESS);
        ASSERT_EQ(ser_vela_register_event(board, kEventPort, 0, 20), SER_SUCCESS);
        ASSERT_TRUE(sim->wait_for_command("v2.0\r", 2000ms));
        sim->toggle_bit(kEventPort, 0, 2ms);
        ASSERT_TRUE(wait_until([&] { return delivered.load() >= 5; })) << "no events flowed";
        sim->unplug();
    }

    void apply_fault(const FaultCase &fault) {
        if (fault.mode == Mode::UnplugWhileEventsFlow) {
            unplug_while_events_flow();
            return;
        }
        sim->set_faults(fault.faults);
    }

    // Runs the call on a thread of its own. A call that sends no command
    // cannot trip the unplug-on-command fault: the board is pulled out while
    // it waits.
    Outcome run_call(const FaultCase &fault, const CallCase &call, long *took_ms) {
        const auto start = testutil::Clock::now();
        auto pending = std::async(std::launch::async, [&] { return call.run(board); });
        if (fault.mode == Mode::UnplugDuringCall && call.kind == Kind::Wait) sim->unplug();
        Outcome out = pending.get();
        *took_ms = elapsed_ms(start);
        return out;
    }

    // Whether the board received a write call's command (looked for only
    // when the call says it sent it).
    bool was_sent(const CallCase &call, const Outcome &out) {
        if (call.command == nullptr || out.rc != SER_SUCCESS) return false;
        return sim->wait_for_command(call.command, 2000ms);
    }

    std::atomic<int> delivered{0};
};

TEST_P(FaultMatrix, CallReturnsItsDocumentedCodeInTimeAndTheHandleRecovers) {
    const auto &[fault, call] = GetParam();
    call.prepare(board, *sim);
    if (HasFatalFailure()) return;
    // The board has taken every earlier command once it answers a check:
    // the fault applies to the call alone.
    ASSERT_EQ(ser_vela_verify_connection(board), SER_SUCCESS);
    apply_fault(fault);
    if (HasFatalFailure()) return;
    call.after_fault(*sim);

    for (int attempt = 0; attempt < fault.tries; ++attempt) {
        sim->clear_commands();
        long took = 0;
        const Outcome out = run_call(fault, call, &took);
        expect_outcome(call, expectation(fault, call.kind), out, was_sent(call, out));
        EXPECT_LE(took, kCallTimeoutMs + kMarginMs);
    }

    if (fault.mode == Mode::Faults) {
        // The same handle, with the fault gone: nothing of the failure stuck.
        sim->set_faults(velasim::Faults{});
        ASSERT_EQ(ser_vela_set_timeout(board, kRecoveryTimeoutMs), SER_SUCCESS);
        EXPECT_EQ(ser_vela_verify_connection(board), SER_SUCCESS);
        sim->clear_commands();
        long took = 0;
        const Outcome again = run_call(fault, call, &took);
        expect_outcome(call, Expect::Success, again, was_sent(call, again));
    }

    const auto close_start = testutil::Clock::now();
    EXPECT_EQ(ser_vela_close(board), SER_SUCCESS);
    board = nullptr;
    EXPECT_LE(elapsed_ms(close_start), kReadPeriodMs + kMarginMs);
}

INSTANTIATE_TEST_SUITE_P(EveryFaultAndCall,
                         FaultMatrix,
                         ::testing::Combine(::testing::ValuesIn(kFaultCases),
                                            ::testing::ValuesIn(kCallCases)),
                         [](const ::testing::TestParamInfo<FaultMatrix::ParamType> &p) {
                             return std::string(std::get<0>(p.param).name) + "_" +
                                    std::get<1>(p.param).name;
                         });

// Close with the fault still on: a silent or unplugged board must not hold
// it up beyond one read period.
class CloseUnderFault : public SimBoardTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(CloseUnderFault, CompletesWithinOneReadPeriod) {
    const FaultCase &fault = GetParam();
    ASSERT_EQ(ser_vela_register_event(board, kEventPort, 0, 20), SER_SUCCESS);
    sim->toggle_bit(kEventPort, 0, 5ms);  // reports keep coming, faulty as the answers
    if (fault.mode == Mode::Faults) {
        sim->set_faults(fault.faults);
    } else {
        sim->unplug();
    }
    const auto start = testutil::Clock::now();
    EXPECT_EQ(ser_vela_close(board), SER_SUCCESS);
    board = nullptr;
    EXPECT_LE(elapsed_ms(start), kReadPeriodMs + kMarginMs);
}

INSTANTIATE_TEST_SUITE_P(EveryFault,
                         CloseUnderFault,
                         ::testing::ValuesIn(kFaultCases),
                         testutil::case_name<FaultCase>);

}  // namespace
