// child.h - the processes that the benchmark starts beside itself: the
// emulator (velasim), the long-lived pyserial script, and busy processes for
// a background load. Each is stopped by its own process id when its owner
// goes out of scope.
#ifndef VELA_BENCH_CHILD_H
#define VELA_BENCH_CHILD_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

// A program talked to by lines on its standard input and output.
class Child {
   public:
    // Starts `argv` (found on PATH); with `cpu` >= 0 the child is pinned to
    // that processor; its standard error goes to `error_log` when that is not
    // empty. Throws std::runtime_error when it cannot start.
    explicit Child(const std::vector<std::string> &argv,
                   int cpu = -1,
                   const std::string &error_log = "");
    ~Child();  // closes its input, SIGTERM, waits for it
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    void send_line(const std::string &line);
    // The next line of its output, without the line end; throws on end of
    // output or when none comes within `timeout_ms`.
    std::string read_line(int timeout_ms);
    pid_t pid() const { return pid_; }

   private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string pending_;
};

// velasim in its own process, serving one board.
class ExternalEmulator {
   public:
    // `extra` are further velasim options (e.g. "--pace"); `cpu` as for Child.
    // Port 2's inputs are set to `port2_value`.
    ExternalEmulator(const std::string &velasim,
                     const std::vector<std::string> &extra,
                     int cpu,
                     int port2_value);
    const std::string &path() const { return path_; }
    void control(const std::string &line) { child_.send_line(line); }
    pid_t pid() const { return child_.pid(); }

   private:
    Child child_;
    std::string path_;
};

// `count` processes that keep a processor busy each, until destroyed.
class BackgroundLoad {
   public:
    explicit BackgroundLoad(int count);
    ~BackgroundLoad();
    BackgroundLoad(const BackgroundLoad &) = delete;
    BackgroundLoad &operator=(const BackgroundLoad &) = delete;
    int count() const { return static_cast<int>(pids_.size()); }

   private:
    std::vector<pid_t> pids_;
};

// Pins the calling thread (and the threads it starts later) to `cpu`;
// nothing for cpu < 0. Throws when the processor cannot be used.
void pin_this_thread(int cpu);

}  // namespace bench

#endif
