// Private to the library: the board record and the helpers that the modules
// share. Nothing here is exported (the library's symbols are hidden unless
// marked SER_API).
//
// ---- Concurrency map ---------------------------------------------------------
//
// Threads of one board:
//   callers      any application thread: configuration, I/O, wait_event,
//                close. Requests write their command and then sleep on
//                reply_event until the reader has filled their mailbox.
//   reader       ser_vela_readthread, one per open board, from open to close:
//                the only thread that reads the line. It fills the reply
//                mailboxes, dispatches events (notify_event, then a record
//                into the event pipe) and, with reconnection on, closes and
//                reopens the line.
//   event thread ser_vela_eventthread, while a callback handler is installed:
//                reads records from the pipe and runs the callback (and the
//                link handler, for link records).
//   link thread  started on first need: runs the link handler when no
//                callback handler is installed. Close stops it, after its
//                running handler and the changes already queued, before
//                it stops the reader and closes the line.
//
// What each lock guards:
//   cmd_lock     (ser_mutex, waits within the board's time-out) configuration
//                writes: port_mode, the event tables, handler_type,
//                timeout_ms; starting and stopping the event thread; the
//                restore after a reconnect.
//   reply_event  the reply mailboxes, the reader_stop handshake and the
//                event thread's exit handshake (event_thread).
//   notify_event last_event_id, last_event_value, event_seq.
//   pipe_lock    pipe_write_fd, callback, callback_data.
//   output_lock  the output log, and the order of output writes on the line.
//   line_lock    the line's record `serial`: shared for every write,
//                exclusive for closing or replacing it (the reader, and
//                close once the reader has stopped).
//   write_lock   one command's bytes on the line at a time, so that a short
//                write is carried on before another command starts.
//   link_lock    link_callback, link_data, link_notifier, link_closing.
//
// Nesting order (a thread holding one may take only those after it):
//   cmd_lock -> output_lock -> reply_event -> line_lock -> write_lock
//   cmd_lock -> output_lock -> reply_event -> pipe_lock, link_lock
// Requests (exchange) and close (stop_reader) write while holding
// reply_event, so the write's shared line_lock nests inside it. Closing the
// event thread takes reply_event and then pipe_lock, under cmd_lock.
// write_lock, pipe_lock and link_lock are leaves, and notify_event is
// taken alone: nothing is taken while holding them, and they are never
// held while a handler runs or while anyone waits for a thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "ser_vela.h"

namespace ser {

constexpr int kPorts = 3;
constexpr int kBits = 8;
constexpr int kChannels = 8;

// Port-mode bits, one per property.
constexpr unsigned kModeBufferDisabled = 1u << SER_PROPERTY_BUFFER;
constexpr unsigned kModeOutput = 1u << SER_PROPERTY_DIRECTION;
constexpr unsigned kModeAnalog = 1u << SER_PROPERTY_TYPE;

// The event thread's life, one word (ser_vela_board::event_thread).
enum EventThreadState : int {
    kEventThreadNone = 0,      // no thread, or its last act is done
    kEventThreadRunning = 1,   // from creation until asked to stop
    kEventThreadStopping = 2,  // asked to stop; its calls refuse to wait for cmd_lock
};

// Reader thread: the line's read period and the longest line.
constexpr unsigned kReadPeriodMs = 1500;
constexpr int kLineBuffer = 20;
// A read that brings nothing this much sooner than the read period did not
// wait for the period: the device has hung up (or fails at once).
constexpr long kHangupMs = 500;
// Whether a line read (ser_serial_readline's result `rc`, begun at
// (start_sec, start_usec) on the monotonic clock) says that the line hung
// up: the read failed, or it brought no whole line much sooner than the read
// period (ser_vela_helper.cpp).
bool read_hung_up(int rc, time_t start_sec, long start_usec);

// ---- The board's language, host side (ser_vela_protocol.cpp) ------------------
// Every command is built, and every board line classified and read, by one
// function here: a change to a command is one change.

// One formatted command, written with one write of its full length so that
// the commands of different threads never mix on the line.
struct Command {
    char text[16];
    int length;
};

// Resets the board: every port a buffered digital input, no events.
Command reset_command();
// The reset after a reconnect: an empty line first ends a command that the
// lost line may have cut short, so that the reset is taken whole.
Command reset_after_cut_command();
// The connection check; the board answers with a check answer line.
Command check_command();
// Port settings: tri-state buffer disabled or enabled, direction (`output`
// 0 or 1), analog or digital.
Command buffer_command(int port, bool disabled);
Command direction_command(int port, int output);
Command type_command(int port, bool analog);
// Outputs: a whole byte, or one bit (`level` 0 or 1).
Command output_byte_command(int port, unsigned value);
Command output_bit_command(int port, int bit, int level);
// Requests; the board answers with a port value, bit level or analog line.
Command input_byte_command(int port);
Command input_bit_command(int port, int bit);
Command input_analog_command(int channel);
// Watching a port's byte, or one bit, for changes (or no longer).
Command byte_event_command(int port, bool watch);
Command bit_event_command(int port, int bit, bool watch);
// What a request (check or read) asks for, in words, for the detail of its
// time-out: "the read of port 2".
void describe_request(const Command &request, char *what, size_t size);

// The kinds of line the board sends.
enum class LineKind {
    CheckAnswer,  // the answer to the connection check
    PortValue,    // the answer to a byte read
    BitLevel,     // the answer to a bit read
    AnalogValue,  // the answer to an analog read
    ByteReport,   // a watched port's byte changed
    BitReport,    // a watched bit changed
    Other,        // anything else, and the empty line of a CR LF pair
};
LineKind line_kind(const char *line);

// The fields of a port line (value answer, byte report). False for a short
// line or a port out of range.
struct PortByte {
    int port;
    int value;
};
bool parse_port_byte(const char *line, size_t length, PortByte &out);
// The fields of a bit line (level answer, bit report). False for a short
// line or a port or bit out of range.
struct PortBit {
    int port;
    int bit;
    int level;
};
bool parse_port_bit(const char *line, size_t length, PortBit &out);
// The fields of an analog answer. False for a short line or a channel out
// of range.
struct AnalogValue {
    int channel;
    int value;
};
bool parse_analog_value(const char *line, size_t length, AnalogValue &out);

// One record in the event pipe, written with one write: ID, value and the
// caller's data word at its full width (16 bytes on 64-bit targets). An ID
// of kLinkRecord (never an event's: those are above 0) carries a change of
// the link instead, 1 up or 0 down as its value, for the link handler.
constexpr int32_t kLinkRecord = 0;
struct EventRecord {
    int32_t id;
    int32_t value;
    void *callback_data;
};

// The event pipe's size: room for 16,384 records, so that a burst of 10,000
// reports waits whole for a callback that takes 20 us each (the reader
// queues them far faster than such a callback takes them).
constexpr int kEventPipeBytes = 16384 * static_cast<int>(sizeof(EventRecord));

// Absolute deadline `timeout_ms` (read as unsigned) after the time (sec, usec):
// the milliseconds are split into whole seconds and a nanosecond part whose
// carry moves into the seconds.
timespec deadline_after(time_t now_sec, long now_usec, unsigned timeout_ms);
// Milliseconds from (now_sec, now_usec) to `deadline`, 0 once it has passed.
unsigned ms_until(const timespec &deadline, time_t now_sec, long now_usec);
// The clock of every deadline: monotonic, as (seconds, microseconds).
void monotonic_now(time_t *sec, long *usec);
// Milliseconds on that clock since (sec, usec).
long ms_since(time_t sec, long usec);

// The output values written to the board, the last one of each port byte
// and bit, in the order they were written, so that a reconnect can drive
// them again. A byte write replaces the port's entries; a bit write replaces
// that bit's entry. Fixed room: no allocation on the output path.
class OutputLog {
   public:
    struct Entry {
        int port;
        int bit;  // -1: the whole byte
        int value;
    };
    void record(int port, int bit, int value);
    void clear() { count_ = 0; }
    const Entry *begin() const { return entries_.data(); }
    const Entry *end() const { return entries_.data() + count_; }

   private:
    void erase_if(bool (*match)(const Entry &, int, int), int port, int bit);
    std::array<Entry, kPorts *(kBits + 1)> entries_{};
    size_t count_ = 0;
};

class LinkNotifier;

// Whether port 1, the only port with an analog side, is analog now.
bool port1_analog(const ser_vela_board *board);
// Forgets the bit events of a port (1-based), or all its events: the byte
// event and the bit events. Under cmd_lock (or before the reader runs).
void forget_bit_events(ser_vela_board *board, int port);
void forget_port_events(ser_vela_board *board, int port);
// Whether close has asked the reader thread to stop.
bool stop_requested(const ser_vela_board *board);

// ser_mutex_wait that also gives up, with -1, once `*word` equals
// `cancel_value`: at once when it already does, or as soon as
// mutex_wake_waiters runs after it was set. A null `word` never cancels.
int mutex_wait_unless(ser_mutex *lock,
                      int *timeout_ms,
                      const std::atomic<int> *word,
                      int cancel_value);
// Wakes every thread waiting for `lock`, so that each re-tests its cancel
// word; set the word first.
void mutex_wake_waiters(ser_mutex *lock);

// The reply mailboxes: the reader stores an answer and sets its ready bit,
// the request that armed it takes the value and clears the bit.
struct ReplyMailboxes {
    unsigned byte_ready = 0;  // bit p: port p + 1
    int byte_value[kPorts]{};
    unsigned bit_ready[kPorts]{};  // bit b: bit b of the port
    unsigned bit_value[kPorts]{};
    unsigned analog_ready = 0;  // bit c: channel c
    int analog_value[kChannels]{};

    bool operator==(const ReplyMailboxes &) const = default;
};

}  // namespace ser

// The board handle. Fields that a thread reads without holding the lock that
// guards their writes are atomics; the others are guarded as noted. The
// reply mailboxes (the base) are guarded by reply_event.
struct ser_vela_board : ser::ReplyMailboxes {
    // Written under reply_event; the reader reads reader_stop without the lock.
    std::atomic<int> reader_stop{0};
    // ser::EventThreadState. Set to running under reply_event when the
    // thread is created, moved from running to stopping by whoever stops it
    // (before it waits under reply_event), and set to none under reply_event,
    // with a broadcast, by the thread's last act. The event thread's own
    // calls read it without a lock.
    std::atomic<int> event_thread{ser::kEventThreadNone};
    std::atomic<int> verify_pending{0};

    // Written under cmd_lock, read without a lock one word at a time.
    std::atomic<unsigned> port_mode[ser::kPorts]{};

    // Event tables: written under cmd_lock, read by the reader without a lock.
    std::atomic<int> byte_event_id[ser::kPorts]{};
    std::atomic<int> bit_event_id[ser::kPorts][ser::kBits]{};

    std::atomic<int> timeout_ms{1000};

    ser_serial_line serial{};
    ser_mutex cmd_lock{};
    ser_event reply_event{};
    ser_event notify_event{};

    // Latest hardware event, guarded by notify_event. event_seq counts
    // dispatches, so that a waiter tells a new event from a spurious wake-up.
    int last_event_id = 0;
    int last_event_value = 0;
    unsigned long event_seq = 0;

    // Event delivery. handler_type changes under cmd_lock and is read
    // without a lock as a cheap test. The pipe's write end, the callback and
    // its data are published together under pipe_lock once the event thread
    // runs, and the dispatcher writes a record only while it holds that lock
    // and sees an open write end: a record reaches only the installation
    // that was current when it was dispatched, never a closed pipe. The
    // callback and data are cleared only after that installation's thread
    // has ended. pipe_lock is never held while a callback runs or while
    // anyone waits for the event thread.
    std::atomic<int> handler_type{0};
    std::mutex pipe_lock;
    ser_event_callback callback = nullptr;
    void *callback_data = nullptr;
    int pipe_write_fd = -1;
    int pipe_read_fd = -1;  // set before the event thread starts; used by it alone

    // The link. link_up and reconnect_mode are read without a lock. The
    // line's record (`serial`) is replaced or closed by the reader, and
    // closed by close, under line_lock held exclusively; every write holds
    // it shared, so no write ever uses a line that is being closed. Lock
    // order: cmd_lock, then output_lock, then line_lock (see the map at the
    // top).
    std::atomic<int> link_up{1};
    std::atomic<int> reconnect_mode{0};
    std::shared_mutex line_lock;
    std::mutex write_lock;    // held for the whole of one command's write
    std::string device_path;  // as given to open, for reopening
    unsigned device_speed = 0;
    std::mutex output_lock;  // orders output writes with their record
    ser::OutputLog outputs;
    std::mutex link_lock;
    ser_vela_link_callback link_callback = nullptr;
    void *link_data = nullptr;
    std::unique_ptr<ser::LinkNotifier> link_notifier;  // started on first need
    bool link_closing = false;  // set by close: no change is told from then on

    ser_vela_board();
    ~ser_vela_board();
};

// The board's event thread marks itself so that calls which would wait for
// that thread can refuse to run on it.
bool ser_on_event_thread(const ser_vela_board *board);

// The link (ser_vela_link.cpp).
namespace ser {
// Remembers where the board is, for reopening. False when out of memory.
bool remember_device(ser_vela_board *board, const char *path, unsigned speed);
// True while calls that would send must fail at once: the link is down
// with reconnection on.
bool link_refuses(const ser_vela_board *board);
// Writes one command on the board's line. SER_SUCCESS or SER_SERIAL_ERROR;
// a write error that means the device is gone takes the link down.
int write_line(ser_vela_board *board, const char *text, int length);
// The link goes down (the first caller tells the handler) or comes back.
void link_lost(ser_vela_board *board);
void link_restored(ser_vela_board *board);
// The reader's part while the link is down with reconnection on: closes the
// line, then tries to reopen and restore it, pausing 100 ms before the
// first try and doubling up to 2 s, until it is up, reconnection is turned
// off or close asks the reader to stop.
void reconnect(ser_vela_board *board);
// Runs the link handler for a change (event thread or link thread).
void deliver_link_change(ser_vela_board *board, int up);
// Whether the calling thread is the board's link thread.
bool on_link_thread(const ser_vela_board *board);
// Stops the link thread for close: from now on no change is told (none
// that close itself causes either); a handler already running and the
// changes already queued are waited for.
void stop_link_thread(ser_vela_board *board);
// Closes the board's line under line_lock, unless it is closed already:
// writes fail from now on until a new line is handed over.
void close_line(ser_vela_board *board);
}  // namespace ser

// The detail of a failed call (ser_vela_error_detail), thread-local: set at
// the failure site of the call that is about to return the failure, never
// by a call that succeeds (ser_vela.cpp).
namespace ser {
__attribute__((format(printf, 1, 2))) void set_detail(const char *format, ...);
// Sets the detail to the code's short reason and returns the code: for a
// call refused for its arguments or for a reason the code tells whole.
int refuse(int code);
// The detail and code of a call refused while the link is down.
int link_down(ser_vela_board *board);
// Whether a network line's peer has closed the connection; `*said` gets the
// first line of text it sent (empty for none), as a refusal arrives, read to
// its end from what is still buffered. Only while no other thread reads the
// line. False for a terminal device (ser_serial_net.cpp).
bool peer_closed(ser_serial_line *line, std::string *said);
// Whether a server's refusal says that its device is in use.
bool says_in_use(const std::string &said);
}  // namespace ser

namespace ser {
// Creates the event pipe and thread and, once the thread runs, publishes the
// pipe with `callback` and `data`. SER_SUCCESS, SER_PIPE_ERROR or
// SER_EVENTTHREAD_ERROR (nothing published, nothing left open).
int start_event_delivery(ser_vela_board *board, ser_event_callback callback, void *data);
}  // namespace ser
