// Small helpers shared by the tests: waiting on a condition with a deadline,
// counting the process's descriptors, threads and heap, timing, names of
// parameterised cases, and a program run as a child process on pipes.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "pty_link.h"
#include "ser_vela.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char **environ;

// Bytes of heap in use. Under a sanitizer the heap is the sanitizer's
// allocator, which malloc's own figures do not see.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SER_VELA_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SER_VELA_SANITIZER_HEAP 1
#endif
#endif

#ifdef SER_VELA_SANITIZER_HEAP
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace testutil {

#ifdef SER_VELA_SANITIZER_HEAP
inline size_t heap_in_use() { return __sanitizer_get_current_allocated_bytes(); }
#else
inline size_t heap_in_use() { return mallinfo2().uordblks; }
#endif

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A name for a case of a value-parameterised test made from its text:
// letters and digits stay, anything else becomes '_' ("p2.3=1" gives
// "p2_3_1", an empty text "empty"), so that a failure list shows what failed.
inline std::string test_name(std::string_view text) {
    if (text.empty()) return "empty";
    std::string name(text);
    for (char &c : name) {
        const bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!keep) c = '_';
    }
    return name;
}

// Names parameterised cases after their `name` field, in test names; with
// PRINTS_CASE_NAME(Case) also in failure reports.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case> &info) {
    return info.param.name;
}
#define PRINTS_CASE_NAME(Case) \
    [[maybe_unused]] void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

// Re-checks `done` with a short, growing pause until it holds or `limit`
// has passed. Returns whether it held.
inline bool wait_until(const std::function<bool()> &done, milliseconds limit = milliseconds(5000)) {
    const auto deadline = Clock::now() + limit;
    auto pause = std::chrono::microseconds(200);
    while (!done()) {
        if (Clock::now() >= deadline) return done();
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(20)) pause *= 2;
    }
    return true;
}

inline int count_entries(const char *dir_path) {
    DIR *dir = opendir(dir_path);
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count - (std::string(dir_path) == "/proc/self/fd" ? 1 : 0);  // the DIR's own descriptor
}

// A path in the test directory that no other test process uses: tests of
// several checkouts may run at once on one machine, and emulators refuse a
// link that another one serves.
inline std::string scratch_path(const std::string &name) {
    return ::testing::TempDir() + name + "_" + std::to_string(::getpid());
}

inline int open_fd_count() { return count_entries("/proc/self/fd"); }
inline int thread_count() { return count_entries("/proc/self/task"); }

// Milliseconds since `start`.
inline long elapsed_ms(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
}

// CPU time used by the whole process so far, in milliseconds.
inline double process_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The processor time that the whole process used while this thread slept
// for `window`, and the time that passed meanwhile, in milliseconds.
struct CpuUse {
    double cpu_ms;
    long wall_ms;
};
inline CpuUse cpu_use_over(milliseconds window) {
    const double cpu_before = process_cpu_ms();
    const auto start = Clock::now();
    std::this_thread::sleep_for(window);  // the window being measured
    return {process_cpu_ms() - cpu_before, elapsed_ms(start)};
}

// A callback handler for ser_vela_set_event_handler.
inline ser_event_handler callback_handler(ser_event_callback callback, void *data) {
    ser_event_handler handler{};
    handler.type = SER_HANDLER_CALLBACK;
    handler.callback = callback;
    handler.callback_data = data;
    return handler;
}

// Installs `callback` with `data` as the board's event handler; the
// library's status.
inline int install_callback(ser_vela_board *board, ser_event_callback callback, void *data) {
    const ser_event_handler handler = callback_handler(callback, data);
    return ser_vela_set_event_handler(board, &handler);
}

// The variables of this process's environment, "NAME=value" each.
inline std::vector<std::string> current_environment() {
    std::vector<std::string> variables;
    for (char **entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
    return variables;
}

// A program run as a child process on pipes: the test writes its standard
// input, and its standard output (and, when asked, its standard error) is
// collected as it comes. The destructor closes the input and gives the
// program 10 s to end before it kills it.
class ChildProcess {
   public:
    static constexpr int kStillRunning = -1000;

    // Starts argv[0] with `argv` and `environment` ("NAME=value" each).
    // Standard error goes to a pipe of its own when `capture_errors`, else
    // to this process's. `name` says who it is in errors; `limit` is the
    // wait of wait_exit() without one. Throws std::runtime_error when the
    // program cannot start.
    ChildProcess(std::vector<std::string> argv,
                 std::vector<std::string> environment,
                 bool capture_errors,
                 std::string name,
                 milliseconds limit)
        : name_(std::move(name)), limit_(limit) {
        ::signal(SIGPIPE, SIG_IGN);  // a child that has exited fails the test, not kills it
        std::array<int, 2> pipes[3];
        for (auto &ends : pipes) {
            if (::pipe2(ends.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        }
        const velasim::UniqueFd child_in(pipes[0][0]);
        const velasim::UniqueFd child_out(pipes[1][1]);
        const velasim::UniqueFd child_err(pipes[2][1]);
        input_ = velasim::UniqueFd(pipes[0][1]);
        streams_[0].fd = velasim::UniqueFd(pipes[1][0]);
        streams_[1].fd = velasim::UniqueFd(pipes[2][0]);
        if (!capture_errors) {
            streams_[1].fd.reset();
            streams_[1].ended = true;
        }

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, child_in.get(), STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, child_out.get(), STDOUT_FILENO);
        if (capture_errors)
            posix_spawn_file_actions_adddup2(&actions, child_err.get(), STDERR_FILENO);
        std::vector<char *> args = pointers(argv);
        std::vector<char *> envp = pointers(environment);
        const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("posix_spawn failed: " + std::string(std::strerror(rc)));
        }
    }

    ~ChildProcess() {
        if (pid_ <= 0) return;
        input_.reset();
        if (wait_exit(milliseconds(10000)) == kStillRunning) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // All of `bytes` to the program's input; throws std::runtime_error
    // when the program no longer reads it.
    void write(std::string_view bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(input_.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error(name_ + " no longer reads its input");
            done += static_cast<size_t>(n);
        }
    }
    void send(std::string_view line) { write(std::string(line) + "\n"); }
    void close_input() { input_.reset(); }
    void signal(int number) const { ::kill(pid_, number); }

    // The exit status, -signal for a signal, or kStillRunning after `limit`.
    int wait_exit(milliseconds limit) {
        if (pid_ <= 0) return status_;
        int raw = 0;
        if (!wait_until([&] { return ::waitpid(pid_, &raw, WNOHANG) == pid_; }, limit))
            return kStillRunning;
        pid_ = -1;
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
        return status_;
    }
    int wait_exit() { return wait_exit(limit_); }

    bool running() { return wait_exit(milliseconds(0)) == kStillRunning; }

    // The next line of standard output, without its end; nothing when none
    // comes within `limit` or the output ends.
    std::optional<std::string> read_line(milliseconds limit) {
        return next_line(streams_[0], limit);
    }
    std::optional<std::string> read_line() { return read_line(limit_); }
    // The same for standard error (when it is collected).
    std::optional<std::string> read_error_line() { return next_line(streams_[1], limit_); }

    // Takes everything the program writes until it closes its collected
    // outputs; false when they are still open after `limit`.
    bool read_to_end(milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (read_more(deadline)) {
        }
        return streams_[0].ended && streams_[1].ended;
    }

    // Standard output not yet read by read_line, as it is now.
    std::string unread_output() const { return output().text.substr(output().cursor); }

   protected:
    // One output of the program: what has come so far, how far the test has
    // read it, and whether it has ended.
    struct Stream {
        velasim::UniqueFd fd;
        std::string text;
        size_t cursor = 0;
        bool ended = false;
    };

    Stream &output() { return streams_[0]; }
    const Stream &output() const { return streams_[0]; }
    const Stream &error_output() const { return streams_[1]; }

    // Takes what the outputs have until `deadline`; false at the deadline
    // or once every collected output has ended.
    bool read_more(Clock::time_point deadline) {
        if (streams_[0].ended && streams_[1].ended) return false;
        std::array<pollfd, 2> watched{};
        for (size_t i = 0; i < streams_.size(); ++i) {
            watched[i] = {streams_[i].ended ? -1 : streams_[i].fd.get(), POLLIN, 0};
        }
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        const int ready = ::poll(watched.data(), watched.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) return true;
        if (ready <= 0) return false;
        for (size_t i = 0; i < streams_.size(); ++i) {
            if (watched[i].revents == 0) continue;
            std::array<char, 4096> buffer{};
            const ssize_t n = ::read(streams_[i].fd.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                streams_[i].ended = true;
            } else {
                streams_[i].text.append(buffer.data(), static_cast<size_t>(n));
            }
        }
        return true;
    }

   private:
    std::optional<std::string> next_line(Stream &stream, milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            const size_t end = stream.text.find('\n', stream.cursor);
            if (end != std::string::npos) {
                std::string line = stream.text.substr(stream.cursor, end - stream.cursor);
                stream.cursor = end + 1;
                return line;
            }
            if (!read_more(deadline)) return std::nullopt;
        }
    }

    static std::vector<char *> pointers(std::vector<std::string> &texts) {
        std::vector<char *> out;
        for (std::string &text : texts) out.push_back(text.data());
        out.push_back(nullptr);
        return out;
    }

    std::string name_;
    milliseconds limit_;
    pid_t pid_ = -1;
    int status_ = kStillRunning;
    velasim::UniqueFd input_;
    std::array<Stream, 2> streams_;
};

// A loopback port that was free a moment ago (nothing listens there: a
// connection to it is refused).
inline int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace testutil
