// velactl_inbox.cpp - notices from the library's threads to the main thread.

#include "velactl_inbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace velactl {

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

// The eventfd is non-blocking and close-on-exec, and its counter is what wakes the main thread. If
// it cannot be created the constructor throws, so an Inbox always has a working wakeup descriptor.
Inbox::Inbox() : wakeup_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wakeup_.get() < 0)
        throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
}

void Inbox::watch_link(ser_vela_board *board) { ser_vela_set_link_handler(board, on_link, this); }

void Inbox::on_event(int event_id, int value, void *inbox) {
    // Events are posted with may_drop true and stamped with the time they arrived on the library's
    // thread, not the time the main thread prints them.
    static_cast<Inbox *>(inbox)->post(
        Notice{Notice::Kind::kEvent, event_id, value, std::chrono::steady_clock::now()}, true);
}

void Inbox::on_link(ser_vela_board *, int up, void *inbox) {
    const Notice::Kind kind = up != 0 ? Notice::Kind::kLinkUp : Notice::Kind::kLinkDown;
    // Link changes are posted with may_drop false, so they get past the capacity check even when
    // the queue is full of events.
    static_cast<Inbox *>(inbox)->post(Notice{kind, 0, 0, std::chrono::steady_clock::now()}, false);
}

void Inbox::post(const Notice &notice, bool may_drop) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Only events count against kCapacity. Link notices can push the queue beyond it.
        if (may_drop && notices_.size() >= kCapacity) {
            ++dropped_;
            return;
        }
        try {
            notices_.push_back(notice);
        } catch (const std::bad_alloc &) {
            ++dropped_;  // never let an exception into the library's thread
            return;
        }
    }
    // The write comes after the lock is released, so the library's thread never holds the mutex
    // during the system call. Each notice adds one to the eventfd counter.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeup_.get(), &one, sizeof one);
}

std::deque<Notice> Inbox::take() {
    std::uint64_t count = 0;
    // The non-blocking read sets the counter back to zero before the swap. A notice pushed before
    // the swap is taken with this batch, and a notice pushed after it writes again. So no notice
    // is left waiting without a wake; at worst a later wake finds the queue empty.
    [[maybe_unused]] const ssize_t got = ::read(wakeup_.get(), &count, sizeof count);
    const std::lock_guard<std::mutex> lock(mutex_);
    std::deque<Notice> taken;
    // The swap hands over the whole queue at once and leaves it empty.
    taken.swap(notices_);
    return taken;
}

size_t Inbox::dropped() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

std::string link_lost_detail(const std::string &device) {
    return device + ": the line hung up (board unplugged, or its server closed the connection)";
}

}  // namespace velactl
