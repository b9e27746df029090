// Board driver: status messages, the board handle's life, port configuration,
// digital and analog I/O, and the event calls that callers make. Commands are
// built, and the board's lines parsed, in ser_vela_protocol.cpp.
#include <termios.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "ser_vela_internal.h"

namespace {

// ---- status messages -------------------------------------------------------

struct StatusText {
    int code;
    const char *text;
    const char *reason;  // the detail of a call refused with this code alone
};

constexpr StatusText kStatusTexts[] = {
    {SER_SUCCESS, "SER_SUCCESS: No error occurred.", "no error"},
    {SER_GENERAL_ERROR,
     "SER_GENERAL_ERROR: A miscellaneous error has occurred.",
     "a null result address"},
    {SER_SERIAL_ERROR,
     "SER_SERIAL_ERROR: An error occurred either opening, reading, or writing to the serial port.",
     "the serial line failed"},
    {SER_THREAD_ERROR,
     "SER_THREAD_ERROR: Internal error occurred in the threads library.",
     "a lock, condition or thread call failed"},
    {SER_NOT_SUPPORTED,
     "SER_NOT_SUPPORTED: Device does not support this function.",
     "not supported"},
    {SER_PIPE_ERROR,
     "SER_PIPE_ERROR: Internal error creating pipe.",
     "the event pipe cannot be created"},
    {SER_READTHREAD_ERROR,
     "SER_READTHREAD_ERROR: Internal error creating the reading thread.",
     "the reader thread cannot be started"},
    {SER_EVENTTHREAD_ERROR,
     "SER_EVENTTHREAD_ERROR: Internal error creating the event thread.",
     "the event thread cannot be started"},
    {SER_MALLOC_ERROR, "SER_MALLOC_ERROR: Error allocating memory.", "out of memory"},
    {SER_WINDOWS_ERROR, "SER_WINDOWS_ERROR: Error creating a window.", "no windows here"},
    {SER_INVALID_HANDLE,
     "SER_INVALID_HANDLE: Handle specified is invalid.  No device is open with that handle.",
     "null board handle"},
    {SER_INVALID_MODEL, "SER_INVALID_MODEL: Invalid model specified.", "invalid model"},
    {SER_INVALID_BAUD,
     "SER_INVALID_BAUD: Invalid baud rate constant specified.",
     "speed code not one of B1200 to B38400"},
    {SER_INVALID_PORT, "SER_INVALID_PORT: The port specified does not exist.", "port not 1 to 3"},
    {SER_INVALID_PORTMODE,
     "SER_INVALID_PORTMODE: The mode specified is either unknown or unavaible on this port.",
     "port setting value not allowed"},
    {SER_INVALID_PORTVALUE,
     "SER_INVALID_PORTVALUE: Output value specified for port is out of the valid range.",
     "output value not 0 to 255"},
    {SER_INVALID_EVENTID,
     "SER_INVALID_EVENTID: Event ID specified is out of valid range.",
     "event ID out of range"},
    {SER_INVALID_EVENTTYPE,
     "SER_INVALID_EVENTTYPE: Event type specified is invalid.",
     "unknown event handler type"},
    {SER_INVALID_BIT,
     "SER_INVALID_BIT: Bit number specified is out of valid range.",
     "bit not 0 to 7"},
    {SER_INVALID_PROPERTY,
     "SER_INVALID_PROPERTY: Property specified is not valid for this port.",
     "port property not 0 to 2"},
    {SER_INVALID_CHANNEL,
     "SER_INVALID_CHANNEL: Analog channel number specified is invalid.",
     "analog channel not 0 to 7"},
    {SER_SERIALPORT_CONFLICT,
     "SER_SERIALPORT_CONFLICT: Serial port is already in use.",
     "the device is already open"},
    {SER_DEVICE_NOTFOUND,
     "SER_DEVICE_NOTFOUND: Device is not present on the serial port, or is not powered on.",
     "the board did not answer the connection check"},
    {SER_WRONG_PORTMODE,
     "SER_WRONG_PORTMODE: The action requested can't be performed while the port is in it's current mode.",
     "the port is not in the mode that the call needs"},
    {SER_EVENT_CONFLICT,
     "SER_EVENT_CONFLICT: Bit events on a port cannot be registered when a byte event exists on that port.",
     "a bit event on a port that has a byte event"},
    {SER_TIMEOUT,
     "SER_TIMEOUT: Timeout occurred.  This could be due to a communication problem with the serial board.",
     "no answer, or lock not obtained, within the time-out"},
};
constexpr const char *kUnknownStatus = "Unknown error code.";
constexpr size_t kMessageBufferSize = 300;

// The detail of the last failed call on each thread; "" until one fails.
constexpr size_t kDetailSize = 256;
thread_local char t_detail[kDetailSize];

const StatusText *status_entry(int code) {
    for (const auto &entry : kStatusTexts) {
        if (entry.code == code) return &entry;
    }
    return nullptr;
}

// ---- sending commands ------------------------------------------------------

using ser::Command;

int send_command(ser_vela_board *board, const Command &command) {
    const int rc = ser::write_line(board, command.text, command.length);
    if (rc != SER_SUCCESS) {
        const int error = errno;
        if (ser::link_refuses(board) || board->link_up.load() == 0)
            ser::set_detail("%s: the link is down", board->device_path.c_str());
        else
            ser::set_detail("%s: write: %s", board->device_path.c_str(), std::strerror(error));
    }
    return rc;
}

// What a request asks for, for the detail of its time-out.
void describe_no_answer(ser_vela_board *board, const Command &command, int timeout_ms) {
    char what[48];
    ser::describe_request(command, what, sizeof what);
    ser::set_detail("%s: no answer to %s within %u ms",
                    board->device_path.c_str(),
                    what,
                    static_cast<unsigned>(timeout_ms));
}

// ---- small shared pieces -----------------------------------------------------

bool valid_port(int port) { return port >= 1 && port <= ser::kPorts; }
bool valid_bit(int bit) { return bit >= 0 && bit < ser::kBits; }
int port_index(int port) { return port - 1; }

// Maps a threads-layer wait result (1 time-out, -1 failure) to a status.
int wait_failure(int rc) { return rc == 1 ? SER_TIMEOUT : SER_THREAD_ERROR; }

// A call's private copy of the board's time-out; its address is the wait
// limit, or none when the time-out is 0 (no limit).
// The choice is made once: the count itself reaching 0 later means that the
// time is up, not that the wait has become unlimited.
struct Budget {
    int ms;
    bool unlimited;
    explicit Budget(int timeout_ms) : ms(timeout_ms), unlimited(timeout_ms == 0) {}
    int *limit() { return unlimited ? nullptr : &ms; }
};

// Writes an output command and records what it set, both under output_lock
// so that the record's order is the line's order (a reconnect replays it).
int send_output(ser_vela_board *board, int port, int bit, int value, const Command &command) {
    if (ser::link_refuses(board)) return ser::link_down(board);
    std::lock_guard<std::mutex> hold(board->output_lock);
    const int rc = send_command(board, command);
    if (rc == SER_SUCCESS) board->outputs.record(port, bit, value);
    return rc;
}

// Waits for the configuration lock (no limit for a null `limit`). On the
// board's event thread the wait gives up with -1 once that thread is being
// stopped: whoever stops it may hold the lock until the thread has ended,
// that is, until this very call returns.
int acquire_cmd_lock(ser_vela_board *board, int *limit) {
    if (ser_on_event_thread(board))
        return ser::mutex_wait_unless(
            &board->cmd_lock, limit, &board->event_thread, ser::kEventThreadStopping);
    return ser_mutex_wait(&board->cmd_lock, limit);
}

// Takes the configuration lock within the board's time-out.
int take_cmd_lock(ser_vela_board *board) {
    Budget budget(board->timeout_ms.load(std::memory_order_relaxed));
    int rc = acquire_cmd_lock(board, budget.limit());
    if (rc == 1)
        ser::set_detail("%s: the configuration lock stayed busy for %u ms",
                        board->device_path.c_str(),
                        static_cast<unsigned>(budget.ms));
    else if (rc != 0)
        ser::set_detail("%s: the configuration lock cannot be taken", board->device_path.c_str());
    return rc == 0 ? SER_SUCCESS : wait_failure(rc);
}

// The port modes and event tables as a configuration call found them.
// Calls record before they write; one whose write fails puts the record
// back, under cmd_lock, so that it changes nothing and a reconnect's
// restore never carries it out.
struct ConfigRecord {
    unsigned port_mode[ser::kPorts];
    int byte_event_id[ser::kPorts];
    int bit_event_id[ser::kPorts][ser::kBits];

    explicit ConfigRecord(const ser_vela_board *board) {
        for (int p = 0; p < ser::kPorts; ++p) {
            port_mode[p] = board->port_mode[p].load(std::memory_order_relaxed);
            byte_event_id[p] = board->byte_event_id[p].load(std::memory_order_relaxed);
            for (int b = 0; b < ser::kBits; ++b)
                bit_event_id[p][b] = board->bit_event_id[p][b].load(std::memory_order_relaxed);
        }
    }
    void put_back(ser_vela_board *board) const {
        for (int p = 0; p < ser::kPorts; ++p) {
            board->port_mode[p].store(port_mode[p], std::memory_order_relaxed);
            board->byte_event_id[p].store(byte_event_id[p], std::memory_order_relaxed);
            for (int b = 0; b < ser::kBits; ++b)
                board->bit_event_id[p][b].store(bit_event_id[p][b], std::memory_order_relaxed);
        }
    }
};

// The reply discipline: arm the request's mark and write the command under
// the reply mutex, then wait, all waits within one budget, until the reader
// has answered the mark. `Request` supplies arm(), answered() and take().
template <class Request>
int exchange(ser_vela_board *board, const Command &command, Request &request) {
    if (ser::link_refuses(board)) return ser::link_down(board);
    Budget budget(board->timeout_ms.load(std::memory_order_relaxed));
    if (ser_event_prewait(&board->reply_event) != 0) return ser::refuse(SER_THREAD_ERROR);
    request.arm(board);
    if (send_command(board, command) != SER_SUCCESS) {
        ser_event_release(&board->reply_event);
        return SER_SERIAL_ERROR;
    }
    int rc = 0;
    while (!request.answered(board)) {
        rc = ser_event_wait(&board->reply_event, budget.limit());
        if (rc != 0) break;
    }
    if (rc == 0) request.take(board);
    ser_event_release(&board->reply_event);
    if (rc == 1) describe_no_answer(board, command, board->timeout_ms.load());
    if (rc != 0 && rc != 1) ser::refuse(SER_THREAD_ERROR);
    return rc == 0 ? SER_SUCCESS : wait_failure(rc);
}

struct ConnectionCheck {
    void arm(ser_vela_board *b) { b->verify_pending.store(1, std::memory_order_relaxed); }
    bool answered(ser_vela_board *b) {
        return b->verify_pending.load(std::memory_order_relaxed) == 0;
    }
    void take(ser_vela_board *) {}
};

struct ByteRead {
    unsigned mask;
    int index;
    int value = 0;
    explicit ByteRead(int port) : mask(1u << port_index(port)), index(port_index(port)) {}
    void arm(ser_vela_board *b) { b->byte_ready &= ~mask; }
    bool answered(ser_vela_board *b) { return (b->byte_ready & mask) != 0; }
    void take(ser_vela_board *b) {
        value = b->byte_value[index];
        b->byte_ready &= ~mask;
    }
};

struct BitRead {
    unsigned mask;
    int index;
    int value = 0;
    BitRead(int port, int bit) : mask(1u << bit), index(port_index(port)) {}
    void arm(ser_vela_board *b) { b->bit_ready[index] &= ~mask; }
    bool answered(ser_vela_board *b) { return (b->bit_ready[index] & mask) != 0; }
    void take(ser_vela_board *b) {
        value = (b->bit_value[index] & mask) != 0 ? 1 : 0;
        b->bit_ready[index] &= ~mask;
    }
};

struct AnalogRead {
    unsigned mask;
    int channel;
    int value = 0;
    explicit AnalogRead(int ch) : mask(1u << ch), channel(ch) {}
    void arm(ser_vela_board *b) { b->analog_ready &= ~mask; }
    bool answered(ser_vela_board *b) { return (b->analog_ready & mask) != 0; }
    void take(ser_vela_board *b) {
        value = b->analog_value[channel];
        b->analog_ready &= ~mask;
    }
};

// ---- open and close ------------------------------------------------------------

// How far an open got, so that a failure undoes exactly that much.
enum class OpenStage { Allocated, CmdLock, ReplyEvent, NotifyEvent, SerialOpen };

void roll_back(ser_vela_board *board, OpenStage stage) {
    if (stage >= OpenStage::SerialOpen) ser_serial_close(&board->serial);
    if (stage >= OpenStage::NotifyEvent) ser_event_destroy(&board->notify_event);
    if (stage >= OpenStage::ReplyEvent) ser_event_destroy(&board->reply_event);
    if (stage >= OpenStage::CmdLock) ser_mutex_destroy(&board->cmd_lock);
    delete board;
}

ser_vela_board *fail_open(ser_vela_board *board, OpenStage stage, int code, int *status) {
    roll_back(board, stage);
    if (status != nullptr) *status = code;
    return nullptr;
}

// Why an open line gave no answer to the connection check, as the code and
// the call's `*detail` (set once the board is closed): a server that sent a line of text and closed
// the connection turned the client away (SER_SERIALPORT_CONFLICT when it says that its device is in
// use); otherwise nothing answered.
int explain_no_board(ser_vela_board *board, std::string *detail) {
    const char *path = board->device_path.c_str();
    std::string said;
    bool closed = false;
    {
        std::shared_lock<std::shared_mutex> hold(board->line_lock);
        closed = ser::peer_closed(&board->serial, &said);
    }
    if (closed && !said.empty()) {
        *detail = std::string(path) + ": the server refused: " + said;
        return ser::says_in_use(said) ? SER_SERIALPORT_CONFLICT : SER_DEVICE_NOTFOUND;
    }
    *detail = closed ? std::string(path) + ": the server closed the connection"
                     : std::string(path) + ": no answer to the connection check within " +
                           std::to_string(board->timeout_ms.load()) + " ms";
    return SER_DEVICE_NOTFOUND;
}

// Asks the reader thread to stop and waits for its acknowledgement. The
// caller holds the reply mutex.
void stop_reader(ser_vela_board *board) {
    board->reader_stop.store(1, std::memory_order_relaxed);
    ser_event_broadcast(&board->reply_event);  // ends a back-off pause at once
    // The board's answer ends the reader's pending read; if none comes, the
    // read period does. (Written without send_command: a close that
    // succeeds leaves the caller's detail as it was.)
    const Command check = ser::check_command();
    ser::write_line(board, check.text, check.length);
    while (board->reader_stop.load(std::memory_order_relaxed) == 1)
        ser_event_wait(&board->reply_event, nullptr);
}

// Removes the event handler for close. When the configuration lock cannot
// be had, the event thread is stopped all the same: the record must not be
// freed while that thread can still use it.
void remove_handler_for_close(ser_vela_board *board) {
    ser_event_handler none{};
    if (ser_vela_set_event_handler(board, &none) == SER_SUCCESS) return;
    if (board->handler_type.load(std::memory_order_relaxed) == SER_HANDLER_CALLBACK) {
        ser_vela_close_eventthread(board, 0);
        board->handler_type.store(SER_HANDLER_NONE, std::memory_order_relaxed);
    }
}

}  // namespace

namespace ser {

void set_detail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(t_detail, sizeof t_detail, format, args);
    va_end(args);
}

int refuse(int code) {
    const StatusText *entry = status_entry(code);
    set_detail("%s", entry != nullptr ? entry->reason : kUnknownStatus);
    return code;
}

int link_down(ser_vela_board *board) {
    set_detail("%s: the link is down", board->device_path.c_str());
    return SER_SERIAL_ERROR;
}

}  // namespace ser

SER_API const char *ser_vela_error_detail(void) { return t_detail; }

SER_API const char *ser_vela_error_string(int code) {
    thread_local char buffer[kMessageBufferSize];
    const char *text = kUnknownStatus;
    for (const auto &entry : kStatusTexts) {
        if (entry.code == code) {
            text = entry.text;
            break;
        }
    }
    std::memcpy(buffer, text, std::strlen(text) + 1);
    return buffer;
}

namespace {

// Stops the board's threads, closes its line and frees the record.
// `before_line_closes` runs once the reader has stopped, with the line
// still open: what it reads there no other thread takes.
template <typename Action>
void close_board(ser_vela_board *board, Action before_line_closes) {
    remove_handler_for_close(board);
    // A link handler running on the link thread may still write on the
    // line: it ends before the line closes, and none is told after.
    ser::stop_link_thread(board);

    ser_event_prewait(&board->reply_event);
    stop_reader(board);
    before_line_closes();
    ser::close_line(board);  // a lost link's line is closed already
    ser_event_release(&board->reply_event);

    ser_event_destroy(&board->reply_event);
    ser_mutex_destroy(&board->cmd_lock);
    ser_event_destroy(&board->notify_event);
    delete board;
}

}  // namespace

SER_API ser_vela_board *ser_vela_open(const char *path, int baud, int *status) {
    auto *board = new (std::nothrow) ser_vela_board;
    if (board == nullptr) {
        if (status != nullptr) *status = ser::refuse(SER_MALLOC_ERROR);
        return nullptr;
    }
    if (ser_mutex_init(&board->cmd_lock) != 0)
        return fail_open(board, OpenStage::Allocated, ser::refuse(SER_THREAD_ERROR), status);
    if (ser_event_init(&board->reply_event) != 0)
        return fail_open(board, OpenStage::CmdLock, ser::refuse(SER_THREAD_ERROR), status);
    if (ser_event_init(&board->notify_event) != 0)
        return fail_open(board, OpenStage::ReplyEvent, ser::refuse(SER_THREAD_ERROR), status);
    if (path == nullptr) {
        ser::set_detail("no device path (null)");
        return fail_open(board, OpenStage::NotifyEvent, SER_SERIAL_ERROR, status);
    }
    if (!ser::remember_device(board, path, static_cast<unsigned>(baud)))
        return fail_open(board, OpenStage::NotifyEvent, ser::refuse(SER_MALLOC_ERROR), status);
    if (int rc = ser_serial_open(&board->serial, path, static_cast<unsigned>(baud));
        rc != SER_SUCCESS)
        return fail_open(board, OpenStage::NotifyEvent, rc, status);
    if (ser_serial_timeout(&board->serial, ser::kReadPeriodMs) != SER_SUCCESS) {
        ser::set_detail("%s: cannot set the read time-out: %s", path, std::strerror(errno));
        return fail_open(board, OpenStage::SerialOpen, SER_SERIAL_ERROR, status);
    }
    // Bytes left from an earlier session (half a line) would be glued to the
    // first answer: drop them before the board is reset.
    // (A signal may interrupt it; nothing is lost by asking again.)
    while (::tcflush(board->serial.fd, TCIFLUSH) != 0 && errno == EINTR) {
    }
    if (send_command(board, ser::reset_command()) != SER_SUCCESS)
        return fail_open(board, OpenStage::SerialOpen, SER_SERIAL_ERROR, status);

    ser_vela_reset_board_data(board);
    // The remaining fields start from their defaults in the record.
    if (ser_thread_create(ser_vela_readthread, board) != 0)
        return fail_open(board, OpenStage::SerialOpen, ser::refuse(SER_READTHREAD_ERROR), status);

    if (ser_vela_verify_connection(board) != SER_SUCCESS) {
        std::string detail;
        int code = SER_DEVICE_NOTFOUND;
        close_board(board, [&] {
            try {
                code = explain_no_board(board, &detail);
            } catch (const std::bad_alloc &) {
                detail = "out of memory";
            }
        });
        ser::set_detail("%s", detail.c_str());
        if (status != nullptr) *status = code;
        return nullptr;
    }
    if (status != nullptr) *status = SER_SUCCESS;
    return board;
}

SER_API int ser_vela_close(ser_vela_board *board) {
    if (board == nullptr) return ser::refuse(SER_INVALID_HANDLE);
    if (ser_on_event_thread(board) || ser::on_link_thread(board))
        return ser::refuse(SER_THREAD_ERROR);
    close_board(board, [] {});
    return SER_SUCCESS;
}

SER_API int ser_vela_verify_connection(ser_vela_board *board) {
    if (board == nullptr) return ser::refuse(SER_INVALID_HANDLE);
    ConnectionCheck check;
    return exchange(board, ser::check_command(), check);
}

SER_API int ser_vela_reset_board(ser_vela_board *board) {
    if (board == nullptr) return ser::refuse(SER_INVALID_HANDLE);
    if (ser::link_refuses(board)) return ser::link_down(board);
    if (int rc = take_cmd_lock(board); rc != SER_SUCCESS) return rc;
    // Sent under the lock, so that the board and the record are reset together.
    const ConfigRecord before(board);
    int rc = SER_SUCCESS;
    {
        // The reset sets every latch to 0: nothing written before it is
        // re-driven. Held across the write, so that an output written
        // meanwhile is neither before the reset on the line and after it
        // in the log, nor lost when a failed reset puts the log back.
        std::lock_guard<std::mutex> hold(board->output_lock);
        const ser::OutputLog outputs = board->outputs;
        ser_vela_reset_board_data(board);
        board->outputs.clear();
        rc = send_command(board, ser::reset_command());
        if (rc != SER_SUCCESS) {
            before.put_back(board);
            board->outputs = outputs;
        }
    }
    ser_mutex_release(&board->cmd_lock);
    return rc;
}

SER_API int ser_vela_set_timeout(ser_vela_board *board, int timeout_ms) {
    if (board == nullptr) return ser::refuse(SER_INVALID_HANDLE);
    if (acquire_cmd_lock(board, nullptr) != 0) return ser::refuse(SER_THREAD_ERROR);
    board->timeout_ms.store(timeout_ms, std::memory_order_relaxed);
    return ser_mutex_release(&board->cmd_lock) == 0 ? SER_SUCCESS : ser::refuse(SER_THREAD_ERROR);
}

// ---- port configuration ------------------------------------------------------

SER_API int ser_vela_get_portmode(ser_vela_board *board, int port, int property) {
    if (board == nullptr) return ser::refuse(SER_INVALID_HANDLE);
    if (!valid_port(port)) return ser::refuse(SER_INVALID_PORT);
    if (property < 0 || property > SER_PROPERTY_TYPE) return ser::refuse(SER_INVALID_PROPERTY);
    unsigned mode = board->port_mode[port_index(port)].load(std::memory_order_relaxed);
    return (mode & (1u << property)) != 0 ? 1 : 0;
}

namespace {

// Decides a set_portmode request under cmd_lock: updates the record and
// either formats the command (result SER_SUCCESS, command.length > 0) or
// returns the final result with nothing to send.
int apply_portmode(ser_vela_board *board, int port, int property, int value, Command &command) {
    if (property < 0 || property > SER_PROPERTY_TYPE) return ser::refuse(SER_INVALID_PROPERTY);
    if (value != 0 && value != 1) return ser::refuse(SER_INVALID_PORTMODE);
    auto &mode = board->port_mode[port_index(port)];
    const unsigned bit = 1u << property;
    switch (property) {
        case SER_PROPERTY_BUFFER:
            command = ser::buffer_command(port, value != 0);
            break;
        case SER_PROPERTY_DIRECTION:
            command = ser::direction_command(port, value);
            break;
        default:  // type: only port 1 has an analog side
            if (port != 1) return value == 1 ? ser::refuse(SER_INVALID_PORTMODE) : SER_SUCCESS;
            // The board stops reporting port 1 once it is analog; its
            // event registrations are forgotten.
            if (value == 1) ser::forget_port_events(board, port);
            command = ser::type_command(port, value != 0);
            break;
    }
    unsigned current = mode.load(std::memory_order_relaxed);
    mode.store(value != 0 ? current | bit : current & ~bit, std::memory_order_relaxed);
    return SER_SUCCESS;
}

}  // namespace

SER_API int ser_vela_set_portmode(ser_vela_board *board, int port, int property, int value) {
    if (board == nullptr) return ser::refuse(SER_INVALID_HANDLE);
    if (!valid_port(port)) return ser::refuse(SER_INVALID_PORT);
    if (ser::link_refuses(board)) return ser::link_down(board);
    if (int rc = take_cmd_lock(board); rc != SER_SUCCESS) return rc;
    // The command goes out under the lock, so that the board sees the
    // changes in the order in which the record took them.
    const ConfigRecord before(board);
    Command command{};
    int rc = apply_portmode(board, port, property, value, command);
    if (rc == SER_SUCCESS && command.length > 0) rc = send_command(board, command);
    if (rc != SER_SUCCESS) before.put_back(board);
    ser_mutex_release(&board->cmd_lock);
    return rc;
}

// ---- digital and analog I/O --------------------------------------------------

SER_API int ser_vela_output_byte(ser_vela_board *board, int port, int value) {
    if (board == nullptr) return ser::refuse(SER_INVALID_HANDLE);
    if (!valid_port(port)) return ser::refuse(SER_INVALID_PORT);
    if (value < 0 || value > 255) return ser::refuse(SER_INVALID_PORTVALUE);
    return send_output(
        board, port, -1, value, ser::output_byte_command(port, static_cast<unsigned>(value)));
}

SER_API int ser_vela_output_bit(ser_vela_board *board, int port, int bit, int value) {
    if (board == nullptr) return ser::refuse(SER_INVALID_HANDLE);
    if (!valid_port(port)) return ser::refuse(SER_INVALID_PORT);
    if (!valid_bit(bit)) return ser::refuse(SER_INVALID_BIT);
    const int level = value != 0 ? 1 : 0;
    return send_output(board, port, bit, level, ser::output_bit_command(port, bit, level));
}

SER_API int ser_vela_input_byte(ser_vela_board *board, int port, int *value) {
    if (board == nullptr) return ser::refuse(SER_INVALID_HANDLE);
    if (!valid_port(port)) return ser::refuse(SER_INVALID_PORT);
    if (value == nullptr) return ser::refuse(SER_GENERAL_ERROR);
    ByteRead request(port);
    int rc = exchange(board, ser::input_byte_command(port), request);
    if (rc == SER_SUCCESS) *value = request.value;
    return rc;
}

SER_API int ser_vela_input_bit(ser_vela_board *board, int port, int bit, int *value) {
    if (board == nullptr) return ser::refuse(SER_INVALID_HANDLE);
    if (!valid_port(port)) return ser::refuse(SER_INVALID_PORT);
    if (!valid_bit(bit)) return ser::refuse(SER_INVALID_BIT);
    if (value == nullptr) return ser::refuse(SER_GENERAL_ERROR);
    BitRead request(port, bit);
    int rc = exchange(board, ser::input_bit_command(port, bit), request);
    if (rc == SER_SUCCESS) *value = request.value;
    return rc;
}

SER_API int ser_vela_input_analog(ser_vela_board *board, int channel, int *value) {
    if (board == nullptr) return ser::refuse(SER_INVALID_HANDLE);
    if (channel < 0 || channel >= ser::kChannels) return ser::refuse(SER_INVALID_CHANNEL);
    if (!ser::port1_analog(board)) return ser::refuse(SER_WRONG_PORTMODE);
    if (value == nullptr) return ser::refuse(SER_GENERAL_ERROR);
    AnalogRead request(channel);
    int rc = exchange(board, ser::input_analog_command(channel), request);
    if (rc == SER_SUCCESS) *value = request.value;
    return rc;
}

// ---- hardware events ---------------------------------------------------------------

SER_API int ser_vela_register_event(ser_vela_board *board, int port, int bit, int event_id) {
    if (board == nullptr) return ser::refuse(SER_INVALID_HANDLE);
    if (!valid_port(port)) return ser::refuse(SER_INVALID_PORT);
    if (bit < -1 || bit >= ser::kBits) return ser::refuse(SER_INVALID_BIT);
    if (event_id < 0) return ser::refuse(SER_INVALID_EVENTID);
    if (ser::link_refuses(board)) return ser::link_down(board);
    if (int rc = take_cmd_lock(board); rc != SER_SUCCESS) return rc;

    const int index = port_index(port);
    const ConfigRecord before(board);
    int rc = SER_SUCCESS;
    if (port == 1 && ser::port1_analog(board)) {
        rc = ser::refuse(SER_WRONG_PORTMODE);
    } else if (bit == -1) {
        board->byte_event_id[index].store(event_id, std::memory_order_relaxed);
        if (event_id != 0) {
            ser::forget_bit_events(board, port);
            rc = send_command(board, ser::byte_event_command(port, true));
        } else {
            rc = send_command(board, ser::byte_event_command(port, false));
        }
    } else if (board->byte_event_id[index].load(std::memory_order_relaxed) != 0) {
        rc = ser::refuse(SER_EVENT_CONFLICT);
    } else {
        board->bit_event_id[index][bit].store(event_id, std::memory_order_relaxed);
        rc = send_command(board, ser::bit_event_command(port, bit, event_id != 0));
    }
    if (rc != SER_SUCCESS) before.put_back(board);
    ser_mutex_release(&board->cmd_lock);
    return rc;
}

SER_API int ser_vela_set_event_handler(ser_vela_board *board, const ser_event_handler *handler) {
    if (board == nullptr) return ser::refuse(SER_INVALID_HANDLE);
    // Removing or replacing the handler waits for the event thread to end;
    // from that thread's own callback it would wait for itself.
    if (ser_on_event_thread(board)) return ser::refuse(SER_THREAD_ERROR);
    const int type = handler != nullptr ? handler->type : SER_HANDLER_NONE;
    // The same type changes nothing. Tested once without the lock, which
    // spares the common case, and again under it, since another thread may
    // have changed the handler in between.
    if (type == board->handler_type.load(std::memory_order_relaxed)) return SER_SUCCESS;
    if (int rc = take_cmd_lock(board); rc != SER_SUCCESS) return rc;
    if (type == board->handler_type.load(std::memory_order_relaxed)) {
        ser_mutex_release(&board->cmd_lock);
        return SER_SUCCESS;
    }

    if (board->handler_type.load(std::memory_order_relaxed) == SER_HANDLER_CALLBACK)
        ser_vela_close_eventthread(board, 0);
    board->handler_type.store(SER_HANDLER_NONE, std::memory_order_relaxed);

    int rc = SER_SUCCESS;
    switch (static_cast<unsigned>(type)) {
        case SER_HANDLER_NONE:
            break;
        case SER_HANDLER_CALLBACK:
            rc = ser::start_event_delivery(board, handler->callback, handler->callback_data);
            if (rc == SER_SUCCESS)
                board->handler_type.store(SER_HANDLER_CALLBACK, std::memory_order_relaxed);
            break;
        case 2:
        case 3:
            rc = ser::refuse(SER_NOT_SUPPORTED);
            break;
        default:
            rc = ser::refuse(SER_INVALID_EVENTTYPE);
            break;
    }
    ser_mutex_release(&board->cmd_lock);
    return rc;
}

SER_API int ser_vela_wait_event(
    ser_vela_board *board, const int *ids, unsigned count, int timeout_ms, int *value) {
    if (board == nullptr) return ser::refuse(SER_INVALID_HANDLE);
    if (count > 0 && ids == nullptr) return ser::refuse(SER_INVALID_EVENTID);
    Budget budget(timeout_ms);
    if (ser_event_prewait(&board->notify_event) != 0) return ser::refuse(SER_THREAD_ERROR);

    // Only events dispatched after this point count; a wake-up without a new
    // dispatch (spurious, or one already seen) waits on.
    unsigned long seen = board->event_seq;
    int result = 0;
    int event_value = 0;
    while (result == 0) {
        int rc = ser_event_wait(&board->notify_event, budget.limit());
        if (rc != 0) {
            result = wait_failure(rc);
            if (rc == 1)
                ser::set_detail("%s: no awaited event within %u ms",
                                board->device_path.c_str(),
                                static_cast<unsigned>(timeout_ms));
            else
                ser::refuse(result);
            break;
        }
        if (board->event_seq == seen) continue;
        seen = board->event_seq;
        const int id = board->last_event_id;
        bool wanted = count == 0;
        for (unsigned i = 0; i < count && !wanted; ++i) wanted = ids[i] != 0 && ids[i] == id;
        if (wanted) {
            result = id;
            event_value = board->last_event_value;
        }
    }
    ser_event_release(&board->notify_event);
    if (result > 0 && value != nullptr) *value = event_value;
    return result;
}
