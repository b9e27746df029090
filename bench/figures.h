// figures.h - the measured figures, each added to the table beside its
// yardstick. Every figure runs against its own in-process emulator.
#ifndef VELA_BENCH_FIGURES_H
#define VELA_BENCH_FIGURES_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "child.h"

#include "ser_vela.h"
#include "vela_sim.h"

namespace bench {

struct Config {
    bool quick = false;  // a tenth of the repetitions: a smoke run
    std::string python = "/usr/bin/python3";
    std::string pyserial_script;
    std::string velasim;  // the emulator program, for the figures that run it in its own process
    std::string boards_host;  // vela_bench_boards, many emulated boards in one process
    std::string velad;        // the board server, for figure j
    // Pinning: the bench (and so the library's threads) and the pyserial
    // script on processor 0, the emulator on processor 1. Off: the kernel
    // places every thread.
    bool pin = false;
    int contender_cpu() const { return pin ? 0 : -1; }
    int emulator_cpu() const { return pin ? 1 : -1; }
    // An experiment: the timer slack of the emulators' threads in ns (-1: as
    // they start by default). Pacing sleeps until each byte is due, so the
    // slack is how late a paced byte may leave.
    long emulator_timer_slack_ns = -1;
    // Repetitions, cut for a quick run.
    int reps(int full) const { return quick ? (full + 9) / 10 : full; }
};

// A new emulator; its thread gets the configured timer slack.
std::unique_ptr<velasim::Emulator> new_emulator(const Config &config,
                                                const velasim::Options &options = {});

// An open board for the length of a scope.
class Board {
   public:
    Board(const std::string &path, int baud);  // throws std::runtime_error
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;
    ser_vela_board *get() const { return handle_; }

   private:
    ser_vela_board *handle_ = nullptr;
};

// Lets a late answer from the previous user of the line (the check that
// ser_vela_close sends) arrive before the next user opens and flushes it.
void settle_line();

// Throws with the library's message unless `status` is SER_SUCCESS.
void check(int status, const char *what);

// The port whose inputs the round-trip figures read, and the value the
// emulators give them (vela_bench_boards gives its boards the same).
constexpr int kReadPort = 2;
constexpr int kPortValue = 0x5a;

// Round trips of ser_vela_input_byte on kReadPort: `warmup` unmeasured, then
// `count` timed one at a time; `measuring`, if set, runs just before the
// first timed one. Throws unless every call reads kPortValue.
std::vector<double> input_round_trips(ser_vela_board *board,
                                      int count,
                                      int warmup,
                                      const std::function<void()> &measuring = nullptr);

// An event callback that does nothing (the idle figures install one).
void no_op_callback(int port, int value, void *data);

// Bytes on the wire of one port read: "I2\r" and "P2=xx\r".
constexpr int kCommandBytes = 3;
constexpr int kReplyBytes = 6;
// Wire time of `bytes` at `baud`, 10 bits a byte.
double wire_ns(int bytes, int baud);

void round_trip_unpaced(const Config &config, Table &table);  // a
void round_trip_paced(const Config &config, Table &table);    // b
void line_utilisation(const Config &config, Table &table);    // c
void event_path(const Config &config, Table &table);          // d
void output_calls(const Config &config, Table &table);        // e
void idle_cost(const Config &config, Table &table);           // f
void open_close(const Config &config, Table &table);          // g
void scaling(const Config &config, Table &table);             // h
void round_trip_chains(const Config &config, Table &table);   // i
void velad_figures(const Config &config, Table &table);       // j
void http_face(const Config &config, Table &table);           // w

// Appends the samples of `from` to `to`.
void append_to(std::vector<double> &to, const std::vector<double> &from);

}  // namespace bench

#endif
