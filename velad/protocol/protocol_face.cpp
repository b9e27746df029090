/*
 * Serves each board's line-based command protocol to clients over unix and TCP sockets. A
 * ProtocolFace opens the listeners of every board that has listen addresses, and an acceptor
 * thread polls them together with one eventfd; each accepted client becomes a Session with its own
 * thread, registered in its board's BoardHub. The hub is the board core's observer: on_reports
 * hands report lines to every session's deliver, which copies the subscribed ones into that
 * session's output under its lock and wakes its thread through its eventfd. A session's thread
 * reads lines, parses them with parse_client_command, calls the BoardCore and queues answers; when
 * it ends it leaves the hub and signals the acceptor, which reaps and joins it. stop() ends the
 * acceptor first, then closes and joins the sessions, then removes the observers and closes the
 * listeners.
 */
#include "protocol/protocol_face.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "core/board_core.h"
#include "core/log.h"
#include "core/server.h"

namespace velad {
namespace {

// A board's command line is short; anything longer is not a command.
constexpr size_t kLongestLine = 32;
// A client that leaves this much of its output unread is disconnected.
constexpr size_t kOutputCap = 64 * 1024;
// The kernel's share of a client's unread output is kept small, so that the
// cap above is what decides (the kernel doubles the figure).
constexpr int kSocketSendBuffer = 16 * 1024;
// Size of one recv into a stack buffer; one chunk may hold many lines or part of one.
constexpr size_t kReadChunk = 4096;
// Commands without an answer go out as fast as a client sends them and wait
// in the line's output queue, ahead of every other client's. After this
// many in a row a client waits for a connection check, that is, until the
// board has taken them: a client that floods holds up the others' requests
// by this many commands at most (about 0.1 s at 9600 baud).
constexpr int kUnansweredCommands = 16;
// Queue length passed to listen() for connections not yet accepted.
constexpr int kListenBacklog = 64;
// Owner and group may read and write the socket file; others get nothing.
constexpr mode_t kSocketMode = 0660;

// ---- commands -----------------------------------------------------------------------

struct Pattern {
    std::string_view form;  // '#' one decimal digit, '$' one or two hex digits
    ClientCommand::Kind kind;
};

// Tried in order, first whole match wins; every form starts with a different letter (case counts:
// 'I' and 'i' differ), so at most one can match a line.
constexpr Pattern kPatterns[] = {
    {"R", ClientCommand::Kind::reset},
    {"P", ClientCommand::Kind::check},
    {"I#", ClientCommand::Kind::read_byte},
    {"i#.#", ClientCommand::Kind::read_bit},
    {"a.#", ClientCommand::Kind::read_analog},
    {"E#", ClientCommand::Kind::buffer_on},
    {"X#", ClientCommand::Kind::buffer_off},
    {"S#,#", ClientCommand::Kind::direction},
    {"D#", ClientCommand::Kind::digital},
    {"A#", ClientCommand::Kind::analog},
    {"O#=$", ClientCommand::Kind::write_byte},
    {"o#.#=#", ClientCommand::Kind::write_bit},
    {"V#", ClientCommand::Kind::report_byte_on},
    {"C#", ClientCommand::Kind::report_byte_off},
    {"v#.#", ClientCommand::Kind::report_bit_on},
    {"c#.#", ClientCommand::Kind::report_bit_off},
};

// Value of one hex digit in either case, or -1, which match() takes as a refusal.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The numbers of `line` if it has the pattern's form, whole.
std::optional<std::vector<int>> match(std::string_view form, std::string_view line) {
    // Numbers are collected in the order of the form's placeholders: form "O#=$" against "O2=1f"
    // gives {2, 31}, against "O2=f" gives {2, 15}.
    std::vector<int> numbers;
    size_t at = 0;
    for (const char want : form) {
        // A line shorter than its form fails here.
        if (at >= line.size()) return std::nullopt;
        const char c = line[at++];
        if (want == '#') {
            if (c < '0' || c > '9') return std::nullopt;
            // '#' is exactly one character, so ports, bits and channels parsed here run 0 to 9.
            numbers.push_back(c - '0');
        } else if (want == '$') {
            int value = hex_digit(c);
            if (value < 0) return std::nullopt;
            // '$' takes a second hex digit when one follows, so its value runs 0 to 255; "O2=1fa"
            // still fails at the end check below.
            if (at < line.size() && hex_digit(line[at]) >= 0)
                value = value * 16 + hex_digit(line[at++]);
            numbers.push_back(value);
        } else if (c != want) {
            return std::nullopt;
        }
    }
    // Leftover characters refuse the line, so "R1" is not a reset and "I12" is not a read.
    if (at != line.size()) return std::nullopt;
    return numbers;
}

// ---- descriptors and addresses ------------------------------------------------------------

class UniqueFd {
   public:
    // Owns at most one descriptor; -1 means none.
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    // Moving leaves the source empty, so only one owner ever closes the descriptor.
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        // Without this guard a self-move would close the descriptor it keeps.
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    // Gives up ownership without closing.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        // Closes only a real descriptor and then forgets it, so reset() may be called any number
        // of times.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

   private:
    int fd_ = -1;
};

// Reads errno at the moment of the call, so it must come right after the failing call.
std::string errno_text() { return std::strerror(errno); }

// Wakes a thread that polls the descriptor.
void signal_fd(int fd) {
    // Adds one to the eventfd counter; retried only when interrupted.
    const uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void drain_fd(int fd) {
    // One read resets the eventfd counter to zero, so many signals collapse into one wake; with
    // EFD_NONBLOCK a read with nothing pending fails at once instead of blocking.
    uint64_t count = 0;
    while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

// "127.0.0.1:40312", "[::1]:40312", or "unix socket".
std::string socket_address_text(const sockaddr_storage &address) {
    // "?" stays if inet_ntop fails; text has room for the longest IPv6 form plus brackets, colon
    // and port.
    char host[INET6_ADDRSTRLEN] = "?";
    char text[INET6_ADDRSTRLEN + 16];
    if (address.ss_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        std::snprintf(text, sizeof text, "%s:%u", host, static_cast<unsigned>(ntohs(v4->sin_port)));
        return text;
    }
    if (address.ss_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
        std::snprintf(
            text, sizeof text, "[%s]:%u", host, static_cast<unsigned>(ntohs(v6->sin6_port)));
        return text;
    }
    // Any other family, such as the peers accepted on a unix listener.
    return "unix socket";
}

// ---- sessions -------------------------------------------------------------------------------

class BoardHub;

// One client: its socket, its thread, its reports and its output.
class Session {
   public:
    // Creates the session's own eventfd; ready() reports whether that worked.
    Session(UniqueFd socket, BoardHub &hub, std::string peer, unsigned number);
    ~Session();

    // Whether it has what its thread needs.
    bool ready() const { return wake_.get() >= 0; }
    // Records the acceptor's eventfd, which run() signals once it has finished, and starts the
    // thread.
    void start(int acceptor_wake);
    // Asks the thread to close the client (any thread; never blocks).
    void close_soon();
    // Whether the thread has ended its work (the face then joins it).
    bool finished() const { return finished_.load(); }
    // Must not be called from the session's own thread.
    void join() {
        if (thread_.joinable()) thread_.join();
    }

    // The report lines that this client subscribed to, into its output (the
    // observer's path: copies and returns).
    void deliver(std::span<const ReportLine> lines);

   private:
    // Each port has kBits + 1 mask bits: the first for the byte report (bit -1), then one per bit;
    // port 1's byte is bit 0, port 1 bit 0 is bit 1, port 2's byte is bit kBits + 1. Ports start
    // at 1, and the whole mask must fit in 32 bits.
    static unsigned subscription_bit(int port, int bit) {
        return 1u << ((port - 1) * (kBits + 1) + (bit < 0 ? 0 : bit + 1));
    }
    bool subscribed(int port, int bit) const {
        return (subscriptions_.load() & subscription_bit(port, bit)) != 0;
    }

    // The session thread's body: polls the socket and the eventfd until closing, then tears down.
    void run();
    // Takes what the socket has; false once the client has gone.
    bool read_input();
    // Builds line_ from one input byte and carries out each complete line.
    void take_byte(char c);
    void carry_out(std::string_view line);
    void subscribe(int port, int bit);
    void unsubscribe(int port, int bit);
    void unsubscribe_all();
    // Adds to the output (false when over the cap: the client is dropped),
    // then sends what the socket takes.
    bool queue_output(std::string_view text);
    // Queues the text and tries to send it at once; if over the cap nothing is sent and the
    // session is closing.
    void answer(std::string_view text) {
        if (queue_output(text)) flush();
    }
    void flush();
    bool has_output();

    UniqueFd socket_;
    // Signalled by close_soon() and by deliver() to wake run()'s poll.
    UniqueFd wake_;
    BoardHub &hub_;
    // Taken from the hub at construction.
    BoardCore &core_;
    const std::string peer_;
    // Only used to tell clients apart in the log.
    const unsigned number_;
    // The acceptor's eventfd; borrowed, not owned.
    int acceptor_wake_ = -1;
    std::thread thread_;

    // The line being read; a line past kLongestLine is dropped to its end.
    std::string line_;
    bool overlong_ = false;
    // Counts commands with no answer since the last request; see kUnansweredCommands.
    int unanswered_ = 0;  // commands sent since the board last answered this client

    // Written by this client's thread only; read by the observer.
    std::atomic<uint32_t> subscriptions_{0};

    // Guards the output buffer, which this thread and the observer's thread both write.
    std::mutex output_lock_;
    std::string output_;      // under output_lock_
    // Partial sends advance this offset instead of erasing the buffer each time.
    size_t output_sent_ = 0;  // under output_lock_: the part of output_ already sent
    // Once set, nothing more is queued and the session ends.
    bool over_cap_ = false;   // under output_lock_
    // Set by any thread that wants the session to end; checked by run() and read_input().
    std::atomic<bool> closing_{false};
    // Set as run()'s last state change, so the acceptor may then join and destroy the session.
    std::atomic<bool> finished_{false};
};

// The clients of one board, and the core's observer for them.
class BoardHub : public BoardObserver {
   public:
    // Holds no sessions until admit(); the face removes it as observer before the sessions are
    // gone.
    explicit BoardHub(BoardCore &board) : core(board) {}

    // Adds a client unless max_clients are connected. Under the hub's lock,
    // so that reports start reaching it at once.
    bool admit(Session *session) {
        std::lock_guard<std::mutex> hold(lock_);
        if (static_cast<int>(sessions_.size()) >= core.config().max_clients) return false;
        sessions_.push_back(session);
        return true;
    }
    // A no-op for a session not in the list.
    void leave(Session *session) {
        std::lock_guard<std::mutex> hold(lock_);
        sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), session), sessions_.end());
    }
    size_t size() {
        std::lock_guard<std::mutex> hold(lock_);
        return sessions_.size();
    }
    // Only asks each session to close; none is waited for.
    void close_all() {
        std::lock_guard<std::mutex> hold(lock_);
        for (Session *session : sessions_) session->close_soon();
    }

    // Runs on the core's reporting thread; because leave() takes the same lock, once a session has
    // left no deliver() call on it is still running or can start.
    void on_reports(std::span<const ReportLine> lines) override {
        std::lock_guard<std::mutex> hold(lock_);
        for (Session *session : sessions_) session->deliver(lines);
    }
    // Only a link going down matters: every client is closed, and admit() refuses new ones while
    // the link is down.
    void on_link(bool up) override {
        if (up) return;
        std::lock_guard<std::mutex> hold(lock_);
        if (!sessions_.empty())
            log(core.name() + ": link down: closing " + std::to_string(sessions_.size()) +
                " client(s)");
        for (Session *session : sessions_) session->close_soon();
    }

    // The board these clients talk to; also read by the listeners and the face.
    BoardCore &core;

   private:
    std::mutex lock_;
    std::vector<Session *> sessions_;
};

// A failing eventfd leaves wake_ at -1, which ready() reports and admit() answers by closing the
// client.
Session::Session(UniqueFd socket, BoardHub &hub, std::string peer, unsigned number)
    : socket_(std::move(socket)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      hub_(hub),
      core_(hub.core),
      peer_(std::move(peer)),
      number_(number) {}

// Joins the thread, so destroying a session waits for run() to return.
Session::~Session() { join(); }

// acceptor_wake_ is set before the thread exists, so run() always sees it.
void Session::start(int acceptor_wake) {
    acceptor_wake_ = acceptor_wake;
    thread_ = std::thread([this] { run(); });
}

// The flag is set before the signal, so the woken thread finds it set.
void Session::close_soon() {
    closing_.store(true);
    if (wake_.get() >= 0) signal_fd(wake_.get());
}

// Called on the observer's thread with the hub's lock held; only lines this client subscribed to
// are sent, each ending in '\r'.
void Session::deliver(std::span<const ReportLine> lines) {
    // One snapshot of the mask serves the whole batch.
    const uint32_t wanted = subscriptions_.load();
    if (wanted == 0) return;
    // Room for kBits + 1 lines, each with its text and a '\r'.
    char text[(kBits + 1) * (sizeof(ReportLine::text) + 1)];
    size_t length = 0;
    for (const ReportLine &line : lines) {
        if ((wanted & subscription_bit(line.port, line.bit)) == 0) continue;
        const size_t n = std::strlen(line.text);
        // Lines that no longer fit are dropped, together with the rest of the batch.
        if (length + n + 1 > sizeof text) break;
        std::memcpy(text + length, line.text, n);
        length += n;
        text[length++] = '\r';
    }
    if (length == 0) return;
    std::lock_guard<std::mutex> hold(output_lock_);
    if (over_cap_) return;
    // The thread is woken only when output goes from empty to non-empty; with output already
    // pending it is polling for POLLOUT.
    const bool was_empty = output_sent_ == output_.size();
    // Only unsent bytes count: 60 KiB pending plus a 5 KiB batch exceeds 64 KiB, so the batch is
    // dropped, the session is marked closing and woken to end.
    if (output_.size() - output_sent_ + length > kOutputCap) {
        over_cap_ = true;
        closing_.store(true);
    } else {
        output_.append(text, length);
        if (!was_empty) return;  // the thread already knows there is output
    }
    signal_fd(wake_.get());
}

// Same cap rule as deliver(), for the session thread's own answers.
bool Session::queue_output(std::string_view text) {
    std::lock_guard<std::mutex> hold(output_lock_);
    if (over_cap_) return false;
    if (output_.size() - output_sent_ + text.size() > kOutputCap) {
        over_cap_ = true;
        closing_.store(true);
        return false;
    }
    output_.append(text);
    return true;
}

bool Session::has_output() {
    std::lock_guard<std::mutex> hold(output_lock_);
    return output_sent_ < output_.size();
}

// Sends without blocking; MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
void Session::flush() {
    std::lock_guard<std::mutex> hold(output_lock_);
    while (output_sent_ < output_.size()) {
        const ssize_t sent = ::send(socket_.get(),
                                    output_.data() + output_sent_,
                                    output_.size() - output_sent_,
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            output_sent_ += static_cast<size_t>(sent);
            continue;
        }
        // A send interrupted by a signal is tried again.
        if (sent < 0 && errno == EINTR) continue;
        // The socket is full: the rest waits for POLLOUT in run().
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // A zero or any other error ends the session.
        closing_.store(true);  // the client has gone
        break;
    }
    // Fully sent: the buffer starts over.
    if (output_sent_ == output_.size()) {
        output_.clear();
        output_sent_ = 0;
    } else if (output_sent_ > kOutputCap) {
        output_.erase(0, output_sent_);
        output_sent_ = 0;
    }
}

// Only this thread reads the socket, parses commands and tears the session down.
void Session::run() {
    // Kept unless a poll failure or the cap gives another reason for the log.
    std::string reason = "left";
    while (!closing_.load()) {
        // POLLOUT is asked for only while output is pending; otherwise a writable socket would
        // wake poll without end.
        pollfd watched[2] = {
            {socket_.get(), static_cast<short>(POLLIN | (has_output() ? POLLOUT : 0)), 0},
            {wake_.get(), POLLIN, 0}};
        // No time-out: only the socket or the eventfd wakes the thread.
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            reason = "dropped: " + errno_text();
            break;
        }
        // Reset first, so signals that arrive later wake the next poll.
        if (watched[1].revents != 0) drain_fd(wake_.get());
        // A close asked for while polling ends the session before any more input is taken.
        if (closing_.load()) break;
        if ((watched[0].revents & POLLOUT) != 0) flush();
        // POLLHUP and POLLERR also go to read_input(), whose recv then reports the end.
        if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !read_input()) break;
        // Sends what reading and deliveries have added.
        if (has_output()) flush();
    }
    {
        // Read under the lock because deliver() sets it on another thread.
        std::lock_guard<std::mutex> hold(output_lock_);
        if (over_cap_) reason = "dropped: 64 KiB of its output unread";
    }
    // Leaving the hub first means no deliver() runs after this point; the core's subscriptions are
    // released next, then the socket closed.
    hub_.leave(this);
    unsubscribe_all();
    socket_.reset();
    // Matches the client_joined() done when this session was admitted.
    core_.client_left(FaceId::protocol);
    log(core_.name() + ": client " + std::to_string(number_) + " (" + peer_ + ") " + reason);
    // Set before the acceptor is signalled, so reap_finished() finds it set and the join is quick.
    finished_.store(true);
    signal_fd(acceptor_wake_);
}

// One recv per wake; whatever remains is seen at the next poll.
bool Session::read_input() {
    char chunk[kReadChunk];
    const ssize_t n = ::recv(socket_.get(), chunk, sizeof chunk, 0);
    // Transient errors keep the client.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // Zero is the peer's orderly close; any other error also ends the session.
    if (n <= 0) return false;
    // Once closing, the rest of the chunk is dropped unread.
    for (ssize_t i = 0; i < n && !closing_.load(); ++i) take_byte(chunk[i]);
    return true;
}

// CR or LF ends a line, so "\r\n" yields an empty line, which is ignored.
void Session::take_byte(char c) {
    if (c == '\r' || c == '\n') {
        if (!overlong_ && !line_.empty()) carry_out(line_);
        line_.clear();
        overlong_ = false;
        return;
    }
    // Bytes of an over-long line are thrown away until its end.
    if (overlong_) return;
    // A line may hold up to 32 characters; the 33rd marks it over-long and clears what was read.
    if (line_.size() >= kLongestLine) {
        overlong_ = true;  // dropped whole, up to its end
        line_.clear();
        return;
    }
    line_ += c;
}

// Lines that match no pattern are ignored without an answer.
void Session::carry_out(std::string_view line) {
    const std::optional<ClientCommand> command = parse_client_command(line);
    if (!command) return;
    const ClientCommand &c = *command;
    // Enough for the longest answer, such as "a.9=fff\r".
    char text[16];
    int value = 0;
    using Kind = ClientCommand::Kind;
    // A request makes the client wait for the board's answer, so it restarts the count.
    const bool request = c.kind == Kind::check || c.kind == Kind::read_byte ||
                         c.kind == Kind::read_bit || c.kind == Kind::read_analog;
    if (request) {
        unanswered_ = 0;
    } else if (++unanswered_ >= kUnansweredCommands) {
        core_.verify();
        unanswered_ = 0;
    }
    switch (c.kind) {
        // Drops this client's subscriptions only; no answer is sent.
        case Kind::reset:
            unsubscribe_all();
            break;
        case Kind::check:
            // On failure no answer is sent at all.
            if (core_.verify() == SER_SUCCESS) answer("G\r");
            break;
        case Kind::read_byte:
            if (core_.input_byte(c.port, value) == SER_SUCCESS) {
                // Two lowercase hex digits: port 3 holding 10 gives "P3=0a\r".
                std::snprintf(
                    text, sizeof text, "P%d=%02x\r", c.port, static_cast<unsigned>(value));
                answer(text);
            }
            break;
        case Kind::read_bit:
            if (core_.input_bit(c.port, c.bit, value) == SER_SUCCESS) {
                // The bit's value is sent as 0 or 1 in decimal.
                std::snprintf(text, sizeof text, "p%d.%d=%d\r", c.port, c.bit, value);
                answer(text);
            }
            break;
        case Kind::read_analog:
            // c.port holds the channel here; three hex digits cover 0 to 4095, so channel 2 at
            // 4095 gives "a.2=fff\r".
            if (core_.input_analog(c.port, value) == SER_SUCCESS) {
                std::snprintf(
                    text, sizeof text, "a.%d=%03x\r", c.port, static_cast<unsigned>(value));
                answer(text);
            }
            break;
        case Kind::buffer_on:
        case Kind::buffer_off:
            // E sends 0, X sends 1.
            core_.set_port_mode(c.port, SER_PROPERTY_BUFFER, c.kind == Kind::buffer_off ? 1 : 0);
            break;
        case Kind::direction:
            // c.value is the second digit of "S#,#", 0 to 9, passed on as is.
            core_.set_port_mode(c.port, SER_PROPERTY_DIRECTION, c.value);
            break;
        case Kind::digital:
        case Kind::analog:
            // A sends 1, D sends 0.
            core_.set_port_mode(c.port, SER_PROPERTY_TYPE, c.kind == Kind::analog ? 1 : 0);
            break;
        case Kind::write_byte:
            // c.value is 0 to 255 from the "$" placeholder.
            core_.output_byte(c.port, c.value);
            break;
        case Kind::write_bit:
            // c.value is 0 or 1; parse_client_command refuses anything higher.
            core_.output_bit(c.port, c.bit, c.value);
            break;
        case Kind::report_byte_on:
        case Kind::report_bit_on:
            subscribe(c.port, c.bit);
            break;
        case Kind::report_byte_off:
        case Kind::report_bit_off:
            unsubscribe(c.port, c.bit);
            break;
    }
}

// The port is checked before subscription_bit() shifts by it, which would be undefined for a port
// outside 1 to kPorts.
void Session::subscribe(int port, int bit) {
    if (port < 1 || port > kPorts) return;
    // A repeated subscription is ignored, so the core sees each client once per port or bit.
    if (subscribed(port, bit)) return;
    if (core_.subscribe(port, bit) != SER_SUCCESS) return;
    // The mask changes only after the core has agreed, so deliver() never sends lines the core has
    // not subscribed.
    subscriptions_.fetch_or(subscription_bit(port, bit));
}

// The mask is cleared before the core is told, so deliver() stops copying these lines first.
void Session::unsubscribe(int port, int bit) {
    if (port < 1 || port > kPorts || !subscribed(port, bit)) return;
    subscriptions_.fetch_and(~subscription_bit(port, bit));
    core_.unsubscribe(port, bit);
}

// bit -1 is the byte report; bits 0 to kBits - 1 follow.
void Session::unsubscribe_all() {
    for (int port = 1; port <= kPorts; ++port) {
        for (int bit = -1; bit < kBits; ++bit) unsubscribe(port, bit);
    }
}

// ---- listeners ---------------------------------------------------------------------------

struct Listener {
    UniqueFd fd;
    // Points into the face's hubs_; not owned.
    BoardHub *hub = nullptr;
    ListenAddress address;
    // Filled by the open functions and used in the log.
    std::string bound;        // the address as bound (the port the system chose)
    // Set from stat() right after bind; close_listeners() compares them before unlinking.
    dev_t socket_device = 0;  // unix: the socket file, removed at stop only while it is ours
    ino_t socket_inode = 0;
};

// Removes a socket file left by a velad that ended without removing it;
// refuses one that a running server answers on, or anything else at PATH.
bool clear_socket_path(const std::string &path, std::string *error) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        // Nothing at the path is fine.
        if (errno == ENOENT) return true;
        *error = path + ": " + errno_text();
        return false;
    }
    if (!S_ISSOCK(info.st_mode)) {
        *error = path + " exists and is not a socket";
        return false;
    }
    // connect() succeeds only when something still listens; a refused connect shows the socket is
    // left over.
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path longer than sun_path is cut to fit.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::connect(probe.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        *error = path + ": another server listens there";
        return false;
    }
    // ENOENT is tolerated: the file may have gone since lstat.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        *error = path + ": cannot remove the old socket: " + errno_text();
        return false;
    }
    return true;
}

bool open_unix_listener(Listener &listener, const Config &config, std::string *error) {
    const std::string &path = listener.address.path;
    if (!clear_socket_path(path, error)) return false;
    // Non-blocking, so accept_all() can loop until nothing is left.
    listener.fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // Nobody can connect before listen(): the mode and group are set first.
    if (listener.fd.get() < 0 ||
        ::bind(listener.fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        *error = path + ": " + errno_text();
        return false;
    }
    // Device and inode identify the file this bind made, for close_listeners().
    struct stat info {};
    ::stat(path.c_str(), &info);
    listener.socket_device = info.st_dev;
    listener.socket_inode = info.st_ino;
    if (::chmod(path.c_str(), kSocketMode) != 0) {
        *error = path + ": chmod: " + errno_text();
        return false;
    }
    // Owner -1 leaves the file's owner as it is and changes only the group.
    if (config.socket_group &&
        ::chown(path.c_str(), static_cast<uid_t>(-1), *config.socket_group) != 0) {
        *error = path + ": group " + config.socket_group_name + ": " + errno_text();
        return false;
    }
    if (::listen(listener.fd.get(), kListenBacklog) != 0) {
        *error = path + ": listen: " + errno_text();
        return false;
    }
    listener.bound = "unix:" + path;
    return true;
}

bool open_tcp_listener(Listener &listener, std::string *error) {
    const ListenAddress &where = listener.address;
    addrinfo hints{};
    // AF_UNSPEC lets the host decide between IPv4 and IPv6; with AI_PASSIVE and no host the
    // wildcard address is used.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port must be numeric; service names are not looked up.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const int rc = ::getaddrinfo(
        where.host.empty() ? nullptr : where.host.c_str(), where.port.c_str(), &hints, &found);
    if (rc != 0) {
        *error = where.text + ": " + ::gai_strerror(rc);
        return false;
    }
    // Only the first address found is tried.
    const addrinfo *ai = found;
    listener.fd = UniqueFd(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int on = 1;
    bool ok = listener.fd.get() >= 0;
    // Lets a restarted velad bind while old connections linger in TIME_WAIT.
    if (ok) ::setsockopt(listener.fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ok = ok && ::bind(listener.fd.get(), ai->ai_addr, ai->ai_addrlen) == 0 &&
         ::listen(listener.fd.get(), kListenBacklog) == 0;
    ::freeaddrinfo(found);
    if (!ok) {
        *error = where.text + ": " + errno_text();
        return false;
    }
    // Asks the socket what it is bound to, so a port "0" logs the port the system chose.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(listener.fd.get(), reinterpret_cast<sockaddr *>(&bound), &length);
    listener.bound = "tcp:" + socket_address_text(bound);
    return true;
}

// ---- the face -------------------------------------------------------------------------------

class ProtocolFace : public Face {
   public:
    // Boards with no listen addresses get no hub; hubs live in unique_ptrs, so the hub pointers
    // held by listeners stay valid as hubs_ grows.
    ProtocolFace(const Config &config, Server &server) : config_(config) {
        for (const BoardConfig &board : config.boards) {
            if (board.listen.empty()) continue;
            BoardCore *core = server.board(board.name);
            hubs_.push_back(std::make_unique<BoardHub>(*core));
            for (const ListenAddress &address : board.listen) {
                Listener listener;
                listener.hub = hubs_.back().get();
                listener.address = address;
                listeners_.push_back(std::move(listener));
            }
        }
    }

    // stop() may run again after an explicit stop(): each step is guarded or finds nothing to do.
    ~ProtocolFace() override { stop(); }

    bool start(std::string *error) override {
        // One eventfd wakes the acceptor both for stop() and for every session that has finished.
        wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (wake_.get() < 0) {
            *error = "eventfd: " + errno_text();
            return false;
        }
        for (Listener &listener : listeners_) {
            const bool opened = listener.address.kind == ListenAddress::Kind::Unix
                                    ? open_unix_listener(listener, config_, error)
                                    : open_tcp_listener(listener, error);
            // On a failure the listeners opened so far are closed, and the error names the board.
            if (!opened) {
                *error = listener.hub->core.name() + ": cannot listen on " + *error;
                close_listeners();
                return false;
            }
            log(listener.hub->core.name() + ": listening on " + listener.bound);
        }
        // Observers are added only once every listener is open; observing_ tells stop() to remove
        // them.
        for (auto &hub : hubs_) hub->core.add_observer(hub.get());
        observing_ = true;
        thread_ = std::thread([this] { accept_loop(); });
        return true;
    }

    // New connections are closed at admit() from now on; connected clients stay.
    void quiesce() override { quiescing_.store(true); }

    // Order matters: the acceptor is joined first so no session is added while the others are
    // closed and joined.
    void stop() override {
        quiescing_.store(true);
        stopping_.store(true);
        if (wake_.get() >= 0) signal_fd(wake_.get());
        // After this join nothing else touches sessions_, so holding the lock while joining below
        // cannot deadlock.
        if (thread_.joinable()) thread_.join();
        {
            std::lock_guard<std::mutex> hold(sessions_lock_);
            for (auto &session : sessions_) session->close_soon();
        }
        // Each ends within a call's time-out; none starts anew.
        std::lock_guard<std::mutex> hold(sessions_lock_);
        for (auto &session : sessions_) session->join();
        sessions_.clear();
        if (observing_) {
            for (auto &hub : hubs_) hub->core.remove_observer(hub.get());
            observing_ = false;
        }
        close_listeners();
    }

   private:
    // Safe to call more than once: closed listeners are skipped.
    void close_listeners() {
        for (Listener &listener : listeners_) {
            if (listener.fd.get() < 0) continue;
            listener.fd.reset();
            if (listener.address.kind != ListenAddress::Kind::Unix) continue;
            // Only the socket this face made: another server may have taken the path since.
            struct stat info {};
            // The file is removed only if it is still the socket this face bound.
            if (::lstat(listener.address.path.c_str(), &info) == 0 &&
                info.st_dev == listener.socket_device && info.st_ino == listener.socket_inode)
                ::unlink(listener.address.path.c_str());
        }
    }

    // watched follows listeners_ in order, with the eventfd last, so index i is listeners_[i].
    void accept_loop() {
        std::vector<pollfd> watched;
        for (const Listener &listener : listeners_)
            watched.push_back({listener.fd.get(), POLLIN, 0});
        watched.push_back({wake_.get(), POLLIN, 0});
        while (!stopping_.load()) {
            if (::poll(watched.data(), watched.size(), -1) < 0) {
                if (errno == EINTR) continue;
                log("the protocol face stops accepting: poll: " + errno_text());
                return;
            }
            if (watched.back().revents != 0) drain_fd(wake_.get());
            // Every wake reaps, whatever woke it, so a finished session is joined promptly.
            reap_finished();
            for (size_t i = 0; i + 1 < watched.size(); ++i) {
                if (watched[i].revents != 0) accept_all(listeners_[i]);
            }
        }
    }

    // The listener is non-blocking, so this takes every waiting connection until accept4 fails.
    void accept_all(Listener &listener) {
        for (;;) {
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            UniqueFd client(::accept4(listener.fd.get(),
                                      reinterpret_cast<sockaddr *>(&peer),
                                      &length,
                                      SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (client.get() < 0) {
                // ECONNABORTED means the peer gave up before the accept; the next one is tried.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;  // EAGAIN: all taken; anything else: tried again at the next wake
            }
            admit(listener, std::move(client), socket_address_text(peer));
        }
    }

    // Every early return drops client, whose UniqueFd closes the connection.
    void admit(Listener &listener, UniqueFd client, std::string peer) {
        BoardHub &hub = *listener.hub;
        BoardCore &core = hub.core;
        // Closed at once: velad is stopping, or the board is not (yet) up and restored.
        if (quiescing_.load() || !core.link_up()) return;
        // A small send buffer keeps most of a slow client's unread output in output_, where
        // kOutputCap counts it.
        const int size = kSocketSendBuffer;
        ::setsockopt(client.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        if (listener.address.kind == ListenAddress::Kind::Tcp) {
            // Short answers go out at once instead of waiting to be merged.
            const int on = 1;
            ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        // Counts every connection that got past the first check, refused ones included, so log
        // numbers never repeat.
        const unsigned number = ++clients_seen_;
        auto session = std::make_unique<Session>(std::move(client), hub, peer, number);
        if (!session->ready()) return;
        // Refused when the board already has max_clients.
        if (!hub.admit(session.get())) {
            log(core.name() + ": client " + std::to_string(number) + " (" + peer +
                ") refused: max_clients (" + std::to_string(core.config().max_clients) +
                ") connected");
            return;
        }
        // Only admitted clients are counted; run() ends with the matching client_left().
        core.client_joined(FaceId::protocol);
        log(core.name() + ": client " + std::to_string(number) + " (" + peer + ") connected on " +
            listener.bound);
        // The link may have gone down since it was looked at: the observer
        // closed the clients it knew, and this one is closed here.
        if (!core.link_up()) session->close_soon();
        // Started before it is stored: if it ends at once, its signal stays pending in the
        // eventfd, and since this thread is the acceptor the next poll reaps it.
        session->start(wake_.get());
        std::lock_guard<std::mutex> hold(sessions_lock_);
        sessions_.push_back(std::move(session));
    }

    // join() returns quickly here, as finished_ is set at the very end of run().
    void reap_finished() {
        std::lock_guard<std::mutex> hold(sessions_lock_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if ((*it)->finished()) {
                (*it)->join();
                it = sessions_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // A reference: the Config must outlive the face.
    const Config &config_;
    std::vector<std::unique_ptr<BoardHub>> hubs_;
    std::vector<Listener> listeners_;
    UniqueFd wake_;
    std::thread thread_;
    std::atomic<bool> quiescing_{false};
    std::atomic<bool> stopping_{false};
    bool observing_ = false;
    // Touched only by the acceptor thread.
    unsigned clients_seen_ = 0;  // the acceptor's
    std::mutex sessions_lock_;
    // Owns every session until reap_finished() or stop() joins and destroys it.
    std::list<std::unique_ptr<Session>> sessions_;
};

}  // namespace

// Returns the command of the one pattern the whole line matches, with its numbers placed by kind.
std::optional<ClientCommand> parse_client_command(std::string_view line) {
    for (const Pattern &pattern : kPatterns) {
        const std::optional<std::vector<int>> numbers = match(pattern.form, line);
        if (!numbers) continue;
        ClientCommand command;
        command.kind = pattern.kind;
        const std::vector<int> &n = *numbers;
        using Kind = ClientCommand::Kind;
        // Commands with one number put it in port; for read_analog that number is the channel.
        switch (pattern.kind) {
            case Kind::reset:
            case Kind::check:
                break;
            case Kind::read_bit:
            case Kind::report_bit_on:
            case Kind::report_bit_off:
                command.port = n[0];
                command.bit = n[1];
                break;
            case Kind::direction:
            case Kind::write_byte:
                command.port = n[0];
                command.value = n[1];
                break;
            case Kind::write_bit:
                // The library takes any level other than 0 as 1; the board ignores them.
                if (n[2] > 1) return std::nullopt;
                command.port = n[0];
                command.bit = n[1];
                command.value = n[2];
                break;
            default:
                command.port = n[0];
                break;
        }
        return command;
    }
    return std::nullopt;
}

// The face does nothing until start() is called.
std::unique_ptr<Face> make_protocol_face(const Config &config, Server &server) {
    return std::make_unique<ProtocolFace>(config, server);
}

}  // namespace velad
