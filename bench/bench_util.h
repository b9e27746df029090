// bench_util.h - the harness: clocks, sample summaries, per-thread CPU time
// and wake-ups read from /proc, process memory, and the printed table.
#ifndef VELA_BENCH_UTIL_H
#define VELA_BENCH_UTIL_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// Monotonic time in nanoseconds.
int64_t now_ns();
// CPU time of the calling thread, and of the whole process, in nanoseconds.
int64_t thread_cpu_ns();
int64_t process_cpu_ns();
void sleep_ms(int64_t ms);

// Median and slow tail of a set of samples. For times the slow end is high,
// for rates low. With at least kPercentileSamples samples the tail is the
// 99th percentile (for rates the 1st: "99% did at least this well"); with
// fewer a percentile would only be a relabelled extreme, so the tail is then
// the worst sample and is printed as "max" (times) or "min" (rates).
enum class Tail { High, Low };
constexpr size_t kPercentileSamples = 1000;
struct Summary {
    double median = 0;
    double tail = 0;
    size_t count = 0;
    Tail side = Tail::High;
    bool percentile() const { return count >= kPercentileSamples; }
};
Summary summarize(std::vector<double> samples, Tail tail = Tail::High);
// The tail as printed: "812 us" for a p99, "max 812 us" for the worst of
// too few samples.
std::string tail_time(const Summary &s);
std::string tail_rate(const Summary &s, const std::string &unit);

// Thread IDs of this process, sorted.
std::vector<int> thread_ids();
// The threads that exist now and did not exist in `before`: the library's
// own threads when `before` was taken just before a board was opened.
std::vector<int> threads_since(const std::vector<int> &before);

// CPU time and context switches of a set of threads of this process. A
// voluntary switch is a wake-up after the thread went to sleep.
struct ThreadUsage {
    int64_t cpu_ns = 0;
    long voluntary_switches = 0;
    long involuntary_switches = 0;
};
ThreadUsage usage_of(const std::vector<int> &tids);
ThreadUsage operator-(const ThreadUsage &after, const ThreadUsage &before);
ThreadUsage &operator+=(ThreadUsage &sum, const ThreadUsage &more);

struct ProcessMemory {
    long rss_kb = 0;
    long vm_kb = 0;
    long threads = 0;
};
ProcessMemory process_memory();

// "2 x Intel(R) Xeon(R) ..., Linux 6.1.0" and the load average now.
std::string machine_label();
std::string load_average();
// Processor time of the whole machine, from /proc/stat: busy and total
// jiffies over all processors. busy_share(a, b) is the share of the
// processors' time between two readings that was spent busy (any process).
struct MachineTime {
    long long busy = 0;
    long long total = 0;
};
MachineTime machine_time();
double busy_share(const MachineTime &before, const MachineTime &after);
// How well this machine keeps short sleeps: 150 us sleeps for `seconds`,
// and how often and how late they wake more than 3 ms late. Paced figures
// cannot be better than the machine's timers.
std::string timer_check(double seconds);

// Human-readable quantities.
std::string format_time_ns(double ns);
std::string format_rate(double per_second, const std::string &unit);
std::string format_ratio(double ratio);
std::string format_percent(double share);
std::string format_bytes(double bytes);

// The median and tail cells of a figure or of its yardstick, as printed.
struct Cells {
    Cells() = default;
    Cells(std::string median_cell, std::string tail_cell = "")
        : median(std::move(median_cell)), tail(std::move(tail_cell)) {}
    std::string median;
    std::string tail;
};
// Cells formatted from a summary (times in ns, rates per second in `unit`),
// or from a single time (no tail).
Cells time_cells(const Summary &s);
Cells time_cells(double ns);
Cells rate_cells(const Summary &s, const std::string &unit);

// One line of the printed table: a figure beside its yardstick, both as
// median and slow tail, with their ratio measured in the same run. Its cells
// are set by name, and a cell not set stays empty:
//   Row().figure("   library").value(time_cells(lib))
//       .yardstick("floor: plain loop").yard_value(time_cells(floor))
//       .ratio(lib.median / floor.median).target("<= 1.01")
class Row {
   public:
    Row &figure(std::string name) { return set(figure_, std::move(name)); }
    Row &value(Cells cells) { return set(value_, std::move(cells)); }
    Row &yardstick(std::string name) { return set(yardstick_, std::move(name)); }
    Row &yard_value(Cells cells) { return set(yard_, std::move(cells)); }
    // Figure / yardstick, formatted as a ratio, or as given (e.g. a share).
    Row &ratio(double figure_over_yardstick);
    Row &ratio_text(std::string text) { return set(ratio_, std::move(text)); }
    Row &target(std::string text) { return set(target_, std::move(text)); }
    // The common row in one step: the figure's and the yardstick's times (or
    // rates per second in `unit`) from their summaries, and the ratio of their
    // medians; the same as
    //   value(time_cells(measured)).yardstick(name).yard_value(time_cells(yard))
    //       .ratio(measured.median / yard.median)
    Row &times(const Summary &measured, std::string name, const Summary &yard);
    Row &rates(const Summary &measured,
               const std::string &unit,
               std::string name,
               const Summary &yard);

   private:
    friend class Table;
    template <class Cell>
    Row &set(Cell &cell, Cell content) {
        cell = std::move(content);
        return *this;
    }
    std::string figure_;
    Cells value_;
    std::string yardstick_;
    Cells yard_;
    std::string ratio_;
    std::string target_;
};

class Table {
   public:
    void section(const std::string &title);
    void add(Row row);
    void note(const std::string &text);
    // A block printed as it is after the table and its notes (a table of its own).
    void appendix(const std::string &text);
    void print() const;

   private:
    std::vector<Row> rows_;  // a row with only its figure set is a section title
    std::vector<std::string> notes_;
    std::vector<std::string> appendices_;
};

}  // namespace bench

#endif
