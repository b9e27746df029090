// velasim: the VELA board emulator as a program.
//
// Prints the slave device's path as the first line of standard output, then
// carries out control lines from --script FILE and from standard input until
// SIGINT, SIGTERM or "quit". End of standard input does not end the program,
// so it can run in the background with its input closed.
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

#include <CLI/CLI.hpp>

#include "fault_table.h"
#include "vela_sim.h"

namespace {

using Clock = std::chrono::steady_clock;

struct ControlLine {
    std::string source;  // "script:3" or "stdin"
    std::string text;
};

struct Arguments {
    velasim::Options options;
    std::string script;
    bool trace = false;
};

// Declares the program's flags on `app`, each writing into `args`: the
// fault flags come from the fault table, one a row.
void declare_flags(CLI::App &app, Arguments &args) {
    app.add_option("--link",
                   args.options.link,
                   "make PATH a symbolic link to the board's device (removed at exit); "
                   "refused (exit status 1) while another emulator serves PATH")
        ->type_name("PATH");
    app.add_flag("--demo", args.options.demo, "inputs and analog channels move on their own");
    app.add_flag(
        "--pace", args.options.pace, "send and accept bytes no faster than the line speed");
    app.add_option("--script", args.script, "carry out the control lines of FILE first")
        ->type_name("FILE");
    app.add_flag("--trace", args.trace, "show every command and board line on standard error");
    velasim::Faults &faults = args.options.faults;
    for (const velasim::FaultEntry &entry : velasim::kFaultTable) {
        const std::string flag = "--" + std::string(entry.name);
        const std::string help(entry.help);
        CLI::Option *option = nullptr;
        if (entry.kind == velasim::FaultKind::Switch) {
            option = app.add_flag_callback(
                flag, [&faults, &entry] { faults.*entry.on = true; }, help);
        } else {
            option = app.add_option_function<std::string>(
                            flag,
                            [&faults, &entry](const std::string &value) {
                                try {
                                    velasim::set_fault(faults, entry, value);
                                } catch (const std::invalid_argument &error) {
                                    throw std::invalid_argument("--" + std::string(error.what()));
                                }
                            },
                            help)
                         ->type_name(velasim::fault_value_usage(entry))
                         ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        }
        option->group("Faults (start with these on)");
    }
    app.footer("Type 'help' on standard input for the control commands.");
}

// Reads the command line into `args`. Gives the exit status when the
// program ends here: 0 after the help, 1 for a wrong flag or value.
std::optional<int> read_command_line(int argc, char **argv, Arguments &args) {
    CLI::App app("Plays a VELA board on a pseudo-terminal; prints the device's path first.",
                 "velasim");
    declare_flags(app, args);
    app.set_version_flag("--version", "velasim " SER_VELA_VERSION, "print the version and exit");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion &version) {
        return app.exit(version);
    } catch (const CLI::ParseError &error) {
        std::fprintf(stderr, "velasim: %s\n", error.what());
        return 1;
    }
    return std::nullopt;
}

std::deque<ControlLine> read_script(const std::string &path) {
    std::deque<ControlLine> lines;
    if (path.empty()) return lines;
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read script " + path);
    int number = 0;
    for (std::string text; std::getline(in, text);)
        lines.push_back({"script:" + std::to_string(++number), text});
    return lines;
}

// Runs the control lines in order; a "wait" holds back the lines after it.
class ControlQueue {
   public:
    ControlQueue(velasim::Emulator &emulator, std::deque<ControlLine> lines)
        : emu_(emulator), lines_(std::move(lines)) {}

    void add(ControlLine line) { lines_.push_back(std::move(line)); }

    // Returns false once "quit" has been read.
    bool run_due(Clock::time_point now) {
        while (!lines_.empty() && resume_at_ <= now) {
            const ControlLine line = lines_.front();
            lines_.pop_front();
            if (!run_one(line, now)) return false;
        }
        return true;
    }

    // Milliseconds until held-back lines are due, or -1 for none.
    int poll_timeout(Clock::time_point now) const {
        if (lines_.empty()) return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(resume_at_ - now).count();
        return static_cast<int>(std::max<long long>(0, left));
    }

   private:
    bool run_one(const ControlLine &line, Clock::time_point now) {
        std::string text = line.text;
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
        try {
            const velasim::ControlOutcome outcome = velasim::carry_out_control(emu_, text);
            std::fputs(outcome.text.c_str(), stdout);
            std::fflush(stdout);
            if (outcome.wait) resume_at_ = now + *outcome.wait;
            return !outcome.quit;
        } catch (const std::exception &error) {
            std::fprintf(stderr, "velasim: %s: %s\n", line.source.c_str(), error.what());
        }
        return true;
    }

    velasim::Emulator &emu_;
    std::deque<ControlLine> lines_;
    Clock::time_point resume_at_{};
};

// Splits what arrives on standard input into lines.
class StdinLines {
   public:
    // Reads what is there; false at end of input or on an error (EIO for a
    // background job reading its terminal).
    bool read_into(ControlQueue &queue) {
        char buffer[1024];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) return true;
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            queue.add({"stdin", pending_.substr(0, end)});
            pending_.erase(0, end + 1);
        }
        return true;
    }

   private:
    std::string pending_;
};

int make_signal_fd() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    // Blocked before the emulator's thread starts, so that it inherits the mask.
    if (pthread_sigmask(SIG_BLOCK, &stops, nullptr) != 0)
        throw std::runtime_error("pthread_sigmask failed");
    const int fd = signalfd(-1, &stops, SFD_CLOEXEC);
    if (fd < 0) throw std::runtime_error(std::string("signalfd: ") + std::strerror(errno));
    return fd;
}

void trace_line(std::string_view text) {
    static const Clock::time_point start = Clock::now();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::fprintf(stderr, "[%9.3f] %.*s\n", seconds, static_cast<int>(text.size()), text.data());
}

int run(const Arguments &args) {
    const int signal_fd = make_signal_fd();
    // A background job reading the terminal gets EIO instead of being stopped.
    std::signal(SIGTTIN, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    velasim::Options options = args.options;
    if (args.trace) options.trace = trace_line;
    velasim::Emulator emu(options);
    std::printf("%s\n", emu.path().c_str());
    std::fflush(stdout);
    if (!options.link.empty())
        std::fprintf(stderr, "velasim: %s -> %s\n", options.link.c_str(), emu.path().c_str());

    ControlQueue controls(emu, read_script(args.script));
    StdinLines input;
    bool stdin_open = true;
    while (controls.run_due(Clock::now())) {
        pollfd fds[2] = {{signal_fd, POLLIN, 0}, {stdin_open ? STDIN_FILENO : -1, POLLIN, 0}};
        const int ready = poll(fds, 2, controls.poll_timeout(Clock::now()));
        if (ready < 0 && errno != EINTR)
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        if (ready <= 0) continue;
        if (fds[0].revents & POLLIN) break;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) stdin_open = input.read_into(controls);
    }
    close(signal_fd);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        Arguments args;
        if (const std::optional<int> status = read_command_line(argc, argv, args)) return *status;
        return run(args);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "velasim: %s\n", error.what());
        return 1;
    }
}
