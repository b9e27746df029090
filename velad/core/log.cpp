#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace velad {
namespace {

// Room for a burst of lines (every client of a board dropped at once, say)
// without holding up anyone.
constexpr size_t kQueuedLines = 1024;

// Writes a whole line with as few writes as the descriptor allows.
void write_line(const std::string &line) {
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere to write: the line is lost, as on a closed terminal
        done += static_cast<size_t>(n);
    }
}

std::string format(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 8);
    line += "velad: ";
    line += text;
    line += '\n';
    return line;
}

class Queue {
   public:
    // False when no writer runs: the caller writes the line itself.
    bool push(std::string line) {
        std::lock_guard<std::mutex> hold(lock_);
        if (!running_) return false;
        if (lines_.size() >= kQueuedLines) {
            ++dropped_;
            return true;
        }
        lines_.push_back(std::move(line));
        wake_.notify_one();
        return true;
    }

    void run() {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            wake_.wait(hold, [&] { return !lines_.empty() || !running_; });
            if (lines_.empty()) return;  // stopped, and everything written
            std::deque<std::string> batch;
            batch.swap(lines_);
            const unsigned long dropped = dropped_;
            dropped_ = 0;
            hold.unlock();
            if (dropped > 0)
                write_line(format(std::to_string(dropped) +
                                  " log lines dropped (standard error was slow)"));
            for (const std::string &line : batch) write_line(line);
            hold.lock();
        }
    }

    void start() {
        std::lock_guard<std::mutex> hold(lock_);
        running_ = true;
    }
    void stop() {
        std::lock_guard<std::mutex> hold(lock_);
        running_ = false;
        wake_.notify_one();
    }

   private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::string> lines_;
    unsigned long dropped_ = 0;
    bool running_ = false;
};

Queue &queue() {
    static Queue instance;
    return instance;
}

std::thread &writer_thread() {
    static std::thread thread;
    return thread;
}

}  // namespace

void log(std::string_view text) {
    try {
        std::string line = format(text);
        if (!queue().push(line)) write_line(line);
    } catch (...) {
        // Out of memory: the line is lost rather than the caller's work.
    }
}

LogWriter::LogWriter() {
    queue().start();
    writer_thread() = std::thread([] { queue().run(); });
}

LogWriter::~LogWriter() {
    queue().stop();
    if (writer_thread().joinable()) writer_thread().join();
}

}  // namespace velad
