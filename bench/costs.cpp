// Figures e to g: output calls, idle cost, open and close.
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "figures.h"
#include "floor.h"
#include "ser_vela_internal.h"
#include "vela_sim.h"

namespace bench {
namespace {

// The port every output command goes to, shared by the library call and the raw command so that
// both contenders send the same command.
constexpr int kOutputPort = 2;

// The samples of one contender, gathered across both rounds; each window appends one entry to each
// vector.
struct CallWindows {
    std::vector<double> rates;         // calls per second, one per window
    std::vector<double> cpu_per_call;  // ns of the calling thread
};

// Windows of `calls` calls of `one_call`; after each window `drain` waits
// until the emulator has taken in every command (its answer to a check comes
// after them), so that each window starts alike.
template <class Call, class Drain>
void measure_windows(int windows, int calls, CallWindows &into, Call one_call, Drain drain) {
    for (int w = 0; w < windows; ++w) {
        const int64_t cpu0 = thread_cpu_ns();
        const int64_t t0 = now_ns();
        for (int i = 0; i < calls; ++i) one_call(i);
        const int64_t t1 = now_ns();
        const int64_t cpu1 = thread_cpu_ns();
        // Only the calls are timed, not the drain: 20000 calls in 0.5 s give 40000 calls/s.
        into.rates.push_back(static_cast<double>(calls) * 1e9 / static_cast<double>(t1 - t0));
        // The thread's own CPU clock, so time spent blocked in write does not count, only the work
        // done on the calling thread.
        into.cpu_per_call.push_back(static_cast<double>(cpu1 - cpu0) / calls);
        // The drain runs after both clocks are read, so waiting for the emulator to catch up is
        // charged to no window, yet the next window starts with an empty backlog.
        drain();
    }
}

}  // namespace

void output_calls(const Config &config, Table &table) {
    ExternalEmulator emulator(config.velasim, {}, config.emulator_cpu(), 0);
    // Each round runs windows / 2 + 1 windows per contender: a full run gives 6 per round and 12
    // in all, and a quick run, with reps(10) = 1, gives 1 per round.
    const int windows = config.reps(10);
    const int calls = 20000;
    CallWindows library, raw;
    // The two rounds alternate library and raw line, so a slow stretch of the machine is shared
    // between them.
    for (int round = 0; round < 2; ++round) {
        {
            // The board lives in its own scope so that it is closed before the raw line opens the
            // same pty.
            Board board(emulator.path(), B38400);
            // A long time-out, because the check after a window is answered only after the
            // emulator has taken in every command of that window.
            check(ser_vela_set_timeout(board.get(), 30000), "ser_vela_set_timeout");
            measure_windows(
                windows / 2 + 1,
                calls,
                library,
                [&](int i) {
                    // Values cycle through 0 to 255.
                    check(ser_vela_output_byte(board.get(), kOutputPort, i & 0xff),
                          "ser_vela_output_byte");
                },
                [&] {
                    check(ser_vela_verify_connection(board.get()), "ser_vela_verify_connection");
                });
        }
        // Lets the check sent by ser_vela_close be answered before the raw line opens and flushes
        // the line.
        settle_line();
        // The last argument is VTIME in tenths of a second, so a read gives up after 10 s.
        RawLine line(emulator.path(), B38400, 100);
        measure_windows(
            windows / 2 + 1,
            calls,
            raw,
            [&](int i) {
                char command[16];
                const int n =
                    std::snprintf(command, sizeof command, "O%d=%x\r", kOutputPort, i & 0xff);
                line.write_all(std::string_view(command, static_cast<size_t>(n)));
            },
            [&] {
                line.write_all("P\r");
                // Lines before the answer "G\r" are discarded; read_line throws if nothing arrives
                // within the time-out.
                while (line.read_line() != "G\r") {
                }
            });
    }
    const Summary lib_rate = summarize(library.rates, Tail::Low);
    const Summary raw_rate = summarize(raw.rates, Tail::Low);
    const Summary lib_cpu = summarize(library.cpu_per_call);
    const Summary raw_cpu = summarize(raw.cpu_per_call);
    table.section(
        "e. Output calls, ser_vela_output_byte, unpaced velasim in its own process (windows of 20000 calls)");
    const std::string floor = "floor: snprintf + write(2)";
    table.add(Row().figure("   calls per second").rates(lib_rate, "calls/s", floor, raw_rate));
    table.add(Row().figure("   CPU per call").times(lib_cpu, floor, raw_cpu));
}

void idle_cost(const Config &config, Table &table) {
    ExternalEmulator emulator(config.velasim, {}, config.emulator_cpu(), 0);
    // The library's threads are those present after the open and handler install but not before.
    const std::vector<int> before = thread_ids();
    Board board(emulator.path(), B38400);
    ser_event_handler handler{SER_HANDLER_CALLBACK, no_op_callback, 0, 0, nullptr};
    check(ser_vela_set_event_handler(board.get(), &handler), "ser_vela_set_event_handler");
    const std::vector<int> library_threads = threads_since(before);
    // Start-up work of the open would otherwise be charged to the first window.
    sleep_ms(500);  // let the open settle

    // One-second windows: a stall of the virtual processor while a library
    // thread is on it is charged to that thread, and would swamp one total.
    const int windows = config.quick ? 3 : 10;
    std::vector<double> shares;
    ThreadUsage total{};
    const int64_t t0 = now_ns();
    for (int w = 0; w < windows; ++w) {
        const ThreadUsage u0 = usage_of(library_threads);
        const int64_t w0 = now_ns();
        sleep_ms(1000);
        const ThreadUsage used = usage_of(library_threads) - u0;
        // Share of one core in the window: 2 ms of CPU in 1.0 s gives 0.2%.
        shares.push_back(static_cast<double>(used.cpu_ns) / static_cast<double>(now_ns() - w0));
        total += used;
    }
    // Covers all windows including the usage sampling, so it runs slightly over `windows` seconds.
    const double seconds = static_cast<double>(now_ns() - t0) / 1e9;
    const Summary share = summarize(shares);
    // Every context switch of the library threads counts as a wake-up, voluntary or not.
    const double wakeups =
        static_cast<double>(total.voluntary_switches + total.involuntary_switches) / seconds;
    // 0.1% of one core, the same figure as the row's target.
    const double budget = 0.001;
    // One wake-up per read period: a 1500 ms period gives 0.67 per second.
    const double read_period_wakeups = 1000.0 / ser::kReadPeriodMs;
    char title[160];
    std::snprintf(
        title,
        sizeof title,
        "f. Idle: one open board with a callback installed, no traffic, velasim in its own process, %.0f s in "
        "1-s windows (%zu library threads)",
        seconds,
        library_threads.size());
    table.section(title);
    table.add(Row()
                  .figure("   CPU, share of one core")
                  .value({format_percent(share.median), "max " + format_percent(share.tail)})
                  .yardstick("budget")
                  .yard_value({format_percent(budget)})
                  .ratio(share.median / budget)
                  .target("< 0.1%"));
    char rate[32], expected[32];
    std::snprintf(rate, sizeof rate, "%.2f /s", wakeups);
    std::snprintf(expected, sizeof expected, "%.2f /s", read_period_wakeups);
    table.add(Row()
                  .figure("   wake-ups per second")
                  .value({rate})
                  .yardstick("one per read period (1.5 s)")
                  .yard_value({expected})
                  .ratio(wakeups / read_period_wakeups));
    table.note("f: " + format_time_ns(static_cast<double>(total.cpu_ns)) + " of CPU in " +
               std::to_string(windows) + " s (" +
               format_percent(static_cast<double>(total.cpu_ns) / (seconds * 1e9)) + " of a core)");
}

void open_close(const Config &config, Table &table) {
    ExternalEmulator emulator(config.velasim, {}, config.emulator_cpu(), 0);
    // count + 2 iterations; the first two are warm-up, run in full but not recorded.
    const int count = config.reps(40);
    std::vector<double> opens, closes, raw_opens, raw_closes;
    for (int i = 0; i < count + 2; ++i) {
        // Each open waits for the previous close's late answer, so that it does not land inside
        // the new open.
        settle_line();
        int status = 0;
        const int64_t t0 = now_ns();
        ser_vela_board *board = ser_vela_open(emulator.path().c_str(), B38400, &status);
        const int64_t t1 = now_ns();
        // The status is checked after the clock is read, so the check is not part of the open
        // time.
        check(status, "ser_vela_open");
        ser_vela_close(board);
        const int64_t t2 = now_ns();

        settle_line();
        const int64_t r0 = now_ns();
        // The floor does what the row's label names: open, raw set-up, then R and a P/G check.
        auto line = std::make_unique<RawLine>(emulator.path(), B38400);
        line->write_all("R\r");
        line->write_all("P\r");
        // rfind with position 0 tests only whether the reply starts with 'G'.
        if (line->read_line().rfind('G', 0) != 0)
            throw std::runtime_error("raw line: no answer to the check");
        const int64_t r1 = now_ns();
        // Destroying the RawLine closes its descriptor, so r2 - r1 times close(2) alone.
        line.reset();
        const int64_t r2 = now_ns();
        // Warm-up iterations are skipped only after both sides have run, so they still warm both
        // paths.
        if (i < 2) continue;  // warm-up
        opens.push_back(static_cast<double>(t1 - t0));
        closes.push_back(static_cast<double>(t2 - t1));
        raw_opens.push_back(static_cast<double>(r1 - r0));
        raw_closes.push_back(static_cast<double>(r2 - r1));
    }
    const Summary open_s = summarize(opens), close_s = summarize(closes);
    const Summary raw_open = summarize(raw_opens), raw_close = summarize(raw_closes);
    table.section("g. Open and close on a responsive board (unpaced velasim in its own process)");
    table.add(Row()
                  .figure("   ser_vela_open")
                  .times(open_s, "floor: open, raw set-up, R, P/G", raw_open));
    table.add(Row().figure("   ser_vela_close").times(close_s, "floor: close(2)", raw_close));

    table.add(
        Row().figure("   board record (sizeof)").value({format_bytes(sizeof(ser_vela_board))}));
    table.note("g: threads, memory and descriptors per board: figure h");
}

}  // namespace bench
