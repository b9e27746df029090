// Board driver internals: the reader thread and what it does with the
// board's lines (parsed in ser_vela_protocol.cpp), the event dispatcher and
// the event thread.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ser_vela_internal.h"

namespace {

// The board whose event thread the current thread is, if any.
thread_local const ser_vela_board *t_event_thread_board = nullptr;
constexpr unsigned kBackoffStartMs = 5;
constexpr unsigned kBackoffMaxMs = 100;

// ---- answers and reports -------------------------------------------------------

// Stores one answer under the reply mutex and wakes every waiting caller.
template <class Store>
void store_answer(ser_vela_board *board, Store store) {
    if (ser_event_prewait(&board->reply_event) != 0) return;
    store();
    ser_event_broadcast(&board->reply_event);
    ser_event_release(&board->reply_event);
}

void on_connection_answer(ser_vela_board *board) {
    if (board->verify_pending.load(std::memory_order_relaxed) == 0) return;
    store_answer(board, [&] { board->verify_pending.store(0, std::memory_order_relaxed); });
}

void on_port_value(ser_vela_board *board, const char *line, size_t length) {
    ser::PortByte field{};
    if (!ser::parse_port_byte(line, length, field)) return;
    store_answer(board, [&] {
        board->byte_value[field.port - 1] = field.value;
        board->byte_ready |= 1u << (field.port - 1);
    });
}

void on_bit_level(ser_vela_board *board, const char *line, size_t length) {
    ser::PortBit field{};
    if (!ser::parse_port_bit(line, length, field)) return;
    const unsigned mask = 1u << field.bit;
    store_answer(board, [&] {
        unsigned &word = board->bit_value[field.port - 1];
        word = field.level != 0 ? word | mask : word & ~mask;
        board->bit_ready[field.port - 1] |= mask;
    });
}

void on_analog_value(ser_vela_board *board, const char *line, size_t length) {
    ser::AnalogValue field{};
    if (!ser::parse_analog_value(line, length, field)) return;
    store_answer(board, [&] {
        board->analog_value[field.channel] = field.value;
        board->analog_ready |= 1u << field.channel;
    });
}

// Reports are delivered without a lock: each table entry is one word read
// once, so a report that crosses a registration goes under the old or the
// new ID, or is dropped if either is 0.
void on_byte_report(ser_vela_board *board, const char *line, size_t length) {
    ser::PortByte field{};
    if (!ser::parse_port_byte(line, length, field)) return;
    const int id = board->byte_event_id[field.port - 1].load(std::memory_order_relaxed);
    if (id != 0) ser_vela_dispatch_event(board, id, field.value);
}

void on_bit_report(ser_vela_board *board, const char *line, size_t length) {
    ser::PortBit field{};
    if (!ser::parse_port_bit(line, length, field)) return;
    const int id = board->bit_event_id[field.port - 1][field.bit].load(std::memory_order_relaxed);
    if (id != 0) ser_vela_dispatch_event(board, id, field.level);
}

// ---- reader thread -------------------------------------------------------------

void block_all_signals() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

// Pauses the reader while the device fails, so that an unplugged board costs
// next to nothing; a stop request ends the pause at once.
void back_off(ser_vela_board *board, unsigned pause_ms) {
    if (ser_event_prewait(&board->reply_event) != 0) return;
    int left = static_cast<int>(pause_ms);
    while (!ser::stop_requested(board)) {
        if (ser_event_wait(&board->reply_event, &left) != 0) break;
    }
    ser_event_release(&board->reply_event);
}

// Reads lines until close asks the thread to stop. A line may come in pieces
// across read time-outs; the pieces are joined, 19 characters at most.
void read_lines(ser_vela_board *board) {
    char line[ser::kLineBuffer];
    int fill = 0;
    unsigned pause_ms = 0;
    while (!ser::stop_requested(board)) {
        if (ser::link_refuses(board)) {
            ser::reconnect(board);
            fill = 0;
            pause_ms = 0;
            continue;
        }
        time_t start_sec = 0;
        long start_usec = 0;
        ser::monotonic_now(&start_sec, &start_usec);
        int count = 0;
        const int rc =
            ser_serial_readline(&board->serial, line + fill, ser::kLineBuffer - fill, &count);
        // A completed line is not parsed after a stop request.
        if (ser::stop_requested(board)) return;
        if (rc == 0) {
            // Lines flow again: the link is back with reconnection off. With
            // it on, only a completed restore brings the link up; a line
            // read before the loss was noticed proves nothing.
            if (board->link_up.load() == 0 && board->reconnect_mode.load() == 0)
                ser::link_restored(board);
            ser_vela_process_input(board, line);
            fill = 0;
            pause_ms = 0;
            continue;
        }
        fill += count;
        if (ser::read_hung_up(rc, start_sec, start_usec)) {
            ser::link_lost(board);
            if (ser::link_refuses(board)) continue;  // the reconnect above takes over
            pause_ms = pause_ms == 0 ? kBackoffStartMs : std::min(pause_ms * 2, kBackoffMaxMs);
            back_off(board, pause_ms);
        } else {
            pause_ms = 0;
        }
    }
}

// ---- event thread ------------------------------------------------------------------

// Adds every signal but SIGCHLD to the mask inherited from the creating
// thread. A signal that the application blocked there stays blocked (it
// may be collecting SIGCHLD through signalfd or sigwait).
void block_all_signals_but_sigchld() {
    sigset_t mask;
    sigfillset(&mask);
    sigdelset(&mask, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
}

// The callback of the running installation. It was published before any
// record could enter this thread's pipe, and it is cleared only after the
// thread has ended.
ser_event_callback installed_callback(ser_vela_board *board) {
    std::lock_guard<std::mutex> guard(board->pipe_lock);
    return board->callback;
}

// Delivers records until the write end is closed and the pipe is empty, or
// the pipe fails. An interrupted read is not a failure. One read takes every
// record waiting, up to a batch, so that a busy pipe costs one system call
// per batch rather than per record; the callbacks still run one at a time,
// in order.
void deliver_events(ser_vela_board *board) {
    constexpr size_t kBatch = 64;
    ser::EventRecord records[kBatch];
    auto *bytes = reinterpret_cast<char *>(records);
    size_t filled = 0;
    for (;;) {
        ssize_t n = ::read(board->pipe_read_fd, bytes + filled, sizeof records - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a part record left over is dropped
        filled += static_cast<size_t>(n);
        const size_t whole = filled / sizeof(ser::EventRecord);
        const ser_event_callback callback = installed_callback(board);
        for (size_t i = 0; i < whole; ++i) {
            if (records[i].id == ser::kLinkRecord) {
                ser::deliver_link_change(board, records[i].value);
            } else if (callback != nullptr) {
                callback(records[i].id, records[i].value, records[i].callback_data);
            }
        }
        // Records are written whole, so a part record is not expected; should
        // one come, it is completed by the next read.
        const size_t rest = filled - whole * sizeof(ser::EventRecord);
        std::memmove(bytes, bytes + whole * sizeof(ser::EventRecord), rest);
        filled = rest;
    }
}

}  // namespace

bool ser_on_event_thread(const ser_vela_board *board) { return t_event_thread_board == board; }

namespace ser {

bool port1_analog(const ser_vela_board *board) {
    return (board->port_mode[0].load(std::memory_order_relaxed) & kModeAnalog) != 0;
}

void forget_bit_events(ser_vela_board *board, int port) {
    for (auto &id : board->bit_event_id[port - 1]) id.store(0, std::memory_order_relaxed);
}

void forget_port_events(ser_vela_board *board, int port) {
    board->byte_event_id[port - 1].store(0, std::memory_order_relaxed);
    forget_bit_events(board, port);
}

bool stop_requested(const ser_vela_board *board) {
    return board->reader_stop.load(std::memory_order_relaxed) != 0;
}

// Reached only when no whole line came: a time-out (rc 1) or a failure.
bool read_hung_up(int rc, time_t start_sec, long start_usec) {
    return rc < 0 || (rc == 1 && ms_since(start_sec, start_usec) < kHangupMs);
}

}  // namespace ser

SER_API int ser_vela_reset_board_data(ser_vela_board *board) {
    for (auto &mode : board->port_mode) mode.store(0, std::memory_order_relaxed);
    for (int port = 1; port <= ser::kPorts; ++port) ser::forget_port_events(board, port);
    return SER_SUCCESS;
}

SER_API void ser_vela_process_input(ser_vela_board *board, const char *line) {
    const size_t length = std::strlen(line);
    switch (ser::line_kind(line)) {
        case ser::LineKind::CheckAnswer:
            on_connection_answer(board);
            break;
        case ser::LineKind::PortValue:
            on_port_value(board, line, length);
            break;
        case ser::LineKind::BitLevel:
            on_bit_level(board, line, length);
            break;
        case ser::LineKind::AnalogValue:
            on_analog_value(board, line, length);
            break;
        case ser::LineKind::ByteReport:
            on_byte_report(board, line, length);
            break;
        case ser::LineKind::BitReport:
            on_bit_report(board, line, length);
            break;
        case ser::LineKind::Other:
            break;
    }
}

SER_API void *ser_vela_readthread(void *arg) {
    auto *board = static_cast<ser_vela_board *>(arg);
    block_all_signals();
    read_lines(board);
    // Exit handshake: the last touch of the record by this thread.
    ser_event_prewait(&board->reply_event);
    board->reader_stop.store(0, std::memory_order_relaxed);
    ser_event_broadcast(&board->reply_event);
    ser_event_release(&board->reply_event);
    return nullptr;
}

SER_API void ser_vela_dispatch_event(ser_vela_board *board, int event_id, int value) {
    if (ser_event_prewait(&board->notify_event) == 0) {
        board->last_event_id = event_id;
        board->last_event_value = value;
        ++board->event_seq;
        ser_event_broadcast(&board->notify_event);
        ser_event_release(&board->notify_event);
    }
    // A cheap test first; the one that counts is repeated under pipe_lock,
    // where the write end, the callback and its data belong to one
    // installation, or the write end is closed (-1): a record never goes
    // to a descriptor number that was closed, nor with another handler's data.
    if (board->handler_type.load(std::memory_order_relaxed) != SER_HANDLER_CALLBACK) return;
    std::lock_guard<std::mutex> guard(board->pipe_lock);
    if (board->pipe_write_fd < 0) return;
    const ser::EventRecord record{event_id, value, board->callback_data};
    // Non-blocking: when the pipe is full the record is lost for the callback
    // (waiters already have it) and the reader goes on at once.
    while (::write(board->pipe_write_fd, &record, sizeof record) < 0 && errno == EINTR) {
    }
}

SER_API void *ser_vela_eventthread(void *arg) {
    auto *board = static_cast<ser_vela_board *>(arg);
    block_all_signals_but_sigchld();
    t_event_thread_board = board;
    deliver_events(board);
    t_event_thread_board = nullptr;
    ::close(board->pipe_read_fd);
    // Exit handshake, after which this thread no longer touches the record.
    ser_event_prewait(&board->reply_event);
    board->event_thread.store(ser::kEventThreadNone);
    ser_event_broadcast(&board->reply_event);
    ser_event_release(&board->reply_event);
    return nullptr;
}

SER_API int ser_vela_create_eventthread(ser_vela_board *board) {
    ser_event_callback callback = nullptr;
    void *data = nullptr;
    {
        std::lock_guard<std::mutex> guard(board->pipe_lock);
        callback = board->callback;
        data = board->callback_data;
    }
    return ser::start_event_delivery(board, callback, data);
}

SER_API void ser_vela_close_eventthread(ser_vela_board *board, int no_wait) {
    // Whoever stops the thread may hold cmd_lock until it has ended: from
    // now on a call of the callback that waits for that lock gives up, and
    // one already waiting is woken to give up too.
    int running = ser::kEventThreadRunning;
    board->event_thread.compare_exchange_strong(running, ser::kEventThreadStopping);
    ser::mutex_wake_waiters(&board->cmd_lock);

    ser_event_prewait(&board->reply_event);
    {
        // The thread delivers what is still in the pipe, then sees its end.
        std::lock_guard<std::mutex> guard(board->pipe_lock);
        if (board->pipe_write_fd >= 0) ::close(board->pipe_write_fd);
        board->pipe_write_fd = -1;
    }
    // A thread that already ended (on a pipe failure) will not answer.
    while (no_wait == 0 && board->event_thread.load() == ser::kEventThreadStopping)
        ser_event_wait(&board->reply_event, nullptr);
    const bool ended = board->event_thread.load() == ser::kEventThreadNone;
    ser_event_release(&board->reply_event);

    if (!ended) return;
    // The removed callback and its data are never touched again.
    std::lock_guard<std::mutex> guard(board->pipe_lock);
    board->callback = nullptr;
    board->callback_data = nullptr;
}

namespace ser {

int start_event_delivery(ser_vela_board *board, ser_event_callback callback, void *data) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return SER_PIPE_ERROR;
    // Best effort: the default 64 KiB holds 4,096 records, too few for a
    // burst to a slow callback. A refusal (the per-user pipe limits) keeps
    // the default; the pages are only taken while records wait.
    ::fcntl(fds[1], F_SETPIPE_SZ, ser::kEventPipeBytes);
    const int flags = ::fcntl(fds[1], F_GETFL);
    if (flags < 0 || ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return SER_PIPE_ERROR;
    }
    board->pipe_read_fd = fds[0];
    ser_event_prewait(&board->reply_event);
    board->event_thread.store(kEventThreadRunning);
    ser_event_release(&board->reply_event);
    if (ser_thread_create(ser_vela_eventthread, board) != 0) {
        ser_event_prewait(&board->reply_event);
        board->event_thread.store(kEventThreadNone);
        ser_event_release(&board->reply_event);
        ::close(fds[0]);
        ::close(fds[1]);
        board->pipe_read_fd = -1;
        return SER_EVENTTHREAD_ERROR;
    }
    // Only now that the thread runs do records start to flow, and only with
    // this installation's callback and data.
    std::lock_guard<std::mutex> guard(board->pipe_lock);
    board->pipe_write_fd = fds[1];
    board->callback = callback;
    board->callback_data = data;
    return SER_SUCCESS;
}

}  // namespace ser
