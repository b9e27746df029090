// Figure h: how the library's cost grows with the number of boards open in
// one process. The boards are emulated in a process of their own
// (vela_bench_boards), one pseudo-terminal each, so that every thread, byte
// and CPU second counted here is the library's (and the bench's main thread).
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"

namespace bench {
namespace {

// Every board takes a few descriptors (the line, the event pipe): let the
// process have as many as the hard limit allows. Returns the limit in force.
rlim_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

struct Point {
    int boards = 0;
    long threads = 0;   // library threads (callbacks installed)
    double rss_kb = 0;  // growth over the process before the boards
    double vm_kb = 0;
    double idle_share = 0;  // CPU share of one core while idle, callbacks installed
    double open_ms = 0;
    double close_ms = 0;
    Summary open_one;   // each board's open on its own
    Summary close_one;  // each board's close on its own
    Summary round_trip;
    double answers_per_s = 0;           // all boards together, during the round trips
    std::map<int, long> failure_codes;  // status -> count; kWrongValue for a wrong answer

    long failures() const {
        long all = 0;
        for (const auto &[code, times] : failure_codes) all += times;
        return all;
    }
};

// A request that succeeded with a value other than the port's.
constexpr int kWrongValue = 1;

// "SER_TIMEOUT" from "SER_TIMEOUT: ..." (the status table's form), or the text.
std::string status_name(int code) {
    if (code == kWrongValue) return "wrong value";
    const std::string text = ser_vela_error_string(code);
    return text.substr(0, text.find(':'));
}

// Every board read in a loop by a thread of its own for `seconds`. Failed
// requests are counted by their status.
Summary round_trips_everywhere(const std::vector<std::unique_ptr<Board>> &boards,
                               double seconds,
                               std::map<int, long> &failure_codes,
                               double &per_second) {
    std::vector<std::vector<double>> samples(boards.size());
    std::mutex failures_lock;
    std::atomic<bool> go{false};
    std::vector<std::thread> readers;
    const auto span = static_cast<int64_t>(seconds * 1e9);
    for (size_t i = 0; i < boards.size(); ++i) {
        readers.emplace_back([&, i] {
            go.wait(false);  // all start together, once every thread is made
            const int64_t until = now_ns() + span;
            while (now_ns() < until) {
                int value = 0;
                const int64_t t0 = now_ns();
                const int rc = ser_vela_input_byte(boards[i]->get(), kReadPort, &value);
                const int64_t t1 = now_ns();
                if (rc == SER_SUCCESS && value == kPortValue) {
                    samples[i].push_back(static_cast<double>(t1 - t0));
                } else {
                    std::lock_guard<std::mutex> hold(failures_lock);
                    ++failure_codes[rc == SER_SUCCESS ? kWrongValue : rc];
                }
            }
        });
    }
    const int64_t start = now_ns();
    go.store(true);
    go.notify_all();
    for (auto &t : readers) t.join();
    const double elapsed_s = static_cast<double>(now_ns() - start) / 1e9;
    std::vector<double> all;
    for (const auto &s : samples) all.insert(all.end(), s.begin(), s.end());
    per_second = static_cast<double>(all.size()) / elapsed_s;
    return summarize(all);
}

Point measure(const Config &config, int count) {
    Child host({config.boards_host, std::to_string(count)});
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) paths.push_back(host.read_line(60000));
    if (host.read_line(60000) != "ready")
        throw std::runtime_error("vela_bench_boards did not get ready");

    Point p;
    p.boards = count;
    const ProcessMemory m0 = process_memory();
    std::vector<std::unique_ptr<Board>> boards;
    std::vector<double> opens;
    const int64_t t0 = now_ns();
    for (const auto &path : paths) {
        const int64_t one = now_ns();
        boards.push_back(std::make_unique<Board>(path, B38400));
        opens.push_back(static_cast<double>(now_ns() - one));
    }
    p.open_ms = static_cast<double>(now_ns() - t0) / 1e6;
    p.open_one = summarize(opens);
    ser_event_handler handler{SER_HANDLER_CALLBACK, no_op_callback, 0, 0, nullptr};
    for (auto &b : boards)
        check(ser_vela_set_event_handler(b->get(), &handler), "ser_vela_set_event_handler");
    sleep_ms(300);  // the opens' last answers settle
    const ProcessMemory m1 = process_memory();
    p.threads = m1.threads - m0.threads;
    p.rss_kb = static_cast<double>(m1.rss_kb - m0.rss_kb);
    p.vm_kb = static_cast<double>(m1.vm_kb - m0.vm_kb);

    // Idle: nothing on any line; the main thread sleeps, so the process's CPU
    // time is the library's. Several read periods long.
    const double idle_s = config.quick ? 3.0 : 6.0;
    const int64_t c0 = process_cpu_ns(), w0 = now_ns();
    sleep_ms(static_cast<int64_t>(idle_s * 1000));
    p.idle_share = static_cast<double>(process_cpu_ns() - c0) / static_cast<double>(now_ns() - w0);

    p.round_trip =
        round_trips_everywhere(boards, config.quick ? 1.0 : 2.0, p.failure_codes, p.answers_per_s);

    std::vector<double> closes;
    const int64_t c1 = now_ns();
    for (auto &board : boards) {
        const int64_t one = now_ns();
        board.reset();
        closes.push_back(static_cast<double>(now_ns() - one));
    }
    p.close_ms = static_cast<double>(now_ns() - c1) / 1e6;
    p.close_one = summarize(closes);
    host.send_line("quit");
    return p;
}

std::string cell(const char *format, double value) {
    char text[48];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Growth per added board between two points.
double per_board(double a, double b, int boards_a, int boards_b) {
    return (b - a) / (boards_b - boards_a);
}

}  // namespace

void scaling(const Config &config, Table &table) {
    const rlim_t descriptors = raise_descriptor_limit();
    const int counts[] = {1, 10, 100, 250};
    std::vector<Point> points;
    for (int count : counts) {
        std::fprintf(stderr, "  %d board(s)...\n", count);
        points.push_back(measure(config, count));
    }
    std::string out =
        "h. Many boards in one process, each on its own pty (boards emulated in a separate process); callbacks "
        "installed on every board\n";
    char line[400];
    std::snprintf(line,
                  sizeof line,
                  "%7s | %8s | %10s | %13s | %12s | %10s | %10s | %17s | %14s | %14s | %s\n",
                  "boards",
                  "threads",
                  "RSS",
                  "address space",
                  "idle CPU",
                  "open all",
                  "close all",
                  "round trip median",
                  "p99 or worst",
                  "answers, all",
                  "samples (failed)");
    out += line;
    out += std::string(167, '-') + "\n";
    for (const Point &p : points) {
        std::snprintf(
            line,
            sizeof line,
            "%7d | %8ld | %10s | %13s | %12s | %10s | %10s | %17s | %14s | %14s | %zu (%ld)\n",
            p.boards,
            p.threads,
            format_bytes(p.rss_kb * 1024).c_str(),
            format_bytes(p.vm_kb * 1024).c_str(),
            format_percent(p.idle_share).c_str(),
            format_time_ns(p.open_ms * 1e6).c_str(),
            format_time_ns(p.close_ms * 1e6).c_str(),
            format_time_ns(p.round_trip.median).c_str(),
            tail_time(p.round_trip).c_str(),
            format_rate(p.answers_per_s, "/s").c_str(),
            p.round_trip.count,
            p.failures());
        out += line;
    }
    out += std::string(167, '-') + "\n";
    // Growth per board over each step.
    for (size_t i = 1; i < points.size(); ++i) {
        const Point &a = points[i - 1];
        const Point &b = points[i];
        auto grow = [&](double x, double y) { return per_board(x, y, a.boards, b.boards); };
        std::snprintf(
            line,
            sizeof line,
            "per board, %d -> %d: threads %s, RSS %s, address space %s, idle CPU %s, open %s, close %s\n",
            a.boards,
            b.boards,
            cell("%.2f", grow(static_cast<double>(a.threads), static_cast<double>(b.threads)))
                .c_str(),
            format_bytes(grow(a.rss_kb, b.rss_kb) * 1024).c_str(),
            format_bytes(grow(a.vm_kb, b.vm_kb) * 1024).c_str(),
            format_percent(grow(a.idle_share, b.idle_share)).c_str(),
            format_time_ns(grow(a.open_ms, b.open_ms) * 1e6).c_str(),
            format_time_ns(grow(a.close_ms, b.close_ms) * 1e6).c_str());
        out += line;
    }
    for (const char *which : {"open", "close"}) {
        out += std::string("one ") + which + " on its own, median (worst):";
        for (const Point &p : points) {
            const Summary &one = which[0] == 'o' ? p.open_one : p.close_one;
            std::snprintf(line,
                          sizeof line,
                          " %d boards %s (%s);",
                          p.boards,
                          format_time_ns(one.median).c_str(),
                          format_time_ns(one.tail).c_str());
            out += line;
        }
        out += "\n";
    }
    // Faster than linear: the growth per board from 100 to 250 boards more
    // than twice that from 10 to 100 (the step from 1 is mostly fixed costs),
    // or one open or close taking more than twice as long among 250 boards as
    // among 10 (the totals swing with the machine's load; the medians less).
    std::vector<std::string> superlinear;
    if (points.size() == 4) {
        const Point &a = points[1], &b = points[2], &c = points[3];
        auto check_growth = [&](const char *what, double x10, double x100, double x250) {
            const double before = per_board(x10, x100, a.boards, b.boards);
            const double after = per_board(x100, x250, b.boards, c.boards);
            if (before > 0 && after > 2 * before)
                superlinear.push_back(
                    std::string(what) + ": " + cell("%.1f", after / before) +
                    "x the growth per board from 100 to 250 boards as from 10 to 100");
        };
        check_growth("threads",
                     static_cast<double>(a.threads),
                     static_cast<double>(b.threads),
                     static_cast<double>(c.threads));
        check_growth("RSS", a.rss_kb, b.rss_kb, c.rss_kb);
        check_growth("address space", a.vm_kb, b.vm_kb, c.vm_kb);
        check_growth("idle CPU", a.idle_share, b.idle_share, c.idle_share);
        auto check_one = [&](const char *what, const Summary &at10, const Summary &at250) {
            if (at250.median > 2 * at10.median)
                superlinear.push_back(std::string(what) + ": the median among 250 boards is " +
                                      cell("%.1f", at250.median / at10.median) + "x that among 10");
        };
        check_one("one open", a.open_one, c.open_one);
        check_one("one close", a.close_one, c.close_one);
    }
    for (const Point &p : points) {
        if (p.failure_codes.empty()) continue;
        std::snprintf(line, sizeof line, "failed requests among %d boards:", p.boards);
        out += line;
        for (const auto &[code, times] : p.failure_codes) {
            std::snprintf(line, sizeof line, " %ld %s;", times, status_name(code).c_str());
            out += line;
        }
        out += "\n";
    }
    out += "faster than linear: " +
           (superlinear.empty() ? std::string("nothing found") : std::string()) + "\n";
    for (const auto &text : superlinear) out += "  " + text + "\n";
    std::snprintf(
        line,
        sizeof line,
        "limits: descriptors %llu (soft limit raised to the hard one); every board holds 1 for its line and 2 "
        "for its event pipe; 2 threads a board, plus one reading thread a board during the round trips\n",
        static_cast<unsigned long long>(descriptors));
    out += line;
    out +=
        "the round trip runs while every board is read by its own thread at once (the answers of all boards "
        "together are bounded by the processors, so each board's round trip grows with their number); idle CPU is "
        "the library's share of one core with nothing on any line\n";
    table.appendix(out);
}

}  // namespace bench
