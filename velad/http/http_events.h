// http_events.h - the state that the HTTP face's event streams carry, and
// each stream's share of it.
//
// The hub keeps the latest value of every item of every board: its link,
// the byte of each port and the last sample of each analog channel. The
// boards' observers set them (copy and return, under the hub's lock). Each
// open stream has a table of its own with one slot per item, holding the
// items that changed since the stream last took a batch: a change overwrites
// the slot, so a stream that writes slowly (its reader is slow) gets the
// latest value of each item, never a growing queue, and the work of an
// observer does not depend on how any stream is doing. A stream starts with
// every known item in its table, so the current state comes first.
//
// Events are written in the order the changes happened (the latest change
// of each item), each as
//   id: N          counting up from 1 on each stream
//   event: port    {"board": "bench1", "port": 3, "value": 60}
//   event: analog  {"board": "bench1", "channel": 0, "value": 2048}
//   event: link    {"board": "bench1", "link": "up"}
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/board_core.h"

namespace velad {

class EventHub {
   public:
    class Stream;

    // Streams of `board_names` (valid board names: no JSON escaping), at
    // most `max_streams` open at once.
    EventHub(std::vector<std::string> board_names, size_t max_streams);
    ~EventHub();
    EventHub(const EventHub &) = delete;
    EventHub &operator=(const EventHub &) = delete;

    // ---- the observers' side: copy, wake the streams, return ----
    void set_link(size_t board, bool up);
    // Told only when the byte differs from the one last known.
    void set_port(size_t board, int port, int value);
    // Every sample is told: plots want the steady beat.
    void set_analog(size_t board, int channel, int value);
    // Fills in what no observer has told yet, from a snapshot taken after
    // the observer was added (an observer's word is newer).
    void seed(size_t board, const CoreSnapshot &snapshot);

    // ---- streams ----
    // A new stream with the current state in its table; null when
    // max_streams are open or the hub has stopped.
    std::unique_ptr<Stream> open_stream();
    size_t open_streams() const;
    // Wakes every stream; each then ends (Stream::wait returns stopped).
    void stop();

    class Stream {
       public:
        ~Stream();  // leaves the hub
        Stream(const Stream &) = delete;
        Stream &operator=(const Stream &) = delete;

        enum class Wake { news, timeout, stopped };
        // Sleeps until an item of the table changes, `deadline` passes, or
        // the hub stops.
        Wake wait(std::chrono::steady_clock::time_point deadline);
        bool stopped() const;
        // The pending items as events, oldest change first, and an empty
        // table. Empty when nothing is pending.
        std::string take_batch();

       private:
        friend class EventHub;
        explicit Stream(EventHub &hub);
        EventHub &hub_;
        std::vector<uint64_t> pending_;  // per slot: the change's sequence number, 0 none
        uint64_t next_id_ = 1;           // the stream's own; only its writer uses it
    };

   private:
    struct Slot {
        int value = -1;  // -1 unknown
        uint64_t seq = 0;
        bool told = false;  // set by an observer (a seed then leaves it)
    };
    static constexpr size_t kSlotsPerBoard = 1 + kPorts + kChannels;
    static size_t link_slot(size_t board) { return board * kSlotsPerBoard; }
    static size_t port_slot(size_t board, int port) {
        return board * kSlotsPerBoard + static_cast<size_t>(port);
    }
    static size_t analog_slot(size_t board, int channel) {
        return board * kSlotsPerBoard + 1 + kPorts + static_cast<size_t>(channel);
    }
    // Under lock_: the new value into the slot and every stream's table.
    void store(size_t slot, int value);
    void format_event(size_t slot, int value, uint64_t id, std::string &out) const;

    const std::vector<std::string> boards_;
    const size_t max_streams_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::vector<Slot> slots_;  // under lock_
    uint64_t last_seq_ = 0;    // under lock_
    std::vector<Stream *> streams_;
    bool stopped_ = false;
};

}  // namespace velad
