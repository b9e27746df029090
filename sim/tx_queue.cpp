/*
 * Sends the board's output queue to a descriptor in order. push adds chunks and keeps a running
 * byte count. flush works from the front chunk; each waits for its ready_time. When paced, a write
 * carries only the bytes whose whole byte times have passed since the later of that time and
 * last_done_. last_done_ carries the wire's end time from one call to the next, so gaps and pacing
 * hold across calls. Callers flush again at result.next, or on POLLOUT when blocked.
 */
#include "tx_queue.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velasim {

void TxQueue::push(Chunk chunk) {
    // Empty chunks are dropped, so their completes_line is never counted.
    if (chunk.bytes.empty()) return;
    bytes_ += chunk.bytes.size();
    chunks_.push_back(std::move(chunk));
}

void TxQueue::clear() {
    chunks_.clear();
    bytes_ = 0;
}

Clock::time_point TxQueue::ready_time(const Chunk &chunk) const {
    if (chunk.sent > 0) return last_done_;  // the rest of a piece follows at once
    return std::max(chunk.not_before, last_done_ + chunk.gap);
}

TxQueue::Result TxQueue::flush(int fd, Clock::time_point now, Clock::duration byte_time) {
    Result result;
    const bool paced = byte_time > Clock::duration::zero();
    while (!chunks_.empty()) {
        Chunk &chunk = chunks_.front();
        const Clock::time_point ready = ready_time(chunk);
        if (ready > now) {
            result.next = ready;
            return result;
        }
        size_t count = chunk.bytes.size() - chunk.sent;
        Clock::time_point start = ready;
        if (paced) {
            // A byte reaches the host when its last bit has crossed the wire.
            start = std::max(ready, last_done_);
            const auto due =
                static_cast<size_t>(std::max<Clock::rep>(0, (now - start) / byte_time));
            if (due == 0) {
                result.next = start + byte_time;
                return result;
            }
            count = std::min(count, due);
        }
        const ssize_t written = ::write(fd, chunk.bytes.data() + chunk.sent, count);
        if (written < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                result.blocked = true;
            } else {
                clear();  // the line is gone: nothing more can leave
            }
            return result;
        }
        const auto n = static_cast<size_t>(written);
        chunk.sent += n;
        bytes_ -= n;
        // Paced, three bytes at 1 ms from start t put last_done_ at t+3 ms, not at now, so later
        // bytes keep the line speed.
        last_done_ = paced ? start + static_cast<Clock::rep>(n) * byte_time : now;
        if (chunk.sent < chunk.bytes.size()) {
            // A write shorter than asked means the descriptor is full.
            if (n < count) {
                result.blocked = true;
            } else {
                result.next = last_done_ + byte_time;
            }
            return result;
        }
        if (chunk.completes_line) ++result.lines_completed;
        chunks_.pop_front();
    }
    return result;
}

}  // namespace velasim
