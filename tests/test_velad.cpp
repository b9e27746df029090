// Tests of velad, the board server: the real program runs as a child process
// in front of the board emulator (a thread of this process, behind a link
// path, so that it can be unplugged and plugged back in), and programs use
// the board through it at once: library clients over tcp:// and unix://,
// velactl and velatest, and raw clients that read and write the board's
// lines themselves. Its log (standard error) tells when it is ready, when
// the link changes and what it does with clients; the tests wait on those
// lines, never on time alone.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ser2net_rig.h"
#include "ser_vela.h"
#include "test_util.h"
#include "vela_sim.h"

using namespace std::chrono_literals;
using std::string;
using Strings = std::vector<string>;
using testutil::Clock;
using testutil::elapsed_ms;
using testutil::wait_until;

namespace {

namespace fs = std::filesystem;

// Generous: sanitizer builds on a shared two-processor machine are slow.
constexpr auto kLimit = 30s;

// ---------------------------------------------------------------------------
// velad as a child process, and its log
// ---------------------------------------------------------------------------

class Velad : public testutil::ChildProcess {
   public:
    explicit Velad(Strings args)
        : ChildProcess(with_program(std::move(args)),
                       testutil::current_environment(),
                       true,
                       "velad",
                       kLimit) {}

    // Waits for a log line that holds `text`, among the lines not yet looked
    // at; the line, or nothing after `limit` or at the end of the log.
    std::optional<string> wait_log(std::string_view text,
                                   std::chrono::milliseconds limit = kLimit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            const string &log = error_output().text;
            for (size_t end = log.find('\n', scanned_); end != string::npos;
                 end = log.find('\n', scanned_)) {
                string line = log.substr(scanned_, end - scanned_);
                scanned_ = end + 1;
                if (line.find(text) != string::npos) return line;
            }
            if (!read_more(deadline)) return std::nullopt;
        }
    }

    // Everything logged so far.
    string log() {
        while (read_more(Clock::now() + 10ms)) {
        }
        return error_output().text;
    }

   private:
    static Strings with_program(Strings args) {
        args.insert(args.begin(), VELAD_PATH);
        return args;
    }
    size_t scanned_ = 0;
};

// A scratch directory of the test's own, removed at the end.
class ScratchDir {
   public:
    ScratchDir() {
        string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        path_ = testutil::scratch_path("velad_" + name.substr(0, 40));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const string &path() const { return path_; }
    string file(const string &name) const { return path_ + "/" + name; }
    string write(const string &name, const string &text) const {
        std::ofstream(file(name)) << text;
        return file(name);
    }

   private:
    string path_;
};

// ---------------------------------------------------------------------------
// Clients that speak the board's lines themselves
// ---------------------------------------------------------------------------

class LineClient {
   public:
    // Connects to a unix socket; with `receive_buffer` > 0 the socket's
    // receive buffer is made that small first (a client that stops reading
    // then stops taking bytes soon).
    static std::unique_ptr<LineClient> on_unix(const string &path, int receive_buffer = 0) {
        auto client =
            std::make_unique<LineClient>(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (receive_buffer > 0)
            ::setsockopt(
                client->fd_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (::connect(client->fd_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) !=
            0)
            return nullptr;
        return client;
    }
    static std::unique_ptr<LineClient> on_tcp(uint16_t port) {
        auto client =
            std::make_unique<LineClient>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in address = velasim::loopback_address(port);
        if (::connect(client->fd_.get(),
                      reinterpret_cast<const sockaddr *>(&address),
                      sizeof address) != 0)
            return nullptr;
        return client;
    }

    explicit LineClient(int fd) : fd_(fd) {}

    void send(std::string_view bytes) {
        ASSERT_EQ(::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    // The next line (ending in CR, which is left out), or nothing when none
    // comes within `limit` or the connection ends.
    std::optional<string> line(std::chrono::milliseconds limit = kLimit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            const size_t end = pending_.find('\r');
            if (end != string::npos) {
                string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            if (!receive(deadline)) return std::nullopt;
        }
    }

    // The lines that come within `window` (a quiet client stays quiet).
    Strings lines_within(std::chrono::milliseconds window) {
        Strings lines;
        const auto deadline = Clock::now() + window;
        while (Clock::now() < deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (auto next = line(std::max(left, 1ms))) lines.push_back(*next);
        }
        return lines;
    }

    // Whether the server closes the connection within `limit`.
    bool closed_by_server(std::chrono::milliseconds limit = kLimit) {
        const auto deadline = Clock::now() + limit;
        while (!ended_) {
            if (!receive(deadline) && !ended_) return false;
        }
        return true;
    }

    int fd() const { return fd_.get(); }

   private:
    bool receive(Clock::time_point deadline) {
        if (ended_) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd pfd{fd_.get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[4096];
        const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
        if (n <= 0) {
            ended_ = true;
            return false;
        }
        pending_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    velasim::UniqueFd fd_;
    string pending_;
    bool ended_ = false;
};

// ---------------------------------------------------------------------------
// Library clients
// ---------------------------------------------------------------------------

struct BoardCloser {
    void operator()(ser_vela_board *board) const {
        if (board != nullptr) ser_vela_close(board);
    }
};
using BoardHandle = std::unique_ptr<ser_vela_board, BoardCloser>;

BoardHandle open_board(const string &address) {
    int status = SER_GENERAL_ERROR;
    BoardHandle board(ser_vela_open(address.c_str(), B9600, &status));
    EXPECT_NE(board, nullptr) << address << ": " << ser_vela_error_string(status);
    return board;
}

int read_port(ser_vela_board *board, int port) {
    int value = -1;
    const int rc = ser_vela_input_byte(board, port, &value);
    EXPECT_EQ(rc, SER_SUCCESS) << ser_vela_error_string(rc);
    return value;
}

// ---------------------------------------------------------------------------
// The rig: an emulator behind a link, velad in front of it
// ---------------------------------------------------------------------------

// What a test may add to the board's entry of the configuration file.
struct BoardExtras {
    string keys;  // further lines of the board's entry, each indented 4 spaces
};

class VeladTest : public ::testing::Test {
   protected:
    // The emulator's pacing: off, so that tests run at full speed.
    virtual bool paced() const { return false; }

    void SetUp() override {
        velasim::Options options;
        options.pace = paced();
        options.link = dir_.file("board");
        options.trace = [this](std::string_view line) {
            if (line.substr(0, 6) == ">> B3=") byte_reports_sent_.fetch_add(1);
        };
        sim = std::make_unique<velasim::Emulator>(options);
    }

    void TearDown() override {
        if (velad && velad->running()) {
            velad->signal(SIGTERM);
            EXPECT_EQ(velad->wait_exit(kLimit), 0) << velad->log();
        }
        velad.reset();
        sim.reset();
    }

    string socket_path() const { return dir_.file("bench1.sock"); }
    string unix_address() const { return "unix://" + socket_path(); }
    string tcp_address() const { return "tcp://127.0.0.1:" + std::to_string(tcp_port); }

    string config_text(const BoardExtras &extras) const {
        return "boards:\n"
               "  bench1:\n"
               "    device: " +
               dir_.file("board") +
               "\n"
               "    listen: [\"unix:" +
               socket_path() + "\", \"tcp:127.0.0.1:0\"]\n" + extras.keys;
    }

    // Starts velad on a configuration file for the emulated board and waits
    // until it serves the board.
    void start_velad(const BoardExtras &extras = {}) {
        const string file = dir_.write("velad.yaml", config_text(extras));
        velad = std::make_unique<Velad>(Strings{"-c", file});
        wait_until_serving();
    }

    void wait_until_serving() {
        const std::optional<string> tcp = velad->wait_log("listening on tcp:127.0.0.1:");
        ASSERT_TRUE(tcp) << velad->log();
        tcp_port = static_cast<uint16_t>(std::stoi(tcp->substr(tcp->rfind(':') + 1)));
        ASSERT_TRUE(velad->wait_log("velad: ready")) << velad->log();
        ASSERT_TRUE(velad->wait_log("bench1: link up")) << velad->log();
    }

    // Stops velad with SIGTERM; its exit status.
    int stop_velad() {
        velad->signal(SIGTERM);
        return velad->wait_exit(kLimit);
    }

    ScratchDir dir_;
    std::unique_ptr<velasim::Emulator> sim;
    std::unique_ptr<Velad> velad;
    uint16_t tcp_port = 0;
    std::atomic<int> byte_reports_sent_{0};
};

// ---------------------------------------------------------------------------
// Sharing the board
// ---------------------------------------------------------------------------

// Two library clients at once, one over tcp:// and one over unix://: what
// one configures and writes is the board's, and the other reads it; each
// gets its own answers.
TEST_F(VeladTest, TwoLibraryClientsShareTheBoard) {
    ASSERT_NO_FATAL_FAILURE(start_velad());
    const BoardHandle a = open_board(tcp_address());
    const BoardHandle b = open_board(unix_address());
    ASSERT_TRUE(a && b);

    ASSERT_EQ(ser_vela_set_portmode(a.get(), 2, SER_PROPERTY_DIRECTION, 1), SER_SUCCESS);
    ASSERT_EQ(ser_vela_output_byte(a.get(), 2, 0x5a), SER_SUCCESS);
    // Commands get no answer: a check behind them tells that they are done,
    // as on a board that two programs share.
    ASSERT_EQ(ser_vela_verify_connection(a.get()), SER_SUCCESS);
    EXPECT_EQ(read_port(b.get(), 2), 0x5a);
    ASSERT_EQ(ser_vela_output_bit(b.get(), 2, 7, 1), SER_SUCCESS);
    ASSERT_EQ(ser_vela_verify_connection(b.get()), SER_SUCCESS);
    EXPECT_EQ(read_port(a.get(), 2), 0xda);
    EXPECT_EQ(sim->latch(2), 0xda);

    sim->set_input_byte(3, 0x3c);
    ASSERT_EQ(ser_vela_set_portmode(b.get(), 1, SER_PROPERTY_TYPE, 1), SER_SUCCESS);
    ASSERT_EQ(ser_vela_verify_connection(b.get()), SER_SUCCESS);
    sim->set_analog(5, 0x0ff);
    sim->set_analog(6, 0xabc);
    // Both ask at once, again and again: each gets the answer to its own question.
    auto reader_a = std::async(std::launch::async, [&] {
        int wrong = 0;
        for (int i = 0; i < 50; ++i) wrong += read_port(a.get(), 3) != 0x3c;
        return wrong;
    });
    int wrong_b = 0;
    for (int i = 0; i < 50; ++i) {
        int level = -1;
        // b's own record says port 1 is analog (it set it); a's does not.
        EXPECT_EQ(ser_vela_input_analog(b.get(), 5 + i % 2, &level), SER_SUCCESS);
        wrong_b += level != (i % 2 == 0 ? 0x0ff : 0xabc);
        int bit = -1;
        EXPECT_EQ(ser_vela_input_bit(b.get(), 3, 2, &bit), SER_SUCCESS);
        wrong_b += bit != 1;
    }
    EXPECT_EQ(reader_a.get(), 0);
    EXPECT_EQ(wrong_b, 0);
    EXPECT_EQ(ser_vela_verify_connection(a.get()), SER_SUCCESS);
    EXPECT_EQ(sim->port_mode(1), 4u) << "analog, as b set it";
}

// Requests are answered in the board's own line forms, to the asker only;
// what the library refuses, and what is not a command, gets no answer.
TEST_F(VeladTest, AnswersOnlyTheAskerInTheBoardsForms) {
    ASSERT_NO_FATAL_FAILURE(start_velad());
    const auto asker = LineClient::on_unix(socket_path());
    const auto other = LineClient::on_tcp(tcp_port);
    ASSERT_TRUE(asker && other);
    other->send("V3\rP\r");
    ASSERT_EQ(other->line(), "G");
    sim->set_input_byte(3, 0x3c);
    ASSERT_EQ(other->line(), "B3=3c");

    sim->set_analog(5, 0x0ff);
    asker->send("P\rI3\ri3.2\rA1\ra.5\rI4\ra.9\ro2.3=2\rhello\r");
    EXPECT_EQ(asker->line(), "G");
    EXPECT_EQ(asker->line(), "P3=3c");
    EXPECT_EQ(asker->line(), "p3.2=1");
    EXPECT_EQ(asker->line(), "a.5=0ff");
    asker->send("P\r");
    EXPECT_EQ(asker->line(), "G") << "I4, a.9, o2.3=2 and hello got no answer";
    EXPECT_EQ(other->lines_within(300ms), Strings{}) << "no answer reaches another client";
}

// Change reports go to the clients that turned them on, in the board's
// form and order, and to no one else; the board's report is on while
// anyone wants it.
TEST_F(VeladTest, ReportsReachOnlyTheirSubscribers) {
    ASSERT_NO_FATAL_FAILURE(start_velad());
    const auto bytes = LineClient::on_unix(socket_path());
    const auto bits = LineClient::on_tcp(tcp_port);
    const auto both = LineClient::on_unix(socket_path());
    const auto none = LineClient::on_tcp(tcp_port);
    ASSERT_TRUE(bytes && bits && both && none);
    bits->send("v3.1\rv3.6\rP\r");
    ASSERT_EQ(bits->line(), "G");
    EXPECT_TRUE(sim->bit_watched(3, 1) && sim->bit_watched(3, 6))
        << "bit reports alone: the board's own";

    sim->set_input_byte(3, 0x02);
    EXPECT_EQ(bits->line(), "b3.1=1");

    bytes->send("V3\rP\r");
    ASSERT_EQ(bytes->line(), "G");
    both->send("V3\rv3.0\rv3.6\rP\r");
    ASSERT_EQ(both->line(), "G");
    EXPECT_TRUE(sim->byte_watched(3));

    sim->set_input_byte(3, 0x41);  // bits 0, 1 and 6 change
    EXPECT_EQ(bytes->line(), "B3=41");
    EXPECT_EQ(both->line(), "B3=41");
    EXPECT_EQ(both->line(), "b3.0=1");
    EXPECT_EQ(both->line(), "b3.6=1");
    EXPECT_EQ(bits->line(), "b3.1=0");
    EXPECT_EQ(bits->line(), "b3.6=1");
    sim->set_input_byte(3, 0x40);  // bit 0 only
    EXPECT_EQ(bytes->line(), "B3=40");
    EXPECT_EQ(both->line(), "B3=40");
    EXPECT_EQ(both->line(), "b3.0=0");

    // The byte subscribers leave: the board's byte report goes off, the bits stay.
    bytes->send("C3\rP\r");
    ASSERT_EQ(bytes->line(), "G");
    both->send("C3\rc3.0\rc3.6\rP\r");
    ASSERT_EQ(both->line(), "G");
    EXPECT_FALSE(sim->byte_watched(3));
    EXPECT_TRUE(sim->bit_watched(3, 1) && sim->bit_watched(3, 6));
    EXPECT_FALSE(sim->bit_watched(3, 0));
    sim->set_input_byte(3, 0x02);
    EXPECT_EQ(bits->line(), "b3.1=1");
    EXPECT_EQ(bits->line(), "b3.6=0");

    EXPECT_EQ(bytes->lines_within(300ms), Strings{});
    EXPECT_EQ(both->lines_within(0ms), Strings{});
    EXPECT_EQ(none->lines_within(0ms), Strings{});
}

// A client's R ends its own reports and nothing else: the board is not
// reset (outputs and settings stay), and the others' reports go on. The
// board's report goes off with its last subscriber, however it leaves.
TEST_F(VeladTest, ResetFromOneClientLeavesTheOthersReportsOn) {
    ASSERT_NO_FATAL_FAILURE(start_velad({"    initial: {2: 0x11}\n"}));
    sim->clear_commands();  // velad's own open resets the board, once
    const auto stays = LineClient::on_unix(socket_path());
    const auto resets = LineClient::on_tcp(tcp_port);
    ASSERT_TRUE(stays && resets);
    stays->send("V3\rP\r");
    ASSERT_EQ(stays->line(), "G");
    resets->send("V3\rR\rP\r");
    ASSERT_EQ(resets->line(), "G");

    sim->set_input_byte(3, 0x07);
    EXPECT_EQ(stays->line(), "B3=07");
    EXPECT_EQ(resets->lines_within(300ms), Strings{});
    EXPECT_EQ(sim->latch(2), 0x11) << "initial is kept: the board was not reset";
    for (const string &command : sim->commands()) EXPECT_NE(command, "R\r");

    // A library client opens (its open sends R) and goes: the first client's reports go on.
    open_board(unix_address()).reset();
    sim->set_input_byte(3, 0x08);
    EXPECT_EQ(stays->line(), "B3=08");

    stays->send("R\rP\r");
    ASSERT_EQ(stays->line(), "G");
    EXPECT_FALSE(sim->byte_watched(3)) << "off with the last subscriber";
}

// ---------------------------------------------------------------------------
// The existing programs through velad
// ---------------------------------------------------------------------------

void count_event(int, int, void *data) { static_cast<std::atomic<int> *>(data)->fetch_add(1); }

// velactl and velatest open, reset, read and write the board through velad
// while a library client keeps its reports and settings.
TEST_F(VeladTest, VelactlAndVelatestWorkBesideAnotherClient) {
    ASSERT_NO_FATAL_FAILURE(start_velad());
    const BoardHandle watcher = open_board(tcp_address());
    ASSERT_TRUE(watcher);
    std::atomic<int> events{0};
    const ser_event_handler handler = testutil::callback_handler(count_event, &events);
    ASSERT_EQ(ser_vela_set_event_handler(watcher.get(), &handler), SER_SUCCESS);
    ASSERT_EQ(ser_vela_register_event(watcher.get(), 3, -1, 9), SER_SUCCESS);
    ASSERT_EQ(ser_vela_set_portmode(watcher.get(), 1, SER_PROPERTY_TYPE, 1), SER_SUCCESS);
    ASSERT_EQ(ser_vela_verify_connection(watcher.get()), SER_SUCCESS);
    sim->set_input_byte(3, 0x2a);

    testutil::ChildProcess set({VELACTL_PATH, "-d", unix_address(), "set", "2=0x5a"},
                               testutil::current_environment(),
                               true,
                               "velactl",
                               kLimit);
    EXPECT_EQ(set.wait_exit(), 0);
    testutil::ChildProcess get({VELACTL_PATH, "-d", tcp_address(), "get", "--hex", "2", "3"},
                               testutil::current_environment(),
                               true,
                               "velactl",
                               kLimit);
    EXPECT_EQ(get.read_line(), "0x5a 0x2a");
    EXPECT_EQ(get.wait_exit(), 0);

    testutil::ChildProcess console(
        {VELATEST_PATH}, testutil::current_environment(), true, "velatest", kLimit);
    console.write("1\n" + unix_address() + "\n9600\n\n7\n2\n\n11\n");
    ASSERT_TRUE(console.read_to_end(kLimit));
    EXPECT_EQ(console.wait_exit(), 0);
    EXPECT_NE(console.unread_output().find("Serial board successfully opened."), string::npos);
    EXPECT_NE(console.unread_output().find("Port value = 90"), string::npos)
        << console.unread_output();

    // The watcher's reports and port 1's analog side survived three opens (each sends R).
    const int before = events.load();
    sim->set_input_byte(3, 0x2b);
    EXPECT_TRUE(wait_until([&] { return events.load() > before; }, kLimit));
    EXPECT_EQ(sim->port_mode(1), 4u);
    int level = -1;
    EXPECT_EQ(ser_vela_input_analog(watcher.get(), 0, &level), SER_SUCCESS);
}

// ---------------------------------------------------------------------------
// Losing the board
// ---------------------------------------------------------------------------

void count_link_up(ser_vela_board *, int up, void *data) {
    if (up != 0) static_cast<std::atomic<int> *>(data)->fetch_add(1);
}

// The board is unplugged and plugged back in: velad closes its clients,
// keeps new ones out until the board is back and restored, and the two
// clients with reconnection on come back and restore their own settings.
TEST_F(VeladTest, UnplugAndPlugRestoresTwoReconnectingClients) {
    ASSERT_NO_FATAL_FAILURE(start_velad({"    initial: {2: 0x11}\n"}));
    const BoardHandle writer = open_board(tcp_address());
    const BoardHandle watcher = open_board(unix_address());
    ASSERT_TRUE(writer && watcher);
    std::atomic<int> writer_up{0}, watcher_up{0}, events{0};
    for (auto [board, counter] :
         {std::pair{writer.get(), &writer_up}, std::pair{watcher.get(), &watcher_up}}) {
        ASSERT_EQ(ser_vela_set_reconnect(board, 2), SER_SUCCESS);
        ASSERT_EQ(ser_vela_set_link_handler(board, count_link_up, counter), SER_SUCCESS);
    }
    ASSERT_EQ(ser_vela_set_portmode(writer.get(), 3, SER_PROPERTY_BUFFER, 1), SER_SUCCESS);
    ASSERT_EQ(ser_vela_output_bit(writer.get(), 2, 5, 1), SER_SUCCESS);  // 0x31
    const ser_event_handler handler = testutil::callback_handler(count_event, &events);
    ASSERT_EQ(ser_vela_set_event_handler(watcher.get(), &handler), SER_SUCCESS);
    ASSERT_EQ(ser_vela_register_event(watcher.get(), 1, 4, 7), SER_SUCCESS);
    ASSERT_EQ(ser_vela_verify_connection(writer.get()), SER_SUCCESS);
    ASSERT_EQ(ser_vela_verify_connection(watcher.get()), SER_SUCCESS);

    sim->unplug();
    ASSERT_TRUE(velad->wait_log("bench1: link down")) << velad->log();
    EXPECT_TRUE(wait_until([&] { return ser_vela_link_state(writer.get()) == 0; }, kLimit));
    EXPECT_TRUE(wait_until([&] { return ser_vela_link_state(watcher.get()) == 0; }, kLimit));
    // While the board is away, a new client is closed at once.
    const auto early = LineClient::on_unix(socket_path());
    ASSERT_TRUE(early);
    EXPECT_TRUE(early->closed_by_server());

    sim->plug();
    ASSERT_TRUE(velad->wait_log("bench1: link up")) << velad->log();
    EXPECT_TRUE(wait_until([&] { return writer_up.load() == 1 && watcher_up.load() == 1; }, kLimit))
        << velad->log();
    // velad re-drove what it had written (initial, and the writer's bit);
    // each client restored its own settings.
    EXPECT_TRUE(wait_until([&] { return sim->latch(2) == 0x31; }, kLimit)) << sim->latch(2);
    EXPECT_EQ(sim->port_mode(3), 1u) << "the writer's buffer setting";
    EXPECT_EQ(sim->port_mode(2), 2u) << "initial made port 2 an output";
    EXPECT_TRUE(wait_until([&] { return sim->bit_watched(1, 4); }, kLimit));
    const int before = events.load();
    sim->set_input_bit(1, 4, 1);
    EXPECT_TRUE(wait_until([&] { return events.load() > before; }, kLimit));
    EXPECT_EQ(read_port(writer.get(), 2), 0x31);
}

// A board that is missing at start does not stop velad: it is ready, keeps
// clients out and keeps trying, and serves the board once it is there.
TEST_F(VeladTest, BoardMissingAtStartIsServedOnceItComes) {
    sim->unplug();
    const string file = dir_.write("velad.yaml", config_text({}));
    velad = std::make_unique<Velad>(Strings{"-c", file});
    ASSERT_TRUE(velad->wait_log("bench1: cannot open")) << velad->log();
    ASSERT_TRUE(velad->wait_log("velad: ready")) << velad->log();
    const auto early = LineClient::on_unix(socket_path());
    ASSERT_TRUE(early);
    EXPECT_TRUE(early->closed_by_server());

    sim->plug();
    ASSERT_TRUE(velad->wait_log("bench1: link up")) << velad->log();
    const BoardHandle board = open_board(unix_address());
    ASSERT_TRUE(board);
    sim->set_input_byte(2, 0x44);
    EXPECT_EQ(read_port(board.get(), 2), 0x44);
}

// ---------------------------------------------------------------------------
// Clients that misbehave
// ---------------------------------------------------------------------------

// A client that subscribes to a flood of reports and never reads is
// disconnected once its unread output reaches the limit; meanwhile another
// client's round trips go on, and a client that reads gets every report.
TEST_F(VeladTest, ClientThatNeverReadsIsDroppedWithoutHarmToOthers) {
    ASSERT_NO_FATAL_FAILURE(start_velad());
    const auto stuck = LineClient::on_unix(socket_path(), 1024);
    const auto reader = LineClient::on_tcp(tcp_port);
    ASSERT_TRUE(stuck && reader);
    stuck->send("V3\rv3.0\rv3.1\rv3.2\rv3.3\rv3.4\rv3.5\rv3.6\rv3.7\r");
    reader->send("V3\rP\r");
    ASSERT_EQ(reader->line(), "G");
    std::atomic<bool> reading{true};
    std::atomic<int> received{0};
    std::thread reports([&] {
        while (reading.load()) {
            if (auto line = reader->line(200ms); line && line->substr(0, 3) == "B3=") ++received;
        }
    });
    const auto stop_reading = [&] {
        reading.store(false);
        if (reports.joinable()) reports.join();
    };
    struct Finally {
        std::function<void()> run;
        ~Finally() { run(); }
    } finally{stop_reading};

    const BoardHandle asker = open_board(unix_address());
    ASSERT_TRUE(asker);
    sim->set_input_byte(2, 0x66);
    for (int bit = 0; bit < 8; ++bit) sim->toggle_bit(3, bit, 1ms);
    long slowest_ms = 0;
    int wrong = 0;
    std::optional<string> dropped;
    const auto start = Clock::now();
    while (!dropped && elapsed_ms(start) < 60'000) {
        const auto trip = Clock::now();
        wrong += read_port(asker.get(), 2) != 0x66;
        slowest_ms = std::max(slowest_ms, elapsed_ms(trip));
        dropped = velad->wait_log("dropped: 64 KiB of its output unread", 10ms);
    }
    for (int bit = 0; bit < 8; ++bit) sim->stop_bit(3, bit);
    ASSERT_TRUE(dropped) << velad->log();
    EXPECT_TRUE(stuck->closed_by_server(60s)) << "once its buffered bytes are read, the end";
    EXPECT_EQ(wrong, 0);
    EXPECT_LT(slowest_ms, 5000) << "a round trip held up by the stuck client";
    for (int i = 0; i < 20; ++i) EXPECT_EQ(read_port(asker.get(), 2), 0x66);

    // The reader gets every byte report the board sent.
    const int sent = byte_reports_sent_.load();
    EXPECT_TRUE(wait_until([&] { return received.load() >= sent; }, kLimit));
    stop_reading();
    EXPECT_EQ(received.load(), sent);
}

class PacedVeladTest : public VeladTest {
   protected:
    bool paced() const override { return true; }
};

// On a board that takes bytes at its line speed (9600 baud here), a client
// that floods commands without answers cannot fill the line ahead of the
// others: another client's requests keep being answered within the time-out.
TEST_F(PacedVeladTest, FloodingClientDoesNotDelayAnothersRequests) {
    ASSERT_NO_FATAL_FAILURE(start_velad());
    const auto flood = LineClient::on_unix(socket_path());
    ASSERT_TRUE(flood);
    string writes;
    for (int i = 0; i < 2000; ++i)
        writes += "O2=" + std::to_string(i % 10) + "\r";  // 10 KiB of commands
    auto flooding = std::async(std::launch::async, [&] { flood->send(writes); });

    const BoardHandle asker = open_board(tcp_address());
    ASSERT_TRUE(asker);
    sim->set_input_byte(3, 0x5c);
    int answered = 0;
    for (int i = 0; i < 10; ++i) answered += read_port(asker.get(), 3) == 0x5c;
    EXPECT_EQ(answered, 10) << "requests timed out behind the flood";
    flood->send("P\r");
    flooding.get();
}

// Past max_clients a client is closed at once; the others stay, and a
// place that frees up can be taken again.
TEST_F(VeladTest, ClientPastTheLimitIsClosedAtOnce) {
    ASSERT_NO_FATAL_FAILURE(start_velad({"    max_clients: 2\n"}));
    const auto first = LineClient::on_unix(socket_path());
    auto second = LineClient::on_tcp(tcp_port);
    ASSERT_TRUE(first && second);
    first->send("P\r");
    ASSERT_EQ(first->line(), "G");
    second->send("P\r");
    ASSERT_EQ(second->line(), "G");
    const auto third = LineClient::on_unix(socket_path());
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->closed_by_server());
    EXPECT_TRUE(velad->wait_log("refused: max_clients (2) connected")) << velad->log();
    first->send("P\r");
    EXPECT_EQ(first->line(), "G");

    second.reset();
    ASSERT_TRUE(velad->wait_log(") left")) << velad->log();
    const auto fourth = LineClient::on_tcp(tcp_port);
    ASSERT_TRUE(fourth);
    fourth->send("P\r");
    EXPECT_EQ(fourth->line(), "G");
}

// Binary bytes, NULs, over-long lines and junk: all ignored, none of it
// reaches the board, and velad and the other clients go on unharmed.
TEST_F(VeladTest, GarbageFromAClientHarmsNoOne) {
    ASSERT_NO_FATAL_FAILURE(start_velad());
    const auto garbage = LineClient::on_unix(socket_path());
    const auto other = LineClient::on_tcp(tcp_port);
    ASSERT_TRUE(garbage && other);
    other->send("V2\rP\r");
    ASSERT_EQ(other->line(), "G");
    sim->clear_commands();

    string junk;
    for (int i = 0; i < 256; ++i) junk += static_cast<char>(i == '\r' || i == '\n' ? 'x' : i);
    garbage->send(junk + "\r");                              // every byte value in one line
    garbage->send(string("I2\0\r", 4));                      // a command with a NUL
    garbage->send(string(32, 'x') + "I2\r");                 // 34 characters: dropped whole
    garbage->send(string(100000, 'y') + "S2,1\r");           // far over-long
    garbage->send("O2=ff\nhello\r\n\rS2,x\rO2=1ff\rI 2\r");  // LF ends a line too
    garbage->send(string(32, 'z') + "\r" + "P\r");           // 32 characters: ignored, then P
    EXPECT_EQ(garbage->line(), "G");
    EXPECT_EQ(garbage->lines_within(300ms), Strings{});

    // Only the one command among the junk reached the board.
    EXPECT_EQ(sim->commands(), (Strings{"O2=ff\r", "P\r"}));
    EXPECT_EQ(sim->port_mode(2), 0u);
    garbage->send("I2\r");
    EXPECT_EQ(garbage->line(), "P2=00") << "port 2 is still an input";
    other->send("I2\r");
    EXPECT_EQ(other->line(), "P2=00");
    EXPECT_EQ(other->lines_within(300ms), Strings{});
    EXPECT_TRUE(velad->running());
}

// ---------------------------------------------------------------------------
// Stopping
// ---------------------------------------------------------------------------

// SIGTERM: the safe values are written (latch, then output), every client
// is closed, the board is closed, the socket removed, exit 0 within 2 s.
TEST_F(VeladTest, SigtermWritesTheSafeValuesAndExits) {
    ASSERT_NO_FATAL_FAILURE(
        start_velad({"    initial: {2: 0x11}\n    safe: {2: 0xa5, 3: 0x0f}\n"}));
    EXPECT_EQ(sim->latch(2), 0x11);
    EXPECT_EQ(sim->port_mode(2), 2u) << "initial made port 2 an output";
    const auto client = LineClient::on_tcp(tcp_port);
    ASSERT_TRUE(client);
    client->send("O2=22\rO3=ff\rP\r");
    ASSERT_EQ(client->line(), "G");
    sim->clear_commands();

    const auto start = Clock::now();
    velad->signal(SIGTERM);
    EXPECT_EQ(velad->wait_exit(kLimit), 0) << velad->log();
    const long took = elapsed_ms(start);
    EXPECT_LT(took, 2000 * 5) << "sanitizer builds are slow; a plain build takes far less";
    EXPECT_TRUE(client->closed_by_server(1s));
    EXPECT_EQ(sim->latch(2), 0xa5);
    EXPECT_EQ(sim->latch(3), 0x0f);
    EXPECT_EQ(sim->port_mode(3), 2u);
    const Strings commands = sim->commands();
    ASSERT_GE(commands.size(), 4u);
    EXPECT_EQ(Strings(commands.begin(), commands.begin() + 4),
              (Strings{"O2=a5\r", "S2,1\r", "O3=f\r", "S3,1\r"}));
    EXPECT_FALSE(fs::exists(socket_path()));
    EXPECT_NE(velad->log().find("bench1: safe values written"), string::npos);
}

// ---------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------

struct ConfigCase {
    string name;
    string text;  // "DEVICE" stands for an absolute device path
    int line;     // of the message; 0: the file is good
    string message;
};
PRINTS_CASE_NAME(ConfigCase)

std::vector<ConfigCase> config_cases() {
    const string head = "boards:\n  bench1:\n    device: DEVICE\n";
    return {
        {"Good",
         head +
             "    baud: 19200\n    listen: [\"unix:/run/vela/b1.sock\", \"tcp:127.0.0.1:7150\"]\n"
             "    initial: {2: 0x00}\n    safe: {2: 0xff}\n    max_clients: 8\n"
             "    inputs: [3]\n    analog: [0, 7]\n    analog_interval_ms: 500\n"
             "socket_group: root\n",
         0,
         ""},
        {"UnknownBoardKey",
         head + "    listen: [\"tcp:127.0.0.1:7150\"]\n    speed: 9600\n",
         5,
         "unknown key speed in board bench1"},
        {"UnknownTopKey", head + "mqttt:\n  url: x\n", 4, "unknown key mqttt"},
        {"BadPortInInitial",
         head + "    initial: {4: 0x00}\n",
         4,
         "initial port: 4 is out of range (1 to 3)"},
        {"BadValueInSafe",
         head + "    safe: {2: 0x100}\n",
         4,
         "safe value: 0x100 is out of range (0 to 255)"},
        {"BadPortInInputs", head + "    inputs: [0]\n", 4, "inputs: 0 is out of range (1 to 3)"},
        {"DuplicateListener",
         head + "    listen: [\"tcp:127.0.0.1:7150\"]\n  bench2:\n    device: DEVICE\n"
                "    listen:\n      - \"unix:/run/vela/b2.sock\"\n      - \"tcp:127.0.0.1:7150\"\n",
         9,
         "listener tcp:127.0.0.1:7150 is used twice (first on line 4)"},
        {"MissingDevice",
         "boards:\n  bench1:\n    baud: 9600\n",
         2,
         "board bench1: missing key device"},
        {"PublicListenerWithoutPublic",
         head + "    listen: [\"tcp:0.0.0.0:7150\"]\n",
         4,
         "listener tcp:0.0.0.0:7150 is outside the loopback range"},
        {"PortInInputsAndInitial",
         head + "    inputs: [2]\n    initial: {2: 0x01}\n",
         5,
         "port 2 is in both inputs and initial"},
        {"Port1WhileAnalog",
         head + "    analog: [0]\n    outputs: [1]\n",
         5,
         "port 1 is in outputs, but analog is set"},
        {"BadBoardName",
         "boards:\n  bench/1:\n    device: DEVICE\n",
         2,
         "board name bench/1: only letters, digits, _ and - are allowed"},
        {"RelativeSocket",
         head + "    listen: unix:run/b1.sock\n",
         4,
         "the socket's path must be absolute"},
        {"BadBaud",
         head + "    baud: 9601\n",
         4,
         "baud 9601: use 1200, 2400, 4800, 9600, 19200 or 38400"},
        {"NotYaml", head + "    listen: [\"tcp:127.0.0.1:7150\"\n", 5, ""},
        {"UnknownGroup",
         head + "socket_group: no-such-group-vela\n",
         4,
         "no group named no-such-group-vela"},
    };
}

class VeladConfig : public ::testing::TestWithParam<ConfigCase> {};

// --check-config prints nothing and exits 0 for a good file, or prints
// FILE:LINE: what is wrong and exits 2.
TEST_P(VeladConfig, CheckConfigNamesTheLine) {
    const ConfigCase &c = GetParam();
    ScratchDir dir;
    string text = c.text;
    for (size_t at = text.find("DEVICE"); at != string::npos; at = text.find("DEVICE"))
        text.replace(at, 6, dir.file("board"));
    const string file = dir.write("velad.yaml", text);
    Velad check({"--check-config", "-c", file});
    ASSERT_TRUE(check.read_to_end(kLimit));
    const int status = check.wait_exit();
    const string errors = check.log();
    if (c.line == 0) {
        EXPECT_EQ(status, 0) << errors;
        EXPECT_EQ(errors, "");
        EXPECT_EQ(check.unread_output(), "");
        return;
    }
    EXPECT_EQ(status, 2);
    const string where = file + ":" + std::to_string(c.line) + ": ";
    EXPECT_EQ(errors.substr(0, where.size()), where) << errors;
    EXPECT_NE(errors.find(c.message), string::npos) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << "one line: " << errors;
}

INSTANTIATE_TEST_SUITE_P(Files,
                         VeladConfig,
                         ::testing::ValuesIn(config_cases()),
                         testutil::case_name<ConfigCase>);

struct FlagCase {
    string name;
    Strings args;
    int status;
    string message;
};
PRINTS_CASE_NAME(FlagCase)

class VeladFlags : public ::testing::TestWithParam<FlagCase> {};

// The one-board form is checked the same way (and a start refuses what
// --check-config refuses).
TEST_P(VeladFlags, AreCheckedAsTheFile) {
    const FlagCase &c = GetParam();
    Velad velad(c.args);
    ASSERT_TRUE(velad.read_to_end(kLimit));
    EXPECT_EQ(velad.wait_exit(), c.status);
    EXPECT_NE(velad.log().find(c.message), string::npos) << velad.log();
}

INSTANTIATE_TEST_SUITE_P(
    Forms,
    VeladFlags,
    ::testing::Values(
        FlagCase{"Good",
                 {"--check-config",
                  "--board",
                  "b1=/dev/ttyUSB0",
                  "--baud",
                  "38400",
                  "--listen",
                  "tcp:localhost:7150",
                  "--listen",
                  "unix:/run/b1.sock"},
                 0,
                 ""},
        FlagCase{"NoListener",
                 {"--check-config", "--board", "b1=/dev/ttyUSB0"},
                 2,
                 "velad: --listen: give at least one"},
        FlagCase{"PublicAddress",
                 {"--board", "b1=/dev/ttyUSB0", "--listen", "tcp:[::]:7150"},
                 2,
                 "is outside the loopback range"},
        FlagCase{"DuplicateListener",
                 {"--check-config",
                  "--board",
                  "b1=/dev/ttyUSB0",
                  "--listen",
                  "tcp:127.0.0.1:7150",
                  "--listen",
                  "tcp:127.0.0.1:7150"},
                 2,
                 "is used twice"},
        FlagCase{
            "BadName",
            {"--check-config", "--board", "b 1=/dev/ttyUSB0", "--listen", "tcp:127.0.0.1:7150"},
            2,
            "board name b 1"},
        FlagCase{"FileAndBoard",
                 {"-c", "/nonexistent.yaml", "--board", "b1=/dev/ttyUSB0"},
                 2,
                 "excludes"},
        FlagCase{"Nothing", {}, 2, "give -c FILE"},
        FlagCase{"MissingFile",
                 {"--check-config", "-c", "/nonexistent/velad.yaml"},
                 2,
                 "/nonexistent/velad.yaml: cannot read the file"}),
    testutil::case_name<FlagCase>);

}  // namespace
