// Serial line: a raw 8N1 line to the board, unbuffered writes, line reads one
// byte at a time. The line is a terminal device, or a board served over the
// network by a serial-over-network server: a raw TCP stream ("tcp://") or a
// telnet stream with the COM-PORT option of RFC 2217 ("rfc2217://"), or a
// raw stream on a unix-domain socket ("unix://", a board server on this
// machine). This module holds the terminal device and the public calls, which
// dispatch on the line's kind; the network half is ser_serial_net.cpp. The
// rest of the library sees one line.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "ser_serial_net.h"
#include "ser_vela_internal.h"

namespace {
constexpr cc_t kDefaultVtime = 15;  // 1.5 s between bytes
constexpr unsigned kMaxVtime = 255;
}  // namespace

// ---- shared with the network half (ser_serial_net.h) -------------------------------

namespace ser::net {

unsigned baud_of(unsigned speed) {
    switch (speed) {
        case B1200:
            return 1200;
        case B2400:
            return 2400;
        case B4800:
            return 4800;
        case B9600:
            return 9600;
        case B19200:
            return 19200;
        case B38400:
            return 38400;
        default:
            return 0;
    }
}

void make_raw(termios &tio, unsigned speed) {
    tio.c_iflag = 0;
    tio.c_oflag = 0;
    tio.c_cflag = 0;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    // CLOCAL: the modem lines are ignored, so neither a read nor the open
    // itself waits for carrier.
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_lflag = 0;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = kDefaultVtime;
}

int close_fd(int fd) { return ::close(fd) == 0 ? 0 : -1; }

}  // namespace ser::net

namespace {

using ser::net::close_fd;
using ser::net::make_raw;
using ser::net::retry_on_eintr;

int ser_serial_check_baud(unsigned speed) { return ser::net::baud_of(speed) != 0 ? 0 : -1; }

// ---- terminal device ----------------------------------------------------------

// Takes the device for this line alone: an advisory lock shared by every
// process that opens it through this library. It dies with its holder, so a
// killed program never locks anyone out.
int lock_exclusive(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return SER_SERIALPORT_CONFLICT;
    return 0;
}

int fail_device_open(ser_serial_line *line, int code) {
    close_fd(line->fd);
    return code;
}

// Opens without waiting for carrier (a port without CLOCAL and with its
// carrier low would block the open), applies the raw settings with CLOCAL,
// then makes reads blocking again so that VTIME governs them.
int open_device(ser_serial_line *line, const char *path, unsigned speed) {
    line->remote = nullptr;
    line->fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    // A terminal that another program holds in exclusive mode refuses
    // further opens with EBUSY.
    if (line->fd < 0) {
        const int error = errno;
        if (error == EISDIR)
            ser::set_detail("%s: not a terminal device", path);
        else if (error == EBUSY)
            ser::set_detail("%s: %s (held in exclusive mode)", path, std::strerror(error));
        else
            ser::set_detail("%s: %s", path, std::strerror(error));
        return error == EBUSY ? SER_SERIALPORT_CONFLICT : SER_SERIAL_ERROR;
    }

    termios tio{};
    if (::tcgetattr(line->fd, &tio) != 0) {
        const int error = errno;
        if (error == ENOTTY || error == EINVAL)
            ser::set_detail("%s: not a terminal device", path);
        else
            ser::set_detail("%s: %s", path, std::strerror(error));
        return fail_device_open(line, SER_SERIAL_ERROR);
    }
    if (int rc = lock_exclusive(line->fd); rc != 0) {
        ser::set_detail("%s: already open (locked by another user of this library)", path);
        return fail_device_open(line, rc);
    }
    line->saved_settings = tio;
    make_raw(tio, speed);
    line->settings = tio;

    const int fd = line->fd;
    if (retry_on_eintr([&] { return ::tcsetattr(fd, TCSANOW, &line->settings); }) != 0) {
        ser::set_detail("%s: cannot set up the line: %s", path, std::strerror(errno));
        return fail_device_open(line, SER_SERIAL_ERROR);
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ser::set_detail("%s: %s", path, std::strerror(errno));
        retry_on_eintr([&] { return ::tcsetattr(fd, TCSANOW, &line->saved_settings); });
        return fail_device_open(line, SER_SERIAL_ERROR);
    }
    return SER_SUCCESS;
}

// One byte within the line's VTIME: 1, 0 for none (time-out or end of
// input), -1 on error.
int read_device_byte(ser_serial_line *line, unsigned char *byte) {
    const int fd = line->fd;
    return static_cast<int>(retry_on_eintr([&] { return ::read(fd, byte, 1); }));
}

int open_line(ser_serial_line *line, const char *path, unsigned speed) {
    return ser::net::is_remote_path(path) ? ser::net::open_remote(line, path, speed)
                                          : open_device(line, path, speed);
}

}  // namespace

SER_API int ser_serial_open(ser_serial_line *line, const char *path, unsigned speed) {
    if (ser_serial_check_baud(speed) != 0) return ser::refuse(SER_INVALID_BAUD);
    if (line == nullptr || path == nullptr) {
        ser::set_detail("no line record or device path (null)");
        return SER_SERIAL_ERROR;
    }
    try {
        return open_line(line, path, speed);
    } catch (const std::bad_alloc &) {
        ser::set_detail("%s: out of memory", path);
        return SER_MALLOC_ERROR;
    } catch (...) {
        ser::set_detail("%s: the line cannot be opened", path);
        return SER_SERIAL_ERROR;
    }
}

SER_API int ser_serial_timeout(ser_serial_line *line, unsigned ms) {
    if (line == nullptr) return SER_SERIAL_ERROR;
    unsigned tenths = ms / 100;
    if (tenths > kMaxVtime) tenths = kMaxVtime;
    line->settings.c_cc[VMIN] = 0;
    line->settings.c_cc[VTIME] = static_cast<cc_t>(tenths);
    if (line->remote != nullptr) return SER_SUCCESS;  // the reads take VTIME from the record
    const int fd = line->fd;
    return retry_on_eintr([&] { return ::tcsetattr(fd, TCSADRAIN, &line->settings); }) == 0
               ? SER_SUCCESS
               : SER_SERIAL_ERROR;
}

SER_API int ser_serial_write(ser_serial_line *line, const void *data, int count) {
    if (line == nullptr || data == nullptr || count <= 0) return -1;
    if (line->remote != nullptr) return ser::net::write_remote(line->remote, data, count);
    const int fd = line->fd;
    const ssize_t written =
        retry_on_eintr([&] { return ::write(fd, data, static_cast<size_t>(count)); });
    return written > 0 ? static_cast<int>(written) : -1;
}

SER_API int ser_serial_readline(ser_serial_line *line, char *buffer, int size, int *length) {
    if (line == nullptr || buffer == nullptr || length == nullptr) return -1;
    int count = 0;
    int last = 0;
    while (count + 1 < size) {  // room for the NUL; no overflow for any size
        unsigned char byte = 0;
        last = line->remote != nullptr ? ser::net::read_remote_byte(line, &byte)
                                       : read_device_byte(line, &byte);
        if (last <= 0) break;
        buffer[count] = static_cast<char>(byte);
        if (byte == '\r' || byte == '\n') break;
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
    int restored = 0;
    if (line->remote != nullptr) {
        ser::net::free_remote(line);
    } else {
        const int fd = line->fd;
        restored =
            retry_on_eintr([&] { return ::tcsetattr(fd, TCSADRAIN, &line->saved_settings); });
    }
    int closed = close_fd(line->fd);  // also drops the flock
    line->fd = -1;
    return restored == 0 && closed == 0 ? 0 : -1;
}
