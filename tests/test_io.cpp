// Port configuration and digital and analog I/O against the emulated board.
#include <atomic>
#include <future>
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

namespace {

using Commands = std::vector<std::string>;

}  // namespace

// ---- port configuration --------------------------------------------------------

struct ModeCase {
    int port, property, value;
    const char *command;
};

// Cases are named and printed after what they send or ask for.
std::string CommandName(const char *command) {
    return testutil::test_name(
        std::string_view(command).substr(0, std::string_view(command).size() - 1));
}
void PrintTo(const ModeCase &c, std::ostream *os) { *os << CommandName(c.command); }

class PortModeCommands : public SimBoardTest, public ::testing::WithParamInterface<ModeCase> {};

// The repeated set at the end checks that the library sends a command even when the recorded mode
// already holds the value.
TEST_P(PortModeCommands, SendsTheCommandAndRecordsTheMode) {
    const ModeCase &c = GetParam();
    // Start from the opposite value so that every case changes the record.
    if (c.property != 2 || c.port == 1) {
        ASSERT_EQ(ser_vela_set_portmode(board, c.port, c.property, 1 - c.value), SER_SUCCESS);
        // The test waits for the priming command before clearing, so it cannot arrive after
        // clear_commands and spoil the exact match below.
        ASSERT_TRUE(sim->wait_for_command_count(1, 2000ms));
    }
    sim->clear_commands();

    ASSERT_EQ(ser_vela_set_portmode(board, c.port, c.property, c.value), SER_SUCCESS);
    ASSERT_TRUE(sim->wait_for_command_count(1, 2000ms));
    // Exact equality with a one-element list also proves that no second command went out.
    EXPECT_EQ(sim->commands(), Commands{c.command});
    EXPECT_EQ(ser_vela_get_portmode(board, c.port, c.property), c.value);
    // The emulated board carried the command out.
    EXPECT_TRUE(testutil::wait_until([&] {
        // The property selects a bit of the emulator's port-mode word. For the case {3, 1, 1},
        // port_mode(3) >> 1 & 1 must become 1.
        return ((sim->port_mode(c.port) >> c.property) & 1u) == static_cast<unsigned>(c.value);
    }));
    // Setting the same value again sends the command again.
    ASSERT_EQ(ser_vela_set_portmode(board, c.port, c.property, c.value), SER_SUCCESS);
    // The count reaching 2 shows that repeats are not suppressed. The list below must then hold
    // the command twice.
    ASSERT_TRUE(sim->wait_for_command_count(2, 2000ms));
    EXPECT_EQ(sim->commands(), (Commands{c.command, c.command}));
}

// Property 0 maps to X (set) or E (clear) and property 2 to A or D, each followed by the port.
// Property 1 sends S with the port and the value, as in "S3,1".
INSTANTIATE_TEST_SUITE_P(Settings,
                         PortModeCommands,
                         ::testing::Values(ModeCase{1, 0, 1, "X1\r"},
                                           ModeCase{1, 0, 0, "E1\r"},
                                           ModeCase{3, 1, 1, "S3,1\r"},
                                           ModeCase{2, 1, 0, "S2,0\r"},
                                           ModeCase{2, 0, 1, "X2\r"},
                                           ModeCase{1, 2, 1, "A1\r"},
                                           ModeCase{1, 2, 0, "D1\r"}),
                         [](const ::testing::TestParamInfo<ModeCase> &case_info) {
                             return CommandName(case_info.param.command);
                         });

struct RefusedModeCase {
    int port, property, value;
    // The return code that set_portmode must give for these arguments.
    int result;
};

std::string RefusalName(const RefusedModeCase &c) {
    return testutil::test_name("port" + std::to_string(c.port) + "_property" +
                               std::to_string(c.property) + "_value" + std::to_string(c.value));
}
void PrintTo(const RefusedModeCase &c, std::ostream *os) { *os << RefusalName(c); }

class PortModeRefusals : public SimBoardTest,
                         public ::testing::WithParamInterface<RefusedModeCase> {};

TEST_P(PortModeRefusals, ChangeNothingAndSendNothing) {
    const RefusedModeCase &c = GetParam();
    // A byte event on port 3, with id 8, is registered first. A refused or no-op set must leave it
    // in place, unlike the analog switch on port 1, which drops that port's bit events.
    ASSERT_EQ(ser_vela_register_event(board, 3, -1, 8), SER_SUCCESS);
    ASSERT_TRUE(sim->wait_for_command("V3\r", 2000ms));
    sim->clear_commands();
    // Whatever the return code, no recorded mode may change from the fixture's all-zero start.
    EXPECT_EQ(ser_vela_set_portmode(board, c.port, c.property, c.value), c.result);
    for (int port = 1; port <= 3; ++port)
        for (int property = 0; property <= 2; ++property)
            EXPECT_EQ(ser_vela_get_portmode(board, port, property), 0);
    // byte_event_id is indexed from 0, so index 2 is port 3.
    EXPECT_EQ(board->byte_event_id[2].load(), 8);
    // A verify round trip proves that nothing else went out before it.
    ASSERT_EQ(ser_vela_verify_connection(board), SER_SUCCESS);
    // The verify command "P" goes out after anything the refused call could have sent. A list
    // holding only "P" therefore proves the call sent nothing.
    EXPECT_EQ(sim->commands(), Commands{"P\r"});
}

// The ordering of the checks is port first, then property, then value. {4, 9, 9} reports the port,
// and {1, 3, 0} reports the property even though 0 is a valid value.
INSTANTIATE_TEST_SUITE_P(
    Arguments,
    PortModeRefusals,
    ::testing::Values(RefusedModeCase{2, 2, 0, SER_SUCCESS},  // digital on 2: nothing to do
                      RefusedModeCase{3, 2, 1, SER_INVALID_PORTMODE},
                      RefusedModeCase{2, 2, 1, SER_INVALID_PORTMODE},
                      RefusedModeCase{1, 0, 2, SER_INVALID_PORTMODE},
                      RefusedModeCase{1, 1, -1, SER_INVALID_PORTMODE},
                      RefusedModeCase{1, 3, 0, SER_INVALID_PROPERTY},
                      RefusedModeCase{1, -1, 0, SER_INVALID_PROPERTY},
                      RefusedModeCase{0, 0, 0, SER_INVALID_PORT},
                      RefusedModeCase{4, 9, 9, SER_INVALID_PORT}),
    [](const ::testing::TestParamInfo<RefusedModeCase> &case_info) {
        return RefusalName(case_info.param);
    });

using PortModes = SimBoardTest;

// Port 0 with the out-of-range property 7 still reports the port, so the port is checked first.
TEST_F(PortModes, GetPortmodeChecksPortBeforeProperty) {
    EXPECT_EQ(ser_vela_get_portmode(board, 0, 7), SER_INVALID_PORT);
    EXPECT_EQ(ser_vela_get_portmode(board, 4, 0), SER_INVALID_PORT);
    EXPECT_EQ(ser_vela_get_portmode(board, 1, 3), SER_INVALID_PROPERTY);
    EXPECT_EQ(ser_vela_get_portmode(board, 1, -1), SER_INVALID_PROPERTY);
}

// Analog mode on port 1 zeroes port 1's bit event ids and leaves port 2's byte event in place.
// Switching back to digital does not restore the ids, and analog reads are refused again.
TEST_F(PortModes, AnalogPortOneForgetsItsEventsForGood) {
    ASSERT_EQ(ser_vela_register_event(board, 1, 2, 21), SER_SUCCESS);
    ASSERT_EQ(ser_vela_register_event(board, 2, -1, 22), SER_SUCCESS);
    int value = 0;
    EXPECT_EQ(ser_vela_input_analog(board, 0, &value), SER_WRONG_PORTMODE);

    ASSERT_EQ(ser_vela_set_portmode(board, 1, 2, 1), SER_SUCCESS);
    // bit_event_id[0][2] is port 1, bit 2, the event registered above with id 21.
    EXPECT_EQ(board->bit_event_id[0][2].load(), 0);
    EXPECT_EQ(board->byte_event_id[1].load(), 22);  // other ports keep theirs
    sim->set_analog(0, 1234);
    EXPECT_EQ(ser_vela_input_analog(board, 0, &value), SER_SUCCESS);
    EXPECT_EQ(value, 1234);

    ASSERT_EQ(ser_vela_set_portmode(board, 1, 2, 0), SER_SUCCESS);
    EXPECT_EQ(board->bit_event_id[0][2].load(), 0);  // not restored
    EXPECT_EQ(ser_vela_input_analog(board, 0, &value), SER_WRONG_PORTMODE);
}

// The test holds cmd_lock itself, so every call must wait for it. Even the no-op case {2, 2, 0}
// and the invalid property and value cases time out, which shows the lock is taken before the
// arguments are checked.
TEST_F(PortModes, BusyCommandLockTimesOutWhateverTheArguments) {
    ASSERT_EQ(ser_vela_set_timeout(board, 150), SER_SUCCESS);
    ASSERT_EQ(ser_mutex_wait(&board->cmd_lock, nullptr), 0);
    const int cases[][3] = {{1, 0, 1}, {2, 2, 0}, {1, 7, 0}, {1, 0, 9}};
    for (const auto &c : cases) {
        const auto start = testutil::Clock::now();
        EXPECT_EQ(ser_vela_set_portmode(board, c[0], c[1], c[2]), SER_TIMEOUT);
        // The timeout is 150 ms, and the check allows 50 ms of clock slack below it.
        EXPECT_GE(elapsed_ms(start), 100);
    }
    // The lock is released before the command list is read, and no command may have gone out.
    ser_mutex_release(&board->cmd_lock);
    EXPECT_TRUE(sim->commands().empty());
}

// ---- output -----------------------------------------------------------------------------

struct OutputCase {
    // A bit value of -1 selects output_byte instead of output_bit.
    int port, bit, value;  // bit -1: output_byte
    int result;
    // A null command means the call must send nothing, so only the "P" marker is expected.
    const char *command;  // nullptr: nothing sent
};

std::string OutputName(const OutputCase &c) {
    const std::string target =
        c.bit == -1 ? "byte_port" + std::to_string(c.port)
                    : "bit_port" + std::to_string(c.port) + "_bit" + std::to_string(c.bit);
    return testutil::test_name(target + "_value" + std::to_string(c.value));
}
void PrintTo(const OutputCase &c, std::ostream *os) { *os << OutputName(c); }

class Outputs : public SimBoardTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(Outputs, SendExactlyTheCommandOrNothing) {
    const OutputCase &c = GetParam();
    // A single table covers both calls, chosen by the bit field.
    const int rc = c.bit == -1 ? ser_vela_output_byte(board, c.port, c.value)
                               : ser_vela_output_bit(board, c.port, c.bit, c.value);
    EXPECT_EQ(rc, c.result);
    ASSERT_EQ(ser_vela_verify_connection(board), SER_SUCCESS);  // a marker after the output
    const Commands expected = c.command != nullptr ? Commands{c.command, "P\r"} : Commands{"P\r"};
    EXPECT_EQ(sim->commands(), expected);
}

// Byte values go out as lowercase hex without padding, so 10 becomes "a" and 255 becomes "ff".
// Values above 255 or below 0 are refused. Any nonzero bit value sends 1, including 5 and -3. Bits
// must be 0 to 7, and the port is checked before the bit.
INSTANTIATE_TEST_SUITE_P(Values,
                         Outputs,
                         ::testing::Values(OutputCase{1, -1, 0, SER_SUCCESS, "O1=0\r"},
                                           OutputCase{1, -1, 5, SER_SUCCESS, "O1=5\r"},
                                           OutputCase{2, -1, 10, SER_SUCCESS, "O2=a\r"},
                                           OutputCase{3, -1, 255, SER_SUCCESS, "O3=ff\r"},
                                           OutputCase{1, -1, 256, SER_INVALID_PORTVALUE, nullptr},
                                           OutputCase{1, -1, -1, SER_INVALID_PORTVALUE, nullptr},
                                           OutputCase{4, -1, 1, SER_INVALID_PORT, nullptr},
                                           OutputCase{0, -1, 1, SER_INVALID_PORT, nullptr},
                                           OutputCase{3, 7, 5, SER_SUCCESS, "o3.7=1\r"},
                                           OutputCase{2, 0, 0, SER_SUCCESS, "o2.0=0\r"},
                                           OutputCase{2, 7, -3, SER_SUCCESS, "o2.7=1\r"},
                                           OutputCase{3, 8, 1, SER_INVALID_BIT, nullptr},
                                           OutputCase{3, -2, 1, SER_INVALID_BIT, nullptr},
                                           OutputCase{4, 9, 1, SER_INVALID_PORT, nullptr}),
                         [](const ::testing::TestParamInfo<OutputCase> &case_info) {
                             return OutputName(case_info.param);
                         });

using PortOutput = SimBoardTest;

// Recording port 1 as analog does not block output on ports 2 and 3.
TEST_F(PortOutput, OutputReachesTheBoardsLatchWhateverTheRecordedMode) {
    // Analog: the library does not check.
    ASSERT_EQ(ser_vela_set_portmode(board, 1, 2, 1), SER_SUCCESS);
    ASSERT_EQ(ser_vela_output_byte(board, 2, 0xa5), SER_SUCCESS);
    ASSERT_EQ(ser_vela_output_bit(board, 3, 6, 1), SER_SUCCESS);
    // The test waits for the last command and then polls the latches, since the emulator applies
    // them on its own thread. The mask 0x40 is bit 6.
    ASSERT_TRUE(sim->wait_for_command("o3.6=1\r", 2000ms));
    EXPECT_TRUE(
        testutil::wait_until([&] { return sim->latch(2) == 0xa5 && (sim->latch(3) & 0x40) != 0; }));
}

// ---- input --------------------------------------------------------------------------------

using PortInput = SimBoardTest;

// The value must still be 77 at the end, so none of the failing calls writes its result. The only
// commands sent are "A1" from set_portmode and the "P" marker.
TEST_F(PortInput, InputArgumentErrorsSendNothing) {
    int value = 77;
    EXPECT_EQ(ser_vela_input_byte(board, 0, &value), SER_INVALID_PORT);
    EXPECT_EQ(ser_vela_input_byte(board, 4, &value), SER_INVALID_PORT);
    EXPECT_EQ(ser_vela_input_bit(board, 4, 9, &value), SER_INVALID_PORT);  // port first
    EXPECT_EQ(ser_vela_input_bit(board, 1, 8, &value), SER_INVALID_BIT);
    EXPECT_EQ(ser_vela_input_bit(board, 1, -1, &value), SER_INVALID_BIT);
    // An analog read is refused with WRONG_PORTMODE before analog mode is set, even for the valid
    // channel 0. Channels are only checked for the range 0 to 7 once analog mode is on.
    EXPECT_EQ(ser_vela_input_analog(board, 0, &value), SER_WRONG_PORTMODE);
    ASSERT_EQ(ser_vela_set_portmode(board, 1, 2, 1), SER_SUCCESS);
    EXPECT_EQ(ser_vela_input_analog(board, 8, &value), SER_INVALID_CHANNEL);
    EXPECT_EQ(ser_vela_input_analog(board, -1, &value), SER_INVALID_CHANNEL);
    // A null result pointer is refused with GENERAL_ERROR before anything is sent.
    EXPECT_EQ(ser_vela_input_byte(board, 1, nullptr), SER_GENERAL_ERROR);
    EXPECT_EQ(value, 77);
    ASSERT_EQ(ser_vela_verify_connection(board), SER_SUCCESS);
    EXPECT_EQ(sim->commands(), (Commands{"A1\r", "P\r"}));
}

TEST_F(PortInput, InputRoundTripsForEveryPortBitAndChannel) {
    // Each port gets its own level, for example 0xa6 on port 3, so every bit read is checked
    // against (byte >> bit) & 1. For 0xa6, bit 1 is 1 and bit 0 is 0.
    const int bytes[] = {0x00, 0x7f, 0xa6};
    for (int port = 1; port <= 3; ++port) sim->set_input_byte(port, bytes[port - 1]);
    for (int port = 1; port <= 3; ++port) {
        int value = -1;
        ASSERT_EQ(ser_vela_input_byte(board, port, &value), SER_SUCCESS);
        EXPECT_EQ(value, bytes[port - 1]) << "port " << port;
        // Byte reads go out as "I" followed by the port.
        EXPECT_TRUE(sim->wait_for_command("I" + std::to_string(port) + "\r", 100ms));
        for (int bit = 0; bit < 8; ++bit) {
            int level = -1;
            ASSERT_EQ(ser_vela_input_bit(board, port, bit, &level), SER_SUCCESS);
            EXPECT_EQ(level, (bytes[port - 1] >> bit) & 1) << "port " << port << " bit " << bit;
        }
    }
    ASSERT_EQ(ser_vela_set_portmode(board, 1, 2, 1), SER_SUCCESS);
    // Each channel gets a distinct value, for example channel 7 gets 7 * 511 + 3 = 3580.
    for (int channel = 0; channel < 8; ++channel) sim->set_analog(channel, channel * 511 + 3);
    for (int channel = 0; channel < 8; ++channel) {
        int value = -1;
        ASSERT_EQ(ser_vela_input_analog(board, channel, &value), SER_SUCCESS);
        EXPECT_EQ(value, channel * 511 + 3) << "channel " << channel;
    }
    // The last channel's and the last bit's commands confirm the "a.N" and "iP.B" formats.
    EXPECT_TRUE(sim->wait_for_command("a.7\r", 100ms));
    EXPECT_TRUE(sim->wait_for_command("i3.7\r", 100ms));
}

TEST_F(PortInput, UnansweredReadTimesOutAndLeavesTheResult) {
    // In silent mode the emulator never answers, so the read can only end by its 300 ms timeout.
    // The bounds allow 50 ms of slack below it and one second above.
    sim->set_faults(velasim::Faults{.silent = true});
    ASSERT_EQ(ser_vela_set_timeout(board, 300), SER_SUCCESS);
    int value = 4242;
    const auto start = testutil::Clock::now();
    EXPECT_EQ(ser_vela_input_bit(board, 2, 5, &value), SER_TIMEOUT);
    const long took = elapsed_ms(start);
    EXPECT_GE(took, 250);
    EXPECT_LE(took, 300 + 1000);
    // A read that times out leaves the caller's value untouched.
    EXPECT_EQ(value, 4242);
}

// A port-2 answer arrives every 50 ms while the reader waits on port 1. The port-1 read must still
// time out at about 600 ms, which shows that each wake-up keeps the original deadline.
TEST_F(PortInput, WakeUpsForOtherPortsDoNotStretchTheDeadline) {
    sim->set_faults(velasim::Faults{.silent = true});
    ASSERT_EQ(ser_vela_set_timeout(board, 600), SER_SUCCESS);
    std::atomic<bool> done{false};
    std::thread noise([&] {
        // Answers for port 2, every 50 ms, each one waking the port-1 reader.
        while (!done.load()) {
            sim->inject("P2=11\r");
            std::this_thread::sleep_for(50ms);
        }
    });
    int value = 0;
    const auto start = testutil::Clock::now();
    const int rc = ser_vela_input_byte(board, 1, &value);
    const long took = elapsed_ms(start);
    // The noise thread is stopped and joined before the asserts, so it cannot outlive the locals
    // it captures.
    done.store(true);
    noise.join();
    EXPECT_EQ(rc, SER_TIMEOUT);
    EXPECT_GE(took, 550);
    EXPECT_LE(took, 600 + 600);
}

TEST_F(PortInput, ConcurrentReadersOfDifferentPortsGetTheirOwnValues) {
    const int bytes[] = {0x11, 0x22, 0x33};
    for (int port = 1; port <= 3; ++port) sim->set_input_byte(port, bytes[port - 1]);
    std::vector<std::future<int>> readers;
    for (int port = 1; port <= 3; ++port) {
        // The port is captured by value, so each thread keeps its own port while the loop moves
        // on. The array bytes is shared by reference.
        readers.push_back(std::async(std::launch::async, [&, port] {
            int wrong = 0;
            for (int i = 0; i < 100; ++i) {
                int value = -1;
                if (ser_vela_input_byte(board, port, &value) != SER_SUCCESS ||
                    value != bytes[port - 1])
                    ++wrong;
            }
            return wrong;
        }));
    }
    // get() waits for each thread, and each must count no failed or wrong reads.
    for (auto &reader : readers) EXPECT_EQ(reader.get(), 0);
}

TEST_F(PortInput, ConcurrentReadersOfOnePortNeverGetAWrongValue) {
    sim->set_input_byte(2, 0x5a);
    // The 300 ms timeout keeps a reader that loses a contended answer from stalling the test.
    ASSERT_EQ(ser_vela_set_timeout(board, 300), SER_SUCCESS);
    auto reader = [&] {
        int wrong = 0;
        for (int i = 0; i < 40; ++i) {
            int value = -1;
            const int rc = ser_vela_input_byte(board, 2, &value);
            // A timeout is tolerated when two readers share a port, but any other error, or a
            // success with a value other than 0x5a, counts as wrong.
            if (rc == SER_SUCCESS ? value != 0x5a : rc != SER_TIMEOUT) ++wrong;
        }
        return wrong;
    };
    auto first = std::async(std::launch::async, reader);
    auto second = std::async(std::launch::async, reader);
    EXPECT_EQ(first.get(), 0);
    EXPECT_EQ(second.get(), 0);
}
