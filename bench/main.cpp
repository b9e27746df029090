// vela_bench: every figure of the library's responsiveness and cost beside
// its yardstick, printed as one table.
//
//   vela_bench [--quick] [--only=abcdefg] [--python=PATH] [--script=PATH]
//              [--emulator-timer-slack-ns=N]
//
// --emulator-timer-slack-ns is an experiment: the timer slack of the
// emulators' threads (the library's threads keep the default).
#include <sys/prctl.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "figures.h"

#ifndef VELA_BENCH_PYSERIAL_SCRIPT
#define VELA_BENCH_PYSERIAL_SCRIPT "bench/pyserial_roundtrip.py"
#endif

namespace bench {

Board::Board(const std::string& path, int baud) {
  int status = 0;
  handle_ = ser_vela_open(path.c_str(), baud, &status);
  if (handle_ == nullptr) throw std::runtime_error(std::string("ser_vela_open: ") + ser_vela_error_string(status));
}

Board::~Board() { ser_vela_close(handle_); }

void settle_line() { sleep_ms(5); }

// A thread starts with its creator's timer slack: set it for the emulator's
// thread only, then restore the bench's own.
std::unique_ptr<velasim::Emulator> new_emulator(const Config& config, const velasim::Options& options) {
  if (config.emulator_timer_slack_ns < 0) return std::make_unique<velasim::Emulator>(options);
  const auto own = static_cast<unsigned long>(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
  if (::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(config.emulator_timer_slack_ns), 0, 0, 0) != 0)
    throw std::runtime_error("prctl(PR_SET_TIMERSLACK) failed");
  auto emulator = std::make_unique<velasim::Emulator>(options);
  ::prctl(PR_SET_TIMERSLACK, own, 0, 0, 0);
  return emulator;
}

void check(int status, const char* what) {
  if (status != SER_SUCCESS) throw std::runtime_error(std::string(what) + ": " + ser_vela_error_string(status));
}

}  // namespace bench

namespace {

struct Arguments {
  bench::Config config;
  std::string only = "abcdefg";
};

bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

Arguments parse(int argc, char** argv) {
  Arguments args;
  args.config.pyserial_script = VELA_BENCH_PYSERIAL_SCRIPT;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--quick") == 0) {
      args.config.quick = true;
    } else if (starts_with(arg, "--only=")) {
      args.only = arg + 7;
    } else if (starts_with(arg, "--python=")) {
      args.config.python = arg + 9;
    } else if (starts_with(arg, "--emulator-timer-slack-ns=")) {
      args.config.emulator_timer_slack_ns = std::stol(arg + 26);
    } else if (starts_with(arg, "--script=")) {
      args.config.pyserial_script = arg + 9;
    } else {
      throw std::invalid_argument(std::string("unknown argument ") + arg +
                                  "\nusage: vela_bench [--quick] [--only=abcdefg] [--python=PATH] [--script=PATH]"
                                  " [--emulator-timer-slack-ns=N]");
    }
  }
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Arguments args = parse(argc, argv);
    using Figure = void (*)(const bench::Config&, bench::Table&);
    const struct {
      char key;
      Figure run;
    } figures[] = {{'a', bench::round_trip_unpaced}, {'b', bench::round_trip_paced}, {'c', bench::line_utilisation},
                   {'d', bench::event_path},         {'e', bench::output_calls},     {'f', bench::idle_cost},
                   {'g', bench::open_close}};
    std::printf("vela_bench%s on %s\n", args.config.quick ? " (quick run, fewer repetitions)" : "",
                bench::machine_label().c_str());
    std::printf("load average at start: %s\n", bench::load_average().c_str());
    std::printf("timer check: %s\n", bench::timer_check(args.config.quick ? 1.0 : 3.0).c_str());
    if (args.config.emulator_timer_slack_ns >= 0)
      std::printf("experiment: timer slack of the emulators' threads %ld ns (default 50000)\n",
                  args.config.emulator_timer_slack_ns);
    std::fflush(stdout);
    bench::Table table;
    for (const auto& figure : figures) {
      if (args.only.find(figure.key) == std::string::npos) continue;
      std::fprintf(stderr, "running figure %c...\n", figure.key);
      figure.run(args.config, table);
    }
    table.note("medians and p99 over repetitions after a warm-up; for rates p99 is the slow tail (1st percentile)");
    table.note("ratio = figure / yardstick (medians), measured in this run");
    std::printf("\n");
    table.print();
    std::printf("load average at end: %s\n", bench::load_average().c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vela_bench: %s\n", e.what());
    return 1;
  }
}
