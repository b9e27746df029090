// Serial line over the network: the addresses ("tcp://", "rfc2217://",
// "unix://"), connecting, the telnet protocol with the COM-PORT option of
// RFC 2217, and the reads and writes of a remote line. The public calls of
// the serial layer (ser_serial.cpp) come here for a line that is remote.
#include "ser_serial_net.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ser_vela_internal.h"

namespace {

using Clock = std::chrono::steady_clock;
using ser::net::baud_of;
using ser::net::close_fd;
using ser::net::make_raw;
using ser::net::retry_on_eintr;

// A remote open (connect and, for telnet, the option negotiation) takes at
// most the board's default request time-out.
constexpr int kRemoteOpenTimeoutMs = 1000;
// A send that cannot go out within this time fails instead of blocking the
// caller: the network or the server has stopped taking bytes.
constexpr int kSendTimeoutMs = 1500;

int ms_until(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `fd` has one of `events` or the deadline passes; signals do
// not shorten the wait. Returns 1 when ready, 0 at the deadline, -1 on error.
int wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd pfd{fd, events, 0};
        const int rc = ::poll(&pfd, 1, ms_until(deadline));
        if (rc > 0) return 1;
        if (rc == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

// ---- network line: the telnet protocol -------------------------------------------

namespace telnet {
constexpr unsigned char kIac = 255;
constexpr unsigned char kDont = 254;
constexpr unsigned char kDo = 253;
constexpr unsigned char kWont = 252;
constexpr unsigned char kWill = 251;
constexpr unsigned char kSb = 250;
constexpr unsigned char kSe = 240;

constexpr unsigned char kBinary = 0;
constexpr unsigned char kSuppressGoAhead = 3;
constexpr unsigned char kComPort = 44;

// COM-PORT commands from the client; the server answers each with the same
// command plus 100 and the value now in force.
constexpr unsigned char kSetBaudrate = 1;
constexpr unsigned char kSetDatasize = 2;
constexpr unsigned char kSetParity = 3;
constexpr unsigned char kSetStopsize = 4;
constexpr unsigned char kSetControl = 5;
constexpr unsigned char kServerOffset = 100;
constexpr unsigned char kParityNone = 1;
constexpr unsigned char kOneStopBit = 1;
constexpr unsigned char kNoFlowControl = 1;

// The options this side performs, and those it lets the server perform.
// Everything else is refused.
bool accepted_here(unsigned char option) {
    return option == kBinary || option == kSuppressGoAhead || option == kComPort;
}
bool accepted_there(unsigned char option) {
    return option == kBinary || option == kSuppressGoAhead;
}
}  // namespace telnet

enum class Protocol { Raw, Telnet };

// Where an option stands on one side; WantYes: asked for, no answer yet.
// Answering only changes of state keeps two sides from looping.
enum class OptionState : unsigned char { No, WantYes, Yes };

enum class DecodeState { Data, Command, Option, Sub, SubCommand };

}  // namespace

// The state of a network line. The socket is shared by the writers and the
// reader; everything below `input` belongs to whichever thread reads (open,
// then the reader thread).
struct ser_serial_remote {
    ser_serial_remote(int socket_fd, Protocol kind) : fd(socket_fd), protocol(kind) {}

    const int fd;
    const Protocol protocol;
    // Set once the peer has closed or the connection failed: every later
    // write fails and every later read ends at once.
    std::atomic<bool> hung_up{false};
    // One sequence on the socket at a time: commands of different threads
    // and the reader's telnet answers never mix.
    std::mutex send_lock;

    unsigned char input[512];
    size_t input_pos = 0;
    size_t input_len = 0;

    DecodeState state = DecodeState::Data;
    unsigned char verb = 0;
    unsigned char sub[8]{};  // the start of a subnegotiation; the rest is skipped
    size_t sub_len = 0;
    bool after_cr = false;  // NVT mode: a NUL after CR is padding
    OptionState here[256]{};
    std::atomic<bool> binary_here{false};  // here[BINARY] is Yes; read by the writers
    OptionState there[256]{};
    unsigned unanswered = 0;  // bit n: COM-PORT command n still waits for its answer

    // The first line of text that came as data: a server that turns a
    // client away sends one and closes, and open quotes it. Written by the
    // reading thread, read by open's failure path.
    static constexpr size_t kSaidMax = 120;
    std::atomic<bool> said_done{false};
    std::mutex said_lock;
    std::string said;
};

namespace {

// Keeps the first line of printable text of the data (see `said`).
void note_said(ser_serial_remote *remote, unsigned char byte) {
    if (remote->said_done.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> hold(remote->said_lock);
    if (byte == '\r' || byte == '\n') {
        if (!remote->said.empty()) remote->said_done.store(true, std::memory_order_relaxed);
    } else if (byte >= 0x20 && byte < 0x7f) {
        remote->said.push_back(static_cast<char>(byte));
        if (remote->said.size() >= ser_serial_remote::kSaidMax)
            remote->said_done.store(true, std::memory_order_relaxed);
    }
}

// Sends all of `bytes` as one sequence. A failure other than the send
// time-out means the connection is gone. So does a time-out once part of
// the sequence went out: whatever followed on the stream would be glued
// to that part, so the line is hung up (errno EPIPE) and shut down.
bool send_all(ser_serial_remote *remote, const unsigned char *bytes, size_t count) {
    std::lock_guard<std::mutex> hold(remote->send_lock);
    bool started = false;
    while (count > 0) {
        const ssize_t sent =
            retry_on_eintr([&] { return ::send(remote->fd, bytes, count, MSG_NOSIGNAL); });
        if (sent <= 0) {
            const bool gone = sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
            if (gone || started) remote->hung_up.store(true);
            if (!gone && started) {
                ::shutdown(remote->fd, SHUT_RDWR);
                errno = EPIPE;
            }
            return false;
        }
        started = true;
        bytes += sent;
        count -= static_cast<size_t>(sent);
    }
    return true;
}

void send_option(ser_serial_remote *remote, unsigned char verb, unsigned char option) {
    const unsigned char bytes[] = {telnet::kIac, verb, option};
    send_all(remote, bytes, sizeof bytes);
}

// One side's answer to a request to enable (`enable`) or disable an option,
// after RFC 1143: reply only when the state changes, never to an answer.
// Returns the verb to send (`yes`/`no`), or 0 for none.
unsigned char negotiate(
    OptionState &state, bool enable, bool acceptable, unsigned char yes, unsigned char no) {
    if (enable) {
        if (state == OptionState::Yes) return 0;
        if (state == OptionState::WantYes) {
            state = OptionState::Yes;
            return 0;
        }
        if (!acceptable) return no;
        state = OptionState::Yes;
        return yes;
    }
    const OptionState was = state;
    state = OptionState::No;
    return was == OptionState::Yes ? no : 0;
}

void on_option(ser_serial_remote *remote, unsigned char verb, unsigned char option) {
    using namespace telnet;
    unsigned char reply = 0;
    switch (verb) {
        case kDo:
        case kDont:
            reply =
                negotiate(remote->here[option], verb == kDo, accepted_here(option), kWill, kWont);
            break;
        default:  // kWill, kWont
            reply =
                negotiate(remote->there[option], verb == kWill, accepted_there(option), kDo, kDont);
            break;
    }
    // A closed connection gets no answers: only its last words are read.
    if (reply != 0 && !remote->hung_up.load()) send_option(remote, reply, option);
    remote->binary_here.store(remote->here[kBinary] == OptionState::Yes);
}

void on_subnegotiation(ser_serial_remote *remote) {
    using namespace telnet;
    if (remote->sub_len < 2 || remote->sub[0] != kComPort) return;
    const unsigned command = remote->sub[1];
    if (command > kServerOffset && command < kServerOffset + 32)
        remote->unanswered &= ~(1u << (command - kServerOffset));
}

// Takes one byte from the telnet stream. Returns true with `*data` set for
// a byte of the board's data; commands, negotiations and subnegotiations
// are acted on and consumed, also when they arrive split across reads.
bool decode(ser_serial_remote *remote, unsigned char byte, unsigned char *data) {
    using namespace telnet;
    switch (remote->state) {
        case DecodeState::Data:
            if (byte == kIac) {
                remote->state = DecodeState::Command;
                return false;
            }
            if (remote->after_cr && byte == 0 && remote->there[kBinary] != OptionState::Yes) {
                remote->after_cr = false;
                return false;
            }
            remote->after_cr = byte == '\r';
            *data = byte;
            note_said(remote, byte);
            return true;
        case DecodeState::Command:
            remote->state = DecodeState::Data;
            if (byte == kIac) {  // an escaped 0xFF
                remote->after_cr = false;
                *data = byte;
                return true;
            }
            if (byte >= kWill) {  // WILL, WONT, DO, DONT
                remote->verb = byte;
                remote->state = DecodeState::Option;
            } else if (byte == kSb) {
                remote->sub_len = 0;
                remote->state = DecodeState::Sub;
            }
            return false;  // NOP, GA and the other one-byte commands mean nothing here
        case DecodeState::Option:
            remote->state = DecodeState::Data;
            on_option(remote, remote->verb, byte);
            return false;
        case DecodeState::Sub:
            if (byte == kIac) {
                remote->state = DecodeState::SubCommand;
            } else if (remote->sub_len < sizeof remote->sub) {
                remote->sub[remote->sub_len++] = byte;
            }
            return false;
        case DecodeState::SubCommand:
            if (byte == kIac) {  // an escaped 0xFF inside the subnegotiation
                if (remote->sub_len < sizeof remote->sub) remote->sub[remote->sub_len++] = byte;
                remote->state = DecodeState::Sub;
                return false;
            }
            on_subnegotiation(remote);
            if (byte == kSe) {
                remote->state = DecodeState::Data;
                return false;
            }
            // Any other command ends the subnegotiation too and is taken as such.
            remote->state = DecodeState::Command;
            return decode(remote, byte, data);
    }
    return false;
}

// Receives what the socket has, waiting until the deadline. Returns the
// byte count, 0 at the deadline, -1 when the connection is gone.
int receive(ser_serial_remote *remote, Clock::time_point deadline) {
    if (remote->hung_up.load()) return -1;
    const int ready = wait_for(remote->fd, POLLIN, deadline);
    if (ready == 0) return 0;
    const ssize_t n = ready < 0 ? -1 : retry_on_eintr([&] {
        return ::recv(remote->fd, remote->input, sizeof remote->input, 0);
    });
    if (n <= 0) {
        remote->hung_up.store(true);
        return -1;
    }
    remote->input_pos = 0;
    remote->input_len = static_cast<size_t>(n);
    return static_cast<int>(n);
}

// Appends `byte` to a telnet stream, doubled if it is IAC.
void put_escaped(std::vector<unsigned char> &out, unsigned char byte) {
    out.push_back(byte);
    if (byte == telnet::kIac) out.push_back(byte);
}

// The bytes that go on the wire for `data`: unchanged on a raw stream; on
// telnet with 0xFF doubled, and CR followed by NUL while this side is not
// in binary mode.
std::vector<unsigned char> encode(const ser_serial_remote *remote,
                                  const unsigned char *data,
                                  size_t count) {
    std::vector<unsigned char> out;
    if (remote->protocol == Protocol::Raw) return {data, data + count};
    const bool binary = remote->binary_here.load();
    out.reserve(count + 4);
    for (size_t i = 0; i < count; ++i) {
        put_escaped(out, data[i]);
        if (!binary && data[i] == '\r') out.push_back(0);
    }
    return out;
}

void add_com_port_command(std::vector<unsigned char> &out,
                          unsigned char command,
                          std::initializer_list<unsigned char> value) {
    using namespace telnet;
    out.insert(out.end(), {kIac, kSb, kComPort, command});
    for (unsigned char byte : value) put_escaped(out, byte);
    out.insert(out.end(), {kIac, kSe});
}

// Reads and acts on what the server sends until `done` holds; board data
// that comes meanwhile is dropped, like input waiting on a device before
// open. False when the deadline passes or the connection is gone first;
// the deadline is checked before every receive, so that a server that
// never stops sending cannot hold the set-up past it.
template <typename Done>
bool pump_until(ser_serial_remote *remote, Clock::time_point deadline, Done done) {
    unsigned char data = 0;
    while (!done()) {
        if (remote->input_pos < remote->input_len) {
            decode(remote, remote->input[remote->input_pos++], &data);
            continue;
        }
        if (Clock::now() >= deadline || receive(remote, deadline) <= 0) return false;
    }
    return true;
}

// Agrees on the COM-PORT option and binary transfer both ways, then sets
// the line: the speed, 8 data bits, no parity, 1 stop bit, no flow control.
// Waits for the server's answer to every setting.
bool set_up_telnet(ser_serial_remote *remote, unsigned baud, Clock::time_point deadline) {
    using namespace telnet;
    remote->here[kComPort] = OptionState::WantYes;
    remote->here[kBinary] = OptionState::WantYes;
    remote->there[kBinary] = OptionState::WantYes;
    const unsigned char offer[] = {kIac, kWill, kComPort, kIac, kWill, kBinary, kIac, kDo, kBinary};
    if (!send_all(remote, offer, sizeof offer)) return false;
    if (!pump_until(
            remote, deadline, [&] { return remote->here[kComPort] != OptionState::WantYes; }))
        return false;
    if (remote->here[kComPort] != OptionState::Yes) return false;  // the server refused the option

    std::vector<unsigned char> settings;
    add_com_port_command(settings,
                         kSetBaudrate,
                         {static_cast<unsigned char>(baud >> 24),
                          static_cast<unsigned char>(baud >> 16),
                          static_cast<unsigned char>(baud >> 8),
                          static_cast<unsigned char>(baud)});
    add_com_port_command(settings, kSetDatasize, {8});
    add_com_port_command(settings, kSetParity, {kParityNone});
    add_com_port_command(settings, kSetStopsize, {kOneStopBit});
    add_com_port_command(settings, kSetControl, {kNoFlowControl});
    remote->unanswered = 1u << kSetBaudrate | 1u << kSetDatasize | 1u << kSetParity |
                         1u << kSetStopsize | 1u << kSetControl;
    if (!send_all(remote, settings.data(), settings.size())) return false;
    return pump_until(remote, deadline, [&] { return remote->unanswered == 0; });
}

// ---- network line: address and connection ---------------------------------------

struct RemoteAddress {
    std::string text;  // as given, for the detail of a failure
    Protocol protocol = Protocol::Raw;
    std::string host;
    std::string port;
    bool bracketed = false;   // [IPv6 address]
    std::string socket_path;  // "unix://": the socket's absolute path; no host or port
};

constexpr std::string_view kSchemeSeparator = "://";

bool valid_port(std::string_view port) {
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

// "unix://PATH": PATH absolute and short enough for a socket address.
bool parse_unix_address(std::string_view path, RemoteAddress *address) {
    constexpr size_t kMaxSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;
    if (path.empty() || path.front() != '/' || path.size() > kMaxSocketPath ||
        path.find('\0') != std::string_view::npos)
        return false;
    address->protocol = Protocol::Raw;
    address->socket_path = path;
    return true;
}

// Sets the detail of an address that cannot be valid; false.
bool bad_address(std::string_view path, const char *reason) {
    ser::set_detail("%.*s: %s", static_cast<int>(path.size()), path.data(), reason);
    return false;
}

// "tcp://HOST:PORT" or "rfc2217://HOST:PORT", HOST a name, an IPv4 address
// or an IPv6 address in brackets; or "unix://PATH".

bool parse_address(std::string_view path, RemoteAddress *address) {
    const size_t separator = path.find(kSchemeSeparator);
    const std::string_view scheme = path.substr(0, separator);
    address->text = path;
    if (scheme == "unix") {
        return parse_unix_address(path.substr(separator + kSchemeSeparator.size()), address) ||
               bad_address(path, "the socket path must be absolute and at most 107 bytes");
    }
    if (scheme == "tcp") {
        address->protocol = Protocol::Raw;
    } else if (scheme == "rfc2217") {
        address->protocol = Protocol::Telnet;
    } else {
        return bad_address(path, "unknown scheme (tcp://, rfc2217:// or unix://)");
    }
    std::string_view rest = path.substr(separator + kSchemeSeparator.size());
    std::string_view host;
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos)
            return bad_address(path, "no ']' after the IPv6 address");
        host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        address->bracketed = true;
    } else {
        const size_t colon = rest.find(':');
        if (colon == std::string_view::npos) return bad_address(path, "no port (HOST:PORT)");
        host = rest.substr(0, colon);
        rest = rest.substr(colon);
    }
    if (host.empty()) return bad_address(path, "no host (HOST:PORT)");
    if (rest.empty() || rest.front() != ':') return bad_address(path, "no port (HOST:PORT)");
    if (!valid_port(rest.substr(1))) return bad_address(path, "the port is not 1 to 65535");
    address->host = host;
    address->port = rest.substr(1);
    return true;
}

// Connects one address without blocking past `deadline`. Returns the
// connected (blocking) socket or -1.
int connect_one(const addrinfo *ai, Clock::time_point deadline) {
    const int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int error = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 ? 0 : errno;
    if (error == EINPROGRESS || error == EINTR) {  // the connection goes on in the background
        socklen_t length = sizeof error;
        if (wait_for(fd, POLLOUT, deadline) != 1 ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = ETIMEDOUT;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (error != 0 || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        if (error == 0) error = errno;
        close_fd(fd);
        errno = error;  // for the detail of the open
        return -1;
    }
    return fd;
}

// The unix-domain socket of a "unix://" address, as one address to connect.
int connect_unix(const RemoteAddress &address, Clock::time_point deadline) {
    sockaddr_un socket_address{};
    socket_address.sun_family = AF_UNIX;
    std::memcpy(socket_address.sun_path, address.socket_path.data(), address.socket_path.size());
    addrinfo ai{};
    ai.ai_family = AF_UNIX;
    ai.ai_socktype = SOCK_STREAM;
    ai.ai_addr = reinterpret_cast<sockaddr *>(&socket_address);
    ai.ai_addrlen = sizeof socket_address;
    return connect_one(&ai, deadline);
}

// Tries every address the host resolves to, each within an equal share of
// the time left, so that one address that never answers does not starve
// the others.
int connect_any(const RemoteAddress &address, Clock::time_point deadline) {
    if (!address.socket_path.empty()) {
        const int fd = connect_unix(address, deadline);
        if (fd < 0)
            ser::set_detail("%s: connect: %s",
                            address.text.c_str(),
                            errno == ETIMEDOUT ? "no answer in time" : std::strerror(errno));
        return fd;
    }
    addrinfo hints{};
    hints.ai_family = address.bracketed ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (address.bracketed ? AI_NUMERICHOST : 0);
    addrinfo *found = nullptr;
    if (const int rc = ::getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found);
        rc != 0) {
        ser::set_detail("%s: %s",
                        address.text.c_str(),
                        rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
        return -1;
    }
    int left = 0;
    for (const addrinfo *ai = found; ai != nullptr; ai = ai->ai_next) ++left;
    int fd = -1;
    int error = ETIMEDOUT;
    for (const addrinfo *ai = found; ai != nullptr && fd < 0 && Clock::now() < deadline;
         ai = ai->ai_next, --left) {
        fd = connect_one(ai, Clock::now() + (deadline - Clock::now()) / left);
        if (fd < 0) error = errno;
    }
    ::freeaddrinfo(found);
    if (fd < 0 && error == ETIMEDOUT)
        ser::set_detail(
            "%s: connect: no answer within %d ms", address.text.c_str(), kRemoteOpenTimeoutMs);
    else if (fd < 0)
        ser::set_detail("%s: connect: %s", address.text.c_str(), std::strerror(error));
    return fd;
}

// Small commands go out at once (no Nagle delay); a dead peer is noticed
// within seconds even while the line is idle or data waits unacknowledged;
// a send never blocks for long.
void tune_socket(int fd) {
    const int on = 1;
    const int keep_idle_s = 5, keep_interval_s = 2, keep_count = 3;
    const unsigned user_timeout_ms = 10000;
    const timeval send_timeout{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keep_idle_s, sizeof keep_idle_s);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keep_interval_s, sizeof keep_interval_s);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keep_count, sizeof keep_count);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
}

// Reads what a server that closed the connection during the set-up still
// had to say, through the decoder (which keeps its first line of text):
// ser2net sends its telnet offers, the reason it turns the client away and
// the close in one go, and the set-up stops at the first answer that cannot
// be sent, with the reason unread in the buffer or on the socket. The close
// came after the text, so nothing is waited for.
void read_last_words(ser_serial_remote *remote) {
    constexpr int kMaxReads = 16;  // a refusal is one short line; a flood is not read
    unsigned char data = 0;
    for (int reads = 0; !remote->said_done.load(std::memory_order_relaxed);) {
        if (remote->input_pos < remote->input_len) {
            const unsigned char next = remote->input[remote->input_pos++];
            if (remote->protocol == Protocol::Raw)
                note_said(remote, next);
            else
                decode(remote, next, &data);
            continue;
        }
        if (++reads > kMaxReads) return;
        const ssize_t n = retry_on_eintr(
            [&] { return ::recv(remote->fd, remote->input, sizeof remote->input, MSG_DONTWAIT); });
        if (n <= 0) return;  // the close, the reset, or nothing more
        remote->input_pos = 0;
        remote->input_len = static_cast<size_t>(n);
    }
}

// The text still waiting unread on the socket, telnet commands left out:
// a write that failed first (the peer had closed) makes the reader stop
// before it reads the refusal. Peeking takes nothing from the reader.
std::string peek_text(const ser_serial_remote *remote) {
    unsigned char bytes[256];
    const ssize_t n = ::recv(remote->fd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
    std::string text;
    for (ssize_t i = 0; i < n; ++i) {
        const unsigned char byte = bytes[i];
        if (remote->protocol == Protocol::Telnet && byte == telnet::kIac && i + 1 < n) {
            const unsigned char verb = bytes[++i];
            if (verb >= telnet::kWill) ++i;  // its option
            if (verb == telnet::kSb) {
                while (i + 1 < n && !(bytes[i] == telnet::kIac && bytes[i + 1] == telnet::kSe)) ++i;
                ++i;
            }
            continue;
        }
        if ((byte == '\r' || byte == '\n') && !text.empty()) break;
        if (byte >= 0x20 && byte < 0x7f && text.size() < ser_serial_remote::kSaidMax)
            text.push_back(static_cast<char>(byte));
    }
    return text;
}

// A copy of what the server has said so far (see `said`).
void peer_closed_said(ser_serial_remote *remote, std::string *said) {
    {
        std::lock_guard<std::mutex> hold(remote->said_lock);
        *said = remote->said;
    }
    if (said->empty()) *said = peek_text(remote);
}

// A connected and, for telnet, set-up line; null when the connection or
// the set-up failed. `*turned_away`: the server closed the connection
// during the set-up.
ser_serial_remote *connect_line(const RemoteAddress &address,
                                unsigned speed,
                                Clock::time_point deadline,
                                bool *turned_away,
                                std::string *said,
                                std::string *why) {
    *turned_away = false;
    const int fd = connect_any(address, deadline);
    if (fd < 0) return nullptr;
    tune_socket(fd);
    std::unique_ptr<ser_serial_remote> remote(new (std::nothrow)
                                                  ser_serial_remote(fd, address.protocol));
    bool ready = false;
    try {
        ready = remote != nullptr && (address.protocol == Protocol::Raw ||
                                      set_up_telnet(remote.get(), baud_of(speed), deadline));
    } catch (const std::bad_alloc &) {
        ready = false;  // out of memory: the line is not set up
    }
    if (ready) return remote.release();
    *turned_away = remote != nullptr && remote->hung_up.load();
    const std::string &name = address.text;
    if (remote == nullptr) {
        *why = name + ": out of memory";
    } else if (*turned_away) {
        read_last_words(remote.get());
        peer_closed_said(remote.get(), said);
        *why = said->empty() ? name + ": the server closed the connection"
                             : name + ": the server refused: " + *said;
    } else if (remote->here[telnet::kComPort] == OptionState::No) {
        *why = name + ": the server refused the COM-PORT option";
    } else {
        *why = name + ": no answer to the telnet set-up within " +
               std::to_string(kRemoteOpenTimeoutMs) + " ms";
    }
    close_fd(fd);
    return nullptr;
}

}  // namespace

// ---- network line: the public calls' remote half ---------------------------------

namespace ser::net {

bool is_remote_path(std::string_view path) {
    return path.find(kSchemeSeparator) != std::string_view::npos;
}

int open_remote(ser_serial_line *line, const char *path, unsigned speed) {
    line->fd = -1;
    line->remote = nullptr;
    RemoteAddress address;
    if (!parse_address(path, &address)) return SER_SERIAL_ERROR;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kRemoteOpenTimeoutMs);
    // A server still releasing the device from the previous client turns
    // the next one away for a moment: ask again, with growing pauses, until
    // the time-out.
    auto pause = std::chrono::milliseconds(20);
    ser_serial_remote *remote = nullptr;
    std::string said;
    std::string why;      // the detail, set only when the open fails
    std::string refusal;  // the last text of a server that turned this open away
    for (bool turned_away = false; remote == nullptr; pause *= 2) {
        said.clear();
        why.clear();
        remote = connect_line(address, speed, deadline, &turned_away, &said, &why);
        if (remote != nullptr) break;
        if (turned_away && !said.empty()) refusal = said;
        if (!turned_away || Clock::now() + pause >= deadline) {
            if (turned_away && said.empty() && !refusal.empty()) {
                said = refusal;  // this try's text was lost; an earlier one said why
                why = address.text + ": the server refused: " + said;
            }
            if (!why.empty()) ser::set_detail("%s", why.c_str());
            return turned_away && ser::says_in_use(said) ? SER_SERIALPORT_CONFLICT
                                                         : SER_SERIAL_ERROR;
        }
        std::this_thread::sleep_for(pause);
    }
    // The record describes the line as configured; there is nothing of the
    // socket's own to restore at close.
    termios tio{};
    make_raw(tio, speed);
    line->settings = tio;
    line->saved_settings = termios{};
    line->fd = remote->fd;
    line->remote = remote;
    return SER_SUCCESS;
}

// One byte of the board's data within the line's VTIME: 1, 0 for none
// (time-out, or the connection is gone: the line's end of input). The
// first receive looks even when VTIME is 0; every later one only before
// the deadline, so that a peer that keeps sending telnet commands, or a
// subnegotiation that never ends, cannot hold the read past it.
int read_remote_byte(ser_serial_line *line, unsigned char *byte) {
    ser_serial_remote *remote = line->remote;
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(100 * line->settings.c_cc[VTIME]);
    for (bool first = true;; first = false) {
        while (remote->input_pos < remote->input_len) {
            const unsigned char next = remote->input[remote->input_pos++];
            if (remote->protocol == Protocol::Raw) {
                *byte = next;
                note_said(remote, next);
                return 1;
            }
            if (decode(remote, next, byte)) return 1;
        }
        if (!first && Clock::now() >= deadline) return 0;
        if (receive(remote, deadline) <= 0) return 0;
    }
}

int write_remote(ser_serial_remote *remote, const void *data, int count) {
    if (remote->hung_up.load()) return -1;
    try {
        const auto wire =
            encode(remote, static_cast<const unsigned char *>(data), static_cast<size_t>(count));
        return send_all(remote, wire.data(), wire.size()) ? count : -1;
    } catch (...) {
        return -1;
    }
}

void free_remote(ser_serial_line *line) {
    delete line->remote;
    line->remote = nullptr;
}

}  // namespace ser::net

namespace ser {

bool peer_closed(ser_serial_line *line, std::string *said) {
    said->clear();
    if (line == nullptr || line->remote == nullptr || !line->remote->hung_up.load()) return false;
    // The reader may have stopped part-way through the text.
    read_last_words(line->remote);
    peer_closed_said(line->remote, said);
    return true;
}

bool says_in_use(const std::string &said) {
    std::string lower;
    for (const char c : said)
        lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return lower.find("in use") != std::string::npos;
}

}  // namespace ser
