// Figure j: velad, the board server. Each figure beside its yardstick in one
// run, on one emulator:
//   - a request's round trip through velad (tcp:// and unix://) against
//     ser2net's tcp:// in front of the same board, and against the direct
//     pseudo-terminal; velad, ser2net and the direct user take turns on the
//     one device, in short rounds (velad is started for its turn and
//     stopped after it, since it holds the board while it runs);
//   - one change report fanned out to 32 subscribers against one: from the
//     emulator's change (in this process) to the last subscriber's read;
//   - threads, memory and idle CPU of velad serving 1, 10 and 100 boards
//     (emulated in vela_bench_boards), growth per board.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "figures.h"
#include "floor.h"
#include "ser2net_rig.h"

// Declared so that posix_spawn below hands velad this process's own environment.
extern char **environ;

namespace bench {
namespace {

// Covers one whole wait_for call: every read and poll inside it shares this 20 s budget.
constexpr int kLogWaitMs = 20000;

// velad as a child process whose log (standard error) is read line by line.
class Velad {
   public:
    // Spawns velad with standard input from /dev/null and standard error on the pipe's write end.
    // argv[0] is used as a path as given, because posix_spawn does not search PATH. Both pipe ends
    // are close-on-exec, but the dup2 onto descriptor 2 gives the child a copy without that flag,
    // so only standard error stays open in velad.
    explicit Velad(const std::vector<std::string> &arguments) {
        int pipe_ends[2];
        if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
        // These pointers point into `arguments`, which outlives the spawn call, so the const_cast
        // strings stay valid while posix_spawn reads them.
        std::vector<char *> argv;
        for (const std::string &argument : arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_ends[1]);
        log_fd_ = pipe_ends[0];
        // A throwing constructor never runs the destructor, so the read end is closed here by
        // hand.
        if (rc != 0) {
            ::close(log_fd_);
            throw std::runtime_error(std::string("cannot start velad: ") + std::strerror(rc));
        }
    }
    // Stopping in the destructor means an exception in the middle of a figure still ends velad and
    // frees the board for the next user.
    ~Velad() { stop(); }
    Velad(const Velad &) = delete;
    Velad &operator=(const Velad &) = delete;

    // The next log line holding `text`; throws after kLogWaitMs or at the
    // log's end.
    std::string wait_for(const std::string &text) {
        const int64_t deadline = now_ns() + int64_t{kLogWaitMs} * 1'000'000;
        for (;;) {
            // Takes whole lines from the front of pending_, and lines that do not match are thrown
            // away. Later calls therefore see only lines after the last match, so callers must ask
            // for texts in the order velad logs them.
            for (size_t end = pending_.find('\n'); end != std::string::npos;
                 end = pending_.find('\n')) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                if (line.find(text) != std::string::npos) return line;
            }
            // Truncated to whole milliseconds; 0 or less means the shared deadline has passed.
            const int64_t left_ms = (deadline - now_ns()) / 1'000'000;
            if (left_ms <= 0)
                throw std::runtime_error("velad did not log \"" + text + "\" in time");
            pollfd fd{log_fd_, POLLIN, 0};
            // A poll timeout or an interrupted poll goes back to the deadline check, which throws
            // once no time is left.
            if (::poll(&fd, 1, static_cast<int>(left_ms)) <= 0) continue;
            char buffer[8192];
            const ssize_t n = ::read(log_fd_, buffer, sizeof buffer);
            // n == 0 is end of file: velad closed standard error, and every process holding the
            // write end has gone.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("velad ended before it logged \"" + text + "\"");
            pending_.append(buffer, static_cast<size_t>(n));
        }
    }

    // The TCP port of its first tcp: listener, from the log.
    uint16_t tcp_port() {
        const std::string line = wait_for("listening on tcp:");
        return static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
    }

    // Waits until it serves: every board's link up, and the listeners open.
    void wait_until_serving(int boards) {
        // Each wait_for consumes one matching line, so N boards need N separate "link up" lines,
        // and each may take up to kLogWaitMs.
        for (int i = 0; i < boards; ++i) wait_for(": link up");
    }

    void stop() {
        // pid_ is set to -1 after the first stop, so the destructor's later call does nothing and
        // the log descriptor is closed only once.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        // Blocks until velad has exited, which reaps the child; the wait is retried only when a
        // signal interrupts it.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        ::close(log_fd_);
    }

    pid_t pid() const { return pid_; }

   private:
    // -1 means no child is running, both before a successful spawn and after stop.
    pid_t pid_ = -1;
    int log_fd_ = -1;
    // Bytes read from the log but not yet split into lines; a partial last line waits here for the
    // rest of its bytes.
    std::string pending_;
};

// Up to 51 attempts 20 ms apart (about 1 s of sleeping). Only std::runtime_error is retried, and
// the last one is rethrown.
std::unique_ptr<Board> open_retrying(const std::string &address) {
    for (int attempt = 0;; ++attempt) {
        try {
            return std::make_unique<Board>(address, B38400);
        } catch (const std::runtime_error &) {
            // ser2net turns a client away while it lets go of the last one.
            if (attempt >= 50) throw;
            sleep_ms(20);
        }
    }
}

// The Board lives only for this call, so the device or connection is released on return, before
// the next user's turn.
std::vector<double> trips(const std::string &address, int count, int warmup) {
    const auto board = open_retrying(address);
    return input_round_trips(board->get(), count, warmup);
}

std::string scratch_dir() {
    // mkdtemp fills in the XXXXXX in place; each caller removes the directory with remove_all when
    // it is done.
    char scratch[] = "/tmp/vela_bench_velad.XXXXXX";
    if (::mkdtemp(scratch) == nullptr) throw std::runtime_error("mkdtemp failed");
    return scratch;
}

// ---- round trip ------------------------------------------------------------------

void round_trip(const Config &config, Table &table) {
    // The emulator is made to hold kPortValue, and the wait makes sure the first reads of every
    // user already see that value.
    ExternalEmulator emulator(config.velasim, {}, config.emulator_cpu(), kPortValue);
    wait_for_port_value(emulator.path(), kPortValue);
    velasim::Ser2netRig server;
    // If ser2net cannot be started, the whole round-trip part becomes one "skipped" row and no
    // velad turn runs.
    try {
        server.start(emulator.path(), 38400);
    } catch (const std::exception &e) {
        table.add(
            Row().figure("   round trip: skipped").yardstick(std::string("ser2net: ") + e.what()));
        return;
    }
    const std::string dir = scratch_dir();
    const std::string socket = dir + "/board.sock";
    const int rounds = config.reps(30);
    const int count = 40;
    const int warmup = 3;
    std::vector<double> direct, ser2net, through_tcp, through_unix;
    for (int r = 0; r < rounds; ++r) {
        // There are three turns per round, and (r + k) % 3 rotates their order. Round 0 runs
        // direct, ser2net, velad; round 1 runs ser2net, velad, direct; round 2 runs velad, direct,
        // ser2net. Each user thus takes each position equally often.
        for (int k = 0; k < 3; ++k) {
            // The check comes before every turn, not just ser2net's, because ser2net may still
            // hold the device after its own turn has ended.
            if (!server.wait_until_device_free())
                throw std::runtime_error("ser2net keeps the device open");
            switch ((r + k) % 3) {
                case 0:
                    // settle_line is called only before the turns that open the device themselves,
                    // direct and velad, and not before ser2net's.
                    settle_line();
                    append_to(direct, trips(emulator.path(), count, warmup));
                    break;
                case 1:
                    append_to(ser2net, trips(server.raw_address(), count, warmup));
                    break;
                default: {
                    settle_line();
                    // Scoped to this case block: the destructor stops velad at the break, so the
                    // device is free before the next turn.
                    Velad velad({config.velad,
                                 "--board",
                                 "bench=" + emulator.path(),
                                 "--baud",
                                 "38400",
                                 "--listen",
                                 "tcp:127.0.0.1:0",
                                 "--listen",
                                 "unix:" + socket});
                    // tcp_port must come before wait_until_serving, since wait_for discards the
                    // lines it passes over. This order expects velad to log its tcp: listener
                    // before the board's "link up".
                    const uint16_t port = velad.tcp_port();
                    velad.wait_until_serving(1);
                    // Both of velad's addresses in every one of its turns, in turn first.
                    const std::string tcp = "tcp://127.0.0.1:" + std::to_string(port);
                    const std::string unix_socket = "unix://" + socket;
                    const bool tcp_first = r % 2 == 0;
                    append_to(tcp_first ? through_tcp : through_unix,
                              trips(tcp_first ? tcp : unix_socket, count, warmup));
                    append_to(tcp_first ? through_unix : through_tcp,
                              trips(tcp_first ? unix_socket : tcp, count, warmup));
                    break;
                }
            }
        }
    }
    // By this point every velad has been stopped, so its socket in the directory is no longer in
    // use.
    std::filesystem::remove_all(dir);
    const Summary d = summarize(direct);
    const Summary s = summarize(ser2net);
    table.add(Row().figure("   library, direct pty").value(time_cells(d)));
    table.add(Row().figure("   library, tcp:// through ser2net").value(time_cells(s)));
    // Makes two rows per velad address. The first is compared with ser2net's summary, with the
    // target "<= 1". The second uses the median ratio against the direct pty; for example, 1.5 ms
    // through velad over 0.5 ms direct gives 3.
    for (const auto &[name, samples] :
         {std::pair{"   library, tcp:// through velad", &through_tcp},
          std::pair{"   library, unix:// through velad", &through_unix}}) {
        const Summary v = summarize(*samples);
        table.add(Row().figure(name).times(v, "library, tcp:// through ser2net", s).target("<= 1"));
        table.add(Row()
                      .yardstick("library, direct pty")
                      .yard_value(time_cells(d))
                      .ratio(v.median / d.median));
    }
    table.note(
        "j: velad, ser2net (chardelay false) and the direct user take turns on one velasim, " +
        std::to_string(rounds) + " rounds of " + std::to_string(count) +
        " round trips each; velad is started for its turn (tcp:// and unix:// in it) and stopped after");
}

// ---- fan-out ------------------------------------------------------------------------

int connect_unix(const std::string &path) {
    // A failed socket() is caught by the same check as a failed connect. snprintf cuts a path that
    // is too long down to sun_path's size.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect to velad's socket");
    return fd;
}

// Reads from `fd` until a line ending in CR has come; the line.
std::string read_line(int fd, std::string &pending) {
    for (;;) {
        const size_t end = pending.find('\r');
        if (end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return line;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) throw std::runtime_error("no line from velad within 5 s");
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) throw std::runtime_error("velad closed a subscriber");
        pending.append(buffer, static_cast<size_t>(n));
    }
}

void send_line(int fd, const std::string &text) {
    // A short send counts as failure. MSG_NOSIGNAL turns a closed peer into an error return
    // instead of a SIGPIPE that would end the bench.
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("cannot write to velad");
}

// Turns the reports of `fds` on or off; returns once velad has carried it out.
void set_subscribed(const std::vector<int> &fds, std::vector<std::string> &pending, bool on) {
    // All commands go out before any answer is read, so velad handles the connections together.
    // Each connection's next line must then be exactly "G".
    for (size_t i = 0; i < fds.size(); ++i) send_line(fds[i], on ? "V3\rP\r" : "C3\rP\r");
    for (size_t i = 0; i < fds.size(); ++i) {
        if (read_line(fds[i], pending[i]) != "G")
            throw std::runtime_error("velad did not answer G");
    }
}

// One change of port 3: the time from the change to each subscriber's read
// of its report, in ns, in the order of `fds`.
std::vector<double> one_change(velasim::Emulator &sim,
                               int value,
                               const std::vector<int> &fds,
                               std::vector<std::string> &pending) {
    std::vector<double> arrival(fds.size(), 0);
    std::vector<pollfd> watched;
    for (int fd : fds) watched.push_back({fd, POLLIN, 0});
    size_t left = fds.size();
    // For example, value 10 gives "B3=0a"; five characters plus the terminator fit in 8 bytes.
    char expected[8];
    std::snprintf(expected, sizeof expected, "B3=%02x", value);
    // The clock starts before the emulator's change, so each arrival covers the whole path from
    // the change to the read.
    const int64_t start = now_ns();
    sim.set_input_byte(3, value);
    while (left > 0) {
        if (::poll(watched.data(), watched.size(), 5000) <= 0)
            throw std::runtime_error("a report did not come");
        // One timestamp per poll wake: subscribers that are readable in the same wake share it, so
        // reading them one after another adds nothing to the later ones' times.
        const int64_t now = now_ns();
        for (size_t i = 0; i < watched.size(); ++i) {
            if ((watched[i].revents & POLLIN) == 0) continue;
            char buffer[4096];
            const ssize_t n = ::recv(fds[i], buffer, sizeof buffer, 0);
            if (n <= 0) throw std::runtime_error("velad closed a subscriber");
            pending[i].append(buffer, static_cast<size_t>(n));
            // The search runs over the accumulated bytes, so a report split across two recv calls
            // is still found. Clearing the buffer drops anything that came after the report.
            if (pending[i].find(expected) != std::string::npos) {
                arrival[i] = static_cast<double>(now - start);
                pending[i].clear();
                // A negative fd makes poll ignore this entry, so a subscriber that has already
                // reported is not read again during this change.
                watched[i].fd = -1;
                --left;
            }
        }
    }
    return arrival;
}

void fan_out(const Config &config, Table &table) {
    const std::string dir = scratch_dir();
    const std::string socket = dir + "/board.sock";
    velasim::Emulator sim;
    // Unlike the round-trip part, no --baud is passed here.
    Velad velad({config.velad, "--board", "bench=" + sim.path(), "--listen", "unix:" + socket});
    velad.wait_until_serving(1);
    constexpr size_t kSubscribers = 32;
    std::vector<int> fds;
    for (size_t i = 0; i < kSubscribers; ++i) fds.push_back(connect_unix(socket));
    std::vector<std::string> pending(kSubscribers);
    // The first connection stays subscribed for the whole run; only the other 31 are switched on
    // and off.
    const std::vector<int> first{fds.front()};
    const std::vector<int> others(fds.begin() + 1, fds.end());
    std::vector<std::string> first_pending(1), others_pending(others.size());
    set_subscribed(first, first_pending, true);

    const int rounds = config.reps(20);
    const int changes = 25;
    std::vector<double> alone, last_of_32, each_of_32;
    int value = 0;
    for (int r = 0; r < rounds; ++r) {
        // Odd rounds measure all 32 subscribers and even rounds the first alone, so both cases are
        // spread over the run in alternation.
        const bool all = r % 2 == 1;
        set_subscribed(others, others_pending, all);
        const std::vector<int> &subscribers = all ? fds : first;
        std::vector<std::string> &bufs = all ? pending : first_pending;
        // Two extra changes per round are made and then discarded as warm-up.
        for (int c = 0; c < changes + 2; ++c) {
            // Steps by one and wraps at 256 (255 becomes 0), so every change differs from the
            // value before it, across rounds too.
            value = (value + 1) & 0xff;
            const std::vector<double> arrival = one_change(sim, value, subscribers, bufs);
            if (c < 2) continue;  // warm-up
            if (all) {
                // The largest arrival is the last subscriber's read for this change, while
                // each_of_32 keeps all 32 arrivals.
                last_of_32.push_back(*std::max_element(arrival.begin(), arrival.end()));
                each_of_32.insert(each_of_32.end(), arrival.begin(), arrival.end());
            } else {
                alone.push_back(arrival.front());
            }
        }
    }
    // Subscribers are closed before velad is stopped.
    for (int fd : fds) ::close(fd);
    velad.stop();
    std::filesystem::remove_all(dir);
    const Summary one = summarize(alone);
    const Summary last = summarize(last_of_32);
    const Summary each = summarize(each_of_32);
    table.add(Row().figure("   one report to 1 subscriber: change to read").value(time_cells(one)));
    table.add(Row()
                  .figure("   one report to 32 subscribers: change to the last read")
                  .times(last, "1 subscriber", one));
    table.add(Row()
                  .figure("   one report to 32 subscribers: change to each read")
                  .times(each, "1 subscriber", one));
    table.note("j: fan-out over unix sockets, " + std::to_string(rounds) + " rounds of " +
               std::to_string(changes) +
               " changes, 1 and 32 subscribers in turn, one velad and one in-process emulator");
}

// ---- many boards ---------------------------------------------------------------------

struct Usage {
    // The counts come as /proc reports them: a number of threads, and kB for the two memory
    // fields.
    long threads = 0;
    long rss_kb = 0;
    long vm_kb = 0;
};

// Each line is read as a key and a number, and only three keys are kept. If the status file cannot
// be read, all fields stay 0.
Usage usage_of_process(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    Usage usage;
    std::string key;
    long value = 0;
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        fields >> key >> value;
        if (key == "Threads:") usage.threads = value;
        if (key == "VmRSS:") usage.rss_kb = value;
        if (key == "VmSize:") usage.vm_kb = value;
    }
    return usage;
}

// CPU time (user and system) of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Starting after the last ')' skips the command name, which may itself hold spaces or
    // parentheses. The +2 also skips ") ", so the first token read is field 3; fields 14 and 15
    // are the user and system ticks.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

struct Served {
    int boards = 0;
    Usage idle;
    Usage with_clients;  // one board-protocol client on every board
    // Fraction of one core. For example, 3 ticks over 3 s at 100 ticks per second gives 0.01.
    double idle_share = 0;
};

Served serve_boards(const Config &config, const std::vector<std::string> &paths, int boards) {
    const std::string dir = scratch_dir();
    // Board i gets the i-th device path and a listener at b<i>.sock, so only the first `boards`
    // paths are used.
    std::ofstream file(dir + "/velad.yaml");
    file << "boards:\n";
    for (int i = 0; i < boards; ++i)
        file << "  b" << i << ":\n    device: " << paths[static_cast<size_t>(i)]
             << "\n    listen: [\"unix:" << dir << "/b" << i << ".sock\"]\n";
    file.close();
    Served served;
    served.boards = boards;
    Velad velad({config.velad, "-c", dir + "/velad.yaml"});
    velad.wait_until_serving(boards);
    // There is a 200 ms pause after the last "link up" and before the idle snapshot is taken.
    sleep_ms(200);
    served.idle = usage_of_process(velad.pid());
    const long ticks0 = cpu_ticks(velad.pid());
    const int64_t t0 = now_ns();
    sleep_ms(config.quick ? 1000 : 3000);
    const double seconds = static_cast<double>(now_ns() - t0) / 1e9;
    // Ticks become seconds through _SC_CLK_TCK and are then divided by the measured wall time, not
    // by the requested sleep.
    served.idle_share = static_cast<double>(cpu_ticks(velad.pid()) - ticks0) /
                        static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
    std::vector<int> clients;
    // Each board gets a client that sends "P" and must get "G" back. The clients stay open until
    // after the with_clients snapshot, and their buffer is fresh per client.
    for (int i = 0; i < boards; ++i) {
        clients.push_back(connect_unix(dir + "/b" + std::to_string(i) + ".sock"));
        std::string pending;
        send_line(clients.back(), "P\r");
        if (read_line(clients.back(), pending) != "G") throw std::runtime_error("no G from velad");
    }
    served.with_clients = usage_of_process(velad.pid());
    for (int fd : clients) ::close(fd);
    velad.stop();
    std::filesystem::remove_all(dir);
    return served;
}

// Turns a kB count into bytes for format_bytes; for example, 2048 becomes 2,097,152.
double kib(long count) { return static_cast<double>(count) * 1024.0; }

void many_boards(const Config &config, Table &table) {
    constexpr int kMost = 100;
    // The host prints one device path per line for its 100 boards and then "ready"; each line is
    // waited for up to 20 s.
    Child host({config.boards_host, std::to_string(kMost)}, config.emulator_cpu());
    std::vector<std::string> paths;
    for (int i = 0; i < kMost; ++i) paths.push_back(host.read_line(20000));
    if (host.read_line(20000) != "ready")
        throw std::runtime_error("vela_bench_boards is not ready");
    std::vector<Served> points;
    // The same 100 emulated boards serve all three points, with a fresh velad and config for each.
    for (int boards : {1, 10, kMost}) points.push_back(serve_boards(config, paths, boards));
    host.send_line("quit");
    const Served &one = points.front();
    for (const Served &p : points) {
        const std::string n = std::to_string(p.boards);
        table.add(Row()
                      .figure("   " + n + " board(s): threads, resident, address space")
                      .value(Cells(std::to_string(p.idle.threads) + ", " +
                                   format_bytes(kib(p.idle.rss_kb)) + ", " +
                                   format_bytes(kib(p.idle.vm_kb)))));
        table.add(Row()
                      .figure("   " + n + " board(s), one client on each: threads, resident")
                      .value(Cells(std::to_string(p.with_clients.threads) + ", " +
                                   format_bytes(kib(p.with_clients.rss_kb)))));
        table.add(Row()
                      .figure("   " + n + " board(s): idle CPU share of a core")
                      .value(Cells(format_percent(p.idle_share))));
        // The 1-board point has no growth row, because it is the base the others are measured
        // from.
        if (p.boards == one.boards) continue;
        // Idle growth is the difference from 1 board divided by the extra boards. For example, 12
        // threads at 10 boards against 3 at 1 gives 9 / 9 = 1 thread per board. The client share
        // is taken within the same point, divided by all its boards.
        const double more = static_cast<double>(p.boards - one.boards);
        char growth[160];
        std::snprintf(
            growth,
            sizeof growth,
            "%.2f threads, %s resident; a client: %.2f threads, %s",
            static_cast<double>(p.idle.threads - one.idle.threads) / more,
            format_bytes(static_cast<double>(p.idle.rss_kb - one.idle.rss_kb) * 1024.0 / more)
                .c_str(),
            static_cast<double>(p.with_clients.threads - p.idle.threads) / p.boards,
            format_bytes(static_cast<double>(p.with_clients.rss_kb - p.idle.rss_kb) * 1024.0 /
                         p.boards)
                .c_str());
        table.add(Row().figure("   growth per board, 1 to " + n).value(Cells(growth)));
    }
    table.note(
        "j: velad serves boards of vela_bench_boards, each with a unix listener; idle CPU over " +
        std::string(config.quick ? "1" : "3") +
        " s; the library alone takes 2 threads a board (figure h)");
}

}  // namespace

// The three parts run one after another, and each starts and stops its own velad, so no two of
// them compete for a device.
void velad_figures(const Config &config, Table &table) {
    table.section("j. velad: round trip against ser2net and the direct pty; fan-out; many boards");
    round_trip(config, table);
    fan_out(config, table);
    many_boards(config, table);
}

}  // namespace bench
