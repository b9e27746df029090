/*
 * Gives the bench its floor tools and the pyserial contender. RawLine opens a pty in raw mode with
 * a VTIME read time-out, writes whole buffers and reads CR-terminated lines. wait_for_port_value
 * polls the emulator through such a line until a port read returns the wanted value.
 * PyserialServer starts the script as a child only when the interpreter can import serial; it then
 * sends it "round" requests and parses its "ok" answers into samples. Failures throw
 * std::runtime_error, with the errno text where a system call failed.
 */
#include "floor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "bench_util.h"

namespace bench {
namespace {

[[noreturn]] void fail(const std::string &what) {
    // Reads errno when called, so it must follow the failing call directly.
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Single quotes for the shell, so that a source path with blanks survives.
std::string quoted(const std::string &text) {
    std::string out = "'";
    // Each quote becomes '\'' (close, escaped quote, reopen): it's becomes 'it'\''s'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command and returns its standard output; `status` gets the
// exit status (-1 when it could not run).
std::string capture(const std::string &command, int &status) {
    status = -1;
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string out;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int rc = ::pclose(pipe);
    // Both a pclose error and a child killed by a signal give -1.
    status = rc >= 0 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

}  // namespace

RawLine::RawLine(const std::string &path, speed_t speed, cc_t timeout_tenths) {
    // O_NOCTTY keeps the pty from becoming the controlling terminal; O_CLOEXEC keeps the
    // descriptor out of child processes.
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) fail("open " + path);
    termios tio{};
    if (::tcgetattr(fd_, &tio) != 0) {
        ::close(fd_);
        fail("tcgetattr");
    }
    ::cfmakeraw(&tio);
    // CLOCAL ignores the modem lines and CREAD enables the receiver.
    tio.c_cflag |= CLOCAL | CREAD;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    tio.c_cc[VMIN] = 0;
    // With VMIN 0, a read returns 0 once timeout_tenths tenths of a second pass with no byte.
    tio.c_cc[VTIME] = timeout_tenths;
    if (::tcsetattr(fd_, TCSANOW, &tio) != 0) {
        ::close(fd_);
        fail("tcsetattr");
    }
    ::tcflush(fd_, TCIFLUSH);
}

RawLine::~RawLine() {
    if (fd_ >= 0) ::close(fd_);
}

void RawLine::write_all(std::string_view bytes) {
    // A short write is treated as a failure, with no retry.
    if (::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        fail("write");
}

std::string RawLine::read_line() {
    std::string line;
    char byte = 0;
    for (;;) {
        // One byte at a time, so that nothing after the CR is consumed.
        const ssize_t n = ::read(fd_, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes means the VTIME time-out ran out.
        if (n <= 0) throw std::runtime_error("no reply within the time-out on the raw line");
        line += byte;
        if (byte == '\r') return line;
    }
}

void wait_for_port_value(const std::string &path, int value) {
    char expected[8];
    // A value of 0x5a gives "P2=5a\r", 6 characters and the terminator in 8 bytes.
    std::snprintf(expected, sizeof expected, "P2=%02x\r", value & 0xff);
    const int64_t deadline = now_ns() + 5'000'000'000;
    RawLine line(path, B38400);
    while (now_ns() < deadline) {
        line.write_all("I2\r");
        if (line.read_line() == expected) return;
        sleep_ms(10);
    }
    throw std::runtime_error("the emulator did not take the port value in time");
}

PyserialServer::PyserialServer(const std::string &python, const std::string &script, int cpu) {
    int status = -1;
    // The exit status of an import of serial decides whether pyserial is there.
    capture(quoted(python) + " -c 'import serial' 2>/dev/null", status);
    if (status != 0) {
        unavailable_ = python + " with pyserial (python3-serial) not found: pyserial skipped";
        return;
    }
    child_ = std::make_unique<Child>(std::vector<std::string>{python, script}, cpu);
}

PyserialServer::~PyserialServer() {
    if (child_) child_->send_line("quit");
}

PyserialRound PyserialServer::round(
    const std::string &style, const std::string &device, int baud, int count, int warmup) {
    if (!child_) throw std::runtime_error(unavailable_);
    std::ostringstream request;
    request << "round " << style << ' ' << device << ' ' << baud << ' ' << count << ' ' << warmup;
    child_->send_line(request.str());
    const std::string answer = child_->read_line(60000);
    std::istringstream in(answer);
    std::string word;
    in >> word;
    if (word != "ok") throw std::runtime_error("pyserial script: " + answer);
    PyserialRound round;
    in >> round.cpu_ns >> round.wakeups;
    double sample = 0;
    while (in >> sample) round.samples_ns.push_back(sample);
    if (static_cast<int>(round.samples_ns.size()) != count)
        throw std::runtime_error("pyserial script: short answer");
    return round;
}

}  // namespace bench
