/*
 * Gives the benchmark its clocks, sample statistics, /proc readings and a text table. summarize
 * sorts samples into a median and a tail, and the tail_* and *_cells helpers turn that summary
 * into printed cells. Row collects those cells by name, and Table keeps rows, notes and appendices
 * until print lays them out. usage_of readings of the same thread IDs, taken before and after a
 * span, are subtracted with operator- and summed across spans with operator+=. machine_time
 * readings pair the same way through busy_share.
 */
#include "bench_util.h"

#include <dirent.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

namespace bench {
namespace {

// Combines seconds and nanoseconds into one count. A clock that cannot be read yields 0, so a
// failed reading looks like a zero time rather than an error.
int64_t clock_ns(clockid_t clock) {
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The CPU-time clock of another thread of this process, as the kernel
// encodes it (what pthread_getcpuclockid returns, from a thread ID).
clockid_t cpu_clock_of(int tid) { return static_cast<clockid_t>((~tid) * 8 + 6); }

// The value of a "Name:   value" line of a /proc status file, or -1.
long status_field(const std::string &path, const std::string &name) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // The name must match from the line's start and be followed directly by a colon. stol
        // skips the blanks after the colon and stops at the first non-digit, so "VmRSS:  1234 kB"
        // gives 1234.
        if (line.compare(0, name.size(), name) == 0 && line.size() > name.size() &&
            line[name.size()] == ':')
            return std::stol(line.substr(name.size() + 1));
    }
    // Also -1 when the file cannot be opened, because getline then fails at once.
    return -1;
}

// Divides by step until the value is below one step or the units run out. It then prints 2, 1 or 0
// decimals for values below 10, below 100 and above, which keeps about three significant digits.
std::string format_scaled(double value, const char *const units[], int count, double step) {
    int unit = 0;
    // The 0.9995 factor moves up a unit for values that would round to step anyway: with step
    // 1000, 999.7 ns becomes "1.00 us" rather than "1000 ns", while 999.4 stays "999 ns".
    while (unit + 1 < count && std::fabs(value) >= step * 0.9995) {
        value /= step;
        ++unit;
    }
    char text[64];
    const int decimals = std::fabs(value) >= 100 ? 0 : (std::fabs(value) >= 10 ? 1 : 2);
    std::snprintf(text, sizeof text, "%.*f %s", decimals, value, units[unit]);
    return text;
}

}  // namespace

// The monotonic clock is not moved by wall-clock changes, so differences of now_ns are elapsed
// time.
int64_t now_ns() { return clock_ns(CLOCK_MONOTONIC); }
int64_t thread_cpu_ns() { return clock_ns(CLOCK_THREAD_CPUTIME_ID); }
int64_t process_cpu_ns() { return clock_ns(CLOCK_PROCESS_CPUTIME_ID); }
void sleep_ms(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Takes the samples by value, so sorting leaves the caller's vector untouched.
Summary summarize(std::vector<double> samples, Tail tail) {
    Summary summary;
    summary.count = samples.size();
    // With no samples only count is set, to 0. median and tail stay 0, and the tail_* helpers
    // print nothing.
    if (samples.empty()) return summary;
    std::sort(samples.begin(), samples.end());
    const size_t n = samples.size();
    // For an even count the two middle samples are averaged: with 4 samples, the mean of
    // samples[1] and samples[2].
    summary.median = n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    summary.side = tail;
    size_t high = n - 1;  // the worst sample
    if (summary.percentile()) {
        // Nearest rank.
        const auto rank = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(n)));
        // Clamps the rank to a valid index.
        high = std::min(n - 1, rank == 0 ? 0 : rank - 1);
    }
    // For Low the same distance is counted from the bottom. With 1000 samples, index 989 mirrors
    // to index 10, the 11th smallest. Below the percentile threshold high is n-1, which mirrors to
    // index 0, the minimum.
    summary.tail = tail == Tail::High ? samples[high] : samples[n - 1 - high];
    return summary;
}

namespace {
// A percentile tail and an empty summary carry no prefix. An extreme gets "max " or "min " from
// the side that summarize recorded.
std::string tail_prefix(const Summary &s) {
    if (s.count == 0 || s.percentile()) return "";
    return s.side == Tail::High ? "max " : "min ";
}
}  // namespace

std::string tail_time(const Summary &s) {
    return s.count == 0 ? "" : tail_prefix(s) + format_time_ns(s.tail);
}
std::string tail_rate(const Summary &s, const std::string &unit) {
    return s.count == 0 ? "" : tail_prefix(s) + format_rate(s.tail, unit);
}

// Each numeric entry under /proc/self/task is a thread ID. The result is sorted because
// threads_since hands it to set_difference, which needs sorted inputs.
std::vector<int> thread_ids() {
    std::vector<int> tids;
    DIR *dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return tids;
    while (const dirent *entry = ::readdir(dir)) {
        // Skips the "." and ".." entries.
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9')
            tids.push_back(std::atoi(entry->d_name));
    }
    ::closedir(dir);
    std::sort(tids.begin(), tids.end());
    return tids;
}

// before must be sorted, as thread_ids returns it. IDs that were in before and have since ended
// are simply absent from the result.
std::vector<int> threads_since(const std::vector<int> &before) {
    std::vector<int> now = thread_ids();
    std::vector<int> fresh;
    std::set_difference(
        now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(fresh));
    return fresh;
}

// Sums the CPU clock and both switch counters of each listed thread. A thread that has already
// ended adds 0 CPU time, through clock_ns's failure path, and 0 switches, through the max with -1,
// so it drops out of the sum.
ThreadUsage usage_of(const std::vector<int> &tids) {
    ThreadUsage usage;
    for (int tid : tids) {
        usage.cpu_ns += clock_ns(cpu_clock_of(tid));
        const std::string status = "/proc/self/task/" + std::to_string(tid) + "/status";
        usage.voluntary_switches += std::max(0L, status_field(status, "voluntary_ctxt_switches"));
        usage.involuntary_switches +=
            std::max(0L, status_field(status, "nonvoluntary_ctxt_switches"));
    }
    return usage;
}

// Subtracts field by field. The difference describes a span only when both readings cover the same
// threads.
ThreadUsage operator-(const ThreadUsage &after, const ThreadUsage &before) {
    return {after.cpu_ns - before.cpu_ns,
            after.voluntary_switches - before.voluntary_switches,
            after.involuntary_switches - before.involuntary_switches};
}

ThreadUsage &operator+=(ThreadUsage &sum, const ThreadUsage &more) {
    sum.cpu_ns += more.cpu_ns;
    sum.voluntary_switches += more.voluntary_switches;
    sum.involuntary_switches += more.involuntary_switches;
    return sum;
}

// Each field comes from its own pass over /proc/self/status, so the three values are separate
// reads. The sizes are in kB, and a field that is not found comes back as -1.
ProcessMemory process_memory() {
    return {status_field("/proc/self/status", "VmRSS"),
            status_field("/proc/self/status", "VmSize"),
            status_field("/proc/self/status", "Threads")};
}

// Uses the first "model name" line of /proc/cpuinfo and keeps "unknown CPU" when there is none.
// The count is the number of hardware threads the standard library reports.
std::string machine_label() {
    std::string model = "unknown CPU";
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) == 0) {
            // +2 skips the colon and the space after it.
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    utsname uts{};
    ::uname(&uts);
    return std::to_string(std::thread::hardware_concurrency()) + " x " + model + ", " +
           uts.sysname + " " + uts.release;
}

// The first three fields of /proc/loadavg are the 1, 5 and 15 minute averages, passed on as text.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Reads only the first line of /proc/stat, the "cpu" line summed over all processors. iowait
// counts with idle, so busy is user, nice, system, irq, softirq and steal.
MachineTime machine_time() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    const long long busy = user + nice + system + irq + softirq + steal;
    return {busy, busy + idle + iowait};
}

// Busy rising by 300 while total rises by 1000 gives 0.3. A total that has not grown gives 0
// instead of dividing by zero.
double busy_share(const MachineTime &before, const MachineTime &after) {
    const long long total = after.total - before.total;
    return total > 0 ? static_cast<double>(after.busy - before.busy) / static_cast<double>(total)
                     : 0;
}

// Sleeps 150 us at a time until seconds have passed, timing each sleep on the monotonic clock.
// Only overshoots above 3 ms count as late, and their summed overshoot is reported as a share of
// the span: 30 late wakes of 4 ms each in a 1 s check print 12.0%.
std::string timer_check(double seconds) {
    constexpr int64_t kSleepNs = 150'000;
    constexpr int64_t kLateNs = 3'000'000;
    const int64_t start = now_ns();
    const auto span = static_cast<int64_t>(seconds * 1e9);
    long sleeps = 0, late = 0;
    int64_t lost = 0, worst = 0;
    while (now_ns() - start < span) {
        const timespec pause{0, kSleepNs};
        const int64_t t0 = now_ns();
        ::clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
        // over is the delay beyond the requested pause. worst tracks it over every sleep, late or
        // not.
        const int64_t over = now_ns() - t0 - kSleepNs;
        ++sleeps;
        worst = std::max(worst, over);
        if (over > kLateNs) {
            ++late;
            lost += over;
        }
    }
    char text[200];
    std::snprintf(
        text,
        sizeof text,
        "%ld sleeps of 150 us in %.0f s: %ld woke over 3 ms late (%.1f%% of the time), worst %s",
        sleeps,
        seconds,
        late,
        100.0 * static_cast<double>(lost) / static_cast<double>(span),
        format_time_ns(static_cast<double>(worst)).c_str());
    return text;
}

// 1234567 ns divides twice to 1.234567, printed as "1.23 ms".
std::string format_time_ns(double ns) {
    static const char *const units[] = {"ns", "us", "ms", "s"};
    return format_scaled(ns, units, 4, 1000.0);
}

// Switches to thousands at 10000: 25400 per second with unit "req/s" prints "25 kreq/s", while
// 9999 prints "9999 req/s".
std::string format_rate(double per_second, const std::string &unit) {
    char text[64];
    if (per_second >= 10000)
        std::snprintf(text, sizeof text, "%.0f k%s", per_second / 1000, unit.c_str());
    else
        std::snprintf(text, sizeof text, "%.0f %s", per_second, unit.c_str());
    return text;
}

std::string format_ratio(double ratio) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", ratio);
    return text;
}

std::string format_percent(double share) {
    char text[32];
    std::snprintf(text, sizeof text, share < 0.01 ? "%.4f%%" : "%.1f%%", share * 100);
    return text;
}

std::string format_bytes(double bytes) {
    static const char *const units[] = {"B", "KiB", "MiB", "GiB"};
    return format_scaled(bytes, units, 4, 1024.0);
}

// ---- table -------------------------------------------------------------------

Cells time_cells(const Summary &s) { return {format_time_ns(s.median), tail_time(s)}; }
// A single time has no tail, so its tail cell prints empty.
Cells time_cells(double ns) { return {format_time_ns(ns)}; }
Cells rate_cells(const Summary &s, const std::string &unit) {
    return {format_rate(s.median, unit), tail_rate(s, unit)};
}

Row &Row::ratio(double figure_over_yardstick) {
    return ratio_text(format_ratio(figure_over_yardstick));
}
// The ratio compares medians only. The tails appear in the cells but do not enter it.
Row &Row::times(const Summary &measured, std::string name, const Summary &yard) {
    return value(time_cells(measured))
        .yardstick(std::move(name))
        .yard_value(time_cells(yard))
        .ratio(measured.median / yard.median);
}
Row &Row::rates(const Summary &measured,
                const std::string &unit,
                std::string name,
                const Summary &yard) {
    return value(rate_cells(measured, unit))
        .yardstick(std::move(name))
        .yard_value(rate_cells(yard, unit))
        .ratio(measured.median / yard.median);
}

// A title row has only its figure set. print recognises it by its empty value, yardstick and
// ratio, and prints it on its own line.
void Table::section(const std::string &title) { rows_.push_back(Row().figure(title)); }
void Table::add(Row row) { rows_.push_back(std::move(row)); }
void Table::note(const std::string &text) { notes_.push_back(text); }
void Table::appendix(const std::string &text) { appendices_.push_back(text); }

// Works in two passes: column widths first, from the header and the data rows, then every row
// padded to those widths between two rules.
void Table::print() const {
    const Row header = Row()
                           .figure("figure")
                           .value({"median", "p99 or worst"})
                           .yardstick("yardstick")
                           .yard_value({"median", "p99 or worst"})
                           .ratio_text("ratio")
                           .target("target");
    auto fields = [](const Row &r) {
        // The eight cells in printed order. width and the numeric column indexes below depend on
        // this order.
        return std::vector<const std::string *>{&r.figure_,
                                                &r.value_.median,
                                                &r.value_.tail,
                                                &r.yardstick_,
                                                &r.yard_.median,
                                                &r.yard_.tail,
                                                &r.ratio_,
                                                &r.target_};
    };
    std::vector<size_t> width(8, 0);
    auto widen = [&](const Row &r) {
        const auto f = fields(r);
        for (size_t i = 0; i < f.size(); ++i) width[i] = std::max(width[i], f[i]->size());
    };
    widen(header);
    for (const Row &r : rows_) {
        // Section titles are left out of the widths, so a long title does not widen the first
        // column.
        if (!r.value_.median.empty() || !r.yardstick_.empty()) widen(r);
    }
    auto print_row = [&](const Row &r) {
        const auto f = fields(r);
        std::string out;
        for (size_t i = 0; i < f.size(); ++i) {
            // Value, tail, yardstick value and ratio columns are right-aligned so digits line up.
            // Names and target are left-aligned.
            const bool numeric = i == 1 || i == 2 || i == 4 || i == 5 || i == 6;
            std::string cell = *f[i];
            const std::string pad(width[i] - cell.size(), ' ');
            out += numeric ? pad + cell : cell + pad;
            out += i + 1 < f.size() ? " | " : "";
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        std::printf("%s\n", out.c_str());
    };
    size_t total = 0;
    // Each column adds its width plus the three characters of " | ". The last column has no
    // separator, hence the -3 below.
    for (size_t w : width) total += w + 3;
    const std::string rule(total - 3, '-');
    print_row(header);
    std::printf("%s\n", rule.c_str());
    for (const Row &r : rows_) {
        // Matches the title rows that section adds.
        if (r.value_.median.empty() && r.yardstick_.empty() && r.ratio_.empty()) {
            std::printf("%s\n", r.figure_.c_str());
        } else {
            print_row(r);
        }
    }
    std::printf("%s\n", rule.c_str());
    for (const std::string &n : notes_) std::printf("* %s\n", n.c_str());
    // Each appendix follows a blank line and is printed as it is.
    for (const std::string &a : appendices_) std::printf("\n%s", a.c_str());
    std::fflush(stdout);
}

}  // namespace bench
