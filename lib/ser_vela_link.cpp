// Board driver: the link to the board. Notices when it goes down, tells the
// link handler, and (when asked to) reopens the line, resets and checks the
// board and restores what the library knows of its set-up.
#include <pthread.h>
#include <signal.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <new>

#include "ser_vela_internal.h"

namespace ser {

// Runs the link handler on a thread of its own while no event callback is
// installed: one change at a time, in order, never on the reader. Plain
// POSIX threads and a fixed ring, so that no standard-library template
// leaks into the library's exported symbols.
class LinkNotifier {
   public:
    explicit LinkNotifier(ser_vela_board *board) : board_(board) {}
    ~LinkNotifier() { stop(); }
    LinkNotifier(const LinkNotifier &) = delete;
    LinkNotifier &operator=(const LinkNotifier &) = delete;

    bool start() {
        started_ = pthread_create(&thread_, nullptr, &LinkNotifier::run, this) == 0;
        return started_;
    }
    // False when the ring is full: the handler is that far behind.
    bool post(int up) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (count_ == kRing) return false;
            ring_[(first_ + count_) % kRing] = up;
            ++count_;
        }
        changed_.notify_one();
        return true;
    }
    bool runs_here() const { return started_ && pthread_equal(pthread_self(), thread_) != 0; }
    // Ends the thread once it has told what is pending. By one thread only.
    void stop() {
        if (!started_ || joined_) return;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stop_ = true;
        }
        changed_.notify_one();
        pthread_join(thread_, nullptr);
        joined_ = true;
    }

   private:
    static constexpr size_t kRing = 64;

    // Delivers what is pending, also after a stop request, then ends.
    static void *run(void *self) {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        static_cast<LinkNotifier *>(self)->deliver();
        return nullptr;
    }
    void deliver() {
        std::unique_lock<std::mutex> hold(mutex_);
        for (;;) {
            changed_.wait(hold, [this] { return stop_ || count_ > 0; });
            if (count_ == 0) return;
            const int up = ring_[first_];
            first_ = (first_ + 1) % kRing;
            --count_;
            hold.unlock();
            deliver_link_change(board_, up);
            hold.lock();
        }
    }

    ser_vela_board *board_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int ring_[kRing]{};
    size_t first_ = 0;
    size_t count_ = 0;
    bool stop_ = false;
    bool started_ = false;
    bool joined_ = false;
    pthread_t thread_{};
};

}  // namespace ser

ser_vela_board::ser_vela_board() = default;
ser_vela_board::~ser_vela_board() = default;

namespace {

constexpr unsigned kFirstPauseMs = 100;
constexpr unsigned kLongestPauseMs = 2000;
// The connection check of a reconnect waits the board's time-out, or this
// long when the time-out is 0 (no limit): a device that is there but whose
// board stays silent must not end the tries.
constexpr unsigned kCheckFallbackMs = 1000;

// Errors of a write that mean the device (or the connection) is gone, not
// that this one write failed.
bool device_gone(int error) {
    switch (error) {
        case EIO:
        case ENXIO:
        case ENODEV:
        case EPIPE:
        case ECONNRESET:
        case ECONNABORTED:
        case ENOTCONN:
        case ESHUTDOWN:
        case ETIMEDOUT:
            return true;
        default:
            return false;
    }
}

// Tells the link handler, if one is set: through the event pipe, in order
// with the events, while a callback is installed; else on the link thread.
void announce(ser_vela_board *board, int up) {
    {
        std::lock_guard<std::mutex> hold(board->link_lock);
        if (board->link_callback == nullptr || board->link_closing) return;
    }
    if (board->handler_type.load() == SER_HANDLER_CALLBACK) {
        std::lock_guard<std::mutex> hold(board->pipe_lock);
        const ser::EventRecord record{ser::kLinkRecord, up, nullptr};
        if (board->pipe_write_fd >= 0 &&
            ::write(board->pipe_write_fd, &record, sizeof record) == sizeof record)
            return;
    }
    // No callback, or its pipe is full: the link thread takes the change.
    // Without memory or a thread for it, the change goes untold.
    std::lock_guard<std::mutex> hold(board->link_lock);
    if (board->link_closing) return;
    if (!board->link_notifier) {
        auto *notifier = new (std::nothrow) ser::LinkNotifier(board);
        if (notifier == nullptr) return;
        board->link_notifier.reset(notifier);
        if (!notifier->start()) {
            board->link_notifier.reset();
            return;
        }
    }
    board->link_notifier->post(up);
}

// ---- one try at reconnecting ------------------------------------------------

// A line opened for a try, closed again unless it is handed to the board.
struct FreshLine {
    ser_serial_line line{};
    bool open = false;
    FreshLine() = default;
    FreshLine(const FreshLine &) = delete;
    FreshLine &operator=(const FreshLine &) = delete;
    ~FreshLine() {
        if (open) ser_serial_close(&line);
    }
};

// Writes one command on a line that is not yet the board's (no other
// thread writes on it): the same commands that the calls send.
bool send_on(ser_serial_line *line, const ser::Command &command) {
    return command.length > 0 &&
           ser_serial_write(line, command.text, command.length) == command.length;
}

unsigned check_budget_ms(const ser_vela_board *board) {
    const auto timeout = static_cast<unsigned>(board->timeout_ms.load());
    return timeout != 0 ? timeout : kCheckFallbackMs;
}

// Sends the connection check on the new line and reads it until the answer
// comes, the budget is spent, the line fails or close asks to stop. Other
// lines are stale and dropped.
bool check_connection(ser_vela_board *board, ser_serial_line *line) {
    if (!send_on(line, ser::check_command())) return false;
    time_t start_sec = 0;
    long start_usec = 0;
    ser::monotonic_now(&start_sec, &start_usec);
    const long budget = static_cast<long>(check_budget_ms(board));
    while (!ser::stop_requested(board) && ser::ms_since(start_sec, start_usec) < budget) {
        time_t read_sec = 0;
        long read_usec = 0;
        ser::monotonic_now(&read_sec, &read_usec);
        char text[ser::kLineBuffer];
        int count = 0;
        const int rc = ser_serial_readline(line, text, sizeof text, &count);
        if (rc == 0 && count > 0 && ser::line_kind(text) == ser::LineKind::CheckAnswer) return true;
        if (ser::read_hung_up(rc, read_sec, read_usec)) return false;
    }
    return false;
}

// Port modes that differ from the reset state, then every registered event.
bool restore_configuration(ser_vela_board *board, ser_serial_line *line) {
    for (int port = 1; port <= ser::kPorts; ++port) {
        const unsigned mode = board->port_mode[port - 1].load();
        if ((mode & ser::kModeBufferDisabled) != 0 &&
            !send_on(line, ser::buffer_command(port, true)))
            return false;
        if ((mode & ser::kModeOutput) != 0 && !send_on(line, ser::direction_command(port, 1)))
            return false;
        if ((mode & ser::kModeAnalog) != 0 && !send_on(line, ser::type_command(port, true)))
            return false;
    }
    for (int port = 1; port <= ser::kPorts; ++port) {
        if (board->byte_event_id[port - 1].load() != 0) {
            if (!send_on(line, ser::byte_event_command(port, true))) return false;
            continue;
        }
        for (int bit = 0; bit < ser::kBits; ++bit) {
            if (board->bit_event_id[port - 1][bit].load() != 0 &&
                !send_on(line, ser::bit_event_command(port, bit, true)))
                return false;
        }
    }
    return true;
}

// The values last written to ports that are outputs, in the order written.
bool restore_outputs(ser_vela_board *board, ser_serial_line *line) {
    for (const auto &entry : board->outputs) {
        if ((board->port_mode[entry.port - 1].load() & ser::kModeOutput) == 0) continue;
        const bool sent = send_on(
            line,
            entry.bit < 0 ? ser::output_byte_command(entry.port, static_cast<unsigned>(entry.value))
                          : ser::output_bit_command(entry.port, entry.bit, entry.value));
        if (!sent) return false;
    }
    return true;
}

// Reopens, resets, checks and restores; on success the new line replaces
// the board's and the link is up. Holds cmd_lock while restoring, so that no
// configuration call interleaves with the restore, and output_lock, so that
// an output write lands either before the record is replayed or after the
// line is handed over.
bool try_reconnect(ser_vela_board *board) {
    FreshLine fresh;
    if (ser_serial_open(&fresh.line, board->device_path.c_str(), board->device_speed) !=
        SER_SUCCESS)
        return false;
    fresh.open = true;
    if (ser_serial_timeout(&fresh.line, ser::kReadPeriodMs) != SER_SUCCESS) return false;
    ::tcflush(fresh.line.fd, TCIFLUSH);  // stale bytes would spoil the check's answer
    // A command cut short on the lost line may have reached the board: an
    // empty line ends it first, so that the reset is taken whole.
    if (!send_on(&fresh.line, ser::reset_after_cut_command()) ||
        !check_connection(board, &fresh.line))
        return false;

    int budget = static_cast<int>(check_budget_ms(board));
    if (ser_mutex_wait(&board->cmd_lock, &budget) != 0) return false;
    bool restored = restore_configuration(board, &fresh.line);
    {
        std::lock_guard<std::mutex> outputs(board->output_lock);
        if (restored && board->reconnect_mode.load() == 2)
            restored = restore_outputs(board, &fresh.line);
        if (restored) {
            std::unique_lock<std::shared_mutex> hold(board->line_lock);
            board->serial = fresh.line;
            fresh.open = false;
            board->link_up.store(1);
        }
    }
    ser_mutex_release(&board->cmd_lock);
    return restored;
}

// Waits `pause_ms` unless close asks the reader to stop first (its request
// broadcasts reply_event). False when asked to stop.
bool pause_unless_stopped(ser_vela_board *board, unsigned pause_ms) {
    if (ser_event_prewait(&board->reply_event) != 0) return !ser::stop_requested(board);
    int left = static_cast<int>(pause_ms);
    while (!ser::stop_requested(board)) {
        if (ser_event_wait(&board->reply_event, &left) != 0) break;
    }
    ser_event_release(&board->reply_event);
    return !ser::stop_requested(board);
}

}  // namespace

namespace ser {

void OutputLog::erase_if(bool (*match)(const Entry &, int, int), int port, int bit) {
    const auto last = std::remove_if(entries_.begin(),
                                     entries_.begin() + static_cast<long>(count_),
                                     [&](const Entry &entry) { return match(entry, port, bit); });
    count_ = static_cast<size_t>(last - entries_.begin());
}

void OutputLog::record(int port, int bit, int value) {
    if (bit < 0) {
        erase_if([](const Entry &e, int p, int) { return e.port == p; }, port, bit);
    } else {
        erase_if([](const Entry &e, int p, int b) { return e.port == p && e.bit == b; }, port, bit);
    }
    entries_[count_++] = Entry{port, bit, value};  // at most one byte and eight bits a port
}

bool remember_device(ser_vela_board *board, const char *path, unsigned speed) {
    try {
        board->device_path = path;
    } catch (...) {
        return false;
    }
    board->device_speed = speed;
    return true;
}

// Writes fail from now on (fd -1). A device that comes back finds its old
// name free.
void close_line(ser_vela_board *board) {
    std::unique_lock<std::shared_mutex> hold(board->line_lock);
    if (board->serial.fd < 0) return;
    ser_serial_close(&board->serial);
    board->serial.fd = -1;
}

bool link_refuses(const ser_vela_board *board) {
    return board->link_up.load() == 0 && board->reconnect_mode.load() != 0;
}

int write_line(ser_vela_board *board, const char *text, int length) {
    if (link_refuses(board)) return SER_SERIAL_ERROR;
    int error = 0;
    int sent = 0;
    {
        std::shared_lock<std::shared_mutex> hold(board->line_lock);
        // A short write is carried on before any other command starts: a
        // command goes out whole, or the line counts as hung up.
        std::lock_guard<std::mutex> alone(board->write_lock);
        while (board->serial.fd >= 0 && sent < length) {
            const int n = ser_serial_write(&board->serial, text + sent, length - sent);
            if (n <= 0) {
                error = errno;
                break;
            }
            sent += n;
        }
        if (sent == length) return SER_SUCCESS;
    }
    // Part of the command went out and the rest cannot: the next command
    // would be glued to that part, so the line counts as hung up.
    if (sent > 0 || device_gone(error)) link_lost(board);
    return SER_SERIAL_ERROR;
}

void link_lost(ser_vela_board *board) {
    int up = 1;
    if (board->link_up.compare_exchange_strong(up, 0)) announce(board, 0);
}

void link_restored(ser_vela_board *board) {
    int up = 0;
    if (board->link_up.compare_exchange_strong(up, 1)) announce(board, 1);
}

void reconnect(ser_vela_board *board) {
    close_line(board);
    unsigned pause_ms = kFirstPauseMs;
    while (board->reconnect_mode.load() != 0 && pause_unless_stopped(board, pause_ms)) {
        if (board->reconnect_mode.load() == 0) return;
        if (try_reconnect(board)) {
            announce(board, 1);
            return;
        }
        pause_ms = std::min(pause_ms * 2, kLongestPauseMs);
    }
}

void deliver_link_change(ser_vela_board *board, int up) {
    ser_vela_link_callback callback = nullptr;
    void *data = nullptr;
    {
        std::lock_guard<std::mutex> hold(board->link_lock);
        callback = board->link_callback;
        data = board->link_data;
    }
    if (callback != nullptr) callback(board, up, data);
}

bool on_link_thread(const ser_vela_board *board) {
    auto *self = const_cast<ser_vela_board *>(board);
    std::lock_guard<std::mutex> hold(self->link_lock);
    return self->link_notifier && self->link_notifier->runs_here();
}

void stop_link_thread(ser_vela_board *board) {
    ser::LinkNotifier *notifier = nullptr;
    {
        std::lock_guard<std::mutex> hold(board->link_lock);
        board->link_closing = true;
        notifier = board->link_notifier.get();
    }
    // Joined without link_lock, which the running handler may need. The
    // notifier stays in the record meanwhile (nothing replaces it once
    // closing is set), so that the handler's own close is still refused.
    if (notifier != nullptr) notifier->stop();
    std::lock_guard<std::mutex> hold(board->link_lock);
    board->link_notifier.reset();
}

}  // namespace ser

SER_API int ser_vela_set_reconnect(ser_vela_board *board, int mode) {
    if (board == nullptr) return ser::refuse(SER_INVALID_HANDLE);
    if (mode < 0 || mode > 2) return ser::refuse(SER_NOT_SUPPORTED);
    board->reconnect_mode.store(mode);
    return SER_SUCCESS;
}

SER_API int ser_vela_link_state(ser_vela_board *board) {
    if (board == nullptr) return ser::refuse(SER_INVALID_HANDLE);
    return board->link_up.load();
}

SER_API int ser_vela_set_link_handler(ser_vela_board *board,
                                      ser_vela_link_callback callback,
                                      void *data) {
    if (board == nullptr) return ser::refuse(SER_INVALID_HANDLE);
    std::lock_guard<std::mutex> hold(board->link_lock);
    board->link_callback = callback;
    board->link_data = callback != nullptr ? data : nullptr;
    return SER_SUCCESS;
}
