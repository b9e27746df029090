// Tests of the board emulator itself, over a raw descriptor on its
// pseudo-terminal: no driver library involved.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fault_table.h"
#include "pty_link.h"
#include "test_util.h"
#include "vela_sim.h"

// Tests the board emulator directly over its pseudo-terminal, with no driver library in between. A
// RawLine opens the terminal raw and non-blocking, writes command bytes and reads answers against
// deadlines. Helper functions cut and filter the received bytes the way the driver would, so a
// test can check both the exact bytes and what the driver would act on. Most tests use the SimTest
// fixture, which creates an emulator first and then opens its path; later suites spawn the velasim
// program and compare its help and the project's documents with the fault table. Checks for
// silence go through expect_nothing_before_marker, which only holds once every earlier answer has
// been read.
extern char **environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Commands = std::vector<std::string>;

using testutil::elapsed_ms;

// The host's end of the line, opened raw like the driver opens it.
class RawLine {
   public:
    // O_NONBLOCK lets read_byte rely on poll for all waiting, so no read blocks past a deadline.
    // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal. cfmakeraw
    // turns off echo, line buffering and CR/LF translation, so each byte the board sends arrives
    // unchanged, CR included. The speed only matters when the emulator paces its bytes, as the
    // pacing test shows. CLOCAL ignores modem control lines and CREAD enables the receiver. A path
    // that cannot be opened throws runtime_error, so no RawLine exists without a descriptor.
    explicit RawLine(const std::string &path, speed_t speed = B9600) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) throw std::runtime_error("cannot open " + path);
        termios tio{};
        tcgetattr(fd_, &tio);
        cfmakeraw(&tio);
        cfsetispeed(&tio, speed);
        cfsetospeed(&tio, speed);
        tio.c_cflag |= CLOCAL | CREAD;
        tcsetattr(fd_, TCSANOW, &tio);
    }
    // The object owns fd_ alone. Copying is deleted so that two objects never close the same
    // descriptor.
    ~RawLine() { ::close(fd_); }
    RawLine(const RawLine &) = delete;
    RawLine &operator=(const RawLine &) = delete;

    // An ASSERT inside a void member records a fatal failure and returns only from send; the
    // calling test goes on. Because the descriptor is non-blocking, a full terminal buffer shows
    // up as a short write or -1, and either one fails here.
    void send(const std::string &bytes) {
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // The bytes up to and including the next CR, or what came before the time-out.
    std::string read_line(milliseconds timeout = 2000ms) {
        // The deadline is fixed once for the whole line, not per byte, so a line that trickles in
        // is still cut off at the timeout. It then comes back without its CR, and the comparison
        // fails instead of hanging. An LF is kept as an ordinary byte. A CR LF answer therefore
        // returns at the CR and leaves the LF unread, which is why the program test follows
        // read_line with read_for.
        std::string line;
        const auto deadline = Clock::now() + timeout;
        char byte = 0;
        while (read_byte(deadline, byte)) {
            line += byte;
            if (byte == '\r') break;
        }
        return line;
    }

    // Everything that arrives within the window.
    std::string read_for(milliseconds window) {
        // Unless the line hangs up or fails, this waits out the whole window. The same call serves
        // both to collect several lines exactly and to check that nothing arrived.
        std::string bytes;
        const auto deadline = Clock::now() + window;
        for (char byte = 0; read_byte(deadline, byte);) bytes += byte;
        return bytes;
    }

    // Sends a connection check and expects its "G" as the very next line: every
    // line the board meant to send before it has been read by then.
    void expect_nothing_before_marker() {
        // This works because the board answers in order. Any line still queued before the G is
        // read first and makes the comparison fail with that line's text. The "P\r" is also
        // recorded as a command and counted as a line sent, which is why later tests expect it in
        // the command record and in lines_sent.
        send("P\r");
        EXPECT_EQ(read_line(), "G\r");
    }

    int fd() const { return fd_; }

   private:
    // Returns true with one byte, and false at the deadline, at end of file or on a read error.
    // The time left is worked out again on each pass, so retries after EAGAIN or EINTR never
    // stretch the deadline.
    bool read_byte(Clock::time_point deadline, char &byte) {
        for (;;) {
            const auto left =
                std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            // duration_cast truncates, so less than one millisecond left counts as expired. This
            // also keeps a negative timeout away from poll, where a negative value would wait
            // without limit.
            if (left <= 0) return false;
            pollfd pfd{fd_, POLLIN, 0};
            // A return of 0 is a timeout and -1 is an error; both end the read. A hang-up wakes
            // poll as well, and the read below then returns 0 or an error that ends the loop.
            if (poll(&pfd, 1, static_cast<int>(left)) <= 0) return false;
            const ssize_t n = ::read(fd_, &byte, 1);
            if (n == 1) return true;
            // EAGAIN can follow a wake-up that had no data for us, and EINTR an interrupted read.
            // Both go round again while the deadline holds.
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) return false;
        }
    }

    // The constructor throws when open fails, so after construction this is always an open
    // descriptor.
    int fd_ = -1;
};

// The driver's reading of the board's bytes: CR or LF ends a line, 19
// characters without an end make a line of their own.
std::vector<std::string> lines_as_the_driver_cuts_them(const std::string &bytes) {
    // Terminators are dropped and each one ends a line, even an empty one. So "ab\r\n" gives "ab"
    // and then "", and driver_accepts rejects the empty piece.
    std::vector<std::string> lines;
    std::string line;
    for (char c : bytes) {
        if (c == '\r' || c == '\n') {
            lines.push_back(line);
            line.clear();
            continue;
        }
        line += c;
        // A run of 25 characters with no end gives a 19-character line and then a 6-character
        // remainder.
        if (line.size() == 19) {
            lines.push_back(line);
            line.clear();
        }
    }
    // A trailing piece without an end still counts as a line, as a partial answer would for the
    // driver.
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// Whether the driver would act on a line: its first letter, length and range tests.
bool driver_accepts(const std::string &line) {
    if (line.empty()) return false;
    // A non-digit counts as 0. That fails the 1 to 3 port test for P and B, but passes the bit and
    // channel tests, which only require at most 7. Each index is read only after its length test,
    // because && short-circuits, so line[at] stays in range.
    auto digit = [&line](size_t at) {
        return std::isdigit(static_cast<unsigned char>(line[at])) ? line[at] - '0' : 0;
    };
    // Examples: "p2.3=1" has length 6, port digit 2 and bit digit 3, so it is accepted. "a.5=0ff"
    // has length 7 and channel digit 5, so it is accepted. 'G' is accepted whatever follows it.
    switch (line[0]) {
        case 'G':
            return true;
        case 'P':
        case 'B':
            return line.size() >= 5 && digit(1) >= 1 && digit(1) <= 3;
        case 'p':
        case 'b':
            return line.size() >= 6 && digit(1) >= 1 && digit(1) <= 3 && digit(3) <= 7;
        case 'a':
            return line.size() >= 7 && digit(2) <= 7;
        default:
            return false;
    }
}

// Cuts and then filters. The fault tests use it to show that noise around an answer leaves exactly
// the answer.
std::vector<std::string> accepted_lines(const std::string &bytes) {
    std::vector<std::string> accepted;
    for (const std::string &line : lines_as_the_driver_cuts_them(bytes)) {
        if (driver_accepts(line)) accepted.push_back(line);
    }
    return accepted;
}

// One fixture serves all the board suites. Each test gets a fresh emulator at power-on state and a
// host line on its path.
class SimTest : public ::testing::Test {
   protected:
    void SetUp() override {
        // The emulator must exist first, because its path is what RawLine opens.
        sim = std::make_unique<velasim::Emulator>();
        line = std::make_unique<RawLine>(sim->path());
    }
    void TearDown() override {
        // Tears down in reverse order of creation: the host's descriptor is closed before the
        // emulator goes away.
        line.reset();
        sim.reset();
    }
    // Starts from a default Faults, so a test changes only the fields its function sets. The
    // parameter is a plain function pointer, so only lambdas without captures fit. The emulator's
    // set_faults throws invalid_argument for out-of-range numbers, as FaultValues shows.
    void set_faults(void (*change)(velasim::Faults &)) {
        velasim::Faults faults;
        change(faults);
        sim->set_faults(faults);
    }
    std::unique_ptr<velasim::Emulator> sim;
    std::unique_ptr<RawLine> line;
};

// Suites by area, on the one fixture.
using SimReports = SimTest;
using SimCommands = SimTest;
using SimFaults = SimTest;
using SimWorld = SimTest;
using SimControl = SimTest;

// ---- answers --------------------------------------------------------------------

struct QueryCase {
    const char *name;
    // Setup commands such as "A1\r" produce no answer, so the next line read is the query's.
    const char *setup;  // commands sent first (no answers)
    // Runs on the emulator before any bytes are sent. It sets the outside levels the query will
    // read.
    void (*stimulus)(velasim::Emulator &);
    const char *query;
    const char *answer;  // the fields sit where the driver reads them
};

// gtest prints a parameter through this in failure messages, so a case shows by name rather than
// as raw bytes.
void PrintTo(const QueryCase &c, std::ostream *os) { *os << c.name; }

class Queries : public SimTest, public ::testing::WithParamInterface<QueryCase> {};

// The order is stimulus, then setup commands, then the query. The "A1\r" setup of the analog cases
// matters because a.N is ignored while port 1 is digital (see IgnoredCommands). The second check
// shows that the answer survives the driver's cutting and range tests as exactly one line.
TEST_P(Queries, AnswerInTheFormTheDriverReads) {
    const QueryCase &c = GetParam();
    c.stimulus(*sim);
    line->send(c.setup);
    line->send(c.query);
    const std::string answer = line->read_line();
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(accepted_lines(answer).size(), 1u);
}

// Bytes come back as two lower-case hex digits with zero padding: 0x0c gives "0c". Bits come back
// as 0 or 1: 0x08 has bit 3 set, so i2.3 gives 1, and 0x7f has bit 7 clear, so i1.7 gives 0.
// Analog readings take three hex digits: 0xff gives "0ff" and 4095 gives "fff".
INSTANTIATE_TEST_SUITE_P(
    Forms,
    Queries,
    ::testing::Values(
        QueryCase{"check", "", [](velasim::Emulator &) {}, "P\r", "G\r"},
        QueryCase{
            "byte", "", [](velasim::Emulator &s) { s.set_input_byte(2, 0x7f); }, "I2\r", "P2=7f\r"},
        QueryCase{"byte_zero_padded",
                  "",
                  [](velasim::Emulator &s) { s.set_input_byte(3, 0x0c); },
                  "I3\r",
                  "P3=0c\r"},
        QueryCase{"bit_high",
                  "",
                  [](velasim::Emulator &s) { s.set_input_byte(2, 0x08); },
                  "i2.3\r",
                  "p2.3=1\r"},
        QueryCase{"bit_low",
                  "",
                  [](velasim::Emulator &s) { s.set_input_byte(1, 0x7f); },
                  "i1.7\r",
                  "p1.7=0\r"},
        QueryCase{"analog",
                  "A1\r",
                  [](velasim::Emulator &s) { s.set_analog(5, 0xff); },
                  "a.5\r",
                  "a.5=0ff\r"},
        QueryCase{"analog_full",
                  "A1\r",
                  [](velasim::Emulator &s) { s.set_analog(7, 4095); },
                  "a.7\r",
                  "a.7=fff\r"}),
    [](const auto &test) { return std::string(test.param.name); });

// ---- what a port reads ------------------------------------------------------------

struct ReadCase {
    const char *name;
    const char *commands;
    // Port 1 to 3, queried with "I<port>".
    int port;
    // The byte the port answers with, which port_level must also return.
    int reads;
    // Read across the tables, the values act as bits: 1 buffer disabled, 2 output, 4 analog. So 3
    // is a disabled output and 6 (in the plug test) an analog output.
    unsigned mode;
};

void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

class PortReads : public SimTest, public ::testing::WithParamInterface<ReadCase> {};

// Each port gets a distinct input pattern, so a reading from the wrong port, or from the latch
// instead of the inputs, shows up. %02x gives the board's lower-case two-digit form: port 3
// reading 0x11 gives "P3=11\r", seven bytes with the NUL, which fits expected[8].
TEST_P(PortReads, FollowTheModeOfThePort) {
    const ReadCase &c = GetParam();
    sim->set_input_byte(1, 0x3c);
    sim->set_input_byte(2, 0x5a);
    sim->set_input_byte(3, 0x96);
    line->send(c.commands);
    line->send("I" + std::to_string(c.port) + "\r");
    char expected[8];
    std::snprintf(expected, sizeof expected, "P%d=%02x\r", c.port, c.reads);
    EXPECT_EQ(line->read_line(), expected);
    EXPECT_EQ(sim->port_mode(c.port), c.mode);
    EXPECT_EQ(sim->port_level(c.port), c.reads);
}

// The bit-write case traces as O3=0 giving 00, bit 7 set giving 80, bit 0 set giving 81, bit 7
// cleared giving 01 and bit 4 set giving 11. A latch written while the port is an input is kept
// and shows once S2,1 makes the port an output. A disabled buffer reads ff in either mode. Reset
// returns mode 0 and clears the latch, so making the port an output again reads 00.
INSTANTIATE_TEST_SUITE_P(
    Rules,
    PortReads,
    ::testing::Values(
        ReadCase{"input_reads_external_levels", "", 2, 0x5a, 0},
        ReadCase{"input_ignores_its_latch", "O2=11\r", 2, 0x5a, 0},
        ReadCase{"output_reads_its_latch", "S2,1\rO2=a5\r", 2, 0xa5, 2},
        ReadCase{"bit_writes_reach_the_latch",
                 "S3,1\rO3=0\ro3.7=1\ro3.0=1\ro3.7=0\ro3.4=1\r",
                 3,
                 0x11,
                 2},
        ReadCase{"latch_written_while_input_shows_as_output", "O2=c3\rS2,1\r", 2, 0xc3, 2},
        ReadCase{"disabled_buffer_floats_high", "X2\r", 2, 0xff, 1},
        ReadCase{"disabled_output_floats_high", "S2,1\rO2=00\rX2\r", 2, 0xff, 3},
        ReadCase{"enabled_again", "X2\rE2\r", 2, 0x5a, 0},
        ReadCase{"analog_port_reads_zero", "A1\r", 1, 0x00, 4},
        ReadCase{"digital_again", "A1\rD1\r", 1, 0x3c, 0},
        ReadCase{"reset_restores_inputs_and_clears_latch", "S2,1\rO2=a5\rX1\rA1\rR\r", 2, 0x5a, 0},
        ReadCase{"reset_output_again_reads_cleared_latch", "S2,1\rO2=a5\rR\rS2,1\r", 2, 0x00, 2}),
    [](const auto &test) { return std::string(test.param.name); });

// ---- change reports ------------------------------------------------------------------

TEST_F(SimReports, WatchedByteReportsEveryChangeOnce) {
    // V3 turns on byte reports for port 3, sent as "B3=xx" on each change of its level. Setting
    // bit 7 of 0x12 gives 0x92, hence "B3=92".
    line->send("V3\r");
    line->expect_nothing_before_marker();  // turning reports on sends nothing
    sim->set_input_byte(3, 0x12);
    EXPECT_EQ(line->read_line(), "B3=12\r");
    sim->set_input_byte(3, 0x12);  // no change, no report
    sim->set_input_byte(2, 0x44);  // port 2 is not watched
    line->expect_nothing_before_marker();
    sim->set_input_bit(3, 7, 1);
    EXPECT_EQ(line->read_line(), "B3=92\r");
    line->send("C3\r");
    // Waits until the emulator has the C3 before the input changes, so the change cannot come
    // ahead of the command that still sits in the line.
    ASSERT_TRUE(sim->wait_for_command("C3\r", 2000ms));
    sim->set_input_byte(3, 0x00);
    line->expect_nothing_before_marker();
    EXPECT_FALSE(sim->byte_watched(3));
}

TEST_F(SimReports, WatchedBitReportsOutputWritesAndModeChanges) {
    // Port 2 becomes an output, and bits 3 and 0 are watched. O2=08 raises bit 3, which is
    // reported. O2=0c only changes bit 2. o2.3=0 leaves the latch at 04, so bit 3 falls. X2 floats
    // every bit high, and the two rises come in bit order, 0 before 3. c2.0 then stops the reports
    // for bit 0.
    line->send("S2,1\rv2.3\rv2.0\r");
    line->send("O2=08\r");
    EXPECT_EQ(line->read_line(), "b2.3=1\r");
    line->send("O2=0c\r");  // only bit 2 changes, and it is not watched
    line->expect_nothing_before_marker();
    line->send("o2.3=0\r");
    EXPECT_EQ(line->read_line(), "b2.3=0\r");
    line->send("X2\r");  // floating high: both watched bits rise
    EXPECT_EQ(line->read_line(), "b2.0=1\r");
    EXPECT_EQ(line->read_line(), "b2.3=1\r");
    line->send("c2.0\r");
    sim->set_input_byte(2, 0x00);
    line->send("E2\rS2,0\r");  // latch 04, then inputs 00: bit 3 falls once, bit 0 is unwatched
    EXPECT_EQ(line->read_line(), "b2.3=0\r");
    line->expect_nothing_before_marker();
}

TEST_F(SimReports, ResetTurnsEveryReportOff) {
    line->send("V1\rv2.1\rS3,1\rO3=ff\r");
    line->expect_nothing_before_marker();
    line->send("R\r");
    line->expect_nothing_before_marker();  // port 3 drops to its inputs, unreported
    // Byte 1 and bit 2.1 were watched before the reset. Raising them now must produce no report.
    sim->set_input_byte(1, 0xff);
    sim->set_input_byte(2, 0xff);
    line->expect_nothing_before_marker();
    EXPECT_FALSE(sim->byte_watched(1));
    EXPECT_FALSE(sim->bit_watched(2, 1));
    // The output latch written before the reset is cleared, and port 3 is back to a plain input.
    EXPECT_EQ(sim->latch(3), 0);
    EXPECT_EQ(sim->port_mode(3), 0u);
}

// ---- commands it does not take -----------------------------------------------------------

class IgnoredCommands : public SimTest, public ::testing::WithParamInterface<const char *> {};

// An ignored command gets no answer and changes nothing. The record holds it and the marker's
// "P\r" as raw bytes in order. Only the first is counted as ignored, because P is a valid command.
TEST_P(IgnoredCommands, AreCountedAndChangeNothing) {
    const std::string command = GetParam();
    line->send(command);
    line->expect_nothing_before_marker();
    EXPECT_EQ(sim->ignored_commands(), 1);
    EXPECT_EQ(sim->commands(), (Commands{command, "P\r"}));
    for (int port = 1; port <= 3; ++port) {
        EXPECT_EQ(sim->port_mode(port), 0u);
        EXPECT_EQ(sim->latch(port), 0);
        EXPECT_FALSE(sim->byte_watched(port));
    }
}

// The table covers ports outside 1 to 3, bits above 7, missing parts, values beyond a byte or not
// hex, bit values other than 0 and 1, lower-case letters that are not commands, P with an
// argument, and a space before or after a command.
INSTANTIATE_TEST_SUITE_P(Table,
                         IgnoredCommands,
                         ::testing::Values("I4\r",
                                           "I0\r",
                                           "I12\r",
                                           "i1.8\r",
                                           "i2\r",
                                           "a.8\r",
                                           "a.0\r",  // port 1 is digital: no readings
                                           "A2\r",
                                           "S1,2\r",
                                           "S1\r",
                                           "O1=100\r",
                                           "O1=\r",
                                           "O1=zz\r",
                                           "o1.1=2\r",
                                           "o1.8=1\r",
                                           "V4\r",
                                           "v3.9\r",
                                           "P1\r",
                                           "x\r",
                                           "r\r",
                                           " I1\r",
                                           "I1 \r"),
                         [](const ::testing::TestParamInfo<const char *> &case_info) {
                             // gtest names allow only letters, digits and underscores, while these
                             // commands hold CR, dots, '=' and spaces, so the name is made from
                             // the command through test_name.
                             return testutil::test_name(case_info.param);
                         });

TEST_F(SimCommands, RecordsCommandsAsExactBytes) {
    // A command ends at CR or at LF, and the record keeps the terminator. An LF that directly
    // follows a CR makes no command of its own.
    line->send("I1\rO2=ff\r\nX3\r");  // the LF of a CR LF pair is no command
    line->send("E3\n");               // a line feed ends a command too
    line->send("O3=");
    // Four complete commands; "O3=" has no end yet, so it is not recorded.
    ASSERT_TRUE(sim->wait_for_command_count(4, 2000ms));
    // The 50 ms wait shows that a partial command stays out of the record until its terminator
    // arrives.
    EXPECT_FALSE(sim->wait_for_command("O3=7\r", 50ms));
    line->send("7\r");
    ASSERT_TRUE(sim->wait_for_command("O3=7\r", 2000ms));
    EXPECT_EQ(sim->commands(), (Commands{"I1\r", "O2=ff\r", "X3\r", "E3\n", "O3=7\r"}));
    // Clearing empties the record, and a wait then finds no earlier command.
    sim->clear_commands();
    EXPECT_TRUE(sim->commands().empty());
    EXPECT_FALSE(sim->wait_for_command("I1\r", 10ms));
}

// ---- faults -------------------------------------------------------------------------------

struct ShapeCase {
    // Used for the test name in output.
    const char *name;
    // Sets the faults, as with SimTest::set_faults.
    void (*faults)(velasim::Faults &);
    // Checks every byte that arrived within the read window.
    void (*check)(const std::string &bytes);
};

void PrintTo(const ShapeCase &c, std::ostream *os) { *os << c.name; }

class AnswerShapes : public SimTest, public ::testing::WithParamInterface<ShapeCase> {};

// The 300 ms window collects the whole answer along with any noise the faults add around it.
TEST_P(AnswerShapes, LeaveTheAnswerReadableToTheDriver) {
    set_faults(GetParam().faults);
    sim->set_input_byte(2, 0x7f);
    line->send("I2\r");
    GetParam().check(line->read_for(300ms));
}

// Each case sets one fault, or several, and checks the bytes that answer "I2\r" with input 0x7f.
// Where exact bytes are not fixed, the check is what the driver would take from them.
INSTANTIATE_TEST_SUITE_P(
    Faults,
    AnswerShapes,
    ::testing::Values(ShapeCase{"crlf",
                                [](velasim::Faults &f) { f.crlf = true; },
                                [](const std::string &bytes) { EXPECT_EQ(bytes, "P2=7f\r\n"); }},
                      ShapeCase{"garbage",
                                [](velasim::Faults &f) { f.garbage = true; },
                                [](const std::string &bytes) {
                                    // With garbage alone there are exactly two pieces: a junk line
                                    // the driver rejects, then the answer. Cutting drops the
                                    // terminator, so the answer appears as "P2=7f".
                                    const auto lines = lines_as_the_driver_cuts_them(bytes);
                                    ASSERT_EQ(lines.size(), 2u) << bytes;
                                    EXPECT_FALSE(driver_accepts(lines[0])) << lines[0];
                                    EXPECT_EQ(lines[1], "P2=7f");
                                }},
                      ShapeCase{"overlong",
                                [](velasim::Faults &f) { f.overlong = true; },
                                [](const std::string &bytes) {
                                    // The first CR comes after more than 19 bytes, so the driver
                                    // cuts 19-character pieces. Still, only the answer passes
                                    // accepted_lines.
                                    EXPECT_GT(bytes.find('\r'), 19u) << bytes;
                                    EXPECT_EQ(accepted_lines(bytes), Commands{"P2=7f"}) << bytes;
                                }},
                      ShapeCase{"all_noise_with_crlf",
                                [](velasim::Faults &f) { f.garbage = f.overlong = f.crlf = true; },
                                [](const std::string &bytes) {
                                    // With CR LF as well, the LF makes an empty piece, which
                                    // driver_accepts rejects, so the answer is still the one
                                    // accepted line.
                                    EXPECT_EQ(accepted_lines(bytes), Commands{"P2=7f"}) << bytes;
                                }},
                      ShapeCase{"drop_all",
                                [](velasim::Faults &f) { f.drop_percent = 100; },
                                [](const std::string &bytes) { EXPECT_EQ(bytes, ""); }},
                      ShapeCase{"silent",
                                [](velasim::Faults &f) { f.silent = true; },
                                [](const std::string &bytes) { EXPECT_EQ(bytes, ""); }}),
    [](const auto &test) { return std::string(test.param.name); });

TEST_F(SimFaults, SilentBoardStillRecordsAndCarriesOutCommands) {
    // Under the silent fault the board still records every command and carries it out. Only its
    // output is held back: answers and reports alike.
    set_faults([](velasim::Faults &f) { f.silent = true; });
    line->send("V2\rP\rS1,1\rO1=5\r");
    ASSERT_TRUE(sim->wait_for_command("O1=5\r", 2000ms));
    sim->set_input_byte(2, 0x33);  // a report is a line too: not sent
    EXPECT_EQ(line->read_for(300ms), "");
    EXPECT_EQ(sim->latch(1), 5);
    EXPECT_EQ(sim->port_mode(1), 2u);
    EXPECT_TRUE(sim->byte_watched(2));
    // Nothing went out, so nothing is counted as a line sent.
    EXPECT_EQ(sim->lines_sent(), 0u);
    // Once the faults are cleared, the next check is answered with G and nothing comes before it,
    // so the silenced lines were not saved up to be sent later.
    sim->set_faults({});
    line->expect_nothing_before_marker();
}

TEST_F(SimFaults, DropsAShareOfAnswersAndCountsOnlyWhatWasSent) {
    // Forty checks at a 50 % drop rate should give about 20 answers. The bounds of 5 and 35 leave
    // wide room for random spread.
    set_faults([](velasim::Faults &f) { f.drop_percent = 50; });
    constexpr int kQueries = 40;
    for (int i = 0; i < kQueries; ++i) line->send("P\r");
    ASSERT_TRUE(sim->wait_for_command_count(kQueries, 2000ms));
    const std::string bytes = line->read_for(300ms);
    // Each answer is "G\r", so counting G's counts answers.
    const auto answers = static_cast<size_t>(std::count(bytes.begin(), bytes.end(), 'G'));
    EXPECT_GT(answers, 5u);
    EXPECT_LT(answers, 35u);
    // lines_sent counts only the answers that went out, not the dropped ones.
    EXPECT_EQ(sim->lines_sent(), answers);
}

TEST_F(SimFaults, DelayedAnswerComesAfterTheDelay) {
    set_faults([](velasim::Faults &f) { f.answer_delay_ms = 300; });
    const auto start = Clock::now();
    line->send("P\r");
    EXPECT_EQ(line->read_line(), "G\r");
    // The answer comes at least about 300 ms after the check; 280 leaves room for timer rounding.
    EXPECT_GE(elapsed_ms(start), 280);
}

TEST_F(SimFaults, SplitAnswerPausesBetweenItsPieces) {
    // A split answer leaves in two pieces, with the set pause between them.
    set_faults([](velasim::Faults &f) { f.split_pause_ms = 400; });
    sim->set_input_byte(1, 0xab);
    line->send("I1\r");
    const std::string first = line->read_for(200ms);
    // After 200 ms only the first piece, "P1=", has arrived.
    EXPECT_EQ(first, "P1=");
    const auto start = Clock::now();
    EXPECT_EQ(line->read_line(), "ab\r");
    // The pause is 400 ms from the first piece; 200 ms of it went above.
    EXPECT_GE(elapsed_ms(start), 150);
    // The two pieces count as a single line sent.
    EXPECT_EQ(sim->lines_sent(), 1u);
}

TEST_F(SimFaults, InjectedBytesGoOutUntouchedByFaults) {
    // Every fault that reshapes an answer is on here.
    set_faults([](velasim::Faults &f) {
        f.garbage = f.overlong = f.crlf = true;
        f.split_pause_ms = 100;
    });
    sim->inject("P1=zz");
    sim->inject("\x01\n");
    // The two injections arrive joined and byte for byte, with no junk, CR LF, lengthening or
    // split. They do not count as lines sent.
    EXPECT_EQ(line->read_for(200ms), "P1=zz\x01\n");
    EXPECT_EQ(sim->lines_sent(), 0u);
}

// ---- unplugging -----------------------------------------------------------------------------

void expect_gone(RawLine &line, const std::string &device) {
    // The host end must wake within 2 s with a hang-up, then read nothing. The device node must be
    // gone from the filesystem. The ASSERT returns only from this helper.
    pollfd pfd{line.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 2000), 1);
    EXPECT_NE(pfd.revents & POLLHUP, 0) << "the host sees a hang-up";
    char byte = 0;
    EXPECT_LE(::read(line.fd(), &byte, 1), 0);
    EXPECT_NE(access(device.c_str(), F_OK), 0) << "the device vanishes";
}

// The unplug count starts when the faults are set. The marker's P is the first command counted and
// V3 the second, so V3 triggers the unplug before it is carried out. It is still recorded.
TEST_F(SimFaults, UnplugsAfterTheGivenNumberOfCommands) {
    line->send("I1\r");
    EXPECT_EQ(line->read_line(), "P1=00\r");
    set_faults([](velasim::Faults &f) { f.unplug_after = 2; });  // counted from now
    line->expect_nothing_before_marker();
    EXPECT_FALSE(sim->unplugged());
    line->send("V3\r");
    ASSERT_TRUE(sim->wait_for_command("V3\r", 2000ms));
    EXPECT_TRUE(sim->unplugged());
    EXPECT_FALSE(sim->byte_watched(3)) << "the last command is not carried out";
    expect_gone(*line, sim->path());
    sim->set_input_byte(3, 1);  // the world goes on without a line
    EXPECT_EQ(sim->commands(), (Commands{"I1\r", "P\r", "V3\r"}));
}

TEST(SimUnplug, OnRequestClosesTheLineAndRemovesTheLink) {
    // The emulator makes a symbolic link at this path that leads to its device.
    const std::string link = testutil::scratch_path("velasim_unplug_link");
    velasim::Options options;
    options.link = link;
    velasim::Emulator sim(options);
    RawLine line(link);
    line.expect_nothing_before_marker();
    sim.unplug();
    EXPECT_TRUE(sim.unplugged());
    struct stat st {};
    // lstat does not follow links, so even a dangling link would make it succeed. Failure means
    // the link itself is gone.
    EXPECT_NE(lstat(link.c_str(), &st), 0);
    expect_gone(line, sim.path());
    sim.unplug();  // a second time does nothing
}

std::string link_target(const std::string &link) {
    // readlink does not terminate its result and returns its length. A missing path or one that is
    // not a link gives -1, which becomes the empty string that tests read as "no link".
    char target[256] = {};
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// A plug after an unplug gives a new device behind the same link. The board comes back at power-on
// state, the outside levels are kept, and the command record keeps growing.
TEST(SimUnplug, PlugGivesANewDeviceBehindTheSameLinkAndABoardAsAfterPowerOn) {
    const std::string link = testutil::scratch_path("velasim_plug_link");
    velasim::Options options;
    options.link = link;
    velasim::Emulator sim(options);
    sim.set_input_byte(2, 0x5a);
    {
        RawLine line(link);
        line.send("S1,1\rO1=a5\rV2\rA1\r");
        line.expect_nothing_before_marker();
        // S1,1 makes the port an output (2) and A1 makes it analog (4), together 6.
        ASSERT_EQ(sim.port_mode(1), 6u);
        const std::string old_device = sim.path();
        sim.unplug();
        sim.plug();
        expect_gone(line, old_device);  // the old line stays dead
    }
    EXPECT_FALSE(sim.unplugged());
    EXPECT_EQ(link_target(link), sim.path()) << "the link leads to the new device";
    EXPECT_EQ(sim.port_mode(1), 0u);
    EXPECT_EQ(sim.latch(1), 0);
    EXPECT_FALSE(sim.byte_watched(2));
    EXPECT_EQ(sim.input_byte(2), 0x5a) << "the outside world keeps its levels";
    // The four commands sent in one write, plus the marker's P.
    EXPECT_EQ(sim.commands().size(), 5u) << "the record of commands goes on";

    RawLine line(link);
    line.send("I2\r");
    EXPECT_EQ(line.read_line(), "P2=5a\r");
    const std::string device = sim.path();
    // Plugging in while already plugged in leaves the device, and the line open on it, as they
    // were.
    sim.plug();  // while plugged in: nothing changes
    EXPECT_EQ(sim.path(), device);
    line.expect_nothing_before_marker();
}

// In each round the first check is answered and the second triggers the unplug. After plug() the
// count starts again, so the next round's first check is answered too.
TEST(SimUnplug, UnplugAfterCountsAgainFromEachPlug) {
    velasim::Emulator sim;
    sim.set_faults([] {
        velasim::Faults f;
        f.unplug_after = 2;
        return f;
    }());
    for (int round = 0; round < 2; ++round) {
        RawLine line(sim.path());
        line.send("P\r");
        EXPECT_EQ(line.read_line(), "G\r") << "round " << round;
        EXPECT_FALSE(sim.unplugged());
        line.send("P\r");
        ASSERT_TRUE(testutil::wait_until([&] { return sim.unplugged(); })) << "round " << round;
        sim.plug();
    }
}

// ---- whose link it is ------------------------------------------------------------------------

// What is at the link's path when a second emulator asks for it, and
// whether that emulator may take it.
struct LinkCase {
    const char *name;
    // What the test puts at the link's path before the second emulator starts: nothing; a link
    // whose target is missing; a link to a terminal that no emulator holds; a link another
    // emulator made; a link the test made to another emulator's device; or a regular file.
    enum class Before { Nothing, Dangling, FreeTerminal, ServedLink, HeldTerminal, File } before;
    // Whether the second emulator may replace what is there.
    bool taken;
};

class LinkClaims : public ::testing::TestWithParam<LinkCase> {};

// The link is replaced only if what is there is missing, dangling or a terminal with no emulator
// behind it. A served link, a link to a held terminal and a regular file are all refused with
// runtime_error. The refusal message names the path, and the link is left unchanged.
TEST_P(LinkClaims, ALinkIsReplacedOnlyWhenNothingServesIt) {
    const std::string link =
        testutil::scratch_path(std::string("velasim_claim_") + GetParam().name);
    ::unlink(link.c_str());
    std::unique_ptr<velasim::Emulator> first;
    // Keeps the free terminal's master open until the test ends, so its slave stays in place while
    // the second emulator decides.
    velasim::UniqueFd free_master;
    using Before = LinkCase::Before;
    switch (GetParam().before) {
        case Before::Nothing:
            break;
        case Before::Dangling:
            ASSERT_EQ(symlink("/dev/pts/999999", link.c_str()), 0);
            break;
        case Before::FreeTerminal: {  // a terminal that no emulator holds
            // posix_openpt, grantpt and unlockpt make a usable slave device. ptsname gives its
            // path for the link.
            free_master = velasim::UniqueFd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
            ASSERT_TRUE(free_master.valid());
            ASSERT_EQ(grantpt(free_master.get()), 0);
            ASSERT_EQ(unlockpt(free_master.get()), 0);
            ASSERT_EQ(symlink(ptsname(free_master.get()), link.c_str()), 0);
            break;
        }
        case Before::ServedLink: {
            velasim::Options options;
            options.link = link;
            first = std::make_unique<velasim::Emulator>(options);
            break;
        }
        case Before::HeldTerminal:  // an emulator without a link of its own
            first = std::make_unique<velasim::Emulator>();
            // The test makes this link itself, so no emulator counts it as its own link.
            ASSERT_EQ(symlink(first->path().c_str(), link.c_str()), 0);
            break;
        case Before::File:
            // A regular file, so the readlink below fails and before is empty.
            std::ofstream(link) << "a file";
            break;
    }
    // Records the target before the attempt, so a refusal can be shown to leave it unchanged.
    const std::string before = link_target(link);
    velasim::Options options;
    options.link = link;
    if (GetParam().taken) {
        velasim::Emulator second(options);
        EXPECT_EQ(link_target(link), second.path());
    } else {
        try {
            velasim::Emulator second(options);
            ADD_FAILURE() << "the link was taken over";
        } catch (const std::runtime_error &error) {
            EXPECT_NE(std::string(error.what()).find(link), std::string::npos) << error.what();
        }
        EXPECT_EQ(link_target(link), before) << "a refused emulator leaves the link alone";
    }
    // Dropping the first emulator removes the link it made in the ServedLink case. In the taken
    // cases, the second emulator removed its own link when its scope ended.
    first.reset();
    // Only the file and the link made for the held terminal belong to the test, so the test
    // removes those itself.
    const bool left_by_the_test =
        GetParam().before == Before::File || GetParam().before == Before::HeldTerminal;
    if (left_by_the_test) {
        EXPECT_EQ(::unlink(link.c_str()), 0);
    }
    struct stat st {};
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "an emulator removes the link it made";
}

// Each name is also the test name.
INSTANTIATE_TEST_SUITE_P(
    Links,
    LinkClaims,
    ::testing::Values(LinkCase{"Nothing", LinkCase::Before::Nothing, true},
                      LinkCase{"Dangling", LinkCase::Before::Dangling, true},
                      LinkCase{"FreeTerminal", LinkCase::Before::FreeTerminal, true},
                      LinkCase{"ServedLink", LinkCase::Before::ServedLink, false},
                      LinkCase{"HeldTerminal", LinkCase::Before::HeldTerminal, false},
                      LinkCase{"File", LinkCase::Before::File, false}),
    [](const auto &test) { return std::string(test.param.name); });

// ---- the line ----------------------------------------------------------------------------------

TEST(SimLine, HostCanCloseAndReopenWithoutTheBoardSpinning) {
    // Each round opens and closes the host end. While nobody holds the device, CPU time is
    // measured over 300 ms and must stay under a fifth of the wall time.
    velasim::Emulator sim;
    for (int round = 0; round < 3; ++round) {
        {
            RawLine line(sim.path());
            // Discards any bytes received but not read, so the marker check starts from an empty
            // input.
            tcflush(line.fd(), TCIFLUSH);
            line.expect_nothing_before_marker();
        }
        // Nobody has the device open now; a board thread woken by a hang-up would burn the CPU.
        const testutil::CpuUse use = testutil::cpu_use_over(300ms);
        EXPECT_LT(use.cpu_ms, static_cast<double>(use.wall_ms) * 0.2);
    }
}

TEST(SimLine, NewSlaveIsRawBeforeThePathIsHandedOut) {
    velasim::Emulator sim;
    // A plain open, with no RawLine settings, so the flags seen are the ones the emulator set on
    // the device.
    const int fd = ::open(sim.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    // With echo off, the check written below does not come back. With ICRNL and OPOST off, CR
    // stays CR in both directions.
    EXPECT_EQ(tio.c_lflag & (ECHO | ICANON | ISIG), 0u);
    EXPECT_EQ(tio.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    ASSERT_EQ(::write(fd, "P\r", 2), 2);  // no echo comes back: only the answer
    char answer[8] = {};
    pollfd pfd{fd, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 2000), 1);
    // Exactly the two answer bytes. answer was zeroed, so it ends in NUL for EXPECT_STREQ.
    EXPECT_EQ(::read(fd, answer, sizeof answer), 2);
    EXPECT_STREQ(answer, "G\r");
    ::close(fd);
}

TEST(SimLine, PacingHoldsBytesToTheSpeedTheHostSet) {
    velasim::Options options;
    options.pace = true;
    velasim::Emulator sim(options);
    RawLine line(sim.path(), B1200);  // 8.3 ms a byte
    constexpr int kChecks = 10;
    std::string checks;
    for (int i = 0; i < kChecks; ++i) checks += "P\r";
    // Timing starts before the send, so both the bytes in and the bytes out count towards the
    // paced time.
    const auto start = Clock::now();
    line.send(checks);
    std::string answers;
    for (int i = 0; i < kChecks; ++i) answers += line.read_line();
    // 20 bytes in and then the last 2 out: at least 22 byte times, 183 ms.
    EXPECT_GE(elapsed_ms(start), 170);
    std::string expected;
    for (int i = 0; i < kChecks; ++i) expected += "G\r";
    EXPECT_EQ(answers, expected);
}

TEST(SimLine, LinkIsMadeReplacedAndRemoved) {
    // Starts with a link to a missing target, which the emulator must replace.
    const std::string link = testutil::scratch_path("velasim_test_link");
    ::unlink(link.c_str());
    ASSERT_EQ(symlink("/nonexistent/stale", link.c_str()), 0);
    std::string device;
    {
        velasim::Options options;
        options.link = link;
        velasim::Emulator sim(options);
        device = sim.path();
        // Zeroed, so readlink's unterminated result still ends in NUL for the comparison.
        char target[256] = {};
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(device, target);
        RawLine line(link);
        line.expect_nothing_before_marker();
    }
    struct stat st {};
    // Leaving the scope destroys the emulator, which removes the link.
    EXPECT_NE(lstat(link.c_str(), &st), 0);

    std::ofstream(link) << "a file";  // not ours to replace
    velasim::Options options;
    options.link = link;
    // A regular file at the path is refused with runtime_error. The test then removes the file
    // itself.
    EXPECT_THROW(velasim::Emulator{options}, std::runtime_error);
    ::unlink(link.c_str());
}

// ---- the outside world
// ---------------------------------------------------------------------------

TEST_F(SimWorld, GeneratorsToggleAndPulseInputBits) {
    // Watches bits 2.0 and 2.1 so that each generated edge shows as a report.
    line->send("v2.0\rv2.1\r");
    line->expect_nothing_before_marker();
    // Toggling from a low bit gives a rise and then a fall, 50 ms apart.
    sim->toggle_bit(2, 0, 50ms);
    EXPECT_EQ(line->read_line(), "b2.0=1\r");
    EXPECT_EQ(line->read_line(), "b2.0=0\r");
    sim->stop_bit(2, 0);
    // One pulse of 100 ms shows as a rise and a fall at least 80 ms apart, leaving room for timer
    // rounding. A pulse as long as its period is refused, and so is port 4.
    sim->pulse_bit(2, 1, 10'000ms, 100ms);
    const auto start = Clock::now();
    EXPECT_EQ(line->read_line(), "b2.1=1\r");
    EXPECT_EQ(line->read_line(), "b2.1=0\r");
    EXPECT_GE(elapsed_ms(start), 80);
    EXPECT_EQ(line->read_for(200ms), "") << "the next pulse is 10 s away";
    EXPECT_THROW(sim->pulse_bit(2, 1, 100ms, 100ms), std::invalid_argument);
    EXPECT_THROW(sim->toggle_bit(4, 0, 100ms), std::invalid_argument);
}

TEST_F(SimWorld, DemoCountsOnPortThreeAndMovesTheAnalogChannels) {
    // V3 reports port 3's byte and A1 makes port 1 analog, so channel readings are answered.
    line->send("V3\rA1\r");
    line->expect_nothing_before_marker();
    sim->set_demo(true);
    // The demo counts port 3 up from 01, and each step comes as a byte report. The longer timeouts
    // leave room for the demo's pace.
    EXPECT_EQ(line->read_line(3000ms), "B3=01\r");
    EXPECT_EQ(line->read_line(3000ms), "B3=02\r");
    line->send("a.0\r");
    const std::string first = line->read_line();
    line->send("a.1\r");
    EXPECT_EQ(line->read_line().substr(0, 4), "a.1=");
    EXPECT_EQ(first.substr(0, 4), "a.0=");
    // A demo moves channel 0 away from 0, so its reading is no longer "000".
    EXPECT_NE(first, "a.0=000\r");
    sim->set_demo(false);
    EXPECT_FALSE(sim->demo());
}

struct ControlCase {
    // One control line as run_control takes it.
    const char *line;
    // Checks the state the line should leave behind.
    bool (*holds)(const velasim::Emulator &);
};

void PrintTo(const ControlCase &c, std::ostream *os) { *os << '"' << c.line << '"'; }

class ControlLines : public SimTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(ControlLines, ChangeTheWorldOrTheFaults) {
    // A control line that only changes state answers with an empty string.
    EXPECT_EQ(velasim::run_control(*sim, GetParam().line), "");
    EXPECT_TRUE(GetParam().holds(*sim)) << GetParam().line;
}

// Spaces around the words are accepted, as "  bit 2 7 1 " shows: bit 7 of port 2 gives 0x80.
// Numbers may be decimal or hex. A line starting with '#' changes nothing, so unplug_after keeps
// its default of -1.
INSTANTIATE_TEST_SUITE_P(
    Commands,
    ControlLines,
    ::testing::Values(
        ControlCase{"byte 3 0x55",
                    [](const velasim::Emulator &s) { return s.input_byte(3) == 0x55; }},
        ControlCase{"byte 1 200",
                    [](const velasim::Emulator &s) { return s.input_byte(1) == 200; }},
        ControlCase{"  bit 2 7 1 ",
                    [](const velasim::Emulator &s) { return s.input_byte(2) == 0x80; }},
        ControlCase{"analog 4 4095",
                    [](const velasim::Emulator &s) { return s.analog(4) == 4095; }},
        ControlCase{"demo on", [](const velasim::Emulator &s) { return s.demo(); }},
        ControlCase{"fault delay 250",
                    [](const velasim::Emulator &s) { return s.faults().answer_delay_ms == 250; }},
        ControlCase{"fault split 1600",
                    [](const velasim::Emulator &s) { return s.faults().split_pause_ms == 1600; }},
        ControlCase{"fault crlf on", [](const velasim::Emulator &s) { return s.faults().crlf; }},
        ControlCase{"fault silent on",
                    [](const velasim::Emulator &s) { return s.faults().silent; }},
        ControlCase{"fault garbage on",
                    [](const velasim::Emulator &s) { return s.faults().garbage; }},
        ControlCase{"fault overlong on",
                    [](const velasim::Emulator &s) { return s.faults().overlong; }},
        ControlCase{"fault drop 30",
                    [](const velasim::Emulator &s) { return s.faults().drop_percent == 30; }},
        ControlCase{"fault unplug-after 4",
                    [](const velasim::Emulator &s) { return s.faults().unplug_after == 4; }},
        ControlCase{"unplug", [](const velasim::Emulator &s) { return s.unplugged(); }},
        ControlCase{"# a comment",
                    [](const velasim::Emulator &s) { return s.faults().unplug_after == -1; }}),
    [](const auto &test) { return testutil::test_name(test.param.line); });

TEST_F(SimControl, ControlLinesThatCannotBeCarriedOutAreRefused) {
    // The refusals cover port 4; 256, which does not fit a byte; "0x" with no digits; a bit value
    // of 2; channel 8; 4096, above the top reading of 4095; a toggle period of 0; a pulse as long
    // as its period; a drop of 101; an unknown fault; a switch value that is neither on nor off;
    // an unknown word; a missing value; and the program's own words wait and quit.
    const char *refused[] = {"byte 4 1",
                             "byte 1 256",
                             "byte 1 0x",
                             "bit 1 1 2",
                             "analog 8 1",
                             "analog 0 4096",
                             "toggle 1 0 0",
                             "pulse 1 0 100 100",
                             "fault drop 101",
                             "fault frob on",
                             "fault crlf maybe",
                             "frobnicate",
                             "byte 1",
                             "wait 100",
                             "quit"};
    for (const char *text : refused)
        EXPECT_THROW(velasim::run_control(*sim, text), std::invalid_argument) << text;
    // None of the refused lines changed the board.
    EXPECT_EQ(sim->input_byte(1), 0);
    EXPECT_NE(velasim::run_control(*sim, "status").find("port 3: digital input"),
              std::string::npos);
    velasim::run_control(*sim, "fault crlf on");
    // "fault none" returns every fault to its default.
    velasim::run_control(*sim, "fault none");
    EXPECT_FALSE(sim->faults().crlf);
    // The escapes in the text are turned into bytes before they are sent, as the expected
    // "P1=zz\r" shows.
    velasim::run_control(*sim, "inject P\\x31=zz\\r");
    EXPECT_EQ(line->read_for(200ms), "P1=zz\r");
}

TEST_F(SimControl, SnapshotAgreesWithTheGettersAndIsWhatStatusShows) {
    sim->set_input_byte(2, 0x5a);
    sim->set_analog(3, 1234);
    // "foo" is the one ignored command. Port 1 is an output with latch c3, bits 4 and 6 of port 1
    // are watched, port 2 gets byte reports, and port 3's buffer is disabled.
    line->send("S1,1\rO1=c3\rv1.4\rv1.6\rV2\rX3\rfoo\r");
    line->expect_nothing_before_marker();  // its G is the one line sent
    // A snapshot must hold, field by field, what the single getters return.
    const velasim::BoardSnapshot shot = sim->snapshot();
    for (int port = 1; port <= 3; ++port) {
        const velasim::BoardSnapshot::Port &seen = shot.ports[static_cast<size_t>(port - 1)];
        EXPECT_EQ(seen.mode, sim->port_mode(port)) << port;
        EXPECT_EQ(seen.latch, sim->latch(port)) << port;
        EXPECT_EQ(seen.inputs, sim->input_byte(port)) << port;
        EXPECT_EQ(seen.level, sim->port_level(port)) << port;
        EXPECT_EQ(seen.byte_watched, sim->byte_watched(port)) << port;
        for (int bit = 0; bit < 8; ++bit)
            EXPECT_EQ(seen.bit_watched[static_cast<size_t>(bit)], sim->bit_watched(port, bit));
    }
    for (int channel = 0; channel < 8; ++channel)
        EXPECT_EQ(shot.analog[static_cast<size_t>(channel)], sim->analog(channel));
    EXPECT_EQ(shot.ignored_commands, sim->ignored_commands());
    EXPECT_EQ(shot.lines_sent, sim->lines_sent());
    EXPECT_EQ(shot.unplugged, sim->unplugged());
    EXPECT_EQ(shot.demo, sim->demo());
    // Bit reports list the watched bit numbers, so [46] is bits 4 and 6. A disabled buffer reads
    // ff over inputs of 00. Channel 3 shows its value in decimal.
    EXPECT_EQ(
        velasim::run_control(*sim, "status"),
        "port 1: digital output, buffer enabled, latch c3, inputs 00, reads c3, byte reports off, bit reports [46]\n"
        "port 2: digital input, buffer enabled, latch 00, inputs 5a, reads 5a, byte reports on, bit reports []\n"
        "port 3: digital input, buffer disabled, latch 00, inputs 00, reads ff, byte reports off, bit reports []\n"
        "analog: 0 0 0 1234 0 0 0 0\n"
        "ignored commands 1, lines sent 1, plugged in, demo off\n");
}

// ---- numbers and fault values
// --------------------------------------------------------------------

// One rule reads the numbers of control lines and of flags.
struct NumberCase {
    const char *text;
    // The value parse_number should return, or kRefused when the text must be refused.
    std::optional<int> value;  // none: refused
};

void PrintTo(const NumberCase &c, std::ostream *os) { *os << '"' << c.text << '"'; }

class Numbers : public ::testing::TestWithParam<NumberCase> {};

// Both the control lines and the program's flags read numbers through parse_number, so this table
// holds for both.
TEST_P(Numbers, AreDecimalOrHexadecimalWithAnOptionalSign) {
    EXPECT_EQ(velasim::parse_number(GetParam().text), GetParam().value);
}

// An empty optional, standing for a refusal in the tables.
constexpr std::optional<int> kRefused;

// Leading zeros stay decimal: "007" is 7. The prefix and hex digits may be upper or lower case.
// Values are limited to plus or minus 1,000,000,000 in either form, where 0x3b9aca00 is
// 1,000,000,000. One step beyond the limit, in either form, is refused.
INSTANTIATE_TEST_SUITE_P(
    Forms,
    Numbers,
    ::testing::Values(
        NumberCase{"0", 0},
        NumberCase{"42", 42},
        NumberCase{"007", 7},
        NumberCase{"+7", 7},
        NumberCase{"-1", -1},
        NumberCase{"0x10", 16},
        NumberCase{"0X1f", 31},
        NumberCase{"0xFF", 255},
        NumberCase{"-0x10", -16},
        NumberCase{"1000000000", 1'000'000'000},
        NumberCase{"-1000000000", -1'000'000'000},
        NumberCase{"0x3b9aca00", 1'000'000'000},
        // refused: empty, sign or prefix alone, junk before, after or inside, overflow
        NumberCase{"", kRefused},
        NumberCase{"+", kRefused},
        NumberCase{"-", kRefused},
        NumberCase{"0x", kRefused},
        NumberCase{"-0x", kRefused},
        NumberCase{"12a", kRefused},
        NumberCase{"0x1g", kRefused},
        NumberCase{" 5", kRefused},
        NumberCase{"5 ", kRefused},
        NumberCase{"1.5", kRefused},
        NumberCase{"1e3", kRefused},
        NumberCase{"--1", kRefused},
        NumberCase{"+-1", kRefused},
        NumberCase{"0x-5", kRefused},
        NumberCase{"0x0x10", kRefused},
        NumberCase{"1000000001", kRefused},
        NumberCase{"-1000000001", kRefused},
        NumberCase{"0x3b9aca01", kRefused},
        NumberCase{"99999999999999999999999", kRefused}),
    [](const auto &test) {
        // The index keeps names unique and not empty, even for texts such as the empty one.
        return "n" + std::to_string(test.index) + "_" + testutil::test_name(test.param.text);
    });

// A fault's value as the control line "fault NAME TEXT" and the flag take it.
struct FaultValueCase {
    // The fault name as the fault table and find_fault know it.
    const char *fault;
    // The text after the name, as given on the control line or after the flag.
    const char *text;
    std::optional<int> value;  // what the fault holds afterwards (a switch: 1 or 0); none: refused
};

void PrintTo(const FaultValueCase &c, std::ostream *os) {
    *os << c.fault << " \"" << c.text << '"';
}

class FaultValues : public ::testing::TestWithParam<FaultValueCase> {};

// Reads the fault's field through the entry's member pointer: the bool for a switch, mapped to 1
// or 0 so the table compares as int, and the int for a number.
int held(const velasim::Faults &faults, const velasim::FaultEntry &entry) {
    return entry.kind == velasim::FaultKind::Switch ? (faults.*entry.on ? 1 : 0)
                                                    : faults.*entry.number;
}

// An accepted text must give the same value through set_fault on a plain Faults and through a
// control line on an emulator. A refused text must throw invalid_argument with a message that
// begins "NAME needs ", and must leave both sets of faults at their defaults.
TEST_P(FaultValues, AreReadByTheRowOfTheFault) {
    const FaultValueCase &c = GetParam();
    const velasim::FaultEntry *entry = velasim::find_fault(c.fault);
    ASSERT_NE(entry, nullptr);
    velasim::Emulator emu;
    velasim::Faults faults;
    const std::string control = std::string("fault ") + c.fault + " " + c.text;
    // The control line's result checks that run_control and set_fault agree on the value.
    if (c.value) {
        velasim::set_fault(faults, *entry, c.text);
        EXPECT_EQ(held(faults, *entry), *c.value);
        EXPECT_EQ(velasim::run_control(emu, control), "");
        EXPECT_EQ(held(emu.faults(), *entry), *c.value);
        return;
    }
    try {
        velasim::set_fault(faults, *entry, c.text);
        ADD_FAILURE() << "taken";
    } catch (const std::invalid_argument &error) {
        // rfind with a start of 0 only matches at the front, so this is a prefix test.
        EXPECT_EQ(std::string(error.what()).rfind(std::string(c.fault) + " needs ", 0), 0u)
            << error.what();
    }
    EXPECT_EQ(velasim::describe_faults(faults), velasim::describe_faults({}))
        << "a refused value changes nothing";
    EXPECT_THROW(velasim::run_control(emu, control), std::invalid_argument);
    EXPECT_EQ(velasim::describe_faults(emu.faults()), velasim::describe_faults({}));
    // A number out of the fault's range is refused by the emulator as well.
    const std::optional<int> number = velasim::parse_number(c.text);
    // Only texts that parse as numbers, and only number faults: such a value, written straight
    // into Faults past the text checks, must still be refused by the emulator. Examples are a
    // delay of -1 and a drop of 101.
    if (number && entry->kind != velasim::FaultKind::Switch) {
        velasim::Faults out_of_range;
        out_of_range.*entry->number = *number;
        EXPECT_THROW(emu.set_faults(out_of_range), std::invalid_argument);
    }
}

// Delay and split take 0 and up, and drop takes 0 to 100. Unplug-after takes -1 and up, and "off"
// gives -1, the default. 99999999999 is refused by parse_number itself. Switches take on, 1 or 0;
// 2 and "maybe" are refused.
INSTANTIATE_TEST_SUITE_P(Table,
                         FaultValues,
                         ::testing::Values(FaultValueCase{"delay", "250", 250},
                                           FaultValueCase{"delay", "0x10", 16},
                                           FaultValueCase{"delay", "+0", 0},
                                           FaultValueCase{"delay", "-1", kRefused},
                                           FaultValueCase{"delay", "abc", kRefused},
                                           FaultValueCase{"delay", "12ms", kRefused},
                                           FaultValueCase{"delay", "off", kRefused},
                                           FaultValueCase{"split", "1600", 1600},
                                           FaultValueCase{"split", "-0x1", kRefused},
                                           FaultValueCase{"drop", "100", 100},
                                           FaultValueCase{"drop", "0x1e", 30},
                                           FaultValueCase{"drop", "101", kRefused},
                                           FaultValueCase{"drop", "-1", kRefused},
                                           FaultValueCase{"unplug-after", "off", -1},
                                           FaultValueCase{"unplug-after", "-1", -1},
                                           FaultValueCase{"unplug-after", "0x4", 4},
                                           FaultValueCase{"unplug-after", "-2", kRefused},
                                           FaultValueCase{"unplug-after", "99999999999", kRefused},
                                           FaultValueCase{"silent", "on", 1},
                                           FaultValueCase{"silent", "1", 1},
                                           FaultValueCase{"crlf", "on", 1},
                                           FaultValueCase{"garbage", "on", 1},
                                           FaultValueCase{"overlong", "on", 1},
                                           FaultValueCase{"crlf", "0", 0},
                                           FaultValueCase{"overlong", "maybe", kRefused},
                                           FaultValueCase{"garbage", "2", kRefused}),
                         [](const auto &test) {
                             return "n" + std::to_string(test.index) + "_" +
                                    testutil::test_name(std::string(test.param.fault) + "_" +
                                                        test.param.text);
                         });

TEST_F(SimControl, HelpAndFaultPrintoutNameEveryFaultOfTheTable) {
    // help lists the control language; faults prints the current faults on one line.
    const std::string help = velasim::run_control(*sim, "help");
    const std::string shown = velasim::run_control(*sim, "faults");
    for (const velasim::FaultEntry &entry : velasim::kFaultTable) {
        const std::string name(entry.name);
        // Each fault must appear in help at the start of an indented line, with its value usage
        // after the name, and with its help text somewhere in the output.
        EXPECT_NE(help.find("\n  " + name + " " + velasim::fault_value_usage(entry) + " "),
                  std::string::npos)
            << name;
        EXPECT_NE(help.find(entry.help), std::string::npos) << name;
        EXPECT_NE(shown.find(name + " "), std::string::npos) << name;
    }
    // With no faults set, the printout shows every default in table order.
    EXPECT_EQ(
        shown,
        "silent off, delay 0 ms, split 0 ms, crlf off, garbage off, overlong off, drop 0 %, unplug-after -1\n");
}

// "wait" and "quit" are words of the same language, told to the program.
struct ProgramWordCase {
    const char *line;
    // The wait expected in milliseconds; none when the line is no wait.
    std::optional<int> wait_ms;
    bool quit;
    bool refused;
};

void PrintTo(const ProgramWordCase &c, std::ostream *os) { *os << '"' << c.line << '"'; }

class ProgramWords : public SimTest, public ::testing::WithParamInterface<ProgramWordCase> {};

// carry_out_control takes wait and quit and returns them in its outcome. run_control refuses both
// words. Every refused wait gives the same exact message.
TEST_P(ProgramWords, AreReadWithTheRestOfTheControlLanguage) {
    const ProgramWordCase &c = GetParam();
    if (c.refused) {
        try {
            velasim::carry_out_control(*sim, c.line);
            ADD_FAILURE() << "taken";
        } catch (const std::invalid_argument &error) {
            EXPECT_STREQ(error.what(), "wait needs milliseconds");
        }
        return;
    }
    // An accepted program word returns no text; it is carried back in the quit flag or the wait
    // duration.
    const velasim::ControlOutcome outcome = velasim::carry_out_control(*sim, c.line);
    EXPECT_EQ(outcome.text, "");
    EXPECT_EQ(outcome.quit, c.quit);
    EXPECT_EQ(
        outcome.wait ? std::optional<int>(static_cast<int>(outcome.wait->count())) : std::nullopt,
        c.wait_ms);
    EXPECT_THROW(velasim::run_control(*sim, c.line), std::invalid_argument)
        << "the program's words, refused here";
}

// Text after quit is accepted, as "quit now" shows. A wait needs exactly one number that is 0 or
// more, so "wait 10 20" is refused.
INSTANTIATE_TEST_SUITE_P(Table,
                         ProgramWords,
                         ::testing::Values(ProgramWordCase{"wait 100", 100, false, false},
                                           ProgramWordCase{"  wait 0x10 ", 16, false, false},
                                           ProgramWordCase{"wait 0", 0, false, false},
                                           ProgramWordCase{"quit", std::nullopt, true, false},
                                           ProgramWordCase{"quit now", std::nullopt, true, false},
                                           ProgramWordCase{"wait", std::nullopt, false, true},
                                           ProgramWordCase{"wait -1", std::nullopt, false, true},
                                           ProgramWordCase{"wait soon", std::nullopt, false, true},
                                           ProgramWordCase{"wait 10ms", std::nullopt, false, true},
                                           ProgramWordCase{
                                               "wait 10 20", std::nullopt, false, true}),
                         [](const auto &test) { return testutil::test_name(test.param.line); });

// ---- the program
// -------------------------------------------------------------------------------------

TEST(VelasimProgram, PrintsThePathServesTheLinkAndEndsOnSigterm) {
    const std::string link = testutil::scratch_path("velasim_program_link");
    const std::string script = testutil::scratch_path("velasim_program_script");
    // The script sets input byte 2 and turns on CR LF, so the expected answer to I2 is
    // "P2=42\r\n".
    std::ofstream(script) << "# set up\nbyte 2 0x42\nfault crlf on\n";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Standard output goes to the pipe and standard input reads /dev/null, so the program gets end
    // of input at once. That must not end it (see VelasimChild).
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> args{VELASIM_PATH, "--link", link, "--script", script};
    std::vector<char *> argv;
    // posix_spawn wants non-const char pointers. The strings in args stay alive until the spawn is
    // done.
    for (auto &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, VELASIM_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its copy of the write end, so the read below sees end of file if the
    // program ends before printing a line.
    close(out[1]);

    // The first line of standard output is the device path, read one byte at a time up to the
    // newline.
    std::string first_line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') first_line += c;
    close(out[0]);
    EXPECT_EQ(first_line.rfind("/dev/pts/", 0), 0u) << first_line;
    {
        RawLine line(link);
        // The script runs after the path is printed: ask until its effect shows.
        std::string answer;
        const auto deadline = Clock::now() + 5000ms;
        // read_line stops at the CR, and the short read_for picks up the LF, so each answer is
        // compared whole.
        while (answer != "P2=42\r\n" && Clock::now() < deadline) {
            line.send("I2\r");
            answer = line.read_line();
            answer += line.read_for(20ms);
        }
        EXPECT_EQ(answer, "P2=42\r\n");
    }
    // SIGTERM must end the program with status 0, after it removes its link and its device.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    struct stat st {};
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link is removed at exit";
    EXPECT_NE(access(first_line.c_str(), F_OK), 0) << "the device is gone";
    ::unlink(script.c_str());
}

// A velasim process with its standard input, output and error on pipes.
class VelasimChild : public testutil::ChildProcess {
   public:
    // Serves the given link and nothing more.
    explicit VelasimChild(const std::string &link)
        : VelasimChild(std::vector<std::string>{"--link", link}) {}
    explicit VelasimChild(std::vector<std::string> arguments)
        : ChildProcess(with_program(std::move(arguments)),
                       testutil::current_environment(),
                       true,
                       "velasim",
                       10'000ms) {}
    // The end of standard input does not end velasim; SIGTERM does.
    ~VelasimChild() {
        // Ends a program that is still running, so a failed test leaves no process behind.
        if (running()) signal(SIGTERM);
    }

    // Passes the line to the program's standard input, where the control language is read.
    void control(const std::string &line) { send(line); }
    // The next line of standard output (the device's path comes first).
    std::string output_line() { return read_line().value_or(""); }
    std::string error_line() { return read_error_line().value_or(""); }
    // Standard output up to its end (the program has ended).
    std::string rest_of_output() {
        read_to_end(10'000ms);
        return unread_output();
    }
    bool alive() { return running(); }
    // The exit status, waiting at most 10 s; -1 when it has not ended.
    int exit_status() {
        // Waits at most the 10 s given to ChildProcess.
        const int status = wait_exit();
        return status == kStillRunning ? -1 : status;
    }

   private:
    // Puts the program path in front, as argv[0].
    static std::vector<std::string> with_program(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), VELASIM_PATH);
        return arguments;
    }
};

TEST(VelasimProgram, TwoEmulatorsOnOneLinkNeverTakeItFromEachOther) {
    const std::string link = testutil::scratch_path("velasim_two_programs_link");
    ::unlink(link.c_str());
    VelasimChild first(link);
    // The program prints its device path on standard output and "velasim: LINK -> DEVICE" on
    // standard error.
    const std::string first_device = first.output_line();
    ASSERT_EQ(first_device.rfind("/dev/pts/", 0), 0u) << first_device;
    ASSERT_EQ(first.error_line(), "velasim: " + link + " -> " + first_device);

    {
        // A second program on a served link ends with status 1, names the reason and leaves the
        // link alone.
        VelasimChild refused(link);
        EXPECT_EQ(refused.exit_status(), 1);
        EXPECT_NE(refused.error_line().find("served by another emulator"), std::string::npos);
        EXPECT_EQ(link_target(link), first_device);
    }

    first.control("unplug");
    // Unplugging removes the link; link_target gives the empty string once it is gone.
    ASSERT_TRUE(testutil::wait_until([&] { return link_target(link).empty(); }))
        << "unplugging removes the link";
    VelasimChild second(link);  // nothing serves the link now
    const std::string second_device = second.output_line();
    ASSERT_EQ(link_target(link), second_device);

    // The first program cannot plug back in while the second serves the link. It says so on
    // standard error and stays alive.
    first.control("plug");
    const std::string refusal = first.error_line();
    EXPECT_NE(refusal.find("cannot plug in: " + link + " is served by another emulator"),
              std::string::npos)
        << refusal << "; the second emulator has " << (second.alive() ? "" : "not ") << "survived";
    first.control("quit");
    EXPECT_EQ(first.exit_status(), 0);
    // Quitting the first program must not remove a link that now leads to the second's device.
    EXPECT_EQ(link_target(link), second_device) << "stopping the first leaves the second's link";
    {
        RawLine line(link);
        line.expect_nothing_before_marker();
    }
    second.control("quit");
    EXPECT_EQ(second.exit_status(), 0);
    // Quitting the second program removes its link.
    EXPECT_EQ(link_target(link), "");
}

// Every fault's flag means what its control line means: both are read
// through the fault table, numbers by the one rule.
TEST(VelasimProgram, FaultFlagsMeanWhatTheirControlLinesMean) {
    // A value for each number fault, hexadecimal or signed where it may be.
    const std::vector<std::pair<std::string_view, std::string>> samples = {
        {"delay", "0x10"}, {"split", "+7"}, {"drop", "0x1e"}, {"unplug-after", "5"}};
    // Built through control lines, to give the "faults" printout the flags should reproduce.
    velasim::Emulator reference;
    std::vector<std::string> flags;
    // Goes through the fault table in order: "--NAME" for a switch, and "--NAME VALUE" for a
    // number fault.
    for (const velasim::FaultEntry &entry : velasim::kFaultTable) {
        const std::string name(entry.name);
        flags.push_back("--" + name);
        if (entry.kind == velasim::FaultKind::Switch) {
            velasim::run_control(reference, "fault " + name + " on");
            continue;
        }
        const auto sample = std::find_if(
            samples.begin(), samples.end(), [&](const auto &s) { return s.first == name; });
        // A number fault added to the table without a sample value stops the test here.
        ASSERT_NE(sample, samples.end()) << "no sample value for " << name;
        flags.push_back(sample->second);
        velasim::run_control(reference, "fault " + name + " " + sample->second);
    }
    const std::string expected = velasim::run_control(reference, "faults");
    // The samples must differ from the defaults, or a program that ignored its flags would pass.
    ASSERT_NE(expected, velasim::describe_faults({}));
    VelasimChild child(flags);
    ASSERT_EQ(child.output_line().rfind("/dev/pts/", 0), 0u);
    child.control("faults");
    // output_line drops the newline that run_control's text ends with.
    EXPECT_EQ(child.output_line() + "\n", expected);
    child.control("quit");
    EXPECT_EQ(child.exit_status(), 0);
}

struct FlagCase {
    // The program's arguments, after its path.
    std::vector<std::string> arguments;
    const char *message;  // a part of what it says on standard error
};

void PrintTo(const FlagCase &c, std::ostream *os) {
    for (const std::string &argument : c.arguments) *os << argument << ' ';
}

class RefusedFlags : public ::testing::TestWithParam<FlagCase> {};

// A refused flag ends the program with status 1 before it serves. Standard error starts with
// "velasim: " and names the bad argument, and standard output stays empty because no device path
// is printed.
TEST_P(RefusedFlags, EndTheProgramWithStatusOneBeforeItServes) {
    VelasimChild child(GetParam().arguments);
    EXPECT_EQ(child.exit_status(), 1);
    const std::string error = child.error_line();
    EXPECT_EQ(error.rfind("velasim: ", 0), 0u) << error;
    EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
    EXPECT_EQ(child.rest_of_output(), "") << "no device is handed out";
}

// The table covers values that do not parse or are out of range, a flag without its value, an
// unknown flag and a stray argument.
INSTANTIATE_TEST_SUITE_P(Table,
                         RefusedFlags,
                         ::testing::Values(FlagCase{{"--delay", "abc"}, "--delay"},
                                           FlagCase{{"--delay", "-5"}, "--delay"},
                                           FlagCase{{"--split", "0x"}, "--split"},
                                           FlagCase{{"--drop", "101"}, "--drop"},
                                           FlagCase{{"--unplug-after", "-2"}, "--unplug-after"},
                                           FlagCase{{"--delay", "99999999999"}, "--delay"},
                                           FlagCase{{"--delay"}, "--delay"},
                                           FlagCase{{"--frob"}, "--frob"},
                                           FlagCase{{"stray"}, "stray"}),
                         [](const auto &test) {
                             // The index keeps names unique, and the arguments make them readable.
                             std::string name = "n" + std::to_string(test.index);
                             for (const std::string &argument : test.param.arguments)
                                 name += "_" + testutil::test_name(argument);
                             return name;
                         });

TEST(VelasimProgram, HelpShowsEveryFlagAndEveryFault) {
    // help prints on standard output and ends the program with status 0.
    VelasimChild child(std::vector<std::string>{"--help"});
    const std::string help = child.rest_of_output();
    EXPECT_EQ(child.exit_status(), 0);
    for (const char *flag :
         {"--link PATH", "--demo", "--pace", "--script FILE", "--trace", "--help"})
        EXPECT_NE(help.find(flag), std::string::npos) << flag << " in\n" << help;
    for (const velasim::FaultEntry &entry : velasim::kFaultTable) {
        std::string flag = "--" + std::string(entry.name);
        if (entry.kind != velasim::FaultKind::Switch)
            flag += " " + velasim::fault_value_usage(entry);
        // Number faults show their value usage after the flag name; switches show the bare flag.
        EXPECT_NE(help.find(flag + " "), std::string::npos) << flag << " in\n" << help;
        EXPECT_NE(help.find(entry.help), std::string::npos) << entry.help << " in\n" << help;
    }
}

// ---- the documents
// ---------------------------------------------------------------------------------

std::string source_file(const std::string &path) {
    // SER_VELA_SOURCE_DIR is a build-time macro for the source tree. A file that cannot be opened
    // gives an empty string, which the tests check. Each row gets a "\n", even the last one.
    std::ifstream in(std::string(SER_VELA_SOURCE_DIR) + "/" + path);
    std::string text;
    for (std::string row; std::getline(in, row);) text += row + "\n";
    return text;
}

// The lines of `text` from the heading `heading` to the next heading of its level.
std::vector<std::string> section(const std::string &text, const std::string &heading) {
    // The marker is the heading up to and including its first space, so "## Faults" ends at the
    // next row starting "## ". A "### " row does not match, so deeper headings stay inside the
    // section. The heading row itself is left out, and a missing heading gives an empty list.
    const std::string marker = heading.substr(0, heading.find(' ') + 1);
    std::vector<std::string> lines;
    std::istringstream in(text);
    bool inside = false;
    for (std::string row; std::getline(in, row);) {
        if (inside && row.rfind(marker, 0) == 0) break;
        if (inside) lines.push_back(row);
        if (row == heading) inside = true;
    }
    return lines;
}

// Splits on '|' and trims spaces: "| a | b |" gives "", "a" and "b". getline makes no empty cell
// after the last bar.
std::vector<std::string> table_cells(const std::string &row) {
    std::vector<std::string> cells;
    std::istringstream in(row);
    for (std::string cell; std::getline(in, cell, '|');) {
        const size_t first = cell.find_first_not_of(' ');
        cells.push_back(first == std::string::npos
                            ? ""
                            : cell.substr(first, cell.find_last_not_of(' ') - first + 1));
    }
    return cells;  // cells[0] is what stands before the first bar
}

// The README's fault rows must name every fault of the table, in table order, and no other.
TEST(SimDocuments, ReadmeFaultTableHasARowForEachFaultAndNoOther) {
    const std::string readme = source_file("sim/README.md");
    ASSERT_FALSE(readme.empty()) << "sim/README.md not found";
    std::vector<std::string> listed;
    for (const std::string &row : section(readme, "## Faults")) {
        const std::vector<std::string> cells = table_cells(row);
        // Fault rows have at least four columns and a flag in the second. Header and separator
        // rows fail this test and are skipped.
        if (cells.size() < 5 || cells[2].rfind("`--", 0) != 0) continue;
        // Strips the backticks that wrap the name.
        const std::string name = cells[1].substr(1, cells[1].size() - 2);
        listed.push_back(name);
        const velasim::FaultEntry *entry = velasim::find_fault(name);
        ASSERT_NE(entry, nullptr) << row;
        const bool is_switch = entry->kind == velasim::FaultKind::Switch;
        const std::string value = is_switch ? "" : " " + std::string(entry->value_name);
        // A switch is written as "--NAME" and "fault NAME on"; a number fault takes its value name
        // in both.
        EXPECT_EQ(cells[2], "`--" + name + value + "`") << row;
        EXPECT_EQ(cells[3], "`fault " + name + (is_switch ? " on" : value) + "`") << row;
    }
    std::vector<std::string> names;
    for (const velasim::FaultEntry &entry : velasim::kFaultTable) names.emplace_back(entry.name);
    EXPECT_EQ(listed, names);
}

TEST(SimDocuments, ManualNamesEveryFaultAsOptionAndAsFault) {
    // The manual must give each fault an entry, in table order, and name its flag among the
    // options.
    const std::string page = source_file("man/velasim.1.scd");
    ASSERT_FALSE(page.empty()) << "man/velasim.1.scd not found";
    std::string options;
    for (const std::string &row : section(page, "# OPTIONS")) options += row + "\n";
    std::vector<std::string> described;
    for (const std::string &row : section(page, "# FAULTS")) {
        // A fault entry is a row that starts with '*' and holds " (*--".
        if (row.rfind('*', 0) == 0 && row.find(" (*--") != std::string::npos)
            described.push_back(row);
    }
    // Equal counts, with the order checked below, mean one entry per fault.
    ASSERT_EQ(described.size(), velasim::kFaultTable.size());
    for (size_t i = 0; i < described.size(); ++i) {
        const std::string name(velasim::kFaultTable[i].name);
        EXPECT_EQ(described[i].rfind("*" + name + "* (*--" + name + "*", 0), 0u) << described[i];
        EXPECT_NE(options.find("*--" + name + "*"), std::string::npos) << name;
    }
}

}  // namespace
