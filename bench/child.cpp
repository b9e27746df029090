/*
 * Starts and stops the processes the benchmark runs beside itself. Child forks a program with
 * pipes on its standard input and output, writes lines to it and reads its lines back against a
 * deadline. ExternalEmulator builds on Child: it waits for the emulator's first line, a device
 * path, before sending it a command. BackgroundLoad forks copies of this process that only spin.
 * Each owner sends SIGTERM to its processes and waits for them when destroyed.
 */
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "bench_util.h"

namespace bench {
namespace {

// Appends the text of errno as the failing call left it, so this must run before anything else can
// change errno.
[[noreturn]] void fail(const std::string &what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void set_affinity(pid_t pid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (::sched_setaffinity(pid, sizeof set, &set) != 0)
        fail("sched_setaffinity to processor " + std::to_string(cpu));
}

// Retries the wait when a signal interrupts it, so the process is reaped.
void stop_and_reap(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

// pid 0 applies the affinity to the calling thread.
void pin_this_thread(int cpu) {
    if (cpu >= 0) set_affinity(0, cpu);
}

Child::Child(const std::vector<std::string> &argv, int cpu, const std::string &error_log) {
    int in[2], out[2];
    // All four pipe ends are close-on-exec. The child's dup2 copies lose that flag, so only its
    // standard input and output stay open across execvp.
    if (::pipe2(in, O_CLOEXEC) != 0) fail("pipe");
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        fail("pipe");
    }
    // The argument array is built before fork, because after fork the child must not allocate.
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {  // only async-signal-safe calls from here on
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        if (!error_log.empty()) {
            const int log =
                ::open(error_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            // Without a log, or when it cannot be opened, the child's standard error stays the
            // bench's own.
            if (log >= 0) ::dup2(log, STDERR_FILENO);
        }
        if (cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            ::sched_setaffinity(0, sizeof set, &set);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps only the write end of the child's input and the read end of its output.
    // Closing the other ends lets read_line see end of output once the child exits.
    to_child_ = in[1];
    from_child_ = out[0];
}

// Closing the child's input first gives it end of input before SIGTERM arrives.
Child::~Child() {
    ::close(to_child_);
    ::close(from_child_);
    stop_and_reap(pid_);
}

void Child::send_line(const std::string &line) {
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        // Loops over partial writes until the whole line, newline included, has gone out.
        const ssize_t n = ::write(to_child_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("writing to a child process");
        done += static_cast<size_t>(n);
    }
}

// Returns a line already buffered before waiting. Otherwise it polls for the time left and appends
// whatever arrives, which may be several lines kept in pending_ for later calls. Less than 1 ms
// left counts as expired, since the division truncates.
std::string Child::read_line(int timeout_ms) {
    const int64_t deadline = now_ns() + int64_t{timeout_ms} * 1'000'000;
    for (;;) {
        const size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        const int64_t left_ms = (deadline - now_ns()) / 1'000'000;
        if (left_ms <= 0) throw std::runtime_error("a child process did not answer in time");
        pollfd fd{from_child_, POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(left_ms));
        if (ready < 0 && errno == EINTR) continue;
        // A poll that timed out loops back to the deadline check.
        if (ready <= 0) continue;
        char buffer[65536];
        const ssize_t n = ::read(from_child_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("a child process ended its output");
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

ExternalEmulator::ExternalEmulator(const std::string &velasim,
                                   const std::vector<std::string> &extra,
                                   int cpu,
                                   int port2_value)
    : child_(
          [&] {
              std::vector<std::string> argv{velasim};
              argv.insert(argv.end(), extra.begin(), extra.end());
              return argv;
          }(),
          cpu) {
    // Waits up to 10 s for velasim's first line, which must be a path under /dev/. Only then is
    // the port 2 value sent.
    path_ = child_.read_line(10000);
    if (path_.rfind("/dev/", 0) != 0)
        throw std::runtime_error("velasim printed no device path: " + path_);
    child_.send_line("byte 2 " + std::to_string(port2_value));
}

BackgroundLoad::BackgroundLoad(int count) {
    for (int i = 0; i < count; ++i) {
        // Each forked copy never returns: it spins until stop_and_reap sends SIGTERM.
        const pid_t pid = ::fork();
        if (pid < 0) fail("fork");
        if (pid == 0) {
            // Free to run on any processor, even when the bench pinned itself.
            cpu_set_t all;
            CPU_ZERO(&all);
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &all);
            ::sched_setaffinity(0, sizeof all, &all);
            // The load itself: a processor kept busy until SIGTERM.
            volatile unsigned long spins = 0;
            // volatile keeps the compiler from removing the otherwise useless loop.
            for (;;) spins = spins + 1;
        }
        pids_.push_back(pid);
    }
}

BackgroundLoad::~BackgroundLoad() {
    for (pid_t pid : pids_) stop_and_reap(pid);
}

}  // namespace bench
