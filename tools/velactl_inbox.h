// velactl_inbox.h - what the library's threads tell velactl (board events
// and changes of the link), handed to the main thread, which alone prints.
//
// The library runs its callbacks on threads of its own. A callback that
// wrote to standard output could block there (a full pipe) and hold up the
// board's close, and so the program's end on a stop signal; here callbacks
// only queue a notice and wake the main thread through an eventfd.
#ifndef VELACTL_INBOX_H
#define VELACTL_INBOX_H

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "ser_vela.h"

namespace velactl {

// Owns a descriptor.
class UniqueFd {
   public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    int get() const { return fd_; }

   private:
    int fd_;
};

struct Notice {
    enum class Kind { kEvent, kLinkDown, kLinkUp };
    Kind kind = Kind::kEvent;
    int event_id = 0;
    int value = 0;
    std::chrono::steady_clock::time_point when{};
};

class Inbox {
   public:
    // Events beyond this many waiting notices are dropped (and counted);
    // changes of the link are always kept.
    static constexpr size_t kCapacity = 65536;

    Inbox();
    Inbox(const Inbox &) = delete;
    Inbox &operator=(const Inbox &) = delete;

    // Readable while notices wait; take() drains it.
    int wakeup_fd() const { return wakeup_.get(); }

    // Installs the link handler on `board` (the inbox must outlive the board).
    void watch_link(ser_vela_board *board);
    // The event callback: ser_event_handler with this inbox as its data.
    static void on_event(int event_id, int value, void *inbox);

    // The notices waiting, oldest first.
    std::deque<Notice> take();
    // Events dropped because the main thread fell too far behind.
    size_t dropped() const;

   private:
    static void on_link(ser_vela_board *board, int up, void *inbox);
    void post(const Notice &notice, bool may_drop);

    UniqueFd wakeup_;
    mutable std::mutex mutex_;
    std::deque<Notice> notices_;
    size_t dropped_ = 0;
};

// The text of a lost link for `velactl: link lost: DETAIL`.
std::string link_lost_detail(const std::string &device);

}  // namespace velactl

#endif
