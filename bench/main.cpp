// vela_bench: every figure of the library's responsiveness and cost beside
// its yardsticks, printed as one table. See bench/README.md.
#include <sys/prctl.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include "figures.h"

#ifndef VELA_BENCH_PYSERIAL_SCRIPT
// Built-in program and script paths; a definition of the same macro made earlier, such as on the
// compiler's command line, wins, and the options in add_options can still replace each one at run
// time.
#define VELA_BENCH_PYSERIAL_SCRIPT "bench/pyserial_roundtrip.py"
#endif
#ifndef VELA_BENCH_VELASIM
#define VELA_BENCH_VELASIM "velasim"
#endif
#ifndef VELA_BENCH_BOARDS_HOST
#define VELA_BENCH_BOARDS_HOST "vela_bench_boards"
#endif
#ifndef VELA_BENCH_VELAD
#define VELA_BENCH_VELAD "velad"
#endif

namespace bench {

// A Board that exists always holds an open handle: a null handle from ser_vela_open is turned into
// an exception carrying the library's text for the status.
Board::Board(const std::string &path, int baud) {
    int status = 0;
    handle_ = ser_vela_open(path.c_str(), baud, &status);
    if (handle_ == nullptr)
        throw std::runtime_error(std::string("ser_vela_open: ") + ser_vela_error_string(status));
}

Board::~Board() { ser_vela_close(handle_); }

// The round-trip figures take this fixed 5 ms pause before a contender opens the line.
void settle_line() { sleep_ms(5); }

// A thread starts with its creator's timer slack: set it for the emulator's
// thread only, then restore the bench's own.
std::unique_ptr<velasim::Emulator> new_emulator(const Config &config,
                                                const velasim::Options &options) {
    // A negative slack means the experiment is off: the emulator is built with the bench's own
    // slack and prctl is never called.
    if (config.emulator_timer_slack_ns < 0) return std::make_unique<velasim::Emulator>(options);
    // PR_GET_TIMERSLACK returns the current slack as the call's result; it is kept so that it can
    // be put back after the emulator is built.
    const auto own = static_cast<unsigned long>(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
    // A failure here throws before any emulator exists, so the bench's own slack is still
    // unchanged.
    if (::prctl(PR_SET_TIMERSLACK,
                static_cast<unsigned long>(config.emulator_timer_slack_ns),
                0,
                0,
                0) != 0)
        throw std::runtime_error("prctl(PR_SET_TIMERSLACK) failed");
    // Threads that the emulator starts while it is being built inherit the slack set just above;
    // the next line puts the bench's own slack back.
    auto emulator = std::make_unique<velasim::Emulator>(options);
    ::prctl(PR_SET_TIMERSLACK, own, 0, 0, 0);
    return emulator;
}

// Turns any status other than SER_SUCCESS into an exception that names the call and gives the
// library's text for the status.
void check(int status, const char *what) {
    if (status != SER_SUCCESS)
        throw std::runtime_error(std::string(what) + ": " + ser_vela_error_string(status));
}

}  // namespace bench

namespace {

struct Arguments {
    bench::Config config;
    // Each letter selects the figure that has that key in main's table; letters with no figure are
    // ignored, and a repeated letter still runs its figure once.
    std::string only = "abcdefghijw";
    int background_load = 0;
    int settle_s = 10;
};

void add_options(CLI::App &app, Arguments &args) {
    bench::Config &c = args.config;
    // The built-in paths are stored before the options are registered, so capture_default_str
    // shows them as the defaults in the help text.
    c.pyserial_script = VELA_BENCH_PYSERIAL_SCRIPT;
    c.velasim = VELA_BENCH_VELASIM;
    c.boards_host = VELA_BENCH_BOARDS_HOST;
    c.velad = VELA_BENCH_VELAD;
    app.add_flag("--quick", c.quick, "a tenth of the repetitions: a smoke run");
    app.add_option("--only", args.only, "the figures to run, letters a to j and w")
        ->capture_default_str();
    app.add_option("--python", c.python, "the interpreter for the pyserial yardstick")
        ->capture_default_str();
    app.add_option("--script", c.pyserial_script, "the pyserial script")->capture_default_str();
    app.add_option("--velasim", c.velasim, "the emulator program")->capture_default_str();
    app.add_option("--velad", c.velad, "the board server program")->capture_default_str();
    app.add_flag(
        "--pin", c.pin, "pin the bench and pyserial to processor 0, the emulator to processor 1");
    app.add_option("--background-load",
                   args.background_load,
                   "start this many busy processes before measuring (a busy machine)")
        ->check(CLI::Range(0, 64))
        ->capture_default_str();
    app.add_option(
           "--settle", args.settle_s, "seconds to wait, idle, before measuring (after a build)")
        ->check(CLI::Range(0, 600))
        ->capture_default_str();
    // Only 0 to one second can be set here, so a negative value, which makes new_emulator skip the
    // experiment, can only come from the Config's own default.
    app.add_option("--emulator-timer-slack-ns",
                   c.emulator_timer_slack_ns,
                   "experiment: the timer slack of in-process emulators' threads")
        ->check(CLI::Range(0L, 1'000'000'000L));
}

void print_load(const char *when) {
    std::printf("load average %s: %s\n", when, bench::load_average().c_str());
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"vela_bench: the library's figures beside their yardsticks"};
    Arguments args;
    add_options(app, args);
    // CLI11_PARSE returns from main itself on a parse error or on --help, before any settling or
    // measuring.
    CLI11_PARSE(app, argc, argv);
    try {
        using Figure = void (*)(const bench::Config &, bench::Table &);
        // Figures run in this order whatever the order of --only: for example --only ja runs a,
        // then j.
        const struct {
            char key;
            Figure run;
        } figures[] = {{'a', bench::round_trip_unpaced},
                       {'b', bench::round_trip_paced},
                       {'c', bench::line_utilisation},
                       {'d', bench::event_path},
                       {'e', bench::output_calls},
                       {'f', bench::idle_cost},
                       {'g', bench::open_close},
                       {'h', bench::scaling},
                       {'i', bench::round_trip_chains},
                       {'j', bench::velad_figures},
                       {'w', bench::http_face}};
        std::printf("vela_bench%s on %s\n",
                    args.config.quick ? " (quick run, fewer repetitions)" : "",
                    bench::machine_label().c_str());
        print_load("at start");
        // Settle: whatever ran just before (the build) winds down first.
        const bench::MachineTime settle0 = bench::machine_time();
        bench::sleep_ms(int64_t{args.settle_s} * 1000);
        const bench::MachineTime settle1 = bench::machine_time();
        std::printf("after settling %d s: machine busy %s of its processors over the settle; ",
                    args.settle_s,
                    bench::format_percent(bench::busy_share(settle0, settle1)).c_str());
        print_load("now");
        bench::pin_this_thread(args.config.contender_cpu());
        // The busy processes stay alive until the end of the try block, so they load every figure;
        // count() reports how many there are.
        bench::BackgroundLoad load(args.background_load);
        std::printf("background load: %d busy process(es)%s\n",
                    load.count(),
                    args.config.pin ? "; pinned: bench and pyserial on processor 0, emulator on 1"
                                    : "; not pinned");
        // A quick run spends 1 s on the timer check, a full run 3 s.
        std::printf("timer check: %s\n", bench::timer_check(args.config.quick ? 1.0 : 3.0).c_str());
        if (args.config.emulator_timer_slack_ns >= 0)
            std::printf(
                "experiment: timer slack of the emulators' threads %ld ns (default 50000)\n",
                args.config.emulator_timer_slack_ns);
        // Flushing here prints the header before the figures' progress lines on stderr and before
        // any output from child processes.
        std::fflush(stdout);
        bench::Table table;
        const bench::MachineTime run0 = bench::machine_time();
        for (const auto &figure : figures) {
            if (args.only.find(figure.key) == std::string::npos) continue;
            std::fprintf(stderr, "running figure %c...\n", figure.key);
            // A figure that fails is named in the table; the others still run.
            try {
                // Each figure adds its own rows to the shared table; an exception lets the loop go
                // on to the next figure.
                figure.run(args.config, table);
            } catch (const std::exception &e) {
                table.note(std::string(1, figure.key) + ": FAILED, not measured: " + e.what());
            }
        }
        const bench::MachineTime run1 = bench::machine_time();
        table.note(
            "median and slow tail over all samples after a warm-up; the tail is the p99 (for rates the 1st "
            "percentile) only with at least 1000 samples, else the worst sample, marked max or min");
        table.note("ratio = figure / yardstick (medians), measured in this run");
        std::printf("\n");
        table.print();
        print_load("at end");
        std::printf(
            "machine busy during the measurement: %s of its processors (the bench and its children included)\n",
            bench::format_percent(bench::busy_share(run0, run1)).c_str());
        // The exit status is 0 even when figures failed, since those failures appear only as notes
        // in the table.
        return 0;
    } catch (const std::exception &e) {
        // Only failures outside a figure reach this handler: settling, pinning, the background
        // load, the timer check or printing the table.
        std::fprintf(stderr, "vela_bench: %s\n", e.what());
        return 1;
    }
}
