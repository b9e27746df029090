// Serial line on a real pseudo-terminal: the test holds the master side and
// plays the board; the library opens the slave side as its device.
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pty_link.h"
#include "ser_vela.h"
#include "test_util.h"

// The flags of the latest open() of the watched path. This program's own
// open() stands in front of the C library's, so that the flags that the
// line passes can be seen.
namespace {
std::atomic<const char *> watched_path{nullptr};
std::atomic<int> watched_open_flags{-1};
}  // namespace

extern "C" int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    using OpenCall = int (*)(const char *, int, ...);
    static const auto next_open = reinterpret_cast<OpenCall>(::dlsym(RTLD_NEXT, "open"));
    const char *watched = watched_path.load();
    if (watched != nullptr && std::strcmp(path, watched) == 0) watched_open_flags.store(flags);
    return next_open(path, flags, mode);
}

namespace {

using testutil::Clock;
using testutil::elapsed_ms;
using testutil::open_fd_count;
using velasim::UniqueFd;

termios SettingsOf(int fd) {
    termios settings{};
    EXPECT_EQ(::tcgetattr(fd, &settings), 0) << std::strerror(errno);
    return settings;
}

// Field by field, so that padding and unused bytes never matter.
void ExpectSameSettings(const termios &actual, const termios &expected) {
    EXPECT_EQ(actual.c_iflag, expected.c_iflag);
    EXPECT_EQ(actual.c_oflag, expected.c_oflag);
    EXPECT_EQ(actual.c_cflag, expected.c_cflag);
    EXPECT_EQ(actual.c_lflag, expected.c_lflag);
    EXPECT_EQ(actual.c_line, expected.c_line);
    for (int i = 0; i < NCCS; ++i)
        EXPECT_EQ(actual.c_cc[i], expected.c_cc[i]) << "c_cc[" << i << "]";
    EXPECT_EQ(::cfgetispeed(&actual), ::cfgetispeed(&expected));
    EXPECT_EQ(::cfgetospeed(&actual), ::cfgetospeed(&expected));
}

// The result of ser_serial_open of `path` in a child process that has given
// up root, as an ordinary user of the device would be; -255 when the child
// could not drop its privileges.
int OpenInUnprivilegedChild(const std::string &path) {
    constexpr uid_t kNobody = 65534;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(255);
        ser_serial_line line{};
        const int rc = ser_serial_open(&line, path.c_str(), B9600);
        if (rc == SER_SUCCESS) ser_serial_close(&line);
        ::_exit(-rc);  // every status code fits an exit status once negated
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return INT_MIN;
    return -WEXITSTATUS(status);
}

class SerialLine : public ::testing::Test {
   protected:
    void SetUp() override {
        master_ = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY));
        ASSERT_GE(master_.get(), 0) << std::strerror(errno);
        ASSERT_EQ(::grantpt(master_.get()), 0);
        ASSERT_EQ(::unlockpt(master_.get()), 0);
        char name[128];
        ASSERT_EQ(::ptsname_r(master_.get(), name, sizeof name), 0);
        path_ = name;

        // The board's side moves bytes unchanged. (On Linux the master
        // shares the slave's settings, so this is also the device's start.)
        termios raw = SettingsOf(master_.get());
        ::cfmakeraw(&raw);
        ASSERT_EQ(::tcsetattr(master_.get(), TCSANOW, &raw), 0);

        // The test's own view of the device, for reading its settings; it
        // also keeps the slave open across the library's open and close.
        device_ = UniqueFd(::open(path_.c_str(), O_RDWR | O_NOCTTY));
        ASSERT_GE(device_.get(), 0) << std::strerror(errno);
    }

    void TearDown() override {
        if (line_open_) ser_serial_close(&line_);
    }

    void OpenLine(unsigned speed = B9600) {
        ASSERT_EQ(ser_serial_open(&line_, path_.c_str(), speed), SER_SUCCESS);
        line_open_ = true;
    }

    int CloseLine() {
        line_open_ = false;
        return ser_serial_close(&line_);
    }

    // Gives the device settings far from the raw ones that open applies, so
    // that saving and restoring them shows. Returns them as the device
    // reports them (a pseudo-terminal adjusts some control bits).
    termios GiveDeviceCookedSettings() {
        termios cooked = SettingsOf(device_.get());
        cooked.c_iflag = ICRNL | IXON | ISTRIP | BRKINT;
        cooked.c_oflag = OPOST | ONLCR;
        cooked.c_cflag = CS7 | PARENB | CSTOPB | CREAD | HUPCL | CRTSCTS;
        ::cfsetispeed(&cooked, B4800);
        ::cfsetospeed(&cooked, B4800);
        cooked.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
        cooked.c_cc[VINTR] = 0x01;
        cooked.c_cc[VMIN] = 1;
        cooked.c_cc[VTIME] = 3;
        EXPECT_EQ(::tcsetattr(device_.get(), TCSANOW, &cooked), 0);
        return SettingsOf(device_.get());
    }

    void Feed(std::string_view bytes) {
        ASSERT_EQ(::write(master_.get(), bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }

    // What the library sent, up to `count` bytes, waiting at most 5 s.
    std::string ReadFromMaster(size_t count) {
        std::string received;
        const auto start = Clock::now();
        while (received.size() < count && elapsed_ms(start) < 5000) {
            pollfd pfd{master_.get(), POLLIN, 0};
            if (::poll(&pfd, 1, 500) <= 0) continue;
            char chunk[64];
            const size_t want = std::min(sizeof chunk, count - received.size());
            const ssize_t n = ::read(master_.get(), chunk, want);
            if (n <= 0) break;
            received.append(chunk, static_cast<size_t>(n));
        }
        return received;
    }

    UniqueFd master_;
    UniqueFd device_;
    std::string path_;
    ser_serial_line line_{};
    bool line_open_ = false;
};

// ---- open ------------------------------------------------------------------

class RefusedSpeed : public SerialLine, public ::testing::WithParamInterface<unsigned> {};

TEST_P(RefusedSpeed, IsRejectedBeforeAnythingIsTouched) {
    std::memset(&line_, 0xA5, sizeof line_);
    ser_serial_line untouched;
    std::memcpy(&untouched, &line_, sizeof line_);
    const termios device_before = SettingsOf(device_.get());
    const int descriptors = open_fd_count();

    EXPECT_EQ(ser_serial_open(&line_, path_.c_str(), GetParam()), SER_INVALID_BAUD);

    EXPECT_EQ(std::memcmp(&line_, &untouched, sizeof line_), 0);
    EXPECT_EQ(open_fd_count(), descriptors);
    ExpectSameSettings(SettingsOf(device_.get()), device_before);
}

// 10 is B1800, which the line does not offer; B0 would hang up the line.
INSTANTIATE_TEST_SUITE_P(Codes,
                         RefusedSpeed,
                         ::testing::Values(8u, 10u, 16u, B0, B57600),
                         [](const ::testing::TestParamInfo<unsigned> &case_info) {
                             return "Code" + std::to_string(case_info.param);
                         });

struct AcceptedSpeed {
    unsigned code;
    int baud;
};

void PrintTo(const AcceptedSpeed &speed, std::ostream *os) { *os << speed.baud << " baud"; }

class AcceptedSpeedTest : public SerialLine, public ::testing::WithParamInterface<AcceptedSpeed> {};

TEST_P(AcceptedSpeedTest, ConfiguresTheDeviceAtThatSpeed) {
    ASSERT_NO_FATAL_FAILURE(OpenLine(GetParam().code));
    const termios device = SettingsOf(device_.get());
    EXPECT_EQ(::cfgetispeed(&device), GetParam().code);
    EXPECT_EQ(::cfgetospeed(&device), GetParam().code);
    EXPECT_EQ(::cfgetispeed(&line_.settings), GetParam().code);
    EXPECT_EQ(::cfgetospeed(&line_.settings), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Codes,
                         AcceptedSpeedTest,
                         ::testing::Values(AcceptedSpeed{B1200, 1200},
                                           AcceptedSpeed{B2400, 2400},
                                           AcceptedSpeed{B4800, 4800},
                                           AcceptedSpeed{B9600, 9600},
                                           AcceptedSpeed{B19200, 19200},
                                           AcceptedSpeed{B38400, 38400}),
                         [](const ::testing::TestParamInfo<AcceptedSpeed> &case_info) {
                             return "Baud" + std::to_string(case_info.param.baud);
                         });

// Paths that cannot be a serial line: missing, a directory, a regular file,
// and a device that is not a terminal. None may leave a descriptor behind.
using SerialOpen = SerialLine;

TEST_F(SerialOpen, OpenOfANonTerminalFailsAndLeavesNoDescriptor) {
    char file_path[] = "/tmp/ser_serial_regular_XXXXXX";
    const int file_fd = ::mkstemp(file_path);
    ASSERT_GE(file_fd, 0);
    ::close(file_fd);

    for (const char *path :
         {"/nonexistent-dir/ttyS0", "/tmp", static_cast<const char *>(file_path), "/dev/null"}) {
        SCOPED_TRACE(path);
        const int descriptors = open_fd_count();
        ser_serial_line line{};
        EXPECT_EQ(ser_serial_open(&line, path, B9600), SER_SERIAL_ERROR);
        EXPECT_EQ(open_fd_count(), descriptors);
    }
    ::unlink(file_path);
}

TEST_F(SerialOpen, OpenAppliesRawEightNOneAndSavesThePreviousSettings) {
    const termios before = GiveDeviceCookedSettings();
    ASSERT_NO_FATAL_FAILURE(OpenLine(B19200));
    const termios device = SettingsOf(device_.get());

    EXPECT_EQ(device.c_iflag, 0u);
    EXPECT_EQ(device.c_oflag, 0u);
    EXPECT_EQ(device.c_lflag, 0u);
    for (const termios *settings : {&device, static_cast<const termios *>(&line_.settings)}) {
        EXPECT_EQ(settings->c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_NE(settings->c_cflag & CREAD, 0u);
        EXPECT_NE(settings->c_cflag & CLOCAL, 0u);
        EXPECT_EQ(settings->c_cflag & (PARENB | CSTOPB | CRTSCTS | HUPCL), 0u);
    }
    EXPECT_EQ(device.c_cc[VMIN], 0);
    EXPECT_EQ(device.c_cc[VTIME], 15);
    EXPECT_EQ(::cfgetospeed(&device), static_cast<speed_t>(B19200));

    // The record describes the line as configured...
    ExpectSameSettings(line_.settings, device);
    // ...keeps the line discipline and the other control characters...
    EXPECT_EQ(device.c_line, before.c_line);
    for (int i = 0; i < NCCS; ++i) {
        if (i == VMIN || i == VTIME) continue;
        EXPECT_EQ(device.c_cc[i], before.c_cc[i]) << "c_cc[" << i << "]";
    }
    // ...and remembers what the device had before.
    ExpectSameSettings(line_.saved_settings, before);
}

TEST_F(SerialOpen, SecondOpenOfABusyDeviceConflictsUntilTheFirstCloses) {
    ASSERT_NO_FATAL_FAILURE(OpenLine());
    const int descriptors = open_fd_count();
    ser_serial_line second{};
    EXPECT_EQ(ser_serial_open(&second, path_.c_str(), B9600), SER_SERIALPORT_CONFLICT);
    EXPECT_EQ(open_fd_count(), descriptors);

    // The refused open left the first line working.
    EXPECT_EQ(ser_serial_write(&line_, "ok", 2), 2);
    EXPECT_EQ(ReadFromMaster(2), "ok");

    EXPECT_EQ(CloseLine(), 0);
    ASSERT_EQ(ser_serial_open(&second, path_.c_str(), B9600), SER_SUCCESS);
    EXPECT_EQ(ser_serial_close(&second), 0);
}

// An ordinary user meets the same lock as root.
TEST_F(SerialOpen, SecondOpenConflictsForAnUnprivilegedProcessToo) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "running unprivileged already: the test above covers this";
    ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);  // let the ordinary user reach the device
    ASSERT_EQ(OpenInUnprivilegedChild(path_), SER_SUCCESS);  // while the device is free

    ASSERT_NO_FATAL_FAILURE(OpenLine());
    EXPECT_EQ(OpenInUnprivilegedChild(path_), SER_SERIALPORT_CONFLICT);
}

// The lock dies with its holder: a holder killed while it has the line
// open locks nobody out, not even an ordinary user (the terminal's own
// exclusive mode would outlive it, and only root may pass that).
TEST_F(SerialOpen, KilledHolderLocksNobodyOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "dropping privileges in a child needs root";
    ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    UniqueFd ready_read(ready[0]);
    UniqueFd ready_write(ready[1]);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ser_serial_line line{};
        const char opened = ser_serial_open(&line, path_.c_str(), B9600) == SER_SUCCESS ? 'y' : 'n';
        (void)!::write(ready[1], &opened, 1);
        for (;;) ::pause();  // holds the line until killed
    }
    ASSERT_GT(holder, 0);
    char opened = 0;
    ASSERT_EQ(::read(ready_read.get(), &opened, 1), 1);
    ASSERT_EQ(opened, 'y');
    EXPECT_EQ(OpenInUnprivilegedChild(path_), SER_SERIALPORT_CONFLICT);  // while the holder lives

    ASSERT_EQ(::kill(holder, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_EQ(OpenInUnprivilegedChild(path_), SER_SUCCESS);
}

// A program that holds the device in the terminal's exclusive mode, without
// the lock, turns the line away as a conflict where the kernel refuses it.
TEST_F(SerialOpen, DeviceInAnotherProgramsExclusiveModeConflicts) {
    if (::geteuid() != 0) GTEST_SKIP() << "dropping privileges in a child needs root";
    ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
    ASSERT_EQ(::ioctl(device_.get(), TIOCEXCL), 0);
    EXPECT_EQ(OpenInUnprivilegedChild(path_), SER_SERIALPORT_CONFLICT);
    ASSERT_EQ(::ioctl(device_.get(), TIOCNXCL), 0);
    EXPECT_EQ(OpenInUnprivilegedChild(path_), SER_SUCCESS);
}

// A port whose settings lack CLOCAL would make a plain open wait for carrier.
// The line opens without waiting, runs with CLOCAL, reads blocking (the
// inter-byte time-out applies) and gives CLOCAL back as it found it.
TEST_F(SerialOpen, OpensWithoutWaitingForCarrierAndRestoresTheModemSetting) {
    termios without_clocal = SettingsOf(device_.get());
    without_clocal.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
    ASSERT_EQ(::tcsetattr(device_.get(), TCSANOW, &without_clocal), 0);
    const termios before = SettingsOf(device_.get());
    ASSERT_EQ(before.c_cflag & CLOCAL, 0u);

    watched_path.store(path_.c_str());
    watched_open_flags.store(-1);
    ASSERT_NO_FATAL_FAILURE(OpenLine());
    watched_path.store(nullptr);
    ASSERT_NE(watched_open_flags.load(), -1);
    EXPECT_NE(watched_open_flags.load() & O_NONBLOCK, 0)
        << "the device was opened waiting for carrier";
    EXPECT_EQ(::fcntl(line_.fd, F_GETFL) & O_NONBLOCK, 0) << "reads left non-blocking";
    EXPECT_NE(SettingsOf(device_.get()).c_cflag & CLOCAL, 0u);

    ASSERT_EQ(ser_serial_timeout(&line_, 300), SER_SUCCESS);
    char buffer[8];
    int length = -1;
    const auto start = Clock::now();
    EXPECT_EQ(ser_serial_readline(&line_, buffer, sizeof buffer, &length), 1);
    EXPECT_GE(elapsed_ms(start), 150) << "the read did not wait for its time-out";

    EXPECT_EQ(CloseLine(), 0);
    ExpectSameSettings(SettingsOf(device_.get()), before);
}

// ---- time-out --------------------------------------------------------------

using SerialTimeout = SerialLine;

TEST_F(SerialTimeout, TimeoutBecomesTenthsOfASecondClampedToOneByte) {
    ASSERT_NO_FATAL_FAILURE(OpenLine());
    struct Case {
        unsigned ms;
        cc_t vtime;
    };
    const Case cases[] = {{1500, 15},
                          {99, 0},
                          {100, 1},
                          {199, 1},
                          {1000, 10},
                          {25500, 255},
                          {25600, 255},
                          {UINT_MAX, 255}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(ser_serial_timeout(&line_, c.ms), SER_SUCCESS);
        EXPECT_EQ(line_.settings.c_cc[VTIME], c.vtime);
        EXPECT_EQ(line_.settings.c_cc[VMIN], 0);
        const termios device = SettingsOf(device_.get());
        EXPECT_EQ(device.c_cc[VTIME], c.vtime);
        EXPECT_EQ(device.c_cc[VMIN], 0);
    }
}

// ---- write -------------------------------------------------------------------

using SerialWrite = SerialLine;

TEST_F(SerialWrite, WriteSendsTheBytesUnchanged) {
    ASSERT_NO_FATAL_FAILURE(OpenLine());
    EXPECT_EQ(ser_serial_write(&line_, "A\nB\r", 4), 4);  // no LF to CR LF on output
    EXPECT_EQ(ReadFromMaster(4), "A\nB\r");
}

void IgnoreSignal(int) {}

// A signal handler installed without SA_RESTART interrupts a write that
// waits for room on the line; nothing was written, so the write goes on
// rather than failing.
TEST_F(SerialWrite, WriteSurvivesASignalStorm) {
    ASSERT_NO_FATAL_FAILURE(OpenLine());
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = IgnoreSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: blocked calls end with EINTR
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    // Fill the line, so that the next write has to wait until the board's
    // side reads.
    UniqueFd filler(::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK));
    ASSERT_GE(filler.get(), 0);
    const std::string block(4096, 'x');
    size_t filled = 0;
    for (ssize_t n; (n = ::write(filler.get(), block.data(), block.size())) > 0;)
        filled += static_cast<size_t>(n);
    ASSERT_EQ(errno, EAGAIN);

    std::atomic<bool> writing{false};
    std::atomic<bool> done{false};
    int written = 0;
    std::thread writer([&] {
        writing.store(true);
        written = ser_serial_write(&line_, "I2\r", 3);
        done.store(true);
    });
    while (!writing.load()) std::this_thread::yield();
    const pthread_t target = writer.native_handle();
    std::string drained;
    for (int round = 0; !done.load() && round < 200000; ++round) {
        ::pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        // Once the write has surely met a good number of signals, let the
        // board's side read, which lets it complete while the storm goes on.
        if (round >= 400) {
            char chunk[4096];
            const ssize_t n = ::read(master_.get(), chunk, sizeof chunk);
            if (n > 0) drained.append(chunk, static_cast<size_t>(n));
        }
    }
    writer.join();
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(written, 3);
    drained += ReadFromMaster(filled + 3 - drained.size());
    ASSERT_EQ(drained.size(), filled + 3);
    EXPECT_EQ(drained.substr(filled), "I2\r");
}

TEST_F(SerialWrite, WriteOfNothingFailsAndSendsNothing) {
    ASSERT_NO_FATAL_FAILURE(OpenLine());
    for (const int count : {0, -1}) {
        SCOPED_TRACE(count);
        EXPECT_EQ(ser_serial_write(&line_, "XYZ", count), -1);
    }
    // The first byte to arrive is the marker written afterwards.
    EXPECT_EQ(ser_serial_write(&line_, "M", 1), 1);
    EXPECT_EQ(ReadFromMaster(1), "M");
}

// ---- read --------------------------------------------------------------------

// One call of ser_serial_readline: the buffer size passed, the result and
// the text expected. A result of 1 with no text means the buffer is left
// untouched.
struct ReadStep {
    int size;
    int rc;
    std::string text;
};

struct ReadCase {
    std::string name;
    std::string input;
    std::vector<ReadStep> steps;
};

std::vector<ReadCase> ReadCases() {
    const std::string nineteen = "ABCDEFGHIJKLMNOPQRS";
    const std::string raw_bytes = std::string("a\x03\x04\x11\x13\x7f") + "\xc1";
    return {
        {"CrEndsTheLine", "12\r", {{20, 0, "12"}, {20, 1, ""}}},
        {"LfEndsTheLine", "12\n", {{20, 0, "12"}, {20, 1, ""}}},
        {"CrLfGivesAnEmptySecondLine", "12\r\n", {{20, 0, "12"}, {20, 0, ""}, {20, 1, ""}}},
        {"LoneCrIsAnEmptyLine", "\r", {{20, 0, ""}, {20, 1, ""}}},
        {"SilenceEndsAPartialLine", "12", {{20, 1, "12"}}},
        {"NoInputLeavesTheBufferAlone", "", {{20, 1, ""}}},
        {"LongInputFillsTheBufferAndLeavesTheRest",
         nineteen + "TUVWXY",
         {{20, 0, nineteen}, {20, 1, "TUVWXY"}}},
        {"FullBufferLeavesTheTerminatorForTheNextCall",
         nineteen + "\r",
         {{20, 0, nineteen}, {20, 0, ""}, {20, 1, ""}}},
        {"ControlAndHighBytesArriveUnchanged", raw_bytes + "\r", {{20, 0, raw_bytes}, {20, 1, ""}}},
        {"BufferOfOneReadsNothing", "ab\r", {{1, 1, ""}, {20, 0, "ab"}}},
        {"BufferOfZeroReadsNothing", "ab\r", {{0, 1, ""}, {20, 0, "ab"}}},
        {"NegativeSizesReadNothing", "ab\r", {{-1, 1, ""}, {INT_MIN, 1, ""}, {20, 0, "ab"}}},
    };
}

void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

class ReadLine : public SerialLine, public ::testing::WithParamInterface<ReadCase> {
   protected:
    void SetUp() override {
        SerialLine::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(OpenLine());
        // A short inter-byte time-out keeps the silent cases quick.
        ASSERT_EQ(ser_serial_timeout(&line_, 200), SER_SUCCESS);
    }
};

TEST_P(ReadLine, DeliversLinesAsTheInputEndsThem) {
    Feed(GetParam().input);
    int call = 0;
    for (const ReadStep &step : GetParam().steps) {
        SCOPED_TRACE("call " + std::to_string(++call) + " with size " + std::to_string(step.size));
        char buffer[32];
        std::memset(buffer, '#', sizeof buffer);
        int length = -7;

        EXPECT_EQ(ser_serial_readline(&line_, buffer, step.size, &length), step.rc);
        ASSERT_EQ(length, static_cast<int>(step.text.size()));

        const size_t written = step.rc == 1 && step.text.empty() ? 0 : step.text.size() + 1;
        if (written > 0) {
            EXPECT_EQ(std::string(buffer, step.text.size()), step.text);
            EXPECT_EQ(buffer[step.text.size()], '\0');
        }
        for (size_t i = written; i < sizeof buffer; ++i) {
            ASSERT_EQ(buffer[i], '#') << "byte " << i << " was written";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         ReadLine,
                         ::testing::ValuesIn(ReadCases()),
                         [](const ::testing::TestParamInfo<ReadCase> &case_info) {
                             return case_info.param.name;
                         });

using SerialRead = SerialLine;

TEST_F(SerialRead, PartialLineIsDeliveredAfterTheInterByteTimeout) {
    ASSERT_NO_FATAL_FAILURE(OpenLine());
    ASSERT_EQ(ser_serial_timeout(&line_, 200), SER_SUCCESS);
    Feed("12");
    char buffer[20];
    int length = 0;
    const auto start = Clock::now();
    EXPECT_EQ(ser_serial_readline(&line_, buffer, sizeof buffer, &length), 1);
    const long elapsed = elapsed_ms(start);
    EXPECT_EQ(length, 2);
    EXPECT_STREQ(buffer, "12");
    EXPECT_GE(elapsed, 150);
    EXPECT_LT(elapsed, 3000);
}

// The other end goes away while the line waits with the longest time-out:
// the read ends at once instead of waiting out 25.5 s.
TEST_F(SerialRead, HangUpEndsTheReadWithoutWaiting) {
    const int descriptors = open_fd_count();
    ASSERT_NO_FATAL_FAILURE(OpenLine());
    ASSERT_EQ(ser_serial_timeout(&line_, 25500), SER_SUCCESS);
    master_.reset();

    char buffer[20];
    std::memset(buffer, '#', sizeof buffer);
    int length = -7;
    const auto start = Clock::now();
    const int rc = ser_serial_readline(&line_, buffer, sizeof buffer, &length);
    EXPECT_LT(elapsed_ms(start), 5000);
    EXPECT_TRUE(rc == -1 || rc == 1) << rc;
    EXPECT_EQ(length, 0);
    EXPECT_EQ(buffer[0], '#');

    CloseLine();  // restoring a hung-up device may fail; the descriptor goes all the same
    EXPECT_EQ(open_fd_count(), descriptors - 1);  // less the master
}

// ---- close -------------------------------------------------------------------

using SerialClose = SerialLine;

TEST_F(SerialClose, CloseRestoresTheSettingsFoundAtOpen) {
    const termios before = GiveDeviceCookedSettings();
    ASSERT_NO_FATAL_FAILURE(OpenLine(B38400));
    ASSERT_EQ(ser_serial_timeout(&line_, 200), SER_SUCCESS);
    ASSERT_EQ(SettingsOf(device_.get()).c_lflag, 0u);  // the line really was changed

    EXPECT_EQ(CloseLine(), 0);
    ExpectSameSettings(SettingsOf(device_.get()), before);
}

}  // namespace
