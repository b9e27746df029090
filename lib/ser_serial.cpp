// Serial line: a raw 8N1 terminal device, unbuffered writes, line reads one
// byte at a time so that nothing after a line's end is taken from the device.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "ser_vela_internal.h"

namespace {

constexpr cc_t kDefaultVtime = 15;  // 1.5 s between bytes
constexpr unsigned kMaxVtime = 255;

// Accepted speed codes: B1200 and B2400 to B38400; B1800 and all others
// are refused.
int ser_serial_check_baud(unsigned speed) {
    switch (speed) {
        case B1200:
        case B2400:
        case B4800:
        case B9600:
        case B19200:
        case B38400:
            return 0;
        default:
            return -1;
    }
}

// Closes a descriptor once: Linux releases it even when close reports EINTR,
// so a retry could close a descriptor that another thread just received.
int close_fd(int fd) { return ::close(fd) == 0 ? 0 : -1; }

// Takes the device for this line alone: an advisory lock shared by every
// process that opens it through this library, plus the terminal's own
// exclusive mode against other programs.
int lock_exclusive(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return SER_SERIALPORT_CONFLICT;
    ::ioctl(fd, TIOCEXCL);  // best effort: not every device supports it
    return 0;
}

}  // namespace

extern "C" {

SER_API int ser_serial_open(ser_serial_line *line, const char *path, unsigned speed) {
    if (ser_serial_check_baud(speed) != 0) return SER_INVALID_BAUD;
    if (line == nullptr || path == nullptr) return SER_SERIAL_ERROR;

    line->fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    // A terminal held in exclusive mode refuses further opens with EBUSY
    // (except to privileged processes, which meet the lock below instead).
    if (line->fd < 0) return errno == EBUSY ? SER_SERIALPORT_CONFLICT : SER_SERIAL_ERROR;

    termios tio{};
    if (::tcgetattr(line->fd, &tio) != 0) {
        close_fd(line->fd);
        return SER_SERIAL_ERROR;
    }
    if (int rc = lock_exclusive(line->fd); rc != 0) {
        close_fd(line->fd);
        return rc;
    }
    line->saved_settings = tio;

    tio.c_iflag = 0;
    tio.c_oflag = 0;
    tio.c_cflag = 0;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_lflag = 0;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = kDefaultVtime;
    line->settings = tio;

    if (::tcsetattr(line->fd, TCSANOW, &line->settings) != 0) {
        ::ioctl(line->fd, TIOCNXCL);
        close_fd(line->fd);
        return SER_SERIAL_ERROR;
    }
    return SER_SUCCESS;
}

SER_API int ser_serial_timeout(ser_serial_line *line, unsigned ms) {
    if (line == nullptr) return SER_SERIAL_ERROR;
    unsigned tenths = ms / 100;
    if (tenths > kMaxVtime) tenths = kMaxVtime;
    line->settings.c_cc[VMIN] = 0;
    line->settings.c_cc[VTIME] = static_cast<cc_t>(tenths);
    return ::tcsetattr(line->fd, TCSADRAIN, &line->settings) == 0 ? SER_SUCCESS : SER_SERIAL_ERROR;
}

SER_API int ser_serial_write(ser_serial_line *line, const void *data, int count) {
    if (line == nullptr || data == nullptr || count <= 0) return -1;
    ssize_t written = ::write(line->fd, data, static_cast<size_t>(count));
    return written > 0 ? static_cast<int>(written) : -1;
}

SER_API int ser_serial_readline(ser_serial_line *line, char *buffer, int size, int *length) {
    if (line == nullptr || buffer == nullptr || length == nullptr) return -1;
    int count = 0;
    ssize_t last = 0;
    while (count + 1 < size) {  // room for the NUL; no overflow for any size
        last = ::read(line->fd, buffer + count, 1);
        if (last <= 0) break;
        if (buffer[count] == '\r' || buffer[count] == '\n') break;
        ++count;
    }
    *length = count;
    if (count > 0) {
        buffer[count] = '\0';
        return last == 0 ? 1 : 0;
    }
    if (last == 1) {  // the first byte was a line end: an empty line
        buffer[0] = '\0';
        return 0;
    }
    return last == 0 ? 1 : -1;
}

SER_API int ser_serial_close(ser_serial_line *line) {
    if (line == nullptr) return -1;
    int restored = ::tcsetattr(line->fd, TCSADRAIN, &line->saved_settings);
    ::ioctl(line->fd, TIOCNXCL);
    int closed = close_fd(line->fd);  // also drops the flock
    line->fd = -1;
    return restored == 0 && closed == 0 ? 0 : -1;
}

}  // extern "C"
