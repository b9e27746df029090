// The detail of a failed call (ser_vela_error_detail): for each way an open
// fails, through the C call and the C++ interface's error; and its rules
// (per thread, "" at first, kept by calls that succeed).
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ser2net_rig.h"
#include "ser_vela.h"
#include "ser_vela.hpp"
#include "test_util.h"
#include "vela_sim.h"

namespace {

// The status starts at SER_SUCCESS, so a case that expects a failure shows whether the open wrote
// a status.
struct Failure {
    int status = SER_SUCCESS;
    std::string detail;
};

// Tries an open and closes any board that did open, so that no handle or thread outlives the case.
// It then reads the detail, which still holds the open's failure because a close that succeeds
// keeps the detail (see DetailRules).
Failure open_fails(const std::string &path) {
    Failure failure;
    ser_vela_board *board = ser_vela_open(path.c_str(), B9600, &failure.status);
    if (board != nullptr) ser_vela_close(board);
    failure.detail = ser_vela_error_detail();
    return failure;
}

// One way for an open to fail: a name for the test, the path passed to the open, and the exact
// status and detail the open must give.
struct OpenCase {
    std::string name;
    std::string path;
    int status;
    std::string detail;
};
PRINTS_CASE_NAME(OpenCase)

class DetailOfOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(DetailOfOpen, NamesWhatWasOpenedAndWhy) {
    const OpenCase &c = GetParam();
    // The open is always at 9600 baud, so each case changes only the path.
    const Failure failure = open_fails(c.path);
    EXPECT_EQ(failure.status, c.status);
    EXPECT_EQ(failure.detail, c.detail);
}

// A loopback port reported as free, so that a connect to it is refused. It is worked out once, and
// the same string builds both the path and the detail expected for it.
const std::string kRefused = "tcp://127.0.0.1:" + std::to_string(testutil::free_loopback_port());

// Each detail is the path as given, a colon, then the reason. Bad paths, bad addresses, schemes
// and socket paths all give SER_SERIAL_ERROR.
INSTANTIATE_TEST_SUITE_P(
    Failures,
    DetailOfOpen,
    ::testing::Values(
        OpenCase{"missing",
                 "/nonexistent/vela0",
                 SER_SERIAL_ERROR,
                 "/nonexistent/vela0: No such file or directory"},
        OpenCase{"directory", "/tmp", SER_SERIAL_ERROR, "/tmp: not a terminal device"},
        OpenCase{
            "not_a_terminal", "/dev/null", SER_SERIAL_ERROR, "/dev/null: not a terminal device"},
        OpenCase{"refused", kRefused, SER_SERIAL_ERROR, kRefused + ": connect: Connection refused"},
        OpenCase{"unresolvable",
                 "tcp://nosuch.invalid:3000",
                 SER_SERIAL_ERROR,
                 "tcp://nosuch.invalid:3000: Name or service not known"},
        OpenCase{
            "no_port", "tcp://127.0.0.1", SER_SERIAL_ERROR, "tcp://127.0.0.1: no port (HOST:PORT)"},
        OpenCase{"unknown_scheme",
                 "ftp://127.0.0.1:21",
                 SER_SERIAL_ERROR,
                 "ftp://127.0.0.1:21: unknown scheme (tcp://, rfc2217:// or unix://)"},
        OpenCase{"unix_socket_missing",
                 "unix:///nonexistent/board.sock",
                 SER_SERIAL_ERROR,
                 "unix:///nonexistent/board.sock: connect: No such file or directory"},
        OpenCase{"unix_relative_path",
                 "unix://board.sock",
                 SER_SERIAL_ERROR,
                 "unix://board.sock: the socket path must be absolute and at most 107 bytes"}),
    testutil::case_name<OpenCase>);

// Only root can switch to another user, so the test skips for anyone else. The device is a plain
// file that only its owner (root) may read or write.
TEST(DetailOfOpenAsUser, PermissionDeniedForAnOrdinaryUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    const std::string device = testutil::scratch_path("detail_root_only");
    std::ofstream(device) << "";
    std::filesystem::permissions(
        device, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The child's expectations cannot reach the parent's test, so the child sends its result back
    // through this pipe.
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    // The child drops its supplementary groups, then its group and last its user, because each of
    // the first two calls needs the privilege that setuid gives up. If any of them fails, the
    // child exits without writing, so the parent reads nothing and the comparison fails.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        const Failure failure = open_fails(device);
        const std::string line = std::to_string(failure.status) + " " + failure.detail;
        // _exit leaves the child without running atexit handlers or flushing stdio that it shares
        // with the test process.
        [[maybe_unused]] const ssize_t n = ::write(pipe_ends[1], line.data(), line.size());
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    std::string said;
    char buffer[256];
    // The loop reads until end of file. End of file comes only once the child has exited and the
    // parent's own write end is closed, which is why that end was closed first.
    for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<size_t>(n));
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::filesystem::remove(device);
    EXPECT_EQ(said, std::to_string(SER_SERIAL_ERROR) + " " + device + ": Permission denied");
}

// A board that never answers is reported as not found, and the detail names the default check
// time-out of 1000 ms.
TEST(DetailOfOpenSilent, ABoardThatDoesNotAnswer) {
    velasim::Options options;
    options.faults.silent = true;
    velasim::Emulator sim(options);
    const Failure failure = open_fails(sim.path());
    EXPECT_EQ(failure.status, SER_DEVICE_NOTFOUND);
    EXPECT_EQ(failure.detail, sim.path() + ": no answer to the connection check within 1000 ms");
}

// A real ser2net turns a second client away while the first holds its
// device, through either accepter: a line of text and the close (over
// rfc2217 after its telnet offers, which the set-up answers while the
// connection closes under it).
struct BusyCase {
    std::string name;
    // Here true means the rfc2217 (telnet) accepter and false the raw one.
    bool holder_telnet;  // the first client's accepter
    bool second_telnet;  // the refused client's accepter
};
PRINTS_CASE_NAME(BusyCase)

class DetailOfOpenBusyServer : public ::testing::TestWithParam<BusyCase> {};

TEST_P(DetailOfOpenBusyServer, TheRefusalIsQuotedAndIsAConflict) {
    const BusyCase &c = GetParam();
    velasim::Emulator sim;
    velasim::Ser2netRig rig;
    // The rig serves the emulator's device at 9600 baud, on both a raw address and a telnet
    // address.
    rig.start(sim.path(), 9600);
    const auto address = [&rig](bool telnet) {
        return telnet ? rig.telnet_address() : rig.raw_address();
    };
    int status = SER_GENERAL_ERROR;
    // The first client keeps the device open for the whole test, so each later open meets a busy
    // server.
    ser_vela_board *first = ser_vela_open(address(c.holder_telnet).c_str(), B9600, &status);
    ASSERT_NE(first, nullptr) << ser_vela_error_detail();
    const std::string second = address(c.second_telnet);
    // Several tries: the text and the close race the client's own answers.
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const Failure failure = open_fails(second);
        EXPECT_EQ(failure.status, SER_SERIALPORT_CONFLICT) << failure.detail;
        // An rfind at position 0 only matches at the start, so the detail must begin with the
        // address and the quoted refusal.
        EXPECT_EQ(failure.detail.rfind(second + ": the server refused: ", 0), 0U) << failure.detail;
        // The server's own text, which is quoted after the prefix, must say the device is in use.
        EXPECT_NE(failure.detail.find("in use"), std::string::npos) << failure.detail;
    }
    ser_vela_close(first);
}

// The four cases cover every pairing of holder and refused client over the two accepters.
INSTANTIATE_TEST_SUITE_P(Accepters,
                         DetailOfOpenBusyServer,
                         ::testing::Values(BusyCase{"raw_after_raw", false, false},
                                           BusyCase{"rfc2217_after_rfc2217", true, true},
                                           BusyCase{"rfc2217_after_raw", false, true},
                                           BusyCase{"raw_after_rfc2217", true, false}),
                         testutil::case_name<BusyCase>);

TEST(DetailRules, PerThreadEmptyAtFirstAndKeptBySuccess) {
    velasim::Emulator sim;
    // This failure sets the detail of this thread only.
    open_fails("/nonexistent/a");
    std::string other_thread_detail = "unset";
    // A fresh thread sees an empty detail even though this thread has one, which shows the detail
    // is kept per thread.
    std::thread([&] { other_thread_detail = ser_vela_error_detail(); }).join();
    EXPECT_EQ(other_thread_detail, "");

    int status = SER_GENERAL_ERROR;
    ser_vela_board *board = ser_vela_open(sim.path().c_str(), B9600, &status);
    ASSERT_NE(board, nullptr);
    int value = 0;
    // A successful open and read both leave the earlier failure's detail in place.
    EXPECT_EQ(ser_vela_input_byte(board, 3, &value), SER_SUCCESS);
    EXPECT_STREQ(ser_vela_error_detail(), "/nonexistent/a: No such file or directory")
        << "successful calls (open, read) leave it";
    // Port 4 is out of range, so the call fails with SER_INVALID_PORT and replaces the detail with
    // one naming the range.
    EXPECT_EQ(ser_vela_input_byte(board, 4, &value), SER_INVALID_PORT);
    EXPECT_STREQ(ser_vela_error_detail(), "port not 1 to 3");
    // The Faults aggregate's first member is set here; the call's comment says it turns the board
    // silent.
    sim.set_faults(velasim::Faults{true});  // silent from now on
    EXPECT_EQ(ser_vela_input_byte(board, 2, &value), SER_TIMEOUT);
    // The time-out detail names the device, the port that was read and the time-out in force.
    EXPECT_EQ(std::string(ser_vela_error_detail()),
              sim.path() + ": no answer to the read of port 2 within 1000 ms");
    EXPECT_EQ(ser_vela_close(board), SER_SUCCESS);
    EXPECT_EQ(std::string(ser_vela_error_detail()),
              sim.path() + ": no answer to the read of port 2 within 1000 ms")
        << "close, which succeeds, keeps it";
}

TEST(DetailInCpp, TheErrorCarriesItInWhat) {
    try {
        // The C++ constructor throws when the open fails, and what() carries the same detail as
        // the C call.
        vela::Board board("/nonexistent/vela0");
        FAIL() << "opened";
    } catch (const vela::error &error) {
        EXPECT_EQ(error.code(), vela::errc::serial_error);
        EXPECT_NE(std::string(error.what()).find("/nonexistent/vela0: No such file or directory"),
                  std::string::npos)
            << error.what();
    }
}

}  // namespace
