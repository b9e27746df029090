// Private to the library: the board record and the helpers that the modules
// share. Nothing here is exported.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "ser_vela.h"

#define SER_INTERNAL __attribute__((visibility("hidden")))

namespace ser {

constexpr int kPorts = 3;
constexpr int kBits = 8;
constexpr int kChannels = 8;

// Port-mode bit of the analog type (1 << property 2), the one mode bit that
// other calls consult.
constexpr unsigned kModeAnalog = 4u;

// Reader thread: the line's read period and the longest line.
constexpr unsigned kReadPeriodMs = 1500;
constexpr int kLineBuffer = 20;

// One record in the event pipe, written with one write: ID, value and the
// caller's data word at its full width (16 bytes on 64-bit targets).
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
SER_INTERNAL timespec deadline_after(time_t now_sec, long now_usec, unsigned timeout_ms);
// Milliseconds from (now_sec, now_usec) to `deadline`, 0 once it has passed.
SER_INTERNAL unsigned ms_until(const timespec &deadline, time_t now_sec, long now_usec);
// The clock of every deadline: monotonic, as (seconds, microseconds).
SER_INTERNAL void monotonic_now(time_t *sec, long *usec);

}  // namespace ser

// The board handle. Fields that a thread reads without holding the lock that
// guards their writes are atomics; the others are guarded as noted.
struct ser_vela_board {
    // Guarded by reply_event; the reader reads reader_stop without the lock.
    std::atomic<int> reader_stop{0};
    int eventthread_stop = 0;
    int eventthread_alive = 0;  // 1 from creation until the event thread's last act
    std::atomic<int> verify_pending{0};

    // Written under cmd_lock, read without a lock one word at a time.
    std::atomic<unsigned> port_mode[ser::kPorts]{};

    // Reply mailboxes, guarded by reply_event.
    unsigned byte_ready = 0;
    int byte_value[ser::kPorts]{};
    unsigned bit_ready[ser::kPorts]{};
    unsigned bit_value[ser::kPorts]{};
    unsigned analog_ready = 0;
    int analog_value[ser::kChannels]{};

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

    // Event delivery. handler_type is read without a lock as a cheap test;
    // the pipe's write end and the data word are read and changed only
    // under pipe_lock, so that no record is ever written to a closed pipe.
    std::atomic<int> handler_type{0};
    std::atomic<ser_event_callback> callback{nullptr};
    std::mutex pipe_lock;
    void *callback_data = nullptr;
    int pipe_read_fd = -1;
    int pipe_write_fd = -1;
};

// The board's event thread marks itself so that calls which would wait for
// that thread can refuse to run on it.
SER_INTERNAL bool ser_on_event_thread(const ser_vela_board *board);
