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

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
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
#include "velactl_inbox.h"
#include "velactl_list.h"
#include "velactl_session.h"

#ifndef SER_VELA_VERSION
#error "the build passes the project's version as SER_VELA_VERSION"
#endif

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
    bool reconnect = false;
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
    check_device(connection.device);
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

// SIGINT and SIGTERM as a readable descriptor (the caller owns it); they
// are blocked from here on.
int stop_signal_fd() {
    const sigset_t stop_signals = block_stop_signals();
    const int fd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);
    if (fd < 0) throw std::runtime_error(std::string("signalfd: ") + std::strerror(errno));
    return fd;
}

// Turns reconnection on for --reconnect (`mode` 1, or 2 to re-drive outputs).
void set_reconnect(const Board &board, const Globals &globals, int mode) {
    if (globals.reconnect) check(ser_vela_set_reconnect(board.get(), mode));
}

// Waits until a stop signal (true) or a change of the link (false).
bool wait_signal_or_link(int signal_fd, const Inbox &link) {
    std::array<pollfd, 2> watched{{{signal_fd, POLLIN, 0}, {link.wakeup_fd(), POLLIN, 0}}};
    while (::poll(watched.data(), watched.size(), -1) < 0) {
        if (errno != EINTR) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
    return watched[0].revents != 0;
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

std::string probe_line(const std::string &path, int status, const std::string &detail, bool json) {
    if (json) {
        Json object = {{"path", path}, {"board", status == SER_SUCCESS}};
        if (status != SER_SUCCESS) {
            object["error"] = status_name(status);
            object["message"] = status_message(status);
            if (!detail.empty()) object["detail"] = detail;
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
        std::string detail;
        try {
            Board board(path, baud_code, timeout_ms);
        } catch (const BoardError &error) {
            status = error.status;
            detail = error.detail;
        }
        found = found || status == SER_SUCCESS;
        if (!put_line(stdout, probe_line(path, status, detail, globals.json)))
            return kExitBoardError;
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

// The line that tells a held set's outputs are driven.
std::string held_line(bool json) {
    return json ? json_line(Json{{"ok", true}, {"held", true}}) : "held";
}

int set_command(const Globals &globals, const std::vector<std::string> &arguments, bool hold) {
    std::vector<Assignment> assignments;
    for (const std::string &argument : arguments) assignments.push_back(parse_assignment(argument));
    const Connection connection = connection_of(globals);
    if (!hold) {
        const auto board = open_board(connection);
        write_outputs(*board, assignments);
        if (globals.json && !put_line(stdout, success_line(no_value(), true)))
            return kExitBoardError;
        return kExitOk;
    }
    // Blocked before the open, so that a stop signal arriving at any time
    // ends the hold cleanly instead of killing the program.
    const UniqueFd signal_fd(stop_signal_fd());
    Inbox link;
    const auto board = open_board(connection);
    set_reconnect(*board, globals, 2);
    link.watch_link(board->get());
    write_outputs(*board, assignments);
    // The board takes commands in order: once it answers the check, it has
    // driven every output.
    check(ser_vela_verify_connection(board->get()));
    if (!put_line(stdout, held_line(globals.json))) return kExitBoardError;
    for (;;) {
        if (!report_link_changes(link, stdout, globals.json, globals.reconnect, connection.device))
            return kExitBoardError;
        if (wait_signal_or_link(signal_fd.get(), link)) return kExitOk;
    }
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

// Standard output as the main thread writes it: whole lines queued, written
// only when poll says the descriptor takes more, a block at a time, so that a
// reader that stops reading never keeps the program from a stop signal.
class OutputQueue {
   public:
    // At most this much text waits; the monitor takes no more notices meanwhile.
    static constexpr size_t kMaxPending = 65536;
    // No more than this goes out in one write: a pipe that polls writable
    // takes it whole without blocking.
    static constexpr size_t kBlock = 4096;

    explicit OutputQueue(int fd) : fd_(fd) {}
    int fd() const { return fd_; }
    bool empty() const { return pending_.empty(); }
    bool full() const { return pending_.size() >= kMaxPending; }
    void add(const std::string &line) { pending_ += line + "\n"; }
    // One write of what waits; false when the output has failed.
    bool write_some() {
        const size_t count = std::min(pending_.size(), kBlock);
        const ssize_t written = ::write(fd_, pending_.data(), count);
        if (written < 0) return errno == EINTR || errno == EAGAIN;
        pending_.erase(0, static_cast<size_t>(written));
        return true;
    }

   private:
    int fd_;
    std::string pending_;
};

struct MonitorSettings {
    std::vector<Target> targets;  // event ID i + 1 stands for targets[i]
    long line_limit = 0;          // 0: no limit
    int idle_limit_ms = 0;        // 0: no limit
    bool json = false;
    bool reconnect = false;
    std::string device;
};

// The main thread's side of monitor: turns notices into lines and writes
// them, and decides when monitoring ends.
class Monitor {
   public:
    using Clock = std::chrono::steady_clock;

    Monitor(const MonitorSettings &settings, Inbox &inbox)
        : settings_(settings), inbox_(inbox), out_(STDOUT_FILENO) {}

    // Runs until a stop signal (0), the line limit (0, once the lines are
    // out), the idle limit (0), a lost link without --reconnect (1) or a
    // failed write (1).
    int run(int signal_fd) {
        start_ = Clock::now();
        last_change_ = start_;
        for (;;) {
            if (!out_.full() && !ended_) take_notices();
            if (status_ >= 0) return status_;
            if (ended_ && out_.empty()) return finish(kExitOk);
            const int timeout_ms = ended_ ? -1 : idle_left_ms();
            if (timeout_ms == 0 && out_.empty()) return finish(kExitOk);
            std::array<pollfd, 3> watched{
                {{signal_fd, POLLIN, 0}, {inbox_.wakeup_fd(), POLLIN, 0}, {out_.fd(), POLLOUT, 0}}};
            // Wait for the inbox only while there is room for more lines,
            // and for the output only while lines wait.
            watched[1].fd = out_.full() || ended_ ? -1 : inbox_.wakeup_fd();
            watched[2].fd = out_.empty() ? -1 : out_.fd();
            const int ready = ::poll(watched.data(), watched.size(), timeout_ms);
            if (ready < 0 && errno != EINTR)
                throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
            if (watched[0].revents != 0) return finish(kExitOk);
            if (watched[2].revents & (POLLERR | POLLHUP)) return finish(kExitBoardError);
            if (watched[2].revents != 0 && !out_.write_some()) return finish(kExitBoardError);
        }
    }

   private:
    void take_notices() {
        for (const Notice &notice : inbox_.take()) {
            if (ended_ || status_ >= 0) continue;
            switch (notice.kind) {
                case Notice::Kind::kEvent:
                    add_event(notice);
                    break;
                case Notice::Kind::kLinkDown:
                    link_down_ = true;
                    if (!settings_.reconnect) {
                        std::fprintf(stderr,
                                     "velactl: link lost: %s\n",
                                     link_lost_detail(settings_.device).c_str());
                        status_ = kExitBoardError;
                        break;
                    }
                    tell_link(false);
                    break;
                case Notice::Kind::kLinkUp:
                    link_down_ = false;
                    last_change_ = Clock::now();  // the idle time starts again
                    if (settings_.reconnect) tell_link(true);
                    break;
            }
        }
    }

    void tell_link(bool up) {
        std::fprintf(stderr, "velactl: link %s\n", up ? "up" : "down");
        if (settings_.json) out_.add(json_line(Json{{"link", up ? "up" : "down"}}));
    }

    void add_event(const Notice &notice) {
        const auto &targets = settings_.targets;
        if (notice.event_id < 1 || static_cast<size_t>(notice.event_id) > targets.size()) return;
        last_change_ = notice.when;
        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(notice.when - start_).count();
        out_.add(line(targets[static_cast<size_t>(notice.event_id) - 1], micros, notice.value));
        if (settings_.line_limit > 0 && ++lines_ >= settings_.line_limit) ended_ = true;
    }

    std::string line(const Target &target, long long micros, int value) const {
        if (settings_.json) {
            return json_line(Json{{"time", static_cast<double>(micros) / 1e6},
                                  {"target", target.text()},
                                  {"value", value}});
        }
        std::array<char, 32> seconds{};
        std::snprintf(
            seconds.data(), seconds.size(), "%lld.%06lld", micros / 1000000, micros % 1000000);
        return std::string(seconds.data()) + " " + target.text() + " " + std::to_string(value);
    }

    // Milliseconds to wait in poll: -1 without an idle limit, or while the
    // link is down (nothing can change then).
    int idle_left_ms() const {
        if (settings_.idle_limit_ms == 0 || link_down_) return -1;
        const auto deadline = last_change_ + std::chrono::milliseconds(settings_.idle_limit_ms);
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return left < 0 ? 0 : static_cast<int>(left);
    }

    int finish(int status) {
        if (const size_t dropped = inbox_.dropped(); dropped > 0 && status == kExitOk) {
            std::fprintf(stderr,
                         "velactl: %zu changes were dropped: standard output took them too "
                         "slowly\n",
                         dropped);
            return kExitBoardError;
        }
        return status;
    }

    const MonitorSettings &settings_;
    Inbox &inbox_;
    OutputQueue out_;
    Clock::time_point start_;
    Clock::time_point last_change_;
    long lines_ = 0;
    bool ended_ = false;  // the line limit is reached
    bool link_down_ = false;
    int status_ = -1;  // set when monitoring must end at once
};

int monitor_command(const Globals &globals,
                    const std::vector<std::string> &arguments,
                    const std::string &count_text,
                    const std::string &idle_text) {
    MonitorSettings settings;
    for (const std::string &argument : arguments)
        settings.targets.push_back(parse_target(argument));
    check_watch_targets(settings.targets);
    settings.line_limit =
        count_text.empty() ? 0 : parse_number(count_text, 1, INT32_MAX, "--count");
    settings.idle_limit_ms =
        idle_text.empty() ? 0
                          : static_cast<int>(parse_number(idle_text, 1, INT32_MAX, "--timeout"));
    settings.json = globals.json;
    settings.reconnect = globals.reconnect;
    const Connection connection = connection_of(globals);
    settings.device = connection.device;

    const UniqueFd signal_fd(stop_signal_fd());
    Inbox inbox;
    const auto board = open_board(connection);  // closed before the inbox goes
    set_reconnect(*board, globals, 1);
    const ser_event_handler handler{SER_HANDLER_CALLBACK, Inbox::on_event, 0, 0, &inbox};
    check(ser_vela_set_event_handler(board->get(), &handler));
    inbox.watch_link(board->get());
    for (size_t i = 0; i < settings.targets.size(); ++i) {
        const Target &target = settings.targets[i];
        check(ser_vela_register_event(
            board->get(), target.port, target.bit, static_cast<int>(i + 1)));
    }
    Monitor monitor(settings, inbox);
    return monitor.run(signal_fd.get());
}

// ---------------------------------------------------------------------------
// run
// ---------------------------------------------------------------------------

int run_command(const Globals &globals, const std::string &file, bool stop_on_error) {
    const bool named = !file.empty() && file != "-";
    UniqueFd opened(named ? ::open(file.c_str(), O_RDONLY | O_CLOEXEC) : -1);
    if (named && opened.get() < 0)
        throw UsageError("cannot read " + quote_input(file) + ": " + std::strerror(errno));
    LineSource input(named ? opened.get() : STDIN_FILENO,
                     named ? quote_input(file) : std::string("standard input"));
    input.read_ahead();  // a directory, say, is refused before the board is opened
    const Connection connection = connection_of(globals);
    Inbox link;
    const auto board = open_board(connection);
    set_reconnect(*board, globals, 1);
    link.watch_link(board->get());
    return run_session(
        *board,
        input,
        stdout,
        link,
        SessionOptions{globals.json, stop_on_error, globals.reconnect, connection.device});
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
    R"(run a session: one command per line from FILE or standard input, one result line each.
Commands: get [--hex] TARGET..., analog CH..., set TARGET=VALUE..., config PORT PROPERTY VALUE,
modes, check, reset, watch TARGET ID, unwatch TARGET, wait MS ID... (ID 0: any), sleep MS,
timeout MS, help, quit.)";

struct CommandLine {
    Globals globals;
    std::vector<std::string> arguments;
    std::string count;
    std::string idle;
    std::string file;
    std::string port, property, value;  // config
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
    if (chosen("config"))
        return config_command(line.globals, {line.port, line.property, line.value});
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
    app.set_version_flag("--version", "velactl " SER_VELA_VERSION, "print the version and exit");
    // The help shows each value by its name alone (no type, no count, no
    // REQUIRED tag): the descriptions say what is needed.
    app.get_formatter()->label("REQUIRED", "");
    app.get_formatter()->column_width(28);
    app.add_option("-d,--device",
                   line.globals.device,
                   "device path or remote address (default $VELA_DEVICE)")
        ->type_name("DEVICE");
    app.add_option("-b,--baud",
                   line.globals.baud,
                   "1200, 2400, 4800, 9600, 19200 or 38400 (default $VELA_BAUD, else 9600)")
        ->type_name("RATE");
    app.add_option("-t,--timeout",
                   line.globals.timeout,
                   "the board's time-out in ms, 0 for none (default 1000)")
        ->type_name("MS");
    app.add_flag("--json", line.globals.json, "print one JSON object per result line");
    app.add_flag("--reconnect",
                 line.globals.reconnect,
                 "monitor, run and set --hold go on across a lost link, reopening the board "
                 "when it is back");

    app.add_subcommand("list", "list this machine's serial devices (from sysfs, opening none)");
    app.add_subcommand(
           "probe",
           "open each DEVICE (default: every listed one) and say whether a board answers; "
           "sends the board's reset command to every device it opens")
        ->add_option("DEVICE", line.arguments, "devices to probe")
        ->type_name("");
    CLI::App *get = app.add_subcommand("get", "read ports and bits");
    get->add_flag("--hex", line.hex, "print bytes as 0x5a");
    get->add_option("TARGET", line.arguments, "port 1-3 or bit PORT.BIT")
        ->required()
        ->type_name("");
    app.add_subcommand("analog", "set port 1 to analog and read channels")
        ->add_option("CH", line.arguments, "channel 0-7")
        ->required()
        ->type_name("");
    CLI::App *set =
        app.add_subcommand("set", "make the ports outputs and write the values in order");
    set->add_flag("--hold",
                  line.hold,
                  "keep the board open, outputs driven, until SIGINT or SIGTERM; prints `held` "
                  "once they are driven");
    set->add_option("TARGET=VALUE", line.arguments, "for example 2=0x5a or 3.4=1")
        ->required()
        ->type_name("");
    CLI::App *config = app.add_subcommand(
        "config", "set a port's buffer (on|off), direction (in|out) or type (digital|analog)");
    config->add_option("PORT", line.port, "1-3")->required()->type_name("");
    config->add_option("PROPERTY", line.property, "buffer, direction or type")
        ->required()
        ->type_name("");
    config->add_option("VALUE", line.value, "on|off, in|out, digital|analog")
        ->required()
        ->type_name("");
    CLI::App *monitor =
        app.add_subcommand("monitor", "print `SECONDS TARGET VALUE` for every change");
    monitor->add_option("--count", line.count, "stop after N lines")->type_name("N");
    monitor->add_option("--timeout", line.idle, "stop after MS milliseconds without a change")
        ->type_name("MS");
    monitor->add_option("TARGET", line.arguments, "port 1-3 or bit PORT.BIT")
        ->required()
        ->type_name("");
    CLI::App *run = app.add_subcommand("run", kRunHelp);
    run->add_flag(
        "--stop-on-error", line.stop_on_error, "end at the first failed command, with status 1");
    run->add_option("FILE", line.file, "commands (default standard input)")->type_name("");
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
        if (error.get_exit_code() == 0) return app.exit(error);  // --help, --version
        std::fprintf(stderr, "velactl: %s\nRun with --help for more information.\n", error.what());
        return kExitUsage;
    }
    try {
        return run_selected(app, line);
    } catch (const UsageError &error) {
        if (answers_in_json(app, line)) put_line(stdout, failure_line("USAGE", error.what(), true));
        std::fprintf(stderr, "velactl: %s\n", error.what());
        return kExitUsage;
    } catch (const BoardError &error) {
        if (answers_in_json(app, line)) {
            put_line(stdout,
                     failure_line(status_name(error.status), error.what(), true, error.detail));
        }
        std::fprintf(stderr, "%s\n", board_error_line(error).c_str());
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
