// Figures a to c: request round trips (unpaced, paced) and line utilisation.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "figures.h"
#include "floor.h"
#include "vela_sim.h"

namespace bench {
namespace {

constexpr const char *kReadCommand = "I2\r";

// Times `warmup + count` exchanges and keeps the last `count`; `measuring`
// (if any) runs once the warm-up is over. `trip` does one exchange and
// says whether its answer was the expected one; `what` names it in the
// error for a wrong one.
template <class Trip>
std::vector<double> timed_trips(
    int count, int warmup, const std::function<void()> &measuring, const char *what, Trip trip) {
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(count));
    for (int i = 0; i < warmup + count; ++i) {
        if (i == warmup && measuring) measuring();
        const int64_t start = now_ns();
        const bool right = trip();
        const int64_t end = now_ns();
        if (!right) throw std::runtime_error(std::string(what) + " read a wrong reply");
        if (i >= warmup) samples.push_back(static_cast<double>(end - start));
    }
    return samples;
}

std::vector<double> raw_round_trips(const std::string &path, speed_t speed, int count, int warmup) {
    settle_line();
    RawLine line(path, speed);
    return timed_trips(count, warmup, nullptr, "raw line", [&] {
        line.write_all(kReadCommand);
        std::string reply = line.read_line();
        // The answer to the check that the previous user's close sent may still
        // be on its way (a paced line on a busy machine): it is not ours.
        while (reply == "G\r") reply = line.read_line();
        return reply.rfind("P2", 0) == 0;
    });
}

// The plain loop with its reads moved to a second thread, which hands each
// line to the caller through a mutex and a condition variable, signalled
// under the mutex: the library's structure (a reader thread, a request that
// waits on a reply event) without any of its code. It shows what that
// structure costs on its own.
class HandoffLine {
   public:
    HandoffLine(const std::string &path, speed_t speed)
        : line_(path, speed, 1), reader_([this] { run(); }) {}
    ~HandoffLine() {
        stop_.store(true);
        reader_.join();  // its read gives up within 0.1 s
    }
    HandoffLine(const HandoffLine &) = delete;
    HandoffLine &operator=(const HandoffLine &) = delete;

    std::string request(std::string_view command) {
        std::unique_lock<std::mutex> lock(mutex_);
        const unsigned long seen = lines_;
        line_.write_all(command);
        if (!ready_.wait_for(
                lock, std::chrono::seconds(5), [&] { return lines_ != seen || hung_up_; }))
            throw std::runtime_error("no answer on the hand-off line");
        if (hung_up_) throw std::runtime_error("the hand-off line hung up");
        return last_;
    }

   private:
    void run() {
        while (!stop_.load()) {
            std::string reply;
            const int64_t tried = now_ns();
            try {
                reply = line_.read_line();
            } catch (const std::runtime_error &) {
                // 0.1 s without a byte: look at the stop flag. A read that
                // fails sooner means the line hung up: end rather than spin.
                if (now_ns() - tried >= 50'000'000) continue;
                std::lock_guard<std::mutex> hold(mutex_);
                hung_up_ = true;
                ready_.notify_all();
                return;
            }
            // The answer to the check that the previous user's close sent is not ours.
            if (reply == "G\r") continue;
            std::lock_guard<std::mutex> hold(mutex_);
            last_ = std::move(reply);
            ++lines_;
            ready_.notify_all();
        }
    }

    RawLine line_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::string last_;
    unsigned long lines_ = 0;
    bool hung_up_ = false;
    std::atomic<bool> stop_{false};
    std::thread reader_;  // last: starts once the rest is built
};

std::vector<double> handoff_round_trips(HandoffLine &line,
                                        int count,
                                        int warmup,
                                        const std::function<void()> &measuring) {
    return timed_trips(count, warmup, measuring, "hand-off line", [&] {
        return line.request(kReadCommand).rfind("P2", 0) == 0;
    });
}

struct UtilisationRun {
    Summary rate;
    long failures = 0;
    double median_gap_ns = 0;   // between consecutive answers, any thread
    long long_gaps = 0;         // gaps longer than kLongGapNs
    double long_gap_share = 0;  // share of the measured time spent in them, beyond one answer each
};

constexpr int64_t kLongGapNs = 3'000'000;

// Gaps between the answers' completion times, all threads together.
void gap_figures(std::vector<int64_t> done,
                 int64_t answer_ns,
                 int64_t span_ns,
                 UtilisationRun &run) {
    if (done.size() < 2) return;
    std::sort(done.begin(), done.end());
    std::vector<double> gaps;
    double beyond = 0;
    for (size_t i = 1; i < done.size(); ++i) {
        const int64_t gap = done[i] - done[i - 1];
        gaps.push_back(static_cast<double>(gap));
        if (gap > kLongGapNs) {
            ++run.long_gaps;
            beyond += static_cast<double>(gap - answer_ns);
        }
    }
    run.median_gap_ns = summarize(gaps).median;
    run.long_gap_share = beyond / static_cast<double>(span_ns);
}

// `threads` callers, each reading its own port in a loop on one board;
// answers per second counted in windows of half a second.
UtilisationRun answers_per_second(const Config &config,
                                  const std::string &path,
                                  int baud,
                                  int threads) {
    Board board(path, baud);
    std::atomic<long> answers{0};
    std::atomic<long> failures{0};
    std::atomic<bool> measuring{false};
    std::atomic<bool> stop{false};
    std::vector<std::vector<int64_t>> done(static_cast<size_t>(threads));
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&, t, port = t % 3 + 1] {
            auto &stamps = done[static_cast<size_t>(t)];
            stamps.reserve(8192);
            while (!stop.load(std::memory_order_relaxed)) {
                int value = 0;
                if (ser_vela_input_byte(board.get(), port, &value) == SER_SUCCESS) {
                    answers.fetch_add(1, std::memory_order_relaxed);
                    if (measuring.load(std::memory_order_relaxed)) stamps.push_back(now_ns());
                } else {
                    failures.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }
    constexpr int64_t kWindowMs = 500;
    sleep_ms(kWindowMs);  // warm-up: the pipeline fills
    measuring.store(true);
    const int64_t start = now_ns();
    std::vector<double> rates;
    for (int w = 0; w < config.reps(12); ++w) {
        const long a0 = answers.load();
        const int64_t t0 = now_ns();
        sleep_ms(kWindowMs);
        const long a1 = answers.load();
        const int64_t t1 = now_ns();
        rates.push_back(static_cast<double>(a1 - a0) * 1e9 / static_cast<double>(t1 - t0));
    }
    measuring.store(false);
    const int64_t span = now_ns() - start;
    stop.store(true);
    for (auto &caller : callers) caller.join();

    UtilisationRun run{summarize(rates, Tail::Low), failures.load()};
    std::vector<int64_t> all;
    for (const auto &stamps : done) all.insert(all.end(), stamps.begin(), stamps.end());
    gap_figures(std::move(all), static_cast<int64_t>(wire_ns(kReplyBytes, 38400)), span, run);
    return run;
}

// The floor of the utilisation figure: one thread on a raw descriptor keeps
// one request for each port in flight and sends the next as each answer
// comes in; answers per second in the same windows as the library's.
Summary raw_pipeline_rate(const Config &config, const std::string &path) {
    settle_line();
    RawLine line(path, B38400);
    const std::string commands[] = {"I1\r", "I2\r", "I3\r"};
    for (const auto &command : commands) line.write_all(command);
    auto answer_one = [&] {
        const std::string reply = line.read_line();
        const int port = reply.size() > 1 ? reply[1] - '0' : 0;
        if (reply[0] != 'P' || port < 1 || port > 3)
            throw std::runtime_error("raw pipeline: unexpected answer");
        line.write_all(commands[port - 1]);
    };
    constexpr int64_t kWindowNs = 500'000'000;
    const int64_t warm_until = now_ns() + kWindowNs;
    while (now_ns() < warm_until) answer_one();
    std::vector<double> rates;
    for (int w = 0; w < config.reps(12); ++w) {
        long count = 0;
        const int64_t t0 = now_ns();
        while (now_ns() - t0 < kWindowNs) {
            answer_one();
            ++count;
        }
        rates.push_back(static_cast<double>(count) * 1e9 / static_cast<double>(now_ns() - t0));
    }
    for (int i = 0; i < 3; ++i) line.read_line();  // the answers still in flight
    return summarize(rates, Tail::Low);
}

}  // namespace

void append_to(std::vector<double> &to, const std::vector<double> &from) {
    to.insert(to.end(), from.begin(), from.end());
}

std::vector<double> input_round_trips(ser_vela_board *board,
                                      int count,
                                      int warmup,
                                      const std::function<void()> &measuring) {
    return timed_trips(count, warmup, measuring, "ser_vela_input_byte", [&] {
        int value = 0;
        check(ser_vela_input_byte(board, kReadPort, &value), "ser_vela_input_byte");
        return value == kPortValue;
    });
}

void no_op_callback(int, int, void *) {}

double wire_ns(int bytes, int baud) { return static_cast<double>(bytes) * 10.0 * 1e9 / baud; }

namespace {

// What one contender did in one round: its round trips, and the CPU time
// and wake-ups (voluntary context switches) that its threads spent on them.
struct RoundResult {
    std::vector<double> samples;
    int64_t cpu_ns = 0;
    long wakeups = 0;
};

struct Contender {
    explicit Contender(std::string n) : name(std::move(n)) {}
    std::string name;
    std::vector<double> samples;
    int64_t cpu_ns = 0;
    long wakeups = 0;
    long trips = 0;
    std::string skipped;  // why the contender did not run, if it did not

    void add(const RoundResult &r) {
        append_to(samples, r.samples);
        cpu_ns += r.cpu_ns;
        wakeups += r.wakeups;
        trips += static_cast<long>(r.samples.size());
    }
    double cpu_per_trip() const {
        return trips > 0 ? static_cast<double>(cpu_ns) / static_cast<double>(trips) : 0;
    }
    double wakeups_per_trip() const {
        return trips > 0 ? static_cast<double>(wakeups) / static_cast<double>(trips) : 0;
    }
};

RoundResult library_round(const std::string &path, speed_t speed, int count, int warmup) {
    const std::vector<int> before = thread_ids();
    Board board(path, static_cast<int>(speed));
    std::vector<int> threads = threads_since(before);  // the reader
    threads.push_back(static_cast<int>(::gettid()));
    RoundResult result;
    ThreadUsage u0{};
    result.samples = input_round_trips(board.get(), count, warmup, [&] { u0 = usage_of(threads); });
    const ThreadUsage used = usage_of(threads) - u0;
    result.cpu_ns = used.cpu_ns;
    result.wakeups = used.voluntary_switches;
    return result;
}

RoundResult plain_round(const std::string &path, speed_t speed, int count, int warmup) {
    const std::vector<int> self{static_cast<int>(::gettid())};
    ThreadUsage u0 = usage_of(self);
    RoundResult result;
    result.samples = raw_round_trips(path, speed, count, warmup);
    // The warm-up is counted too; it is the same work as the measured trips.
    const ThreadUsage used = usage_of(self) - u0;
    const double share = static_cast<double>(count) / (count + warmup);
    result.cpu_ns = static_cast<int64_t>(static_cast<double>(used.cpu_ns) * share);
    result.wakeups = std::lround(static_cast<double>(used.voluntary_switches) * share);
    return result;
}

RoundResult handoff_round(const std::string &path, speed_t speed, int count, int warmup) {
    settle_line();
    const std::vector<int> before = thread_ids();
    HandoffLine line(path, speed);
    std::vector<int> threads = threads_since(before);  // the reader
    threads.push_back(static_cast<int>(::gettid()));
    RoundResult result;
    ThreadUsage u0{};
    result.samples = handoff_round_trips(line, count, warmup, [&] { u0 = usage_of(threads); });
    const ThreadUsage used = usage_of(threads) - u0;
    result.cpu_ns = used.cpu_ns;
    result.wakeups = used.voluntary_switches;
    return result;
}

RoundResult pyserial_round(PyserialServer &python,
                           const std::string &style,
                           const std::string &path,
                           int count,
                           int warmup) {
    settle_line();
    const PyserialRound r = python.round(style, path, 38400, count, warmup);
    return {r.samples_ns, r.cpu_ns, r.wakeups};
}

// `row` with contender `c` as its yardstick, beside the library's `lib`.
Row beside(Row row, const Contender &c, const Summary &lib) {
    const Summary s = summarize(c.samples);
    return row.yardstick(c.name).yard_value(time_cells(s)).ratio(lib.median / s.median);
}

}  // namespace

void round_trip_unpaced(const Config &config, Table &table) {
    ExternalEmulator emulator(config.velasim, {}, config.emulator_cpu(), kPortValue);
    wait_for_port_value(emulator.path(), kPortValue);
    PyserialServer python(config.python, config.pyserial_script, config.contender_cpu());
    const int rounds = config.reps(60);
    const int count = 50;
    const int warmup = 5;
    Contender library("library"), plain("floor: plain loop, same pty"),
        handoff("two threads, no library, same pty"), py_read("pyserial, read(6)"),
        py_until("pyserial, read_until(CR)");
    py_read.skipped = py_until.skipped = python.unavailable();
    // Many short rounds, each contender in turn and the order rotating, so
    // that a spell of load or a change of where the threads run falls on all
    // of them alike.
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 5; ++k) {
            switch ((r + k) % 5) {
                case 0:
                    library.add(library_round(emulator.path(), B38400, count, warmup));
                    break;
                case 1:
                    plain.add(plain_round(emulator.path(), B38400, count, warmup));
                    break;
                case 2:
                    handoff.add(handoff_round(emulator.path(), B38400, count, warmup));
                    break;
                case 3:
                    if (py_read.skipped.empty())
                        py_read.add(pyserial_round(python, "read", emulator.path(), count, warmup));
                    break;
                default:
                    if (py_until.skipped.empty())
                        py_until.add(
                            pyserial_round(python, "read_until", emulator.path(), count, warmup));
                    break;
            }
        }
    }
    const Summary lib = summarize(library.samples);
    char title[200];
    std::snprintf(
        title,
        sizeof title,
        "a. Request round trip, ser_vela_input_byte, unpaced velasim in its own process (%d rounds of %d "
        "per contender, interleaved%s)",
        rounds,
        count,
        config.pin ? "; pinned" : "");
    table.section(title);
    table.add(beside(Row().figure("   library").value(time_cells(lib)), plain, lib));
    table.add(beside(Row(), handoff, lib));
    const Contender *faster = nullptr;
    for (const Contender *py : {&py_read, &py_until}) {
        if (!py->skipped.empty()) continue;
        table.add(beside(Row(), *py, lib));
        if (faster == nullptr || summarize(py->samples).median < summarize(faster->samples).median)
            faster = py;
    }
    if (faster != nullptr) {
        table.add(Row()
                      .figure("   vs pyserial's faster style")
                      .yardstick(faster->name)
                      .ratio(lib.median / summarize(faster->samples).median)
                      .target("<= 0.8"));
    } else {
        table.add(Row().yardstick("pyserial: skipped"));
        table.note(py_read.skipped);
    }
    // CPU and wake-ups per round trip, beside the same figures of each yardstick.
    auto per_trip = [](const Contender &c) {
        char text[96];
        std::snprintf(text,
                      sizeof text,
                      "%s: CPU %s, %.2f wake-ups",
                      c.name.c_str(),
                      format_time_ns(c.cpu_per_trip()).c_str(),
                      c.wakeups_per_trip());
        return std::string(text);
    };
    Row cpu =
        Row().figure("   library CPU per round trip").value(time_cells(library.cpu_per_trip()));
    if (faster != nullptr)
        cpu.yardstick(faster->name + ", whole process")
            .yard_value(time_cells(faster->cpu_per_trip()))
            .ratio(library.cpu_per_trip() / faster->cpu_per_trip())
            .target("<= 1.0");
    table.add(cpu);
    std::string note = "a: per round trip (emulator not counted): " + per_trip(library) +
                       " (caller + reader); " + per_trip(plain) + "; " + per_trip(handoff) +
                       " (caller + reader)";
    for (const Contender *py : {&py_read, &py_until})
        if (py->skipped.empty()) note += "; " + per_trip(*py) + " (whole process)";
    table.note(note);
}

void round_trip_paced(const Config &config, Table &table) {
    table.section(
        "b. Request round trip, velasim in its own process pacing the line (--pace), contenders interleaved");
    struct Speed {
        int baud;
        speed_t code;
        int rounds;
        int count;
    };
    const Speed speeds[] = {{9600, B9600, 10, 20}, {38400, B38400, 40, 25}};
    const double wire_bytes = kCommandBytes + kReplyBytes;
    for (const Speed &speed : speeds) {
        ExternalEmulator emulator(config.velasim, {"--pace"}, config.emulator_cpu(), kPortValue);
        wait_for_port_value(emulator.path(), kPortValue);
        Contender library("library"), plain("floor: plain loop, same paced pty"),
            handoff("two threads, no library, same paced pty");
        const int rounds = config.reps(speed.rounds);
        for (int r = 0; r < rounds; ++r) {
            for (int k = 0; k < 3; ++k) {
                switch ((r + k) % 3) {
                    case 0:
                        library.add(library_round(emulator.path(), speed.code, speed.count, 3));
                        break;
                    case 1:
                        plain.add(plain_round(emulator.path(), speed.code, speed.count, 3));
                        break;
                    default:
                        handoff.add(handoff_round(emulator.path(), speed.code, speed.count, 3));
                        break;
                }
            }
        }
        const double wire = wire_ns(static_cast<int>(wire_bytes), speed.baud);
        const Summary lib = summarize(library.samples);
        const Summary floor = summarize(plain.samples);
        const std::string wire_name = "wire: 9 bytes at " + std::to_string(speed.baud);
        table.add(Row()
                      .figure("   library, " + std::to_string(speed.baud) + " baud")
                      .times(lib, plain.name, floor)
                      .target(speed.baud == 38400 ? "<= 1.01" : ""));
        table.add(beside(Row(), handoff, lib));
        table.add(Row().yardstick(wire_name).yard_value(time_cells(wire)).ratio(lib.median / wire));
        table.add(Row()
                      .figure("   floor, " + std::to_string(speed.baud) + " baud")
                      .value(time_cells(floor))
                      .yardstick(wire_name)
                      .yard_value(time_cells(wire))
                      .ratio(floor.median / wire));
    }
    table.note(
        "b: the floor rows show what the emulator's pacing and the pty add on their own; \"two "
        "threads, no library\" is the plain loop with its reads moved to a reader thread that hands "
        "each line over through a mutex and a condition variable, the library's structure without its code.");
}

void line_utilisation(const Config &config, Table &table) {
    ExternalEmulator emulator(config.velasim, {"--pace"}, config.emulator_cpu(), kPortValue);
    constexpr int kBaud = 38400;
    // Answers are the longer direction: 6 bytes back for 3 bytes out.
    const double capacity = kBaud / 10.0 / kReplyBytes;
    table.section("c. Line utilisation, velasim in its own process pacing at 38400 baud");
    for (int threads : {3, 1}) {
        const UtilisationRun run = answers_per_second(config, emulator.path(), B38400, threads);
        table.add(
            Row()
                .figure(threads == 3 ? "   3 threads, ports 1-3" : "   1 thread (for contrast)")
                .value(rate_cells(run.rate, "answers/s"))
                .yardstick("line capacity")
                .yard_value({format_rate(capacity, "answers/s")})
                .ratio_text(format_percent(run.rate.median / capacity))
                .target(threads == 3 ? ">= 95%" : ""));
        if (threads == 3) {
            const Summary floor = raw_pipeline_rate(config, emulator.path());
            table.add(Row()
                          .yardstick("floor: plain loop, 3 requests in flight")
                          .yard_value(rate_cells(floor, "answers/s"))
                          .ratio(run.rate.median / floor.median));
            // Back-to-back answers are one answer's wire time apart; the loss sits in the long
            // gaps.
            char gaps[200];
            std::snprintf(
                gaps,
                sizeof gaps,
                "c: median gap between answers %s (one answer on the wire: %s); %ld gaps over 3 ms held the "
                "line idle for %s of the time",
                format_time_ns(run.median_gap_ns).c_str(),
                format_time_ns(wire_ns(kReplyBytes, kBaud)).c_str(),
                run.long_gaps,
                format_percent(run.long_gap_share).c_str());
            table.note(gaps);
        }
        if (run.failures > 0)
            table.note("c: " + std::to_string(run.failures) + " reads failed with " +
                       std::to_string(threads) + " thread(s)");
    }
}

}  // namespace bench
