// tx_queue.h - the board's outgoing bytes, in order, with their timing.
#ifndef VELA_SIM_TX_QUEUE_H
#define VELA_SIM_TX_QUEUE_H

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

namespace velasim {

using Clock = std::chrono::steady_clock;

// One piece of output. It goes out no sooner than `not_before`, and no
// sooner than `gap` after the previous piece's last byte went out.
struct Chunk {
    std::string bytes;
    Clock::time_point not_before{};
    Clock::duration gap{};
    bool completes_line = false;  // its last byte ends a board line (counted as sent)
    size_t sent = 0;
};

// A single wire: pieces leave strictly in order. With a byte time of zero
// every due piece goes out in one write; otherwise one byte leaves per byte
// time, and each write carries only the bytes whose time has come.
class TxQueue {
   public:
    struct Result {
        size_t lines_completed = 0;
        Clock::time_point next = Clock::time_point::max();  // when more becomes due
        bool blocked = false;  // the descriptor is full: wait for POLLOUT
    };

    void push(Chunk chunk);
    void clear();
    size_t bytes_queued() const { return bytes_; }
    Result flush(int fd, Clock::time_point now, Clock::duration byte_time);

   private:
    Clock::time_point ready_time(const Chunk &chunk) const;

    std::deque<Chunk> chunks_;
    size_t bytes_ = 0;
    Clock::time_point last_done_{};  // when the last byte written left the wire
};

}  // namespace velasim

#endif
