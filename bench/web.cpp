// Figure w: velad's HTTP face beside its board-protocol face, both serving
// one board played by velasim in a process of its own.
//   - A port read's round trip: HTTP (httplib's client on one kept-alive
//     connection, GET /api/v1/boards/bench1/port/2) against the library
//     through the protocol face (tcp://), in interleaved rounds; HTTP without
//     the board (GET /api/v1/boards, answered from velad's own state) shows
//     what HTTP itself costs.
//   - Events per second to 10 readers of /api/v1/events while the board's
//     port 3 changes as fast as velasim's bit generators make it (every
//     millisecond), beside the reports that velad received meanwhile
//     (vela_events_total), and velad's CPU time.
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "floor.h"

namespace bench {
namespace {

// Also written into the row label "10 stream readers", so the two must agree.
constexpr int kReaders = 10;
// round_trips checks that its answer contains {"value":90}.
constexpr const char *kPortPath = "/api/v1/boards/bench1/port/2";

// Returns an empty string while the file does not exist yet, so the start-up loop simply looks
// again later.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The number after the last ':' of the log line that holds `marker`.
int port_after(const std::string &log, const std::string &marker) {
    const size_t at = log.find(marker);
    const size_t end = log.find('\n', at);
    const std::string line = log.substr(at, end - at);
    return std::atoi(line.substr(line.rfind(':') + 1).c_str());
}

// velad serving the emulator's device on a protocol listener and on HTTP,
// both on free loopback ports; its log in a scratch directory.
class VeladProcess {
   public:
    // Both listeners ask for port 0, so the kernel picks free ports, and the constructor reads the
    // chosen numbers back from the log.
    VeladProcess(const std::string &velad, const std::string &device) : dir_(make_dir()) {
        std::ofstream(dir_ + "/velad.yaml") << "boards:\n  bench1:\n    device: " << device
                                            << "\n    baud: 38400\n"
                                               "    listen: [\"tcp:127.0.0.1:0\"]\n"
                                               "http:\n  listen: 127.0.0.1:0\n";
        // velad's output goes to velad.log in the scratch directory, and the loop below reads that
        // file again and again.
        child_ = std::make_unique<Child>(
            std::vector<std::string>{velad, "-c", dir_ + "/velad.yaml"}, -1, dir_ + "/velad.log");
        // velad logs as it starts: looked at again after short pauses.
        const int64_t deadline = now_ns() + 10'000'000'000;
        std::string log;
        while ((log.find("velad: ready") == std::string::npos ||
                log.find("bench1: link up") == std::string::npos) &&
               now_ns() < deadline) {
            sleep_ms(20);
            log = read_file(dir_ + "/velad.log");
        }
        if (log.find("bench1: link up") == std::string::npos)
            throw std::runtime_error("velad did not start serving the board: " + log);
        protocol_port = port_after(log, "bench1: listening on tcp:");
        http_port = port_after(log, "http: listening on http://");
    }
    // The child is reset first so that velad ends before its files go; rmdir only removes an empty
    // directory, hence the two files are removed before it.
    ~VeladProcess() {
        child_.reset();
        std::remove((dir_ + "/velad.yaml").c_str());
        std::remove((dir_ + "/velad.log").c_str());
        ::rmdir(dir_.c_str());
    }
    pid_t pid() const { return child_->pid(); }

    int protocol_port = 0;
    int http_port = 0;

   private:
    static std::string make_dir() {
        char name[] = "/tmp/vela_bench_web_XXXXXX";
        if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
        return name;
    }
    std::string dir_;
    std::unique_ptr<Child> child_;
};

// CPU time of a process so far (user and system), in nanoseconds.
int64_t process_cpu_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::atoll(field.c_str());
        if (i == 15) stime = std::atoll(field.c_str());
    }
    // Ticks become ns through integer division: at 100 ticks per second one tick is 10,000,000 ns.
    return (utime + stime) * (1'000'000'000 / ::sysconf(_SC_CLK_TCK));
}

// Each sample times one whole GET on the client's connection. The first `warmup` requests are not
// kept, and a non-200 answer or a body without `expected` throws.
std::vector<double> http_trips(
    httplib::Client &client, const char *path, const std::string &expected, int count, int warmup) {
    std::vector<double> samples;
    for (int i = 0; i < warmup + count; ++i) {
        const int64_t start = now_ns();
        const httplib::Result result = client.Get(path);
        const int64_t end = now_ns();
        if (!result || result->status != 200 || result->body.find(expected) == std::string::npos)
            throw std::runtime_error(std::string("GET ") + path + " failed");
        if (i >= warmup) samples.push_back(static_cast<double>(end - start));
    }
    return samples;
}

// vela_events_total of the board, from /metrics.
double events_total(httplib::Client &client) {
    const httplib::Result result = client.Get("/metrics");
    if (!result || result->status != 200) throw std::runtime_error("GET /metrics failed");
    // The trailing space is part of the name, so atof starts right at the number.
    const std::string name = "vela_events_total{board=\"bench1\"} ";
    const size_t at = result->body.find(name);
    if (at == std::string::npos) throw std::runtime_error("no vela_events_total");
    return std::atof(result->body.c_str() + at + name.size());
}

// A reader of the event stream on a thread of its own, counting port events.
class StreamReader {
   public:
    // A raw socket rather than httplib, so the stream's bytes are counted as they arrive. A failed
    // socket() shows up as a failed connect, and the thread starts only after the request is sent.
    explicit StreamReader(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string request = "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(request.size()))
            throw std::runtime_error("cannot open an event stream");
        thread_ = std::thread([this] { run(); });
    }
    // shutdown makes the blocked recv on the reader thread return, so run() ends and join
    // completes. close comes after join, so the descriptor is not reused while the thread could
    // still read it.
    ~StreamReader() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    long port_events() const { return events_.load(); }
    bool streaming() const { return streaming_.load(); }

   private:
    void run() {
        static constexpr std::string_view kMarker = "event: port\n";
        std::string tail;
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            // Set on the first bytes received, which may be only the response headers.
            streaming_.store(true);
            // Counted across reads: the end of the last read is kept.
            std::string text = tail + std::string(buffer, static_cast<size_t>(n));
            long found = 0;
            for (size_t at = text.find(kMarker); at != std::string::npos;
                 at = text.find(kMarker, at + kMarker.size()))
                ++found;
            events_.fetch_add(found);
            tail = text.substr(text.size() - std::min(text.size(), kMarker.size() - 1));
        }
    }

    int fd_;
    std::thread thread_;
    std::atomic<long> events_{0};
    std::atomic<bool> streaming_{false};
};

// Three kinds of request in each round, with (r + k) % 3 rotating which one goes first. The
// library opens a fresh Board in each of its turns, while HTTP keeps one connection.
void round_trips(const Config &config, Table &table, const VeladProcess &velad) {
    const int rounds = config.reps(30);
    const int count = 50;
    const int warmup = 5;
    std::vector<double> http, http_state, protocol;
    httplib::Client client("127.0.0.1", velad.http_port);
    // With keep-alive, only the first request pays for connection setup; the warm-up requests
    // absorb it.
    client.set_keep_alive(true);
    const std::string protocol_address = "tcp://127.0.0.1:" + std::to_string(velad.protocol_port);
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 3; ++k) {
            switch ((r + k) % 3) {
                case 0:
                    append_to(http, http_trips(client, kPortPath, "{\"value\":90}", count, warmup));
                    break;
                case 1:
                    append_to(
                        http_state,
                        http_trips(client, "/api/v1/boards", "\"link\":\"up\"", count, warmup));
                    break;
                default: {
                    Board board(protocol_address, B38400);
                    append_to(protocol, input_round_trips(board.get(), count, warmup));
                    break;
                }
            }
        }
    }
    const Summary p = summarize(protocol);
    table.add(Row().figure("   library through the protocol face (tcp://)").value(time_cells(p)));
    table.add(Row()
                  .figure("   HTTP GET .../port/2 (kept-alive connection)")
                  .times(summarize(http), "library through the protocol face", p));
    table.add(Row()
                  .figure("   HTTP GET /api/v1/boards (no board call)")
                  .times(summarize(http_state), "library through the protocol face", p));
    table.note("w: port reads interleaved in " + std::to_string(rounds) + " rounds of " +
               std::to_string(count) + "; velad serves velasim's pty at 38400 baud, unpaced");
}

void event_rates(const Config &config,
                 Table &table,
                 VeladProcess &velad,
                 ExternalEmulator &emulator) {
    httplib::Client client("127.0.0.1", velad.http_port);
    std::vector<std::unique_ptr<StreamReader>> readers;
    for (int i = 0; i < kReaders; ++i)
        readers.push_back(std::make_unique<StreamReader>(velad.http_port));
    // One 5 s budget shared by all readers. Measuring goes ahead even if some reader never reports
    // streaming.
    const int64_t ready_by = now_ns() + 5'000'000'000;
    for (const auto &reader : readers) {
        while (!reader->streaming() && now_ns() < ready_by) sleep_ms(5);
    }
    // Every bit of port 3 toggles, each on a period of its own.
    for (int bit = 0; bit < 8; ++bit)
        emulator.control("toggle 3 " + std::to_string(bit) + " " + std::to_string(bit + 1));
    sleep_ms(500);  // the generators running
    const int64_t window_ns = config.quick ? 1'000'000'000 : 5'000'000'000;
    std::vector<long> before;
    // Counts are snapshotted before the window, so each reader's rate covers only the window.
    for (const auto &reader : readers) before.push_back(reader->port_events());
    const double reports_before = events_total(client);
    const int64_t cpu_before = process_cpu_of(velad.pid());
    const int64_t start = now_ns();
    // The window's real length is measured, not taken from the sleep.
    sleep_ms(window_ns / 1'000'000);
    const int64_t elapsed = now_ns() - start;
    const int64_t cpu = process_cpu_of(velad.pid()) - cpu_before;
    const double reports = events_total(client) - reports_before;
    std::vector<double> per_reader;
    for (size_t i = 0; i < readers.size(); ++i)
        per_reader.push_back(static_cast<double>(readers[i]->port_events() - before[i]) * 1e9 /
                             static_cast<double>(elapsed));
    // The generators are stopped before summarizing, so port 3 is quiet again after this part.
    for (int bit = 0; bit < 8; ++bit) emulator.control("stop 3 " + std::to_string(bit));
    const Summary delivered = summarize(per_reader, Tail::Low);
    // velad's received reports give a single rate, wrapped as a summary so it can stand beside the
    // readers' rates.
    const Summary received = summarize({reports * 1e9 / static_cast<double>(elapsed)}, Tail::Low);
    table.add(Row()
                  .figure("   events per second to each of 10 stream readers")
                  .rates(delivered, "/s", "reports velad received from the board", received));
    double total = 0;
    for (const double rate : per_reader) total += rate;
    table.add(Row()
                  .figure("   events per second, all 10 readers")
                  .value(Cells(format_rate(total, "/s")))
                  .yardstick("velad's CPU over the window")
                  .yard_value(Cells(
                      format_percent(static_cast<double>(cpu) / static_cast<double>(elapsed)) +
                      " of a core")));
    table.note("w: the events' window " + std::to_string(window_ns / 1'000'000) +
               " ms; a reader's rate below the board's means changes folded into the latest value");
}

}  // namespace

void http_face(const Config &config, Table &table) {
    table.section("w. velad's HTTP face beside its protocol face (velasim in its own process)");
    // The whole figure becomes one skipped row when the velad path is empty or not executable.
    if (config.velad.empty() || ::access(config.velad.c_str(), X_OK) != 0) {
        table.add(Row().figure("   skipped").yardstick("velad not found: " + config.velad));
        return;
    }
    ExternalEmulator emulator(config.velasim, {}, config.emulator_cpu(), kPortValue);
    wait_for_port_value(emulator.path(), kPortValue);
    // Round trips run first, while port 3 is still quiet; event_rates starts its bit generators
    // only later.
    VeladProcess velad(config.velad, emulator.path());
    round_trips(config, table, velad);
    event_rates(config, table, velad, emulator);
}

}  // namespace bench
