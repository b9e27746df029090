// Private to the library: what the serial layer's two halves share. The
// public calls (ser_serial.cpp) hand a remote line to the network half
// (ser_serial_net.cpp); the network half uses the line settings and the
// system-call helpers of the serial layer.
#pragma once

#include <cerrno>
#include <string_view>

#include "ser_vela.h"

namespace ser::net {

// ---- the network half (ser_serial_net.cpp) ------------------------------------------

// Whether `path` is a network address ("SCHEME://..."), not a device path.
bool is_remote_path(std::string_view path);
// Opens the network line at `path`: parses the address, connects within
// 1000 ms (asking again while a server turns the client away for a moment)
// and, for "rfc2217://", sets up the telnet line at `speed`. SER_SUCCESS
// with `line->remote` set; else the code, with the detail set and nothing
// left open.
int open_remote(ser_serial_line *line, const char *path, unsigned speed);
// One byte of the board's data within the line's VTIME: 1, or 0 for none
// (time-out, or the connection is gone: the line's end of input).
int read_remote_byte(ser_serial_line *line, unsigned char *byte);
// Sends `count` bytes (> 0) as one sequence, telnet-encoded where the line
// speaks telnet. Returns `count`, or -1 once the connection is gone.
int write_remote(ser_serial_remote *remote, const void *data, int count);
// Frees the state of a remote line; the caller closes the socket.
void free_remote(ser_serial_line *line);

// ---- from the serial layer (ser_serial.cpp) ---------------------------------------

// Accepted speed codes: B1200 and B2400 to B38400; B1800 and all others
// are refused. Returns the speed in baud, or 0 for a refused code.
unsigned baud_of(unsigned speed);
// The settings that open applies, starting from `tio`.
void make_raw(termios &tio, unsigned speed);

// Calls `call` again while it fails with EINTR: a call interrupted by a
// signal handler installed without SA_RESTART did nothing, so repeating it
// is safe.
template <typename Call>
auto retry_on_eintr(Call call) {
    for (;;) {
        auto rc = call();
        if (rc == -1 && errno == EINTR) continue;
        return rc;
    }
}

// Closes a descriptor once: Linux releases it even when close reports EINTR,
// so a retry could close a descriptor that another thread just received.
int close_fd(int fd);

}  // namespace ser::net
