// bench_util.h - the harness: clocks, sample summaries, per-thread CPU time
// and wake-ups read from /proc, process memory, and the printed table.
#ifndef VELA_BENCH_UTIL_H
#define VELA_BENCH_UTIL_H

#include <cstdint>
#include <string>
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
std::string tail_time(const Summary& s);
std::string tail_rate(const Summary& s, const std::string& unit);

// Thread IDs of this process, sorted.
std::vector<int> thread_ids();
// The threads that exist now and did not exist in `before`: the library's
// own threads when `before` was taken just before a board was opened.
std::vector<int> threads_since(const std::vector<int>& before);

// CPU time and context switches of a set of threads of this process. A
// voluntary switch is a wake-up after the thread went to sleep.
struct ThreadUsage {
  int64_t cpu_ns = 0;
  long voluntary_switches = 0;
  long involuntary_switches = 0;
};
ThreadUsage usage_of(const std::vector<int>& tids);
ThreadUsage operator-(const ThreadUsage& after, const ThreadUsage& before);
ThreadUsage& operator+=(ThreadUsage& sum, const ThreadUsage& more);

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
double busy_share(const MachineTime& before, const MachineTime& after);
// How well this machine keeps short sleeps: 150 us sleeps for `seconds`,
// and how often and how late they wake more than 3 ms late. Paced figures
// cannot be better than the machine's timers.
std::string timer_check(double seconds);

// Human-readable quantities.
std::string format_time_ns(double ns);
std::string format_rate(double per_second, const std::string& unit);
std::string format_ratio(double ratio);
std::string format_percent(double share);
std::string format_bytes(double bytes);

// One line of the printed table: a figure beside its yardstick, both as
// median and slow tail, with their ratio measured in the same run. Its cells
// are set by name, and a cell not set stays empty:
//   Row().figure("   library").time(lib).yardstick("floor: plain loop").yard_time(floor)
//       .ratio(lib.median / floor.median).target("<= 1.01")
class Row {
 public:
  Row& figure(std::string name);
  // The figure's median and tail: as given, or formatted from a summary
  // (times in ns, rates per second in `unit`) or from one time.
  Row& value(std::string median, std::string tail = "");
  Row& time(const Summary& s);
  Row& time(double ns);
  Row& rate(const Summary& s, const std::string& unit);
  // The yardstick's name, median and tail, as those of the figure.
  Row& yardstick(std::string name);
  Row& yard_value(std::string median, std::string tail = "");
  Row& yard_time(const Summary& s);
  Row& yard_time(double ns);
  Row& yard_rate(const Summary& s, const std::string& unit);
  // Figure / yardstick, formatted as a ratio, or as given (e.g. a share).
  Row& ratio(double figure_over_yardstick);
  Row& ratio_text(std::string text);
  Row& target(std::string text);

 private:
  friend class Table;
  std::string figure_;
  std::string median_;
  std::string tail_;
  std::string yardstick_;
  std::string yard_median_;
  std::string yard_tail_;
  std::string ratio_;
  std::string target_;
};

class Table {
 public:
  void section(const std::string& title);
  void add(Row row);
  void note(const std::string& text);
  // A block printed as it is after the table and its notes (a table of its own).
  void appendix(const std::string& text);
  void print() const;

 private:
  std::vector<Row> rows_;  // a row with only its figure set is a section title
  std::vector<std::string> notes_;
  std::vector<std::string> appendices_;
};

}  // namespace bench

#endif
