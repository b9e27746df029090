// velad: one board, many programs. A server that owns VELA boards and lets
// many programs use each at once, through faces: the board's own line
// protocol on TCP and unix sockets (protocol_face), and the faces with
// sections of their own (face.h).
//
//   velad -c FILE                 serve the boards of a configuration file
//   velad --board NAME=DEVICE [--baud N] --listen ADDRESS...
//   velad --check-config ...      check either form, serve nothing
//
// Start order: configuration (every check), signals blocked and taken on a
// signalfd, boards opened in the background, every face's listeners opened,
// then "velad: ready" and READY=1 to systemd. SIGTERM or SIGINT stops it:
// STOPPING=1, faces take no new work, the `safe` values are written,
// clients are closed, boards are closed, exit 0.
//
// Exit status: 0 after a stop by signal (or a good --check-config), 1 when
// velad cannot start serving (a listener cannot be opened), 2 for a usage
// or configuration error.
#include <signal.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "core/config.h"
#include "core/log.h"
#include "core/server.h"

#ifndef VELAD_VERSION
#define VELAD_VERSION "unknown"
#endif

namespace velad {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct Options {
    std::string file;
    bool check_only = false;
    FlagForm flags;
};

// The command line; nothing, with the exit status in *status, when it is
// wrong or asked only for help or the version (CLI11 has printed what
// applies).
std::optional<Options> read_command_line(int argc, char **argv, int *status) {
    Options options;
    CLI::App app("Serve VELA boards to many programs at once.", "velad");
    app.set_version_flag("--version", std::string("velad ") + VELAD_VERSION);
    app.footer(R"(Either -c FILE, or --board with at least one --listen. Clients open the board
as tcp://HOST:PORT or unix://PATH. Exit status: 0 stopped by SIGTERM or SIGINT
(or the configuration is good), 1 cannot serve, 2 usage or configuration error.
See velad(1).
)");
    CLI::Option *file = app.add_option("-c,--config", options.file, "the configuration file (YAML)")
                            ->type_name("FILE");
    app.add_flag("--check-config",
                 options.check_only,
                 "check the configuration, print nothing if it is good, and exit");
    CLI::Option *board =
        app.add_option("--board", options.flags.board, "serve one board")->type_name("NAME=DEVICE");
    app.add_option("--baud", options.flags.baud, "the board's line speed: 1200 to 38400 (9600)")
        ->check(CLI::IsMember({1200, 2400, 4800, 9600, 19200, 38400}))
        ->type_name("BAUD")
        ->needs(board);
    app.add_option("--listen",
                   options.flags.listen,
                   "where the board protocol is served: tcp:HOST:PORT or unix:PATH (repeat it)")
        ->type_name("ADDRESS")
        ->needs(board);
    file->excludes(board);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        *status = app.exit(error) == 0 ? kExitOk : kExitUsage;
        return std::nullopt;
    }
    if (options.file.empty() && options.flags.board.empty()) {
        std::fprintf(stderr,
                     "velad: give -c FILE, or --board NAME=DEVICE with --listen\n"
                     "Run with --help for more information.\n");
        *status = kExitUsage;
        return std::nullopt;
    }
    return options;
}

// SIGTERM and SIGINT, blocked here before any thread starts (every thread
// inherits the mask) and read from a descriptor.
int stop_signals_fd() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return ::signalfd(-1, &signals, SFD_CLOEXEC);
}

int wait_for_stop_signal(int fd) {
    for (;;) {
        signalfd_siginfo info{};
        const ssize_t n = ::read(fd, &info, sizeof info);
        if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
        if (n < 0 && errno == EINTR) continue;
        return SIGTERM;  // the descriptor failed: stop rather than serve unstoppably
    }
}

int serve(const Config &config) {
    const int signals = stop_signals_fd();
    if (signals < 0) {
        std::fprintf(stderr, "velad: signalfd: %s\n", std::strerror(errno));
        return kExitFailure;
    }
    LogWriter writer;
    Server server(config);
    std::string error;
    if (!server.start(&error)) {
        log(error);
        ::close(signals);
        return kExitFailure;
    }
    log("ready");
    sd_notify(0, "READY=1");
    const int number = wait_for_stop_signal(signals);
    sd_notify(0, "STOPPING=1");
    log(std::string("stopping (") + (number == SIGINT ? "SIGINT" : "SIGTERM") + ")");
    server.stop();
    log("stopped");
    ::close(signals);
    return kExitOk;
}

int velad_main(int argc, char **argv) {
    int status = kExitOk;
    const std::optional<Options> options = read_command_line(argc, argv, &status);
    if (!options) return status;
    Config config;
    try {
        config = options->file.empty() ? config_from_flags(options->flags)
                                       : load_config_file(options->file);
    } catch (const ConfigError &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return kExitUsage;
    }
    if (options->check_only) return kExitOk;
    return serve(config);
}

}  // namespace
}  // namespace velad

int main(int argc, char **argv) {
    // A client gone mid-write, or a closed standard error, is a failed write.
    ::signal(SIGPIPE, SIG_IGN);
    try {
        return velad::velad_main(argc, argv);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "velad: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "velad: unexpected failure\n");
    }
    return 1;
}
