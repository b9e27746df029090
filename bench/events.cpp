// Figure d: the event path, from a change report on the line to the
// callback and to a thread in ser_vela_wait_event.
//
// Time stamps: the bench stamps the moment Emulator::inject() returns. The
// emulator offers no hook at the moment its write reaches the line, so each
// latency includes the emulator thread's own wake-up; the floor (a plain
// reader on the same pty, fed by the same inject) includes it as well.
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

constexpr int kReportPort = 2;
constexpr int kEventId = 7;
// 60 KB: below the 64 KiB beyond which the emulator drops the lines it emits,
// so that the answer timing a burst is never lost.
constexpr int kBurstReports = 10000;
constexpr int64_t kPauseBetweenEventsMs = 1;
constexpr cc_t kPlainReaderTimeoutTenths = 1;  // how soon the plain reader sees its stop

std::string report_line(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "B%d=%02x\r", kReportPort, value & 0xff);
    return text;
}

std::string burst_of_reports(int count) {
    std::string burst;
    for (int i = 0; i < count; ++i) burst += report_line(i);
    return burst;
}

// Counts arrivals and stamps the latest; a waiting thread is told when the
// count reaches its target.
class Probe {
   public:
    void hit() {
        last_ns_.store(now_ns(), std::memory_order_relaxed);
        const long n = count_.fetch_add(1, std::memory_order_acq_rel) + 1;
        if (n == target_.load(std::memory_order_acquire)) {
            std::lock_guard lock(mu_);
            reached_.notify_all();
        }
    }
    long count() const { return count_.load(std::memory_order_acquire); }
    int64_t last_ns() const { return last_ns_.load(std::memory_order_relaxed); }
    void expect(long target) { target_.store(target, std::memory_order_release); }
    // Waits until the count reaches the target, or until it has not moved
    // for `idle_ms`. Returns the count.
    long wait(int64_t idle_ms) {
        std::unique_lock lock(mu_);
        long previous = -1;
        while (count() < target_.load() && count() != previous) {
            previous = count();
            reached_.wait_for(lock, std::chrono::milliseconds(idle_ms), [&] {
                return count() >= target_.load();
            });
        }
        return count();
    }

   private:
    std::atomic<long> count_{0};
    std::atomic<long> target_{-1};
    std::atomic<int64_t> last_ns_{0};
    std::mutex mu_;
    std::condition_variable reached_;
};

void count_event(int, int, void *data) { static_cast<Probe *>(data)->hit(); }

// A thread that reads the raw line, as much as it holds in one read, and
// hits the probe at every CR: the cheapest possible reader, the floor of
// the event path.
class PlainReader {
   public:
    PlainReader(const std::string &path, Probe &probe)
        : line_(path, B38400, kPlainReaderTimeoutTenths), probe_(probe) {
        thread_ = std::thread([this] { run(); });
        while (tid_.load() == 0) sleep_ms(1);
    }
    ~PlainReader() {
        stop_.store(true);
        thread_.join();
    }
    int tid() const { return tid_.load(); }

   private:
    void run() {
        tid_.store(static_cast<int>(::gettid()));
        char bytes[256];
        while (!stop_.load()) {
            const ssize_t n = ::read(line_.fd(), bytes, sizeof bytes);
            for (ssize_t i = 0; i < n; ++i) {
                if (bytes[i] == '\r') probe_.hit();
            }
        }
    }
    RawLine line_;
    Probe &probe_;
    std::atomic<bool> stop_{false};
    std::atomic<int> tid_{0};
    std::thread thread_;
};

// A thread that waits for any event in a loop and hits the probe on each.
class Waiter {
   public:
    Waiter(ser_vela_board *board, Probe &probe) : board_(board), probe_(probe) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                int value = 0;
                if (ser_vela_wait_event(board_, nullptr, 0, 200, &value) > 0) probe_.hit();
            }
        });
    }
    ~Waiter() {
        stop_.store(true);
        thread_.join();
    }

   private:
    ser_vela_board *board_;
    Probe &probe_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct BurstResult {
    std::vector<double> rates;          // arrivals per second, one per burst
    std::vector<double> cpu_per_event;  // ns of the measured threads per report sent
    long lost = 0;

    void merge(const BurstResult &more) {
        append_to(rates, more.rates);
        append_to(cpu_per_event, more.cpu_per_event);
        lost += more.lost;
    }
};

// Bursts of reports; the rate runs from inject() to the probe's last hit.
BurstResult bursts_to_probe(velasim::Emulator &emulator,
                            Probe &probe,
                            const std::vector<int> &threads,
                            int bursts) {
    const std::string burst = burst_of_reports(kBurstReports);
    BurstResult result;
    for (int b = 0; b <= bursts; ++b) {  // burst 0 warms up
        const long start_count = probe.count();
        probe.expect(start_count + kBurstReports);
        const ThreadUsage before = usage_of(threads);
        const int64_t start = now_ns();
        emulator.inject(burst);
        const long arrived = probe.wait(500) - start_count;
        const ThreadUsage used = usage_of(threads) - before;
        if (b == 0) continue;
        result.lost += kBurstReports - arrived;
        result.rates.push_back(static_cast<double>(arrived) * 1e9 /
                               static_cast<double>(probe.last_ns() - start));
        result.cpu_per_event.push_back(static_cast<double>(used.cpu_ns) / kBurstReports);
    }
    return result;
}

struct PingResult {
    std::vector<double> latency_ns;
    std::vector<double> cpu_per_event;  // ns of the measured threads, one per round
    // Voluntary switches of the measured threads, one per round.
    std::vector<double> wakeups_per_event;
    int missed = 0;

    void merge(const PingResult &more) {
        append_to(latency_ns, more.latency_ns);
        append_to(cpu_per_event, more.cpu_per_event);
        append_to(wakeups_per_event, more.wakeups_per_event);
        missed += more.missed;
    }
};

// One report at a time: inject, wait for the probe, pause, again.
PingResult ping_probe(velasim::Emulator &emulator,
                      Probe &probe,
                      const std::vector<int> &threads,
                      int count) {
    PingResult result;
    const int warmup = 20;
    ThreadUsage before{};
    for (int i = 0; i < warmup + count; ++i) {
        if (i == warmup) before = usage_of(threads);
        const long target = probe.count() + 1;
        probe.expect(target);
        emulator.inject(report_line(i));
        const int64_t sent = now_ns();
        if (probe.wait(1000) < target) {
            ++result.missed;
            continue;
        }
        if (i >= warmup) result.latency_ns.push_back(static_cast<double>(probe.last_ns() - sent));
        sleep_ms(kPauseBetweenEventsMs);
    }
    const ThreadUsage used = usage_of(threads) - before;
    result.cpu_per_event.push_back(static_cast<double>(used.cpu_ns) / count);
    result.wakeups_per_event.push_back(static_cast<double>(used.voluntary_switches) / count);
    return result;
}

std::unique_ptr<Board> board_with_events(const std::string &path,
                                         std::vector<int> &library_threads,
                                         Probe *callback_probe) {
    const std::vector<int> before = thread_ids();
    auto board = std::make_unique<Board>(path, B38400);
    check(ser_vela_set_timeout(board->get(), 10000), "ser_vela_set_timeout");
    check(ser_vela_register_event(board->get(), kReportPort, -1, kEventId),
          "ser_vela_register_event");
    if (callback_probe != nullptr) {
        ser_event_handler handler{SER_HANDLER_CALLBACK, count_event, 0, 0, callback_probe};
        check(ser_vela_set_event_handler(board->get(), &handler), "ser_vela_set_event_handler");
    }
    library_threads = threads_since(before);
    return board;
}

Row rate_row(const std::string &figure, const std::vector<double> &rates) {
    return Row().figure(figure).value(rate_cells(summarize(rates, Tail::Low), "ev/s"));
}

Row rate_row(const std::string &figure,
             const std::vector<double> &rates,
             const std::string &yardstick,
             const Summary &yard) {
    return Row().figure(figure).rates(summarize(rates, Tail::Low), "ev/s", yardstick, yard);
}

struct EventRuns {
    BurstResult floor_burst, callback_burst;
    PingResult floor_ping, callback_ping, waiter_ping;
    std::vector<double> dispatched, seen;  // per second, with a waiter
};

void floor_round(velasim::Emulator &emulator, int bursts, int pings, EventRuns &runs) {
    settle_line();
    Probe probe;
    PlainReader reader(emulator.path(), probe);
    runs.floor_burst.merge(bursts_to_probe(emulator, probe, {reader.tid()}, bursts));
    runs.floor_ping.merge(ping_probe(emulator, probe, {reader.tid()}, pings));
}

void callback_round(velasim::Emulator &emulator, int bursts, int pings, EventRuns &runs) {
    Probe probe;
    std::vector<int> library_threads;
    auto board = board_with_events(emulator.path(), library_threads, &probe);
    runs.callback_burst.merge(bursts_to_probe(emulator, probe, library_threads, bursts));
    runs.callback_ping.merge(ping_probe(emulator, probe, library_threads, pings));
}

// The waiter sees only the latest event, so the dispatch rate of a burst is
// timed by a port read whose answer follows the burst on the line.
void waiter_round(velasim::Emulator &emulator, int bursts, int pings, EventRuns &runs) {
    std::vector<int> reader_threads;
    auto board = board_with_events(emulator.path(), reader_threads, nullptr);
    Probe probe;
    Waiter waiter(board->get(), probe);
    const std::string burst = burst_of_reports(kBurstReports);
    for (int b = 0; b <= bursts; ++b) {  // burst 0 warms up
        const long seen_before = probe.count();
        const int64_t start = now_ns();
        emulator.inject(burst);
        int value = 0;
        check(ser_vela_input_byte(board->get(), 1, &value), "ser_vela_input_byte after a burst");
        const double seconds = static_cast<double>(now_ns() - start) / 1e9;
        if (b == 0) continue;
        runs.dispatched.push_back(kBurstReports / seconds);
        runs.seen.push_back(static_cast<double>(probe.count() - seen_before) / seconds);
    }
    runs.waiter_ping.merge(ping_probe(emulator, probe, reader_threads, pings));
}

// A callback that works for 20 us on each event (a busy loop standing for
// the caller's work), far slower than the reader: a burst waits in the pipe.
constexpr int64_t kSlowCallbackNs = 20'000;
void slow_callback(int, int, void *data) {
    const int64_t until = now_ns() + kSlowCallbackNs;
    while (now_ns() < until) {
    }
    static_cast<Probe *>(data)->hit();
}

// Events of bursts of kBurstReports that reached the slow callback.
std::vector<double> slow_callback_bursts(velasim::Emulator &emulator, int bursts) {
    Probe probe;
    auto board = std::make_unique<Board>(emulator.path(), B38400);
    check(ser_vela_register_event(board->get(), kReportPort, -1, kEventId),
          "ser_vela_register_event");
    ser_event_handler handler{SER_HANDLER_CALLBACK, slow_callback, 0, 0, &probe};
    check(ser_vela_set_event_handler(board->get(), &handler), "ser_vela_set_event_handler");
    const std::string burst = burst_of_reports(kBurstReports);
    std::vector<double> delivered;
    for (int b = 0; b < bursts; ++b) {
        const long start_count = probe.count();
        probe.expect(start_count + kBurstReports);
        emulator.inject(burst);
        delivered.push_back(static_cast<double>(probe.wait(1000) - start_count));
    }
    return delivered;
}

}  // namespace

void event_path(const Config &config, Table &table) {
    auto emulator_owner = new_emulator(config);
    velasim::Emulator &emulator = *emulator_owner;
    const int rounds = 5;  // the contenders take turns, so that noise hits all alike
    const int bursts = config.reps(3);
    const int pings = config.reps(120);
    table.section(
        "d. Event path, reports injected into the in-process emulator, unpaced (bursts of 10000, or one at a time)");
    EventRuns runs;
    for (int r = 0; r < rounds; ++r) {
        floor_round(emulator, bursts, pings, runs);
        callback_round(emulator, bursts, pings, runs);
        waiter_round(emulator, bursts, pings, runs);
    }
    const BurstResult &floor_burst = runs.floor_burst;
    const BurstResult &cb_burst = runs.callback_burst;
    const PingResult &floor_ping = runs.floor_ping;
    const PingResult &cb_ping = runs.callback_ping;
    const PingResult &wait_ping = runs.waiter_ping;
    const std::vector<double> &dispatched = runs.dispatched;
    const std::vector<double> &seen = runs.seen;

    const Summary floor_rate = summarize(floor_burst.rates, Tail::Low);
    const std::string plain_reader = "floor: plain reader, same pty";
    table.add(rate_row("   to callback, burst", cb_burst.rates, plain_reader, floor_rate)
                  .target(">= 100 k/s"));
    table.add(rate_row("   wait_event: dispatched, burst", dispatched, plain_reader, floor_rate));
    table.add(rate_row("   wait_event: seen by the waiter", seen));

    // Times of the library beside the same times of the plain reader.
    auto time_row = [](const std::string &figure,
                       const std::vector<double> &library,
                       const std::string &yardstick,
                       const std::vector<double> &plain) {
        return Row().figure(figure).times(summarize(library), yardstick, summarize(plain));
    };
    table.add(time_row(
        "   latency to callback entry", cb_ping.latency_ns, plain_reader, floor_ping.latency_ns));
    table.add(time_row("   latency to wait_event return",
                       wait_ping.latency_ns,
                       plain_reader,
                       floor_ping.latency_ns));
    const std::string plain_cpu = "floor: plain reader's CPU";
    table.add(time_row("   library CPU per event, burst",
                       cb_burst.cpu_per_event,
                       plain_cpu,
                       floor_burst.cpu_per_event));
    table.add(time_row("   library CPU per event, one at a time",
                       cb_ping.cpu_per_event,
                       plain_cpu,
                       floor_ping.cpu_per_event));
    const std::vector<double> delivered = slow_callback_bursts(emulator, std::max(2, bursts));
    const Summary got = summarize(delivered);
    char got_text[32], worst_text[32], sent_text[32];
    std::snprintf(got_text, sizeof got_text, "%.0f", got.median);
    std::snprintf(worst_text,
                  sizeof worst_text,
                  "min %.0f",
                  *std::min_element(delivered.begin(), delivered.end()));
    std::snprintf(sent_text, sizeof sent_text, "%d", kBurstReports);
    table.add(Row()
                  .figure("   burst of 10000 to a 20 us callback: delivered")
                  .value({got_text, worst_text})
                  .yardstick("reports sent")
                  .yard_value({sent_text})
                  .ratio(got.median / kBurstReports)
                  .target("1.000"));
    char wakeups[256];
    std::snprintf(
        wakeups,
        sizeof wakeups,
        "d: wake-ups per event one at a time: library threads %.2f, plain reader %.2f; "
        "library threads = reader + event thread; CPU one at a time: median and worst of the rounds",
        summarize(cb_ping.wakeups_per_event).median,
        summarize(floor_ping.wakeups_per_event).median);
    table.note(wakeups);
    const long lost = cb_burst.lost;
    if (lost > 0 || floor_burst.lost > 0)
        table.note("d: reports lost in bursts: callback " + std::to_string(lost) + ", floor " +
                   std::to_string(floor_burst.lost) + " of " +
                   std::to_string(kBurstReports * bursts));
    if (cb_ping.missed + wait_ping.missed + floor_ping.missed > 0)
        table.note("d: single reports not seen within 1 s: callback " +
                   std::to_string(cb_ping.missed) + ", waiter " + std::to_string(wait_ping.missed) +
                   ", floor " + std::to_string(floor_ping.missed));
    table.note(
        "d: latencies run from the bench's stamp right after Emulator::inject() returns (no write-time hook in "
        "the emulator) to the callback's entry / wait_event's return / the plain reader's CR");
}

}  // namespace bench
