// velactl: drives a VELA board from shell scripts and other programs.
//
// Opening a board resets it, so one invocation opens the board once and
// carries out one command (get, analog, set, config, monitor) or a whole
// session of them read line by line (run). `list` and `probe` look for
// boards. Exit status: 0 success, 1 a board or line error (the library's
// message on standard error), 2 a usage error. Every argument is checked
// before the board is opened, so bad input never resets a board.
//
// Arguments are parsed with CLI11: subcommands with their own options and
// positional lists, generated help and clear messages, all declared in one
// place below.

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "velactl_core.h"
#include "velactl_list.h"
#include "velactl_session.h"

namespace velactl {
namespace {

constexpr const char *kDefaultBaud = "9600";
constexpr int kDefaultTimeoutMs = 1000;

// What the global options and the environment say about the board.
struct Globals {
    std::string device;
    std::string baud;
    std::string timeout;
    bool json = false;
};

struct Connection {
    std::string device;
    int baud_code = 0;
    int timeout_ms = kDefaultTimeoutMs;
};

std::string from_environment(const std::string &given, const char *variable, const char *fallback) {
    if (!given.empty()) return given;
    const char *value = std::getenv(variable);
    return value != nullptr && value[0] != '\0' ? value : fallback;
}

int baud_code_of(const Globals &globals) {
    return parse_baud(from_environment(globals.baud, "VELA_BAUD", kDefaultBaud));
}

int timeout_of(const Globals &globals) {
    return globals.timeout.empty() ? kDefaultTimeoutMs : parse_milliseconds(globals.timeout);
}

Connection connection_of(const Globals &globals) {
    Connection connection;
    connection.device = from_environment(globals.device, "VELA_DEVICE", "");
    if (connection.device.empty()) throw UsageError("no device: give -d DEVICE or set VELA_DEVICE");
    connection.baud_code = baud_code_of(globals);
    connection.timeout_ms = timeout_of(globals);
    return connection;
}

std::unique_ptr<Board> open_board(const Connection &connection) {
    return std::make_unique<Board>(connection.device, connection.baud_code, connection.timeout_ms);
}

int print_result(const Reply &reply, bool json) {
    return put_line(stdout, success_line(reply, json)) ? kExitOk : kExitBoardError;
}

// Owns a descriptor.
class UniqueFd {
   public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    int get() const { return fd_; }

   private:
    int fd_;
};

// SIGINT and SIGTERM, blocked in this thread and in every thread started
// after (the library's), so that they can be taken as ordinary input.
sigset_t block_stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

// ---------------------------------------------------------------------------
// list and probe
// ---------------------------------------------------------------------------

std::string or_dash(const std::string &text) { return text.empty() ? "-" : text; }

std::string device_line(const SerialDevice &device, bool json) {
    if (json) {
        Json object = {{"path", device.path}, {"driver", device.driver}};
        if (device.usb) {
            object["usb_id"] = device.usb_id;
            object["manufacturer"] = device.manufacturer;
            object["product"] = device.product;
            object["serial"] = device.serial;
        }
        return json_line(object);
    }
    std::string line = device.path + "\t" + or_dash(device.driver);
    if (device.usb) {
        line += "\t" + device.usb_id + "\t" + or_dash(device.manufacturer) + "\t" +
                or_dash(device.product) + "\t" + or_dash(device.serial);
    }
    return line;
}

int list_command(const Globals &globals) {
    for (const SerialDevice &device : list_serial_devices(sysfs_root())) {
        if (!put_line(stdout, device_line(device, globals.json))) return kExitBoardError;
    }
    return kExitOk;
}

std::string probe_line(const std::string &path, int status, bool json) {
    if (json) {
        Json object = {{"path", path}, {"board", status == SER_SUCCESS}};
        if (status != SER_SUCCESS) {
            object["error"] = status_name(status);
            object["message"] = status_message(status);
        }
        return json_line(object);
    }
    return path + ": " + (status == SER_SUCCESS ? std::string("board") : status_message(status));
}

int probe_command(const Globals &globals, std::vector<std::string> paths) {
    const int baud_code = baud_code_of(globals);
    const int timeout_ms = timeout_of(globals);
    if (paths.empty()) {
        for (const SerialDevice &device : list_serial_devices(sysfs_root()))
            paths.push_back(device.path);
    }
    if (paths.empty()) {
        std::fprintf(stderr, "velactl: no serial devices found\n");
        return kExitBoardError;
    }
    bool found = false;
    for (const std::string &path : paths) {
        int status = SER_SUCCESS;
        try {
            Board board(path, baud_code, timeout_ms);
        } catch (const BoardError &error) {
            status = error.status;
        }
        found = found || status == SER_SUCCESS;
        if (!put_line(stdout, probe_line(path, status, globals.json))) return kExitBoardError;
    }
    return found ? kExitOk : kExitBoardError;
}

// ---------------------------------------------------------------------------
// get, analog, set, config
// ---------------------------------------------------------------------------

int get_command(const Globals &globals, const std::vector<std::string> &arguments, bool hex) {
    std::vector<Target> targets;
    for (const std::string &argument : arguments) targets.push_back(parse_target(argument));
    const auto board = open_board(connection_of(globals));
    return print_result(read_targets(*board, targets, hex), globals.json);
}

int analog_command(const Globals &globals, const std::vector<std::string> &arguments) {
    std::vector<int> channels;
    for (const std::string &argument : arguments) channels.push_back(parse_channel(argument));
    const auto board = open_board(connection_of(globals));
    return print_result(read_analog(*board, channels), globals.json);
}

int set_command(const Globals &globals, const std::vector<std::string> &arguments, bool hold) {
    std::vector<Assignment> assignments;
    for (const std::string &argument : arguments) assignments.push_back(parse_assignment(argument));
    const Connection connection = connection_of(globals);
    // Blocked before the open, so that a stop signal arriving at any time
    // ends the hold cleanly instead of killing the program.
    const sigset_t stop_signals = hold ? block_stop_signals() : sigset_t{};
    const auto board = open_board(connection);
    write_outputs(*board, assignments);
    if (globals.json && !put_line(stdout, success_line(no_value(), true))) return kExitBoardError;
    if (hold) {
        int signal_number = 0;
        sigwait(&stop_signals, &signal_number);
    }
    return kExitOk;
}

int config_command(const Globals &globals, const std::vector<std::string> &arguments) {
    const PortSetting setting =
        parse_port_setting(arguments.at(0), arguments.at(1), arguments.at(2));
    const auto board = open_board(connection_of(globals));
    apply_setting(*board, setting);
    return globals.json ? print_result(no_value(), true) : kExitOk;
}

// ---------------------------------------------------------------------------
// monitor
// ---------------------------------------------------------------------------

// Prints the changes that the library's event thread delivers, and tells
// the main thread about each through an eventfd.
class Monitor {
   public:
    using Clock = std::chrono::steady_clock;

    Monitor(std::vector<Target> targets, long line_limit, bool json)
        : targets_(std::move(targets)),
          line_limit_(line_limit),
          json_(json),
          wakeup_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (wakeup_.get() < 0)
            throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    }

    // Event ID i + 1 stands for targets()[i].
    const std::vector<Target> &targets() const { return targets_; }
    int wakeup_fd() const { return wakeup_.get(); }

    void start() {
        const std::lock_guard<std::mutex> lock(mutex_);
        start_ = Clock::now();
        last_change_ = start_;
    }

    static void on_event(int event_id, int value, void *monitor) {
        static_cast<Monitor *>(monitor)->deliver(event_id, value);
    }

    // Ends the printing: events still delivered afterwards are dropped.
    void finish() {
        const std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
    }

    bool finished() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return finished_;
    }

    bool write_failed() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return write_failed_;
    }

    Clock::time_point last_change() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return last_change_;
    }

   private:
    void deliver(int event_id, int value) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (finished_ || event_id < 1 || static_cast<size_t>(event_id) > targets_.size()) return;
        last_change_ = Clock::now();
        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(last_change_ - start_).count();
        if (!put_line(stdout, line(targets_[static_cast<size_t>(event_id) - 1], micros, value))) {
            write_failed_ = true;
            finished_ = true;
        } else if (line_limit_ > 0 && ++lines_ >= line_limit_) {
            finished_ = true;
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakeup_.get(), &one, sizeof one);
    }

    std::string line(const Target &target, long long micros, int value) const {
        if (json_) {
            return json_line(Json{{"time", static_cast<double>(micros) / 1e6},
                                  {"target", target.text()},
                                  {"value", value}});
        }
        std::array<char, 32> seconds{};
        std::snprintf(
            seconds.data(), seconds.size(), "%lld.%06lld", micros / 1000000, micros % 1000000);
        return std::string(seconds.data()) + " " + target.text() + " " + std::to_string(value);
    }

    const std::vector<Target> targets_;
    const long line_limit_;  // 0: no limit
    const bool json_;
    UniqueFd wakeup_;
    mutable std::mutex mutex_;
    Clock::time_point start_;
    Clock::time_point last_change_;
    long lines_ = 0;
    bool finished_ = false;
    bool write_failed_ = false;
};

// Milliseconds to wait in poll: -1 without an idle limit.
int poll_timeout_ms(const Monitor &monitor, int idle_limit_ms) {
    if (idle_limit_ms == 0) return -1;
    const auto deadline = monitor.last_change() + std::chrono::milliseconds(idle_limit_ms);
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Monitor::Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Sleeps until a stop signal, the line limit, the idle limit or a failed write.
void wait_for_end(const Monitor &monitor, int signal_fd, int idle_limit_ms) {
    while (!monitor.finished()) {
        const int timeout_ms = poll_timeout_ms(monitor, idle_limit_ms);
        if (timeout_ms == 0) return;
        std::array<pollfd, 2> watched{{{signal_fd, POLLIN, 0}, {monitor.wakeup_fd(), POLLIN, 0}}};
        const int ready = ::poll(watched.data(), watched.size(), timeout_ms);
        if (ready < 0 && errno != EINTR)
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        if (watched[0].revents != 0) return;
        if (watched[1].revents != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(monitor.wakeup_fd(), &count, sizeof count);
        }
    }
}

int monitor_command(const Globals &globals,
                    const std::vector<std::string> &arguments,
                    const std::string &count_text,
                    const std::string &idle_text) {
    std::vector<Target> targets;
    for (const std::string &argument : arguments) targets.push_back(parse_target(argument));
    check_watch_targets(targets);
    const long line_limit =
        count_text.empty() ? 0 : parse_number(count_text, 1, INT32_MAX, "--count");
    const int idle_limit_ms =
        idle_text.empty() ? 0
                          : static_cast<int>(parse_number(idle_text, 1, INT32_MAX, "--timeout"));
    const Connection connection = connection_of(globals);

    const sigset_t stop_signals = block_stop_signals();
    const UniqueFd signal_fd(::signalfd(-1, &stop_signals, SFD_CLOEXEC));
    if (signal_fd.get() < 0)
        throw std::runtime_error(std::string("signalfd: ") + std::strerror(errno));
    Monitor monitor(std::move(targets), line_limit, globals.json);
    const auto board = open_board(connection);  // closed before the monitor goes
    const ser_event_handler handler{SER_HANDLER_CALLBACK, Monitor::on_event, 0, 0, &monitor};
    check(ser_vela_set_event_handler(board->get(), &handler));
    monitor.start();
    for (size_t i = 0; i < monitor.targets().size(); ++i) {
        const Target &target = monitor.targets()[i];
        check(ser_vela_register_event(
            board->get(), target.port, target.bit, static_cast<int>(i + 1)));
    }
    wait_for_end(monitor, signal_fd.get(), idle_limit_ms);
    monitor.finish();
    return monitor.write_failed() ? kExitBoardError : kExitOk;
}

// ---------------------------------------------------------------------------
// run
// ---------------------------------------------------------------------------

int run_command(const Globals &globals, const std::string &file, bool stop_on_error) {
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> input(nullptr, std::fclose);
    if (!file.empty() && file != "-") {
        input.reset(std::fopen(file.c_str(), "rb"));
        if (!input)
            throw UsageError("cannot read " + quote_input(file) + ": " + std::strerror(errno));
    }
    const auto board = open_board(connection_of(globals));
    return run_session(
        *board, input ? input.get() : stdin, stdout, SessionOptions{globals.json, stop_on_error});
}

// ---------------------------------------------------------------------------
// Command line
// ---------------------------------------------------------------------------

constexpr const char *kFooter =
    R"(Targets: a port 1-3, or a bit PORT.BIT (3.4). Values: decimal or 0x hex,
bytes 0-255, bits 0 or 1. Analog channels 0-7.

Opening a board resets it: each invocation opens the board once, so use
`run` to keep a set-up across several commands. `probe` sends the board's
reset command to every device it opens.

Environment: VELA_DEVICE (default device), VELA_BAUD (default baud rate).
Exit status: 0 success, 1 a board or line error, 2 a usage error.
See velactl(1).)";

constexpr const char *kRunHelp =
    R"(Run a session: one command per line from FILE or standard input, one result line each.
Commands: get [--hex] TARGET..., analog CH..., set TARGET=VALUE..., config PORT PROPERTY VALUE, modes, check,
reset, watch TARGET ID, unwatch TARGET, wait MS ID... (ID 0: any), sleep MS, timeout MS.)";

struct CommandLine {
    Globals globals;
    std::vector<std::string> arguments;
    std::string count;
    std::string idle;
    std::string file;
    bool hex = false;
    bool hold = false;
    bool stop_on_error = false;
};

int run_selected(const CLI::App &app, const CommandLine &line) {
    const auto chosen = [&](const char *name) { return app.get_subcommand(name)->parsed(); };
    if (chosen("list")) return list_command(line.globals);
    if (chosen("probe")) return probe_command(line.globals, line.arguments);
    if (chosen("get")) return get_command(line.globals, line.arguments, line.hex);
    if (chosen("analog")) return analog_command(line.globals, line.arguments);
    if (chosen("set")) return set_command(line.globals, line.arguments, line.hold);
    if (chosen("config")) return config_command(line.globals, line.arguments);
    if (chosen("monitor"))
        return monitor_command(line.globals, line.arguments, line.count, line.idle);
    if (chosen("run")) return run_command(line.globals, line.file, line.stop_on_error);
    throw UsageError("no command given");
}

// Whether a failure prints a JSON result object on standard output too.
bool answers_in_json(const CLI::App &app, const CommandLine &line) {
    if (!line.globals.json) return false;
    for (const char *name : {"get", "analog", "set", "config"}) {
        if (app.get_subcommand(name)->parsed()) return true;
    }
    return false;
}

void declare(CLI::App &app, CommandLine &line) {
    app.require_subcommand(1);
    app.fallthrough();
    app.footer(kFooter);
    app.add_option(
        "-d,--device", line.globals.device, "device path or remote address (default $VELA_DEVICE)");
    app.add_option("-b,--baud",
                   line.globals.baud,
                   "1200, 2400, 4800, 9600, 19200 or 38400 (default $VELA_BAUD, else 9600)");
    app.add_option("-t,--timeout",
                   line.globals.timeout,
                   "the board's time-out in ms, 0 for none (default 1000)");
    app.add_flag("--json", line.globals.json, "print one JSON object per result line");

    app.add_subcommand("list", "list this machine's serial devices (from sysfs, opening none)");
    app.add_subcommand(
           "probe",
           "open each DEVICE (default: every listed one) and say whether a board answers; "
           "sends the board's reset command to every device it opens")
        ->add_option("DEVICE", line.arguments, "devices to probe");
    CLI::App *get = app.add_subcommand("get", "read ports and bits");
    get->add_flag("--hex", line.hex, "print bytes as 0x5a");
    get->add_option("TARGET", line.arguments, "port 1-3 or bit PORT.BIT")->required();
    app.add_subcommand("analog", "set port 1 to analog and read channels")
        ->add_option("CH", line.arguments, "channel 0-7")
        ->required();
    CLI::App *set =
        app.add_subcommand("set", "make the ports outputs and write the values in order");
    set->add_flag(
        "--hold", line.hold, "keep the board open, outputs driven, until SIGINT or SIGTERM");
    set->add_option("TARGET=VALUE", line.arguments, "for example 2=0x5a or 3.4=1")->required();
    app.add_subcommand("config",
                       "set a port's buffer (on|off), direction (in|out) or type (digital|analog)")
        ->add_option("PORT PROPERTY VALUE", line.arguments, "for example: 2 direction out")
        ->required()
        ->expected(3);
    CLI::App *monitor =
        app.add_subcommand("monitor", "print `SECONDS TARGET VALUE` for every change");
    monitor->add_option("--count", line.count, "stop after N lines");
    monitor->add_option("--timeout", line.idle, "stop after MS milliseconds without a change");
    monitor->add_option("TARGET", line.arguments, "port 1-3 or bit PORT.BIT")->required();
    CLI::App *run = app.add_subcommand("run", kRunHelp);
    run->add_flag(
        "--stop-on-error", line.stop_on_error, "end at the first failed command, with status 1");
    run->add_option("FILE", line.file, "commands (default standard input)");
}

std::string command_names(const CLI::App &app) {
    std::string names;
    for (const CLI::App *command : app.get_subcommands({}))
        names += (names.empty() ? "" : ", ") + command->get_name();
    return names;
}

int velactl_main(int argc, char **argv) {
    CLI::App app("Drive a VELA serial I/O board from shell scripts.", "velactl");
    CommandLine line;
    declare(app, line);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        // CLI11 would only say that a command is missing.
        const std::vector<std::string> unparsed = app.remaining();
        if (app.get_subcommands().empty() && !unparsed.empty()) {
            std::fprintf(
                stderr,
                "velactl: unknown command %s (commands: %s)\nRun with --help for more information.\n",
                quote_input(unparsed.front()).c_str(),
                command_names(app).c_str());
            return kExitUsage;
        }
        const int shown = app.exit(error);
        return shown == 0 ? kExitOk : kExitUsage;
    }
    try {
        return run_selected(app, line);
    } catch (const UsageError &error) {
        if (answers_in_json(app, line)) put_line(stdout, failure_line("USAGE", error.what(), true));
        std::fprintf(stderr, "velactl: %s\n", error.what());
        return kExitUsage;
    } catch (const BoardError &error) {
        if (answers_in_json(app, line))
            put_line(stdout, failure_line(status_name(error.status), error.what(), true));
        std::fprintf(stderr, "%s\n", error.what());
        return kExitBoardError;
    }
}

}  // namespace
}  // namespace velactl

int main(int argc, char **argv) {
    // A closed output is reported as a failed write, not a killed program.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return velactl::velactl_main(argc, argv);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "velactl: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "velactl: unexpected failure\n");
    }
    return velactl::kExitBoardError;
}
