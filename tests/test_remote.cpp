// Boards on the network: lines opened as tcp:// and rfc2217:// addresses.
// The telnet stream handling is checked against a server side played by the
// test on a local socket; the whole chain against the real ser2net, started
// here on 127.0.0.1 in front of the emulator's pseudo-terminal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pty_link.h"
#include "ser2net_rig.h"
#include "ser_vela.h"
#include "syscall_faults.h"
#include "test_util.h"
#include "vela_sim.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;
using testutil::Clock;
using testutil::elapsed_ms;
using testutil::wait_until;

constexpr unsigned char IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240,
                        NOP = 241;
constexpr unsigned char BINARY = 0, COM_PORT = 44;

std::string Bytes(std::initializer_list<unsigned char> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// A descriptor closed when it goes out of scope.
using Fd = velasim::UniqueFd;

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

uint16_t PortOf(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.ss_family == AF_INET6
                     ? reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port
                     : reinterpret_cast<sockaddr_in *>(&address)->sin_port);
}

// A listening socket on a port the kernel picks; backlog 0 lets one
// connection wait in the queue and leaves later ones hanging.
Fd Listen(int backlog = 4, bool ipv6 = false) {
    Fd fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (ipv6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0)
            << std::strerror(errno);
    } else {
        sockaddr_in address = Loopback(0);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0)
            << std::strerror(errno);
    }
    EXPECT_EQ(::listen(fd.get(), backlog), 0);
    return fd;
}

// A listening unix-domain socket at `path`.
Fd ListenUnix(const std::string &path) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0)
        << std::strerror(errno);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    return fd;
}

// A port of 127.0.0.1 that nobody listens on while `holder` lives.
Fd UnusedPort(uint16_t *port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = Loopback(0);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    *port = PortOf(fd.get());
    return fd;
}

void SendAll(int fd, const std::string &bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

// Whatever arrives on `fd` until `done` holds for it or 5 s have passed.
std::string ReceiveUntil(int fd, const std::function<bool(const std::string &)> &done) {
    std::string received;
    const auto start = Clock::now();
    while (!done(received) && elapsed_ms(start) < 5000) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) continue;
        char chunk[256];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        received.append(chunk, static_cast<size_t>(n));
    }
    return received;
}

std::string ReceiveExactly(int fd, size_t count) {
    return ReceiveUntil(fd,
                        [count](const std::string &received) { return received.size() >= count; });
}

// Each complete "IAC SB COM-PORT command value IAC SE" in `stream`, as
// (command, value) pairs, with doubled IACs undone.
std::vector<std::pair<unsigned char, std::string>> ComPortCommands(const std::string &stream) {
    std::vector<std::pair<unsigned char, std::string>> commands;
    const std::string start = Bytes({IAC, SB, COM_PORT});
    for (size_t at = stream.find(start); at != std::string::npos; at = stream.find(start, at + 1)) {
        std::string value;
        size_t i = at + start.size() + 1;
        for (; i + 1 < stream.size(); ++i) {
            const auto byte = static_cast<unsigned char>(stream[i]);
            if (byte != IAC) {
                value += stream[i];
            } else if (static_cast<unsigned char>(stream[i + 1]) == IAC) {
                value += stream[i++];
            } else {
                break;
            }
        }
        if (i + 1 >= stream.size() || static_cast<unsigned char>(stream[i + 1]) != SE) break;
        commands.emplace_back(static_cast<unsigned char>(stream[at + start.size()]), value);
    }
    return commands;
}

// ---- the telnet stream against a server side played by the test ----------------

// Plays a COM-PORT server on one connection: offers the option at once and
// answers each of the line settings with the value asked for.
class ScriptedServer {
   public:
    explicit ScriptedServer(bool ipv6 = false) : listener_(Listen(4, ipv6)) {}
    // On a unix-domain socket at `socket_path` instead of a TCP port.
    explicit ScriptedServer(const std::string &socket_path)
        : listener_(ListenUnix(socket_path)), socket_path_(socket_path) {}
    ~ScriptedServer() {
        if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
    }

    uint16_t port() const { return PortOf(listener_.get()); }
    const std::string &socket_path() const { return socket_path_; }

    // Accepts the connection; for telnet, carries out the set-up that a
    // line's open waits for. Returns what the line sent meanwhile.
    std::string Accept(bool telnet) {
        pollfd pfd{listener_.get(), POLLIN, 0};
        if (::poll(&pfd, 1, 5000) != 1) return {};
        connection_ = Fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!telnet) return {};
        SendAll(connection_.get(), Bytes({IAC, DO, COM_PORT, IAC, WILL, BINARY, IAC, DO, BINARY}));
        constexpr size_t kSettings = 5;  // speed, data bits, parity, stop bits, flow control
        std::string setup = ReceiveUntil(connection_.get(), [](const std::string &received) {
            return ComPortCommands(received).size() >= kSettings;
        });
        for (const auto &[command, value] : ComPortCommands(setup)) {
            std::string answer =
                Bytes({IAC, SB, COM_PORT, static_cast<unsigned char>(command + 100)});
            answer += value;
            answer += Bytes({IAC, SE});
            SendAll(connection_.get(), answer);
        }
        return setup;
    }

    int connection() const { return connection_.get(); }
    void Hangup() { connection_ = Fd(); }

   private:
    Fd listener_;
    std::string socket_path_;
    Fd connection_;
};

class ScriptedLine : public ::testing::Test {
   protected:
    void TearDown() override {
        if (open_) ser_serial_close(&line_);
    }

    // Opens `address` while `server` plays its side; returns what the line
    // sent during the set-up.
    std::string OpenAgainst(ScriptedServer &server,
                            const std::string &address,
                            unsigned speed = B9600) {
        auto opened = std::async(std::launch::async,
                                 [&] { return ser_serial_open(&line_, address.c_str(), speed); });
        std::string setup = server.Accept(address.rfind("rfc2217", 0) == 0);
        const int rc = opened.get();
        EXPECT_EQ(rc, SER_SUCCESS) << address;
        open_ = rc == SER_SUCCESS;
        return setup;
    }

    std::string ReadLine(int *rc) {
        char buffer[64];
        int length = -1;
        *rc = ser_serial_readline(&line_, buffer, sizeof buffer, &length);
        return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
    }

    ser_serial_line line_{};
    bool open_ = false;
};

struct SpeedCase {
    unsigned code;
    uint32_t baud;
};

class TelnetSetUp : public ScriptedLine, public ::testing::WithParamInterface<SpeedCase> {};

// Open offers the COM-PORT option and binary transfer, then sets the speed
// given to open and 8N1 without flow control, and waits for the answers.
TEST_P(TelnetSetUp, OffersTheOptionsAndSetsTheLine) {
    ScriptedServer server;
    const std::string setup = OpenAgainst(
        server, "rfc2217://127.0.0.1:" + std::to_string(server.port()), GetParam().code);
    ASSERT_TRUE(open_);
    for (const std::string &offer :
         {Bytes({IAC, WILL, COM_PORT}), Bytes({IAC, WILL, BINARY}), Bytes({IAC, DO, BINARY})})
        EXPECT_NE(setup.find(offer), std::string::npos);

    const uint32_t baud = GetParam().baud;
    const std::string baud_bytes{static_cast<char>(baud >> 24),
                                 static_cast<char>(baud >> 16),
                                 static_cast<char>(baud >> 8),
                                 static_cast<char>(baud)};
    const std::vector<std::pair<unsigned char, std::string>> expected{{1, baud_bytes},
                                                                      {2, std::string(1, 8)},
                                                                      {3, std::string(1, 1)},
                                                                      {4, std::string(1, 1)},
                                                                      {5, std::string(1, 1)}};
    EXPECT_EQ(ComPortCommands(setup), expected);
    EXPECT_EQ(::cfgetospeed(&line_.settings), GetParam().code);
    EXPECT_EQ(line_.settings.c_cc[VTIME], 15);
}

INSTANTIATE_TEST_SUITE_P(
    Speeds,
    TelnetSetUp,
    ::testing::Values(SpeedCase{B1200, 1200}, SpeedCase{B9600, 9600}, SpeedCase{B38400, 38400}),
    [](const auto &case_info) { return "Baud" + std::to_string(case_info.param.baud); });

// A server still busy with the previous client closes the next connection
// at once; open asks again within its time-out.
TEST_F(ScriptedLine, TelnetOpenAsksAgainWhenTurnedAway) {
    ScriptedServer server;
    const std::string address = "rfc2217://127.0.0.1:" + std::to_string(server.port());
    auto opened = std::async(std::launch::async,
                             [&] { return ser_serial_open(&line_, address.c_str(), B9600); });
    server.Accept(false);
    SendAll(server.connection(), "Port's device already in use\r\n");
    server.Hangup();
    server.Accept(true);
    const int rc = opened.get();
    open_ = rc == SER_SUCCESS;
    EXPECT_EQ(rc, SER_SUCCESS);
}

struct StreamCase {
    const char *name;
    std::vector<std::string> pieces;  // sent one after another, with pauses between
    std::string text;                 // the line that readline delivers
    std::string answer;               // what the line sends back to the server, in order
};

std::vector<StreamCase> StreamCases() {
    return {
        {"EscapedIacIsOneDataByte",
         {"A" + Bytes({IAC, IAC}) + "B\r"},
         "A\xff"
         "B",
         ""},
        {"EscapedIacSplitAcrossReads",
         {"A" + Bytes({IAC}), Bytes({IAC}) + "B\r"},
         "A\xff"
         "B",
         ""},
        {"UnknownOfferSplitIsRefused",
         {"P2", Bytes({IAC}), Bytes({WILL}), Bytes({99}) + "=7f\r"},
         "P2=7f",
         Bytes({IAC, DONT, 99})},
        {"UnknownRequestIsRefused",
         {"G" + Bytes({IAC, DO, 24}) + "\r"},
         "G",
         Bytes({IAC, WONT, 24})},
        {"EchoIsRefused", {Bytes({IAC, WILL, 1}) + "G\r"}, "G", Bytes({IAC, DONT, 1})},
        {"AgreedOptionAskedAgainGetsNoAnswer",
         {Bytes({IAC, DO, BINARY, IAC, WILL, BINARY}) + "G\r"},
         "G",
         ""},
        {"BinaryWithdrawnIsAcknowledged",
         {Bytes({IAC, WONT, BINARY}) + "G\r"},
         "G",
         Bytes({IAC, DONT, BINARY})},
        {"SubnegotiationSplitIsStripped",
         {"a." + Bytes({IAC, SB}), Bytes({COM_PORT, 107, 0, IAC}), Bytes({SE}) + "5=0ff\r"},
         "a.5=0ff",
         ""},
        {"SubnegotiationWithEscapedIacIsStripped",
         {Bytes({IAC, SB, COM_PORT, 101, 0, IAC, IAC, IAC, SE}) + "x\r"},
         "x",
         ""},
        {"OneByteCommandsAreStripped",
         {Bytes({IAC, NOP}) + "y" + Bytes({IAC, 249}) + "\r"},
         "y",
         ""},
    };
}

class TelnetStream : public ScriptedLine, public ::testing::WithParamInterface<StreamCase> {};

// What the server sends reaches readline without any telnet command in it;
// negotiations are answered once, refused unless known. The probe at the
// end (always refused) shows that nothing else was answered.
TEST_P(TelnetStream, DeliversTheDataAndAnswersNegotiations) {
    ScriptedServer server;
    OpenAgainst(server, "rfc2217://127.0.0.1:" + std::to_string(server.port()));
    ASSERT_TRUE(open_);
    ASSERT_EQ(ser_serial_timeout(&line_, 5000), SER_SUCCESS);

    int rc = -7;
    auto line = std::async(std::launch::async, [&] { return ReadLine(&rc); });
    for (const std::string &piece : GetParam().pieces) {
        SendAll(server.connection(), piece);
        std::this_thread::sleep_for(30ms);  // lets the line take each piece in a read of its own
    }
    EXPECT_EQ(line.get(), GetParam().text);
    EXPECT_EQ(rc, 0);

    SendAll(server.connection(), Bytes({IAC, DO, 200}) + "z\r");
    EXPECT_EQ(ReadLine(&rc), "z");
    const std::string expected = GetParam().answer + Bytes({IAC, WONT, 200});
    EXPECT_EQ(ReceiveExactly(server.connection(), expected.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         TelnetStream,
                         ::testing::ValuesIn(StreamCases()),
                         [](const auto &case_info) { return std::string(case_info.param.name); });

struct SchemeCase {
    const char *scheme;
    bool telnet;
};

class NetworkLine : public ScriptedLine, public ::testing::WithParamInterface<SchemeCase> {
   protected:
    bool OnUnixSocket() const { return std::string(GetParam().scheme) == "unix"; }

    // The server of the scheme: a TCP port, or a unix-domain socket.
    std::unique_ptr<ScriptedServer> Server() const {
        if (OnUnixSocket())
            return std::make_unique<ScriptedServer>(testutil::scratch_path("scripted.sock"));
        return std::make_unique<ScriptedServer>();
    }

    std::string Address(const ScriptedServer &server) const {
        if (OnUnixSocket()) return "unix://" + server.socket_path();
        return std::string(GetParam().scheme) + "://127.0.0.1:" + std::to_string(server.port());
    }
};

// 0xFF is data on a raw stream and doubled on a telnet stream; the other
// bytes go out unchanged either way.
TEST_P(NetworkLine, WritesEveryByteValue) {
    const auto server_of_scheme = Server();
    ScriptedServer &server = *server_of_scheme;
    OpenAgainst(server, Address(server));
    ASSERT_TRUE(open_);
    const std::string command = "O2=" + Bytes({0xFF, 0x00, 0x7F}) + "\r";
    EXPECT_EQ(ser_serial_write(&line_, command.data(), static_cast<int>(command.size())),
              static_cast<int>(command.size()));
    const std::string expected =
        GetParam().telnet ? "O2=" + Bytes({IAC, IAC, 0x00, 0x7F}) + "\r" : command;
    EXPECT_EQ(ReceiveExactly(server.connection(), expected.size()), expected);
}

// The peer going away is a hang-up: the waiting read ends at once instead
// of after its 25.5 s, later reads and writes fail at once, and no call
// raises SIGPIPE (which would end this test program).
TEST_P(NetworkLine, PeerCloseIsAHangUp) {
    const auto server_of_scheme = Server();
    ScriptedServer &server = *server_of_scheme;
    OpenAgainst(server, Address(server));
    ASSERT_TRUE(open_);
    ASSERT_EQ(ser_serial_timeout(&line_, 25500), SER_SUCCESS);
    SendAll(server.connection(), "P1=0");  // a line cut short by the hang-up

    auto read = std::async(std::launch::async, [&] {
        int rc = -7;
        std::string text = ReadLine(&rc);
        return std::make_pair(rc, text);
    });
    std::this_thread::sleep_for(50ms);
    const auto start = Clock::now();
    server.Hangup();
    const auto [rc, text] = read.get();
    EXPECT_LT(elapsed_ms(start), 5000);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(text, "P1=0");

    for (int round = 0; round < 3; ++round) {
        int again = -7;
        const auto read_start = Clock::now();
        EXPECT_EQ(ReadLine(&again), "");
        EXPECT_EQ(again, 1);
        EXPECT_LT(elapsed_ms(read_start), 5000);
        EXPECT_EQ(ser_serial_write(&line_, "I1\r", 3), -1);
    }
    EXPECT_EQ(ser_serial_close(&line_), 0);
    open_ = false;
}

// A board at an IPv6 address.
TEST_P(NetworkLine, OpensABracketedIpv6Address) {
    if (OnUnixSocket()) GTEST_SKIP() << "a unix-domain socket has no host";
    ScriptedServer server(true);
    OpenAgainst(server,
                std::string(GetParam().scheme) + "://[::1]:" + std::to_string(server.port()));
    ASSERT_TRUE(open_);
    SendAll(server.connection(), "G\r");
    int rc = -7;
    EXPECT_EQ(ReadLine(&rc), "G");
}

INSTANTIATE_TEST_SUITE_P(Schemes,
                         NetworkLine,
                         ::testing::Values(SchemeCase{"tcp", false},
                                           SchemeCase{"rfc2217", true},
                                           SchemeCase{"unix", false}),
                         [](const auto &case_info) { return std::string(case_info.param.scheme); });

// ---- addresses that cannot be opened ----------------------------------------------

int OpenStatus(const std::string &address) {
    ser_serial_line line{};
    const int rc = ser_serial_open(&line, address.c_str(), B9600);
    if (rc == SER_SUCCESS) ser_serial_close(&line);
    return rc;
}

// Each fails with SER_SERIAL_ERROR at once and leaves no descriptor.
TEST(NetworkAddress, MalformedOrRefusedAddressesFailAtOnce) {
    uint16_t free_port = 0;
    const Fd holder = UnusedPort(&free_port);
    const std::string refused = std::to_string(free_port);
    // A socket file that nothing listens on any more refuses connections.
    const std::string dead_socket = testutil::scratch_path("dead.sock");
    ListenUnix(dead_socket);
    const std::vector<std::string> addresses{"ftp://127.0.0.1:" + refused,
                                             "TCP://127.0.0.1:" + refused,
                                             "tcp://127.0.0.1",
                                             "tcp://127.0.0.1:",
                                             "tcp://127.0.0.1:0",
                                             "tcp://127.0.0.1:65536",
                                             "tcp://127.0.0.1:12ab",
                                             "tcp://127.0.0.1:80/x",
                                             "tcp://:" + refused,
                                             "tcp://::1:" + refused,
                                             "tcp://[::1" + refused,
                                             "tcp://[::1]" + refused,
                                             "rfc2217://[not-an-address]:" + refused,
                                             "tcp://127.0.0.1:" + refused,
                                             "rfc2217://127.0.0.1:" + refused,
                                             "tcp://[::1]:" + refused,
                                             "unix://",
                                             "unix://relative/board.sock",
                                             "unix:///" + std::string(107, 'x'),
                                             "unix:///nonexistent/board.sock",
                                             "unix://" + dead_socket,
                                             "unix:" + dead_socket};
    for (const std::string &address : addresses) {
        SCOPED_TRACE(address);
        const int descriptors = testutil::open_fd_count();
        const auto start = Clock::now();
        EXPECT_EQ(OpenStatus(address), SER_SERIAL_ERROR);
        EXPECT_LT(elapsed_ms(start), 3000);
        EXPECT_EQ(testutil::open_fd_count(), descriptors);
    }
    ::unlink(dead_socket.c_str());
}

// A server that never completes the connection (its queue is full), or
// that connects but never takes up the telnet option: open gives up within
// its time-out of 1 s.
TEST(NetworkAddress, ServerThatDoesNotAnswerFailsWithinTheTimeout) {
    const Fd listener = Listen(0);
    const uint16_t port = PortOf(listener.get());
    std::vector<Fd> queued;  // fill the accept queue so that further connects hang
    for (int i = 0; i < 2; ++i) {
        queued.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_in address = Loopback(port);
        ::connect(queued.back().get(), reinterpret_cast<sockaddr *>(&address), sizeof address);
    }
    const Fd silent = Listen();
    const std::vector<std::string> addresses{
        "tcp://127.0.0.1:" + std::to_string(port),
        "rfc2217://127.0.0.1:" + std::to_string(PortOf(silent.get()))};
    for (const std::string &address : addresses) {
        SCOPED_TRACE(address);
        const auto start = Clock::now();
        EXPECT_EQ(OpenStatus(address), SER_SERIAL_ERROR);
        EXPECT_GE(elapsed_ms(start), 500);  // it did wait for the server
        EXPECT_LT(elapsed_ms(start), 5000);
    }
}

// A name that does not resolve. Looked up in a network namespace of its own
// (in a child process), so that the question never leaves this machine.
TEST(NetworkAddress, UnresolvableNameFails) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(200);
        ::_exit(OpenStatus("tcp://no-such-board.invalid:4000") == SER_SERIAL_ERROR ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 200) GTEST_SKIP() << "no network namespace for the look-up";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- a server that floods the line ----------------------------------------------------

// What a flooding server sends: `start` once, then `unit` over and over.
struct FloodCase {
    const char *name;
    std::string start;
    std::string unit;
};

void PrintTo(const FloodCase &c, std::ostream *os) { *os << c.name; }

const FloodCase kNopFlood{"Nops", "", Bytes({IAC, NOP})};
const FloodCase kDataFlood{"Data", "", "x"};
const FloodCase kEndlessSubnegotiation{"EndlessSubnegotiation", Bytes({IAC, SB, COM_PORT}), "a"};

// Floods `fd` as `flood` says, without a break, until the line closes the
// connection, `stop` is set or 8 s have passed. `flowing` is set once the
// first bytes are out.
void Flood(int fd,
           const FloodCase &flood,
           const std::atomic<bool> &stop,
           std::atomic<bool> *flowing) {
    const timeval send_limit{0, 100'000};  // so that `stop` and the 8 s are seen
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    if (!flood.start.empty() &&
        ::send(fd, flood.start.data(), flood.start.size(), MSG_NOSIGNAL) < 0)
        return;
    std::string chunk;
    while (chunk.size() < 16384) chunk += flood.unit;
    size_t at = 0;  // the stream goes on where the last send stopped
    const auto start = Clock::now();
    while (!stop.load() && elapsed_ms(start) < 8000) {
        const ssize_t sent = ::send(fd, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN && errno != EINTR) return;  // the line closed
        if (sent > 0) {
            at = (at + static_cast<size_t>(sent)) % chunk.size();
            flowing->store(true);
        }
    }
}

// Floods, on a thread of its own, the connection that `connect` returns
// (which may wait for it), until the line closes it or the Flooder goes.
class Flooder {
   public:
    Flooder(std::function<int()> connect, FloodCase flood)
        : thread_([this, connect = std::move(connect), flood = std::move(flood)] {
              const int fd = connect();
              if (fd >= 0) Flood(fd, flood, stop_, &flowing_);
          }) {}
    ~Flooder() {
        stop_.store(true);
        thread_.join();
    }
    Flooder(const Flooder &) = delete;
    Flooder &operator=(const Flooder &) = delete;

    bool Flowing() {
        return wait_until([&] { return flowing_.load(); }, 10'000ms);
    }

   private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> flowing_{false};
    std::thread thread_;
};

constexpr long kOpenLimitMs = 1000;  // the connection and the telnet set-up
constexpr long kReadPeriodMs = 1500;
constexpr long kMarginMs = 1500;  // sanitizer builds on a loaded machine

class TelnetSetUpFlood : public ::testing::TestWithParam<FloodCase> {};

// Telnet commands or data that never stop during the set-up keep open
// busy, but not past its time-out: it gives up within its 1000 ms.
TEST_P(TelnetSetUpFlood, OpenGivesUpWithinItsTimeout) {
    const syscall_faults::RecvCap slow_host(1);
    const Fd listener = Listen();
    Fd connection;
    Flooder server(
        [&] {
            pollfd pfd{listener.get(), POLLIN, 0};
            if (::poll(&pfd, 1, 10'000) == 1)
                connection = Fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            return connection.get();
        },
        GetParam());
    const std::string address = "rfc2217://127.0.0.1:" + std::to_string(PortOf(listener.get()));
    ser_serial_line line{};
    const auto start = Clock::now();
    const int rc = ser_serial_open(&line, address.c_str(), B9600);
    const long elapsed = elapsed_ms(start);
    if (rc == SER_SUCCESS) ser_serial_close(&line);
    EXPECT_EQ(rc, SER_SERIAL_ERROR);
    EXPECT_LT(elapsed, kOpenLimitMs + kMarginMs);
}

INSTANTIATE_TEST_SUITE_P(Floods,
                         TelnetSetUpFlood,
                         ::testing::Values(kNopFlood, kDataFlood, kEndlessSubnegotiation),
                         [](const auto &case_info) { return std::string(case_info.param.name); });

// Opens a board at `server` (a ScriptedServer that plays the set-up) and
// answers its connection check.
ser_vela_board *OpenTelnetBoard(ScriptedServer &server) {
    const std::string address = "rfc2217://127.0.0.1:" + std::to_string(server.port());
    auto opened = std::async(std::launch::async, [&] {
        int status = SER_GENERAL_ERROR;
        ser_vela_board *board = ser_vela_open(address.c_str(), B9600, &status);
        EXPECT_EQ(status, SER_SUCCESS) << ser_vela_error_string(status);
        return board;
    });
    server.Accept(true);
    ReceiveUntil(server.connection(), [](const std::string &received) {
        return received.find("P\r") != std::string::npos;
    });
    SendAll(server.connection(), "G\r");
    return opened.get();
}

class TelnetFloodAfterStart : public ::testing::TestWithParam<FloodCase> {};

// After a normal start the server floods telnet commands, or opens a
// subnegotiation that never ends: the reader still returns to its stop
// check once per read period, so close completes within one.
TEST_P(TelnetFloodAfterStart, CloseCompletesWithinOneReadPeriod) {
    ScriptedServer server;
    ser_vela_board *board = OpenTelnetBoard(server);
    ASSERT_NE(board, nullptr);
    const syscall_faults::RecvCap slow_host(1);
    Flooder flood([&] { return server.connection(); }, GetParam());
    ASSERT_TRUE(flood.Flowing());

    const auto start = Clock::now();
    EXPECT_EQ(ser_vela_close(board), SER_SUCCESS);
    EXPECT_LT(elapsed_ms(start), kReadPeriodMs + kMarginMs);
}

// The set-up completes, then the server floods instead of passing the
// board's answer: the board's check ends at its time-out, and open fails
// within the set-up's 1000 ms, the check's 1000 ms and one read period.
TEST_P(TelnetFloodAfterStart, BoardOpenGivesUpWithinItsLimits) {
    ScriptedServer server;
    const syscall_faults::RecvCap slow_host(1);
    Flooder flood(
        [&] {
            server.Accept(true);
            return server.connection();
        },
        GetParam());
    const std::string address = "rfc2217://127.0.0.1:" + std::to_string(server.port());
    int status = SER_GENERAL_ERROR;
    const auto start = Clock::now();
    ser_vela_board *board = ser_vela_open(address.c_str(), B9600, &status);
    const long elapsed = elapsed_ms(start);
    if (board != nullptr) ser_vela_close(board);
    EXPECT_EQ(status, SER_DEVICE_NOTFOUND) << ser_vela_error_string(status);
    EXPECT_LT(elapsed, kOpenLimitMs + 1000 + kReadPeriodMs + kMarginMs);
}

INSTANTIATE_TEST_SUITE_P(Floods,
                         TelnetFloodAfterStart,
                         ::testing::Values(kNopFlood, kEndlessSubnegotiation),
                         [](const auto &case_info) { return std::string(case_info.param.name); });

// The link drops with reconnection on, and the server floods the set-up of
// the reconnect's open: that open gives up within its time-out too, so
// close ends the tries within one read period.
TEST(TelnetReconnectFlood, CloseCompletesWithinOneReadPeriod) {
    ScriptedServer server;
    ser_vela_board *board = OpenTelnetBoard(server);
    ASSERT_NE(board, nullptr);
    ASSERT_EQ(ser_vela_set_reconnect(board, 1), SER_SUCCESS);
    const syscall_faults::RecvCap slow_host(1);
    server.Hangup();
    Flooder flood(
        [&] {
            server.Accept(false);  // the reconnect's open
            return server.connection();
        },
        kNopFlood);
    ASSERT_TRUE(flood.Flowing());

    const auto start = Clock::now();
    EXPECT_EQ(ser_vela_close(board), SER_SUCCESS);
    EXPECT_LT(elapsed_ms(start), kReadPeriodMs + kMarginMs);
}

// ---- a board played by the test over raw TCP ------------------------------------------

// Plays a board behind a raw TCP accepter: takes one connection after
// another on a thread of its own, keeps every byte that each brings, and
// answers each connection check ("P\r") with "G\r".
class ScriptedBoard {
   public:
    ScriptedBoard() : listener_(Listen()) {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        wake_read_ = Fd(ends[0]);
        wake_write_ = Fd(ends[1]);
        thread_ = std::thread([this] { Serve(); });
    }
    ~ScriptedBoard() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stop_ = true;
        }
        Wake();
        thread_.join();
    }

    std::string Address() const {
        return "tcp://127.0.0.1:" + std::to_string(PortOf(listener_.get()));
    }

    // Connections accepted so far.
    size_t Connections() {
        std::lock_guard<std::mutex> hold(mutex_);
        return connections_.size();
    }
    // What connection `i` has brought so far.
    std::string Stream(size_t i) {
        std::lock_guard<std::mutex> hold(mutex_);
        return i < connections_.size() ? connections_[i].stream : std::string();
    }
    // Whether the line has closed connection `i`.
    bool Ended(size_t i) {
        std::lock_guard<std::mutex> hold(mutex_);
        return i < connections_.size() && connections_[i].ended;
    }
    void Send(size_t i, const std::string &bytes) {
        std::lock_guard<std::mutex> hold(mutex_);
        ASSERT_LT(i, connections_.size());
        SendAll(connections_[i].fd.get(), bytes);
    }
    // Closes connection `i` from the board's side, as a server that goes away.
    void HangUp(size_t i) {
        std::unique_lock<std::mutex> hold(mutex_);
        ASSERT_LT(i, connections_.size());
        connections_[i].hang_up = true;
        Wake();
        changed_.wait(hold, [&] { return !connections_[i].fd.valid(); });
    }

   private:
    struct Connection {
        Fd fd;
        std::string stream;
        size_t checks_answered = 0;
        bool ended = false;    // closed by the line
        bool hang_up = false;  // to be closed by the board
    };

    void Wake() { static_cast<void>(::write(wake_write_.get(), "w", 1)); }

    void Serve() {
        for (;;) {
            std::vector<pollfd> watched{{wake_read_.get(), POLLIN, 0},
                                        {listener_.get(), POLLIN, 0}};
            std::vector<size_t> which;
            {
                std::lock_guard<std::mutex> hold(mutex_);
                if (stop_) return;
                for (size_t i = 0; i < connections_.size(); ++i) {
                    Connection &c = connections_[i];
                    if (c.hang_up && c.fd.valid()) c.fd.reset();
                    if (!c.fd.valid()) continue;
                    watched.push_back({c.fd.get(), POLLIN, 0});
                    which.push_back(i);
                }
                changed_.notify_all();
            }
            if (::poll(watched.data(), watched.size(), -1) < 0) continue;
            if (watched[0].revents != 0) {
                char drained[64];
                static_cast<void>(::read(wake_read_.get(), drained, sizeof drained));
            }
            std::lock_guard<std::mutex> hold(mutex_);
            if (watched[1].revents != 0) {
                connections_.emplace_back();
                connections_.back().fd =
                    Fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            }
            for (size_t k = 0; k < which.size(); ++k) {
                if (watched[k + 2].revents != 0) Take(connections_[which[k]]);
            }
        }
    }

    // Reads what connection `c` has and answers its new checks.
    void Take(Connection &c) {
        char chunk[512];
        const ssize_t n = ::recv(c.fd.get(), chunk, sizeof chunk, 0);
        if (n <= 0) {
            c.ended = true;
            c.fd.reset();
            return;
        }
        c.stream.append(chunk, static_cast<size_t>(n));
        size_t checks = 0;
        for (size_t at = c.stream.find("P\r"); at != std::string::npos;
             at = c.stream.find("P\r", at + 1))
            ++checks;
        for (; c.checks_answered < checks; ++c.checks_answered)
            ::send(c.fd.get(), "G\r", 2, MSG_NOSIGNAL);
    }

    Fd listener_;
    Fd wake_read_;
    Fd wake_write_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Connection> connections_;
    bool stop_ = false;
    std::thread thread_;
};

ser_vela_board *OpenScriptedBoard(ScriptedBoard &server) {
    int status = SER_GENERAL_ERROR;
    ser_vela_board *board = ser_vela_open(server.Address().c_str(), B9600, &status);
    EXPECT_EQ(status, SER_SUCCESS) << ser_vela_error_string(status);
    return board;
}

// The link changes told to a handler, and what it saw of the server when
// each was told.
struct LinkLog {
    explicit LinkLog(ScriptedBoard *board) : server(board) {}
    ScriptedBoard *server;
    std::mutex mutex;
    std::vector<int> changes;
    std::vector<size_t> connections;  // connections accepted when each change was told

    std::vector<int> Changes() {
        std::lock_guard<std::mutex> hold(mutex);
        return changes;
    }
};

void LogLinkChange(ser_vela_board *, int up, void *data) {
    auto *log = static_cast<LinkLog *>(data);
    const size_t connections = log->server->Connections();
    std::lock_guard<std::mutex> hold(log->mutex);
    log->changes.push_back(up);
    log->connections.push_back(connections);
}

// ---- close while the link handler runs ------------------------------------------------

// A link handler that, when told "up", waits at a gate and then writes an
// output on the board.
struct GatedHandler {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> changes;
    bool waiting = false;
    bool open = false;
    int write_rc = 1;
    bool returned = false;
};

void WriteAfterGate(ser_vela_board *board, int up, void *data) {
    auto *handler = static_cast<GatedHandler *>(data);
    std::unique_lock<std::mutex> hold(handler->mutex);
    handler->changes.push_back(up);
    if (up == 0) return;
    handler->waiting = true;
    handler->changed.notify_all();
    handler->changed.wait(hold, [&] { return handler->open; });
    hold.unlock();
    const int rc = ser_vela_output_byte(board, 1, 0x5a);
    hold.lock();
    handler->write_rc = rc;
    handler->returned = true;
}

// Reconnection on and no event callback, so the link thread runs the
// handler. Close begins while the handler runs after a reconnect: close
// waits for it before it closes the line, so the handler's write still
// reaches the board, and no later change is told.
TEST(RemoteClose, WaitsForTheRunningLinkHandlerBeforeClosingTheLine) {
    ScriptedBoard server;
    ser_vela_board *board = OpenScriptedBoard(server);
    ASSERT_NE(board, nullptr);
    GatedHandler handler;
    ASSERT_EQ(ser_vela_set_reconnect(board, 1), SER_SUCCESS);
    ASSERT_EQ(ser_vela_set_link_handler(board, WriteAfterGate, &handler), SER_SUCCESS);
    server.HangUp(0);
    {
        std::unique_lock<std::mutex> hold(handler.mutex);
        ASSERT_TRUE(handler.changed.wait_for(hold, 10s, [&] { return handler.waiting; }))
            << "no reconnect";
    }
    ASSERT_EQ(server.Connections(), 2u);

    auto closed = std::async(std::launch::async, [&] { return ser_vela_close(board); });
    // The line must stay open while the handler runs; give close the time
    // to get that far if it does not wait.
    const bool closed_under_handler = wait_until([&] { return server.Ended(1); }, 1000ms);
    {
        std::lock_guard<std::mutex> hold(handler.mutex);
        handler.open = true;
        handler.changed.notify_all();
    }
    EXPECT_EQ(closed.get(), SER_SUCCESS);
    EXPECT_FALSE(closed_under_handler) << "close closed the line under the running handler";
    std::lock_guard<std::mutex> hold(handler.mutex);
    EXPECT_TRUE(handler.returned) << "close returned before the handler";
    EXPECT_EQ(handler.write_rc, SER_SUCCESS) << ser_vela_error_string(handler.write_rc);
    EXPECT_TRUE(wait_until([&] { return server.Ended(1); }));
    EXPECT_NE(server.Stream(1).find("O1=5a\r"), std::string::npos) << server.Stream(1);
    EXPECT_EQ(handler.changes, (std::vector<int>{0, 1})) << "nothing told after close began";
}

// ---- a command that goes out only in part ---------------------------------------------

struct CutCase {
    const char *name;
    size_t sent;  // bytes of the command that go out before the send fails
    int mode;     // reconnection
};

void PrintTo(const CutCase &c, std::ostream *os) { *os << c.name; }

class CutCommand : public ::testing::TestWithParam<CutCase> {};

// The peer stops taking bytes in the middle of a command. Of a command of
// which nothing went out, the call fails and the line stays as it was; of
// one cut short, the line counts as hung up: the link goes down, and with
// reconnection on a new connection brings the stream back in step. No
// stream ever carries half a command followed by more.
TEST_P(CutCommand, NeverLeavesHalfACommandInTheStream) {
    const CutCase &c = GetParam();
    ScriptedBoard server;
    ser_vela_board *board = OpenScriptedBoard(server);
    ASSERT_NE(board, nullptr);
    LinkLog log(&server);
    ASSERT_EQ(ser_vela_set_reconnect(board, c.mode), SER_SUCCESS);
    ASSERT_EQ(ser_vela_set_link_handler(board, LogLinkChange, &log), SER_SUCCESS);
    ASSERT_EQ(ser_vela_output_byte(board, 1, 0xc0), SER_SUCCESS);

    // As a send that times out: nothing, or the first bytes, went out.
    syscall_faults::arm(syscall_faults::Call::send,
                        "O1=c1\r",
                        c.sent == 0 ? syscall_faults::Fault::fail : syscall_faults::Fault::cut,
                        EAGAIN,
                        c.sent);
    EXPECT_EQ(ser_vela_output_byte(board, 1, 0xc1), SER_SERIAL_ERROR);
    EXPECT_TRUE(syscall_faults::wait_struck(0ms));
    syscall_faults::disarm();
    const bool cut = c.sent > 0;
    EXPECT_EQ(ser_vela_link_state(board), cut ? 0 : 1);
    if (cut && c.mode != 0) {
        EXPECT_TRUE(wait_until([&] { return ser_vela_link_state(board) == 1; }, 10'000ms))
            << "reconnected";
    }
    const int next = ser_vela_output_byte(board, 1, 0xc4);
    EXPECT_EQ(next, cut && c.mode == 0 ? SER_SERIAL_ERROR : SER_SUCCESS)
        << ser_vela_error_string(next);

    EXPECT_EQ(ser_vela_close(board), SER_SUCCESS);
    const size_t connections = server.Connections();
    ASSERT_TRUE(wait_until([&] { return server.Ended(connections - 1); }));
    const std::string first = "R\rP\rO1=c0\r";
    if (!cut) {
        EXPECT_EQ(connections, 1u);
        EXPECT_EQ(server.Stream(0), first + "O1=c4\rP\r");  // close's own check last
        EXPECT_TRUE(log.Changes().empty());
        return;
    }
    EXPECT_EQ(server.Stream(0), first + std::string("O1=c1\r", c.sent)) << "nothing after the cut";
    if (c.mode == 0) {
        EXPECT_EQ(connections, 1u);
        EXPECT_EQ(log.Changes(), std::vector<int>{0});
    } else {
        EXPECT_EQ(connections, 2u);
        EXPECT_EQ(server.Stream(1), "\rR\rP\rO1=c4\rP\r");
        EXPECT_TRUE(wait_until([&] { return log.Changes().size() >= 2; }));
        EXPECT_EQ(log.Changes(), (std::vector<int>{0, 1}));
    }
}

INSTANTIATE_TEST_SUITE_P(Sends,
                         CutCommand,
                         ::testing::Values(CutCase{"NothingWentOut", 0, 0},
                                           CutCase{"NothingWentOutReconnecting", 0, 1},
                                           CutCase{"PartWentOut", 3, 0},
                                           CutCase{"PartWentOutReconnecting", 3, 1},
                                           CutCase{"AllButTheEndWentOutReconnecting", 5, 1}),
                         [](const auto &case_info) { return std::string(case_info.param.name); });

// ---- the link comes back only through a reconnect -----------------------------------

// With reconnection on, a write finds the peer gone while the reader still
// holds lines it received before: the handler is told "down", and "up"
// only once a new connection is made and restored, not when the reader
// parses the lines it held.
TEST(RemoteLink, ComesBackOnlyThroughACompletedRestore) {
    ScriptedBoard server;
    ser_vela_board *board = OpenScriptedBoard(server);
    ASSERT_NE(board, nullptr);
    LinkLog log(&server);
    ASSERT_EQ(ser_vela_set_reconnect(board, 1), SER_SUCCESS);
    ASSERT_EQ(ser_vela_set_link_handler(board, LogLinkChange, &log), SER_SUCCESS);

    // The reader takes two lines and is held before it parses them.
    syscall_faults::arm(syscall_faults::Call::recv, "P1=01\r", syscall_faults::Fault::hold);
    server.Send(0, "P1=01\rP1=02\r");
    ASSERT_TRUE(syscall_faults::wait_struck(10'000ms));
    server.HangUp(0);
    EXPECT_TRUE(wait_until([&] { return ser_vela_output_byte(board, 1, 1) == SER_SERIAL_ERROR; }))
        << "a write finds the peer gone";
    EXPECT_EQ(ser_vela_link_state(board), 0);
    syscall_faults::release();

    EXPECT_TRUE(wait_until([&] { return ser_vela_link_state(board) == 1; }, 10'000ms));
    EXPECT_TRUE(wait_until([&] { return log.Changes().size() >= 2; }));
    EXPECT_EQ(ser_vela_close(board), SER_SUCCESS);
    std::lock_guard<std::mutex> hold(log.mutex);
    EXPECT_EQ(log.changes, (std::vector<int>{0, 1}));
    ASSERT_EQ(log.connections.size(), 2u);
    EXPECT_EQ(log.connections[1], 2u) << "\"up\" told before the new connection";
}

// ---- the whole chain through ser2net ----------------------------------------------

struct ChainCase {
    const char *name;
    bool telnet;
    bool unix_socket = false;  // ser2net's raw accepter on a unix-domain socket
};

class RemoteBoard : public ::testing::TestWithParam<ChainCase> {
   protected:
    void SetUp() override {
        sim_ = std::make_unique<velasim::Emulator>();
        // ser2net serves the emulator on two ports of 127.0.0.1, raw TCP and
        // telnet with the COM-PORT option, and on a unix-domain socket.
        ASSERT_NO_THROW(server_.start(sim_->path(), 9600)) << server_.log();
    }

    void TearDown() override {
        if (board_ != nullptr) ser_vela_close(board_);
        server_.stop();
    }

    std::string Address() const {
        if (GetParam().unix_socket) return server_.unix_address();
        return GetParam().telnet ? server_.telnet_address() : server_.raw_address();
    }

    void OpenBoard(int speed = B9600) {
        int status = SER_GENERAL_ERROR;
        board_ = ser_vela_open(Address().c_str(), speed, &status);
        ASSERT_EQ(status, SER_SUCCESS) << ser_vela_error_string(status) << "\nser2net:\n"
                                       << server_.log();
        ASSERT_NE(board_, nullptr);
    }

    // The speed of the emulator's terminal, as ser2net has set it.
    speed_t BoardLineSpeed() const {
        Fd device(::open(sim_->path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        termios settings{};
        if (device.get() < 0 || ::tcgetattr(device.get(), &settings) != 0) return B0;
        return ::cfgetospeed(&settings);
    }

    std::unique_ptr<velasim::Emulator> sim_;
    velasim::Ser2netRig server_;
    ser_vela_board *board_ = nullptr;
};

void CountEvent(int, int, void *data) { static_cast<std::atomic<int> *>(data)->fetch_add(1); }

// Every kind of call over the network, checked against the emulator.
TEST_P(RemoteBoard, EveryKindOfCallWorks) {
    ASSERT_NO_FATAL_FAILURE(OpenBoard());
    EXPECT_EQ(ser_vela_verify_connection(board_), SER_SUCCESS);

    ASSERT_EQ(ser_vela_set_portmode(board_, 2, 1, 1), SER_SUCCESS);  // port 2 output
    EXPECT_EQ(ser_vela_output_byte(board_, 2, 0xA5), SER_SUCCESS);
    EXPECT_TRUE(wait_until([&] { return sim_->latch(2) == 0xA5; }));
    EXPECT_EQ(ser_vela_output_bit(board_, 2, 1, 1), SER_SUCCESS);
    EXPECT_TRUE(wait_until([&] { return sim_->latch(2) == 0xA7; }));

    sim_->set_input_byte(3, 0x3C);
    int value = -1;
    EXPECT_EQ(ser_vela_input_byte(board_, 3, &value), SER_SUCCESS);
    EXPECT_EQ(value, 0x3C);
    EXPECT_EQ(ser_vela_input_bit(board_, 3, 2, &value), SER_SUCCESS);
    EXPECT_EQ(value, 1);

    ASSERT_EQ(ser_vela_set_portmode(board_, 1, 2, 1), SER_SUCCESS);  // port 1 analog
    sim_->set_analog(4, 0xFFF);
    EXPECT_EQ(ser_vela_input_analog(board_, 4, &value), SER_SUCCESS);
    EXPECT_EQ(value, 0xFFF);

    ASSERT_EQ(ser_vela_register_event(board_, 3, -1, 7), SER_SUCCESS);
    ASSERT_TRUE(sim_->wait_for_command("V3\r", 5000ms));
    sim_->toggle_bit(3, 0, 50ms);
    const int ids[] = {7};
    EXPECT_EQ(ser_vela_wait_event(board_, ids, 1, 5000, &value), 7);

    std::atomic<int> delivered{0};
    ser_event_handler handler{SER_HANDLER_CALLBACK, CountEvent, 0, 0, &delivered};
    ASSERT_EQ(ser_vela_set_event_handler(board_, &handler), SER_SUCCESS);
    EXPECT_TRUE(wait_until([&] { return delivered.load() >= 3; }));
    sim_->stop_bit(3, 0);
}

// The emulator's line is set to 9600 baud by ser2net's configuration; a
// telnet line changes it to the speed given to open, a raw line cannot.
TEST_P(RemoteBoard, SpeedGivenToOpenReachesTheBoardsLineOnlyOverTelnet) {
    ASSERT_NO_FATAL_FAILURE(OpenBoard(B38400));
    const speed_t expected = GetParam().telnet ? B38400 : B9600;
    EXPECT_TRUE(wait_until([&] { return BoardLineSpeed() == expected; })) << BoardLineSpeed();
    EXPECT_EQ(ser_vela_verify_connection(board_), SER_SUCCESS);
}

// ser2net goes away while the board is open: writes fail, requests end in
// their time-out, the reader idles rather than spins, and close completes
// within one read period.
TEST_P(RemoteBoard, ServerStoppedMidSessionIsAHangUp) {
    ASSERT_NO_FATAL_FAILURE(OpenBoard());
    ASSERT_EQ(ser_vela_set_portmode(board_, 2, 1, 1), SER_SUCCESS);
    server_.stop();

    EXPECT_TRUE(
        wait_until([&] { return ser_vela_output_byte(board_, 2, 0x11) == SER_SERIAL_ERROR; }, 10s));
    ASSERT_EQ(ser_vela_set_timeout(board_, 300), SER_SUCCESS);
    int value = -1;
    auto start = Clock::now();
    EXPECT_EQ(ser_vela_input_byte(board_, 3, &value), SER_SERIAL_ERROR);
    EXPECT_LT(elapsed_ms(start), 5000);

    // The outage costs next to no processor time.
    const testutil::CpuUse use = testutil::cpu_use_over(1500ms);
    EXPECT_LT(use.cpu_ms, 0.25 * static_cast<double>(use.wall_ms))
        << use.cpu_ms << " ms of CPU in " << use.wall_ms << " ms";

    start = Clock::now();
    EXPECT_EQ(ser_vela_close(board_), SER_SUCCESS);
    board_ = nullptr;
    EXPECT_LT(elapsed_ms(start), 5000);
}

// ser2net goes away while a request waits for its answer: the request ends
// in SER_TIMEOUT at its time-out, and close completes.
TEST_P(RemoteBoard, ServerStoppedMidRequestEndsTheRequestInItsTimeout) {
    ASSERT_NO_FATAL_FAILURE(OpenBoard());
    ASSERT_EQ(ser_vela_set_timeout(board_, 2000), SER_SUCCESS);
    // The answer is still in the emulator when ser2net goes.
    sim_->set_faults({.answer_delay_ms = 1500});

    auto request = std::async(std::launch::async, [&] {
        int value = -1;
        const auto start = Clock::now();
        const int rc = ser_vela_input_byte(board_, 3, &value);
        return std::make_pair(rc, elapsed_ms(start));
    });
    ASSERT_TRUE(sim_->wait_for_command("I3\r", 5000ms));
    server_.stop();
    const auto [rc, elapsed] = request.get();
    EXPECT_EQ(rc, SER_TIMEOUT);
    EXPECT_LT(elapsed, 2000 + 5000);

    const auto start = Clock::now();
    EXPECT_EQ(ser_vela_close(board_), SER_SUCCESS);
    board_ = nullptr;
    EXPECT_LT(elapsed_ms(start), 5000);
}

void RecordLinkChange(ser_vela_board *, int up, void *data) {
    auto *changes = static_cast<std::atomic<int> *>(data);
    // Down then up, as two decimal digits: 1 for down, 2 for up.
    changes->store(changes->load() * 10 + (up != 0 ? 2 : 1));
}

// ser2net restarts while the board is open with reconnection on: the link
// goes down, comes back through the new server, and the board is restored
// command by command.
TEST_P(RemoteBoard, ServerRestartedMidSessionIsReconnectedAndRestored) {
    ASSERT_NO_FATAL_FAILURE(OpenBoard());
    std::atomic<int> changes{0};
    ASSERT_EQ(ser_vela_set_reconnect(board_, 2), SER_SUCCESS);
    ASSERT_EQ(ser_vela_set_link_handler(board_, RecordLinkChange, &changes), SER_SUCCESS);
    ASSERT_EQ(ser_vela_set_portmode(board_, 2, SER_PROPERTY_DIRECTION, 1), SER_SUCCESS);
    ASSERT_EQ(ser_vela_output_byte(board_, 2, 0x3c), SER_SUCCESS);
    ASSERT_EQ(ser_vela_register_event(board_, 3, -1, 30), SER_SUCCESS);
    ASSERT_EQ(ser_vela_verify_connection(board_), SER_SUCCESS);  // all of it has reached the board
    sim_->clear_commands();

    ASSERT_NO_THROW(server_.restart()) << server_.log();
    ASSERT_TRUE(wait_until([&] { return changes.load() == 12; }, 30s))
        << "link changes " << changes.load() << "\nser2net:\n"
        << server_.log();
    EXPECT_EQ(ser_vela_link_state(board_), 1);
    const std::vector<std::string> restore{"R\r", "P\r", "S2,1\r", "V3\r", "O2=3c\r"};
    sim_->wait_for_command_count(restore.size(), 5000ms);
    EXPECT_EQ(sim_->commands(), restore);
    EXPECT_EQ(sim_->latch(2), 0x3c);

    auto event = std::async(std::launch::async, [&] {
        int value = -1;
        const int ids[] = {30};
        const int id = ser_vela_wait_event(board_, ids, 1, 10'000, &value);
        return std::make_pair(id, value);
    });
    // The waiter must be waiting before the change: keep changing until it sees one.
    for (int level = 1; event.wait_for(100ms) != std::future_status::ready && level < 100; ++level)
        sim_->set_input_byte(3, level);
    const auto [id, value] = event.get();
    EXPECT_EQ(id, 30) << ser_vela_error_string(id);
    EXPECT_GE(value, 1);
}

INSTANTIATE_TEST_SUITE_P(Chains,
                         RemoteBoard,
                         ::testing::Values(ChainCase{"RawTcp", false},
                                           ChainCase{"Rfc2217", true},
                                           ChainCase{"UnixSocket", false, true}),
                         [](const auto &case_info) { return std::string(case_info.param.name); });

}  // namespace
