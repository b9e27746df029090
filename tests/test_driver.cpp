// The board handle and the reply reader against the emulated board: open and
// close, the connection check, reset, the time-out, line assembly and
// parsing, failures of the line, and resource hygiene.
#include <fcntl.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <future>
#include <string>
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

namespace {

// Reads the reply mailboxes under the reply mutex, as the requesters do.
template <class Read>
auto under_reply_lock(ser_vela_board *board, Read read) {
    // ser_event_prewait takes the lock that guards the mailboxes, and ser_event_release gives it
    // back. The value is copied out first, so the caller never reads the mailboxes unlocked.
    ser_event_prewait(&board->reply_event);
    auto result = read();
    ser_event_release(&board->reply_event);
    return result;
}

// An emulator that never answers, so an open or a request meets its time-out.
velasim::Options silent_board() {
    velasim::Options options;
    options.faults.silent = true;
    return options;
}

}  // namespace

// ---- opening ---------------------------------------------------------------------

TEST(BoardOpen, ResetsThenChecksTheConnection) {
    velasim::Emulator sim;
    // The status starts at a value that is not SER_SUCCESS, so the open must overwrite it.
    int status = 1;
    ser_vela_board *board = ser_vela_open(sim.path().c_str(), B9600, &status);
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(status, SER_SUCCESS);
    // The open must send the reset and then the connection check, in that order, and nothing else.
    const std::vector<std::string> expected{"R\r", "P\r"};
    EXPECT_EQ(sim.commands(), expected);
    EXPECT_EQ(ser_vela_close(board), SER_SUCCESS);
}

TEST(BoardOpen, NewHandleHasItsDefaults) {
    velasim::Emulator sim;
    // Passing nullptr for the status is allowed; B38400 also shows that open takes a rate other
    // than 9600.
    ser_vela_board *board = ser_vela_open(sim.path().c_str(), B38400, nullptr);  // no status wanted
    ASSERT_NE(board, nullptr);
    // A new handle has a 1000 ms time-out, handler type 0, every mode of ports 1 to 3 set to 0,
    // and no byte or bit event registered.
    EXPECT_EQ(board->timeout_ms.load(), 1000);
    EXPECT_EQ(board->handler_type.load(), 0);
    for (int port = 1; port <= 3; ++port) {
        for (int property = 0; property <= 2; ++property)
            EXPECT_EQ(ser_vela_get_portmode(board, port, property), 0);
        EXPECT_EQ(board->byte_event_id[port - 1].load(), 0);
        for (int bit = 0; bit < 8; ++bit) EXPECT_EQ(board->bit_event_id[port - 1][bit].load(), 0);
    }
    ser_vela_close(board);
}

TEST(BoardOpen, RefusalsLeaveNothingBehind) {
    velasim::Emulator sim;
    // The cases hold c_str() pointers into this string, so it must outlive them.
    const std::string device = sim.path();  // the cases point into it
    const int fds = testutil::open_fd_count();
    const int threads = testutil::thread_count();
    struct Case {
        const char *path;
        int baud;
        int status;
    } cases[] = {
        {device.c_str(), 10 /* B1800 */, SER_INVALID_BAUD},
        {device.c_str(), 16, SER_INVALID_BAUD},
        {"/nonexistent/tty", B9600, SER_SERIAL_ERROR},
        {"/etc/hostname", B9600, SER_SERIAL_ERROR},  // not a terminal
        {nullptr, B9600, SER_SERIAL_ERROR},
    };
    // Each case must fail with nullptr and its own status. The path is printed as "(null)" when it
    // is null, because streaming a null char pointer is undefined.
    for (const auto &c : cases) {
        int status = 1;
        EXPECT_EQ(ser_vela_open(c.path, c.baud, &status), nullptr) << (c.path ? c.path : "(null)");
        EXPECT_EQ(status, c.status) << (c.path ? c.path : "(null)");
    }
    // The descriptor and thread counts taken before the cases must be unchanged, so every refusal
    // releases whatever it had taken.
    EXPECT_EQ(testutil::open_fd_count(), fds);
    EXPECT_EQ(testutil::thread_count(), threads);
    // No command reached the emulator, so the rate and the path are refused before the reset is
    // sent.
    EXPECT_TRUE(sim.commands().empty());
}

TEST(BoardOpen, SilentBoardIsNotFoundAndLeavesNoThreadOrDescriptor) {
    velasim::Emulator sim(silent_board());
    const int fds = testutil::open_fd_count();
    const int threads = testutil::thread_count();
    int status = 1;
    const auto start = testutil::Clock::now();
    EXPECT_EQ(ser_vela_open(sim.path().c_str(), B9600, &status), nullptr);
    // The open waits for the check to time out, so it takes about 1000 ms. The lower bound of 900
    // allows for clock slack, and the upper bound of 4000 ms allows for the reader stopping.
    const long took = elapsed_ms(start);
    EXPECT_EQ(status, SER_DEVICE_NOTFOUND);
    // The check's 1000 ms, then at most one read period for the reader.
    EXPECT_GE(took, 900);
    EXPECT_LE(took, 1000 + 1500 + 1500);
    EXPECT_EQ(testutil::open_fd_count(), fds);
    // The detached reader may still be on its way out.
    EXPECT_TRUE(wait_until([&] { return testutil::thread_count() == threads; }));
}

TEST(BoardOpen, StaleInputFromAnEarlierSessionIsDiscarded) {
    velasim::Emulator sim;
    // Half a line waiting in the device before the open would be glued to
    // the answer of the connection check.
    sim.inject("P2=");
    // The probe opens the device without blocking and without making it the controlling terminal.
    // It waits until FIONREAD shows exactly the 3 injected bytes, so the stale input is in the
    // device before the open starts.
    ASSERT_TRUE(wait_until([&] {
        int fd = ::open(sim.path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        int pending = 0;
        if (fd >= 0) {
            ::ioctl(fd, FIONREAD, &pending);
            ::close(fd);
        }
        return pending == 3;
    }));
    int status = 1;
    ser_vela_board *board = ser_vela_open(sim.path().c_str(), B9600, &status);
    // The open can only succeed if it drops those 3 bytes before it reads the check's answer.
    EXPECT_EQ(status, SER_SUCCESS);
    ser_vela_close(board);
}

TEST(BoardOpen, SecondOpenOfTheSameDeviceIsAConflict) {
    velasim::Emulator sim;
    ser_vela_board *first = ser_vela_open(sim.path().c_str(), B9600, nullptr);
    ASSERT_NE(first, nullptr);
    int status = 1;
    // While the first handle holds the device, a second open is refused as a conflict.
    EXPECT_EQ(ser_vela_open(sim.path().c_str(), B9600, &status), nullptr);
    EXPECT_EQ(status, SER_SERIALPORT_CONFLICT);
    ser_vela_close(first);
    // After the close the device is free again, so the same path opens.
    ser_vela_board *again = ser_vela_open(sim.path().c_str(), B9600, &status);
    EXPECT_NE(again, nullptr);
    ser_vela_close(again);
}

// Each entry point must check the handle first and return SER_INVALID_HANDLE, without touching its
// other arguments.
TEST(BoardHandle, NullHandleIsRefusedByEveryCall) {
    int value = 0;
    const int ids[] = {1};
    ser_event_handler handler{};
    EXPECT_EQ(ser_vela_close(nullptr), SER_INVALID_HANDLE);
    EXPECT_EQ(ser_vela_verify_connection(nullptr), SER_INVALID_HANDLE);
    EXPECT_EQ(ser_vela_reset_board(nullptr), SER_INVALID_HANDLE);
    EXPECT_EQ(ser_vela_set_timeout(nullptr, 5), SER_INVALID_HANDLE);
    EXPECT_EQ(ser_vela_get_portmode(nullptr, 1, 0), SER_INVALID_HANDLE);
    EXPECT_EQ(ser_vela_set_portmode(nullptr, 1, 0, 0), SER_INVALID_HANDLE);
    EXPECT_EQ(ser_vela_output_byte(nullptr, 1, 0), SER_INVALID_HANDLE);
    EXPECT_EQ(ser_vela_output_bit(nullptr, 1, 0, 0), SER_INVALID_HANDLE);
    EXPECT_EQ(ser_vela_input_byte(nullptr, 1, &value), SER_INVALID_HANDLE);
    EXPECT_EQ(ser_vela_input_bit(nullptr, 1, 0, &value), SER_INVALID_HANDLE);
    EXPECT_EQ(ser_vela_input_analog(nullptr, 0, &value), SER_INVALID_HANDLE);
    EXPECT_EQ(ser_vela_register_event(nullptr, 1, -1, 1), SER_INVALID_HANDLE);
    EXPECT_EQ(ser_vela_set_event_handler(nullptr, &handler), SER_INVALID_HANDLE);
    EXPECT_EQ(ser_vela_wait_event(nullptr, ids, 1, 10, &value), SER_INVALID_HANDLE);
}

// ---- connection check, reset, time-out ------------------------------------------------

using ConnectionCheck = SimBoardTest;

// Four checks run at once, and every one must get its own success rather than a time-out.
TEST_F(ConnectionCheck, AnsweredCheckSucceedsFromSeveralThreadsAtOnce) {
    std::vector<std::future<int>> checks;
    for (int i = 0; i < 4; ++i)
        checks.push_back(
            std::async(std::launch::async, [&] { return ser_vela_verify_connection(board); }));
    for (auto &check : checks) EXPECT_EQ(check.get(), SER_SUCCESS);
}

TEST_F(ConnectionCheck, TimedOutCheckStaysPendingUntilALateAnswer) {
    sim->set_faults(velasim::Faults{.silent = true});
    ser_vela_set_timeout(board, 200);
    // With a 200 ms time-out on a silent board, the check fails, but the pending mark stays set
    // for an answer that may come late.
    EXPECT_EQ(ser_vela_verify_connection(board), SER_TIMEOUT);
    EXPECT_EQ(board->verify_pending.load(), 1);
    // The late "G" clears the pending mark, so it is used up and cannot answer the next check.
    sim->inject("G\r");
    EXPECT_TRUE(wait_until([&] { return board->verify_pending.load() == 0; }));
    sim->set_faults(velasim::Faults{});
    EXPECT_EQ(ser_vela_verify_connection(board), SER_SUCCESS);
}

// The check is sent to a silent board, and the test answers it by hand.
TEST_F(ConnectionCheck, AnyTextAfterTheGCounts) {
    sim->set_faults(velasim::Faults{.silent = true});
    auto check = std::async(std::launch::async, [&] { return ser_vela_verify_connection(board); });
    // Waiting for the "P" command makes sure the reply comes after the request.
    ASSERT_TRUE(sim->wait_for_command("P\r", 2000ms));
    // Any line that starts with G answers the check, whatever follows it.
    sim->inject("Good morning\r");
    EXPECT_EQ(check.get(), SER_SUCCESS);
}

// A time-out of 0 means the check waits with no limit.
TEST_F(ConnectionCheck, ZeroTimeOutWaitsWithoutLimit) {
    sim->set_faults(velasim::Faults{.silent = true});
    ASSERT_EQ(ser_vela_set_timeout(board, 0), SER_SUCCESS);
    auto check = std::async(std::launch::async, [&] { return ser_vela_verify_connection(board); });
    // Well past the default 1000 ms, the check is still waiting.
    EXPECT_EQ(check.wait_for(1500ms), std::future_status::timeout);
    sim->inject("G\r");
    EXPECT_EQ(check.get(), SER_SUCCESS);
}

using BoardReset = SimBoardTest;

TEST_F(BoardReset, ForgetsModesAndEventsButKeepsStoredValues) {
    ASSERT_EQ(ser_vela_set_portmode(board, 2, 1, 1), SER_SUCCESS);
    // A port of -1 registers the byte event of port 3, which is why byte_event_id[2] is cleared
    // after the reset.
    ASSERT_EQ(ser_vela_register_event(board, 3, -1, 9), SER_SUCCESS);
    ASSERT_EQ(ser_vela_register_event(board, 2, 4, 7), SER_SUCCESS);
    sim->set_input_byte(3, 0x5a);
    int value = 0;
    ASSERT_EQ(ser_vela_input_byte(board, 3, &value), SER_SUCCESS);
    ASSERT_EQ(value, 0x5a);
    // The unasked-for answer sets bit 0 of byte_ready (port 1), which is the 1u the wait looks
    // for.
    sim->inject("P1=33\r");  // an answer nobody asked for: stored and marked
    ASSERT_TRUE(wait_until(
        [&] { return under_reply_lock(board, [&] { return board->byte_ready; }) == 1u; }));
    sim->clear_commands();

    // The reset must send only "R" and clear the modes and the event ids. It leaves the mailboxes
    // alone: the ready mask stays 1, port 1 keeps 0x33 and port 3 keeps 0x5a.
    EXPECT_EQ(ser_vela_reset_board(board), SER_SUCCESS);
    ASSERT_TRUE(sim->wait_for_command_count(1, 2000ms));
    EXPECT_EQ(sim->commands(), std::vector<std::string>{"R\r"});
    EXPECT_EQ(ser_vela_get_portmode(board, 2, 1), 0);
    EXPECT_EQ(board->byte_event_id[2].load(), 0);
    EXPECT_EQ(board->bit_event_id[1][4].load(), 0);
    EXPECT_EQ(under_reply_lock(board, [&] { return board->byte_ready; }), 1u);
    EXPECT_EQ(under_reply_lock(board, [&] { return board->byte_value[0]; }), 0x33);
    EXPECT_EQ(under_reply_lock(board, [&] { return board->byte_value[2]; }), 0x5a);
}

TEST_F(BoardReset, BusyCommandLockTimesOut) {
    ser_vela_set_timeout(board, 150);
    // The test holds the command lock itself, so the reset cannot take it.
    ASSERT_EQ(ser_mutex_wait(&board->cmd_lock, nullptr), 0);
    const auto start = testutil::Clock::now();
    // The reset gives up after the 150 ms time-out; the bound of 100 ms allows for timer slack. No
    // command was sent.
    EXPECT_EQ(ser_vela_reset_board(board), SER_TIMEOUT);
    EXPECT_GE(elapsed_ms(start), 100);
    ser_mutex_release(&board->cmd_lock);
    EXPECT_TRUE(sim->commands().empty());
}

// ---- closing ---------------------------------------------------------------------------

TEST(BoardClose, SilentBoardClosesWithinOneReadPeriod) {
    velasim::Emulator sim;
    ser_vela_board *board = ser_vela_open(sim.path().c_str(), B9600, nullptr);
    ASSERT_NE(board, nullptr);
    // The board falls silent only after the open, so only the close faces a board that does not
    // answer.
    sim.set_faults(velasim::Faults{.silent = true});
    const auto start = testutil::Clock::now();
    EXPECT_EQ(ser_vela_close(board), SER_SUCCESS);
    // The close must return within 2500 ms even with no answers coming.
    EXPECT_LE(elapsed_ms(start), 1500 + 1000);
}

TEST(BoardClose, UnpluggedBoardCostsNoCpuAndStillCloses) {
    velasim::Emulator sim;
    ser_vela_board *board = ser_vela_open(sim.path().c_str(), B9600, nullptr);
    ASSERT_NE(board, nullptr);
    // Once the emulator is unplugged, a request either fails on the line or times out after 200
    // ms.
    sim.unplug();
    int value = 0;
    // Requests fail (the line is gone) or time out; none hangs.
    ser_vela_set_timeout(board, 200);
    const int rc = ser_vela_input_byte(board, 1, &value);
    EXPECT_TRUE(rc == SER_SERIAL_ERROR || rc == SER_TIMEOUT) << rc;

    // A reader that spun on the dead line would burn a whole core here.
    const testutil::CpuUse use = testutil::cpu_use_over(1000ms);
    // Over one second the process may use less than 20% of one core, so a reader that loops on the
    // dead line without pausing fails here.
    EXPECT_LT(use.cpu_ms, static_cast<double>(use.wall_ms) * 0.2)
        << "reader thread spins on a hung-up line";

    const auto close_start = testutil::Clock::now();
    EXPECT_EQ(ser_vela_close(board), SER_SUCCESS);
    // The close must still finish within 2500 ms.
    EXPECT_LE(elapsed_ms(close_start), 1500 + 1000);
}

TEST(BoardClose, RepeatedOpenAndCloseLeakNothing) {
    velasim::Emulator sim;
    auto cycle = [&] {
        ser_vela_board *board = ser_vela_open(sim.path().c_str(), B19200, nullptr);
        ASSERT_NE(board, nullptr);
        ser_vela_close(board);
    };
    const int threads = testutil::thread_count();
    // The first cycle absorbs the runtime's one-time allocations and threads, so the baseline
    // taken after it only measures repeated cycles.
    cycle();  // first-use allocations of the runtime
    ASSERT_TRUE(wait_until([&] { return testutil::thread_count() == threads; }));
    const int fds = testutil::open_fd_count();
    // mallinfo2 is glibc's count of heap bytes in use.
    const size_t heap = mallinfo2().uordblks;
    for (int i = 0; i < 200; ++i) cycle();
    EXPECT_EQ(testutil::open_fd_count(), fds);
    EXPECT_TRUE(wait_until([&] { return testutil::thread_count() == threads; }));
    // Under a sanitizer the heap is not malloc's; LeakSanitizer checks it.
    const size_t heap_after = mallinfo2().uordblks;
    // After 200 cycles the heap may grow by at most 64 KiB, which is too little for any per-cycle
    // leak to go unseen.
    EXPECT_LE(heap_after, heap + 64 * 1024) << "heap grew from " << heap << " to " << heap_after;
}

// ---- line assembly and parsing -----------------------------------------------------------

struct ParseCase {
    const char *line;
    // Expected mailbox after the line: which kind was stored (0 none) and where.
    char kind;  // 'P' byte, 'p' bit, 'a' analog, 0 nothing
    // For a bit line the index packs port and bit; for example, "p2.3" gives 23.
    int index;  // port, (port*10+bit) or channel
    int value;
};

// Failing cases print the line that was fed in.
void PrintTo(const ParseCase &c, std::ostream *os) { *os << '"' << c.line << '"'; }

class LineParsing : public SimBoardTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(LineParsing, StoresWellFormedAnswersAndDropsTheRest) {
    const ParseCase &c = GetParam();
    // Start from known levels so that a bit line's effect is visible.
    under_reply_lock(board, [&] {
        for (auto &word : board->bit_value) word = 0xffu;
        return 0;
    });
    // The line goes straight to the parser, without the reader thread, so the result depends only
    // on the line's text.
    ser_vela_process_input(board, c.line);
    const unsigned byte_ready = under_reply_lock(board, [&] { return board->byte_ready; });
    const unsigned analog_ready = under_reply_lock(board, [&] { return board->analog_ready; });
    unsigned bit_ready_any = 0;
    // The bit masks of all three ports are ORed together, so the default branch can check that no
    // bit at all was marked.
    for (int p = 0; p < 3; ++p)
        bit_ready_any |= under_reply_lock(board, [&] { return board->bit_ready[p]; });

    switch (c.kind) {
        case 'P':
            // Port n sets bit n-1 of the mask; for example, "P2=7F" gives 1u << 1, which is 2.
            EXPECT_EQ(byte_ready, 1u << (c.index - 1));
            EXPECT_EQ(board->byte_value[c.index - 1], c.value);
            break;
        case 'p': {
            // Splits the packed index back up: 23 gives port 2 and bit 3.
            const int port = c.index / 10, bit = c.index % 10;
            EXPECT_EQ(board->bit_ready[port - 1], 1u << bit);
            EXPECT_EQ((board->bit_value[port - 1] >> bit) & 1u, static_cast<unsigned>(c.value));
            break;
        }
        case 'a':
            // Channel n sets bit n of the mask; for example, "a.5=FFF" gives 1u << 5, which is 32.
            EXPECT_EQ(analog_ready, 1u << c.index);
            EXPECT_EQ(board->analog_value[c.index], c.value);
            break;
        // Rejected lines must leave every ready mask at 0.
        default:
            EXPECT_EQ(byte_ready, 0u);
            EXPECT_EQ(analog_ready, 0u);
            EXPECT_EQ(bit_ready_any, 0u);
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines,
    LineParsing,
    ::testing::Values(ParseCase{"P2=7F", 'P', 2, 127},
                      ParseCase{"P1=00", 'P', 1, 0},
                      ParseCase{"P3=ff junk", 'P', 3, 255},
                      ParseCase{"P2=7", 0, 0, 0},       // too short
                      ParseCase{"P0=7f", 0, 0, 0},      // port 0
                      ParseCase{"P4=7f", 0, 0, 0},      // port 4
                      ParseCase{"Px=7f", 0, 0, 0},      // a letter reads as port 0
                      ParseCase{"P2=zz", 'P', 2, 0},    // no hex digits give 0
                      ParseCase{"p2.3=5", 'p', 23, 1},  // any nonzero level sets the bit
                      ParseCase{"p2.3=0", 'p', 23, 0},
                      ParseCase{"p2.3=x", 'p', 23, 0},  // a letter level clears it
                      ParseCase{"p1.x=1", 'p', 10, 1},  // a letter bit reads as bit 0
                      ParseCase{"p2.8=1", 0, 0, 0},     // bit 8
                      ParseCase{"p2.3=", 0, 0, 0},      // too short
                      ParseCase{"a.5=FFF", 'a', 5, 4095},
                      ParseCase{"a.0=0x1", 'a', 0, 1},
                      ParseCase{"a.x=010", 'a', 0, 16},  // a letter channel reads as channel 0
                      ParseCase{"a.8=001", 0, 0, 0},     // channel 8
                      ParseCase{"a.5=ff", 0, 0, 0},      // too short
                      ParseCase{"", 0, 0, 0},
                      ParseCase{"Q2=7f", 0, 0, 0},
                      ParseCase{"G", 0, 0, 0}),
    [](const ::testing::TestParamInfo<ParseCase> &case_info) {
        // Each test is named after its line's text.
        return testutil::test_name(case_info.param.line);
    });

using LineAssembly = SimBoardTest;

TEST_F(LineAssembly, OverlongRunIsCutAfterNineteenCharacters) {
    // 25 characters: the first 19 are one line, the last 6 the next.
    sim->inject("P2=7f..............P3=1c\r");
    // A mask of 6 means bits 1 and 2 are set, so both port 2 and port 3 were stored.
    ASSERT_TRUE(wait_until(
        [&] { return under_reply_lock(board, [&] { return board->byte_ready; }) == 6u; }));
    EXPECT_EQ(under_reply_lock(board, [&] { return board->byte_value[1]; }), 0x7f);
    EXPECT_EQ(under_reply_lock(board, [&] { return board->byte_value[2]; }), 0x1c);
}

TEST_F(LineAssembly, CrLfGivesOneAnswerAndAnIgnoredEmptyLine) {
    // With CRLF endings, the carriage return ends each answer and the line feed begins the next
    // line. That line is empty when it ends, and it is dropped.
    sim->set_faults(velasim::Faults{.crlf = true});
    sim->set_input_byte(1, 0x42);
    sim->set_input_byte(3, 0x24);
    int value = 0;
    EXPECT_EQ(ser_vela_input_byte(board, 1, &value), SER_SUCCESS);
    EXPECT_EQ(value, 0x42);
    // The second read only succeeds if the leftover line feed did not spoil the next answer.
    EXPECT_EQ(ser_vela_input_byte(board, 3, &value), SER_SUCCESS);
    EXPECT_EQ(value, 0x24);
}

TEST_F(LineAssembly, AnswerSplitByAPauseLongerThanTheReadPeriodIsJoined) {
    // The 6000 ms time-out covers the 2000 ms pause, so only a broken joining can make the read
    // fail.
    ser_vela_set_timeout(board, 6000);
    sim->set_faults(velasim::Faults{.silent = true});
    auto read = std::async(std::launch::async, [&] {
        int value = -1;
        int rc = ser_vela_input_byte(board, 2, &value);
        return std::make_pair(rc, value);
    });
    // The answer is injected only after the request has been sent, so it cannot arrive early.
    ASSERT_TRUE(sim->wait_for_command("I2\r", 2000ms));
    sim->inject("P2=");
    std::this_thread::sleep_for(2000ms);  // longer than the line's read period
    sim->inject("7f\r");
    const auto [rc, value] = read.get();
    EXPECT_EQ(rc, SER_SUCCESS);
    EXPECT_EQ(value, 0x7f);
}

// A reader started by hand on a bare pseudo-terminal, to see what it does
// with a line that completes after the stop request.
TEST(ReaderThread, LineCompletedAfterStopRequestIsNotParsed) {
    // The test opens its own pseudo-terminal; grantpt and unlockpt are needed before the
    // terminal's other side can be opened.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // Only the reply event and the serial line are set up, which is all this reader is given.
    auto *board = new ser_vela_board;
    ASSERT_EQ(ser_event_init(&board->reply_event), 0);
    ASSERT_EQ(ser_serial_open(&board->serial, ::ptsname(master), B9600), SER_SUCCESS);
    ASSERT_EQ(ser_thread_create(ser_vela_readthread, board), 0);

    ASSERT_EQ(::write(master, "P1=0", 4), 4);  // the reader now holds half a line
    // The wait ends when the reader has taken all 4 bytes, so half a line sits in its buffer.
    ASSERT_TRUE(wait_until([&] {
        int pending = -1;
        ::ioctl(board->serial.fd, FIONREAD, &pending);
        return pending == 0;
    }));
    // The stop is requested while the test holds the reply lock, and the rest of the line is
    // written before the lock is given up. That way the line is completed only after the stop
    // request.
    ser_event_prewait(&board->reply_event);
    board->reader_stop.store(1);
    ser_event_broadcast(&board->reply_event);
    ASSERT_EQ(::write(master, "5\r", 2), 2);
    while (board->reader_stop.load() == 1) ser_event_wait(&board->reply_event, nullptr);
    // The line "P1=05" was completed, but it was not stored, so no byte is marked ready.
    EXPECT_EQ(board->byte_ready, 0u);
    ser_event_release(&board->reply_event);

    // Tear-down runs only after the reader has stopped, closing the line first and then freeing
    // what the reader used.
    ser_serial_close(&board->serial);
    ser_event_destroy(&board->reply_event);
    delete board;
    ::close(master);
}
