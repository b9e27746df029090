#include "http/http_face.h"

#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/board_core.h"
#include "core/log.h"
#include "core/server.h"
#include "http/http_api.h"
#include "http/http_events.h"

namespace velad {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using httplib::Request;
using httplib::Response;

// Event streams open at once; each holds one of httplib's workers. The
// workers beyond them serve every other request, so that requests are
// served while every stream is open.
constexpr size_t kMaxStreams = 32;
constexpr size_t kRequestWorkers = 16;
// Accepted connections waiting for a worker; past that the listener waits
// and new connections wait in the kernel's backlog.
constexpr size_t kQueuedConnections = 64;
// A small send buffer (the kernel doubles it): a stream whose reader is slow
// stops taking bytes soon, and its events then wait in its latest-value
// table instead of the kernel's queue.
constexpr int kSendBuffer = 8 * 1024;
// A write (and each of a stream's waits for room) gives up after this, so
// that a worker looks at the stop flag and the stall limit between waits.
constexpr auto kWriteTimeout = 1s;
// A "no room" answer sooner than this means the reader has hung up.
constexpr auto kHungUpWithin = 500ms;
constexpr time_t kReadTimeoutS = 5;
// A kept-alive connection holds its worker between requests: not for long.
constexpr time_t kKeepAliveS = 2;
constexpr size_t kKeepAliveRequests = 100;
constexpr size_t kLongestBody = 4096;
// A comment line on an idle stream finds readers that have gone.
constexpr auto kPingInterval = 15s;
// A stream whose socket has taken nothing for this long is closed.
constexpr auto kStalledLimit = 30s;
// Subscribing to a board's reports failed while it was up: the next try.
constexpr auto kReportRetry = 1s;
// The browser reconnects this soon after a lost stream.
constexpr const char *kRetryLine = "retry: 1000\n\n";
// The panel loads only its own files.
constexpr const char *kContentPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";

// ---- httplib's workers ------------------------------------------------------------

// httplib's thread pool with a bounded queue: enqueue waits for room. Each
// job serves one connection to its end, so a wait ends as connections end
// (keep-alive connections close once the server stops).
class BoundedPool : public httplib::TaskQueue {
   public:
    BoundedPool(size_t workers, size_t capacity) : capacity_(capacity) {
        threads_.reserve(workers);
        for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
    }
    ~BoundedPool() override { shutdown(); }

    void enqueue(std::function<void()> job) override {
        std::unique_lock<std::mutex> hold(lock_);
        has_room_.wait(hold, [&] { return jobs_.size() < capacity_ || shutdown_; });
        jobs_.push_back(std::move(job));
        has_job_.notify_one();
    }

    void shutdown() override {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (shutdown_ && threads_.empty()) return;
            shutdown_ = true;
            has_job_.notify_all();
            has_room_.notify_all();
        }
        for (std::thread &thread : threads_) thread.join();
        threads_.clear();
    }

   private:
    void work() {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            has_job_.wait(hold, [&] { return !jobs_.empty() || shutdown_; });
            if (jobs_.empty()) return;  // shut down, and every queued job done
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            has_room_.notify_one();
            hold.unlock();
            job();
            hold.lock();
        }
    }

    const size_t capacity_;
    std::mutex lock_;
    std::condition_variable has_job_;
    std::condition_variable has_room_;
    std::deque<std::function<void()>> jobs_;
    bool shutdown_ = false;
    std::vector<std::thread> threads_;
};

// ---- the token --------------------------------------------------------------------

bool needs_token(const std::string &method) {
    return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

// "Authorization: Bearer TOKEN", compared in constant time.
bool token_matches(const Request &req, const std::string &token) {
    const std::string header = req.get_header_value("Authorization");
    constexpr std::string_view kScheme = "bearer ";
    if (header.size() <= kScheme.size()) return false;
    for (size_t i = 0; i < kScheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(header[i])) != kScheme[i]) return false;
    }
    std::string_view given = std::string_view(header).substr(kScheme.size());
    while (!given.empty() && given.front() == ' ') given.remove_prefix(1);
    while (!given.empty() && given.back() == ' ') given.remove_suffix(1);
    return given.size() == token.size() &&
           CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// ---- report subscriptions --------------------------------------------------------

// Keeps the byte reports of every digital port that is not an output on, so
// that inputs reach the events and the panel as they change. It subscribes
// once a board is up (the core keeps subscriptions through reconnects),
// tries again while a subscription fails, and gives them back at stop.
class ReportKeeper {
   public:
    explicit ReportKeeper(const std::vector<BoardCore *> &boards) : boards_(boards) {
        for (const BoardCore *core : boards_) {
            std::vector<int> ports;
            const std::vector<int> outputs = core->config().output_ports();
            for (int port = 1; port <= kPorts; ++port) {
                const bool analog = port == 1 && !core->config().analog.empty();
                if (!analog && std::find(outputs.begin(), outputs.end(), port) == outputs.end())
                    ports.push_back(port);
            }
            wanted_.push_back(std::move(ports));
            subscribed_.emplace_back();
        }
    }
    ~ReportKeeper() { stop(); }

    void start() {
        thread_ = std::thread([this] { run(); });
    }
    // A board came up (an observer's call: never blocks for long).
    void poke() {
        std::lock_guard<std::mutex> hold(lock_);
        poked_ = true;
        wake_.notify_one();
    }
    void stop() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
            wake_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
        for (size_t b = 0; b < boards_.size(); ++b) {
            for (const int port : subscribed_[b]) boards_[b]->unsubscribe(port, -1);
            subscribed_[b].clear();
        }
    }

   private:
    void run() {
        std::unique_lock<std::mutex> hold(lock_);
        while (!stop_) {
            poked_ = false;
            hold.unlock();
            const bool done = subscribe_missing();
            hold.lock();
            const auto woken = [&] { return stop_ || poked_; };
            if (done) {
                wake_.wait(hold, woken);
            } else {
                wake_.wait_for(hold, kReportRetry, woken);
            }
        }
    }

    // False when a board that is up did not answer in time: tried again
    // later. A board that is down is tried when it comes up (poke), and so is
    // a refusal (a protocol client made port 1 analog, say), rather than
    // asking again and again.
    bool subscribe_missing() {
        bool done = true;
        for (size_t b = 0; b < boards_.size(); ++b) {
            BoardCore &core = *boards_[b];
            for (const int port : wanted_[b]) {
                std::vector<int> &have = subscribed_[b];
                if (!core.link_up() || std::find(have.begin(), have.end(), port) != have.end())
                    continue;
                const int rc = core.subscribe(port, -1);
                if (rc == SER_SUCCESS) have.push_back(port);
                if (rc == SER_TIMEOUT) done = false;
            }
        }
        return done;
    }

    const std::vector<BoardCore *> boards_;
    std::vector<std::vector<int>> wanted_;
    std::vector<std::vector<int>> subscribed_;  // the keeper's thread, then stop()
    std::mutex lock_;
    std::condition_variable wake_;
    bool poked_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// ---- observers ----------------------------------------------------------------------

class BoardWatch : public BoardObserver {
   public:
    BoardWatch(EventHub &hub, ReportKeeper &keeper, size_t index)
        : hub_(hub), keeper_(keeper), index_(index) {}
    void on_link(bool up) override {
        hub_.set_link(index_, up);
        if (up) keeper_.poke();
    }
    void on_port_value(int port, int value) override { hub_.set_port(index_, port, value); }
    void on_analog(int channel, int value) override { hub_.set_analog(index_, channel, value); }

   private:
    EventHub &hub_;
    ReportKeeper &keeper_;
    const size_t index_;
};

// ---- an event stream ----------------------------------------------------------------

// One reader of /api/v1/events: counted as an http client of every board
// while it is open. pump() is httplib's content provider, called on the
// stream's worker again and again until it ends the stream.
class StreamClient {
   public:
    StreamClient(std::unique_ptr<EventHub::Stream> stream,
                 const std::vector<BoardCore *> &boards,
                 std::string peer)
        : stream_(std::move(stream)), boards_(boards), peer_(std::move(peer)) {
        for (BoardCore *core : boards_) core->client_joined(FaceId::http);
        log("http: event stream opened for " + peer_);
    }
    ~StreamClient() {
        for (BoardCore *core : boards_) core->client_left(FaceId::http);
        log("http: event stream closed for " + peer_ +
            (stalled_ ? " (it read nothing for 30 s)" : ""));
    }
    StreamClient(const StreamClient &) = delete;
    StreamClient &operator=(const StreamClient &) = delete;

    // The next batch of events (the first: every known item), or a comment
    // line when the stream was idle; false closes the connection. httplib
    // calls it outside its handlers' guard: nothing may escape.
    bool pump(httplib::DataSink &sink) noexcept {
        try {
            return pump_once(sink);
        } catch (...) {
            return false;  // out of memory: this stream ends, velad goes on
        }
    }

   private:
    bool pump_once(httplib::DataSink &sink) {
        bool news = true;
        if (started_) {
            const EventHub::Stream::Wake wake = stream_->wait(Clock::now() + kPingInterval);
            if (wake == EventHub::Stream::Wake::stopped) return finish(sink);
            news = wake == EventHub::Stream::Wake::news;
        }
        // Changes that come while the reader makes room wait in the table,
        // each item's latest value only.
        if (!wait_for_room(sink)) return false;
        std::string text = started_ ? std::string() : std::string(kRetryLine);
        started_ = true;
        text += news ? stream_->take_batch() : std::string(": ping\n\n");
        return text.empty() || sink.write(text.data(), text.size());
    }

    // httplib's is_writable() waits up to the write time-out for room, and
    // says false at once when the reader has hung up.
    bool wait_for_room(httplib::DataSink &sink) {
        const Clock::time_point since = Clock::now();
        for (;;) {
            const Clock::time_point asked = Clock::now();
            if (sink.is_writable()) return true;
            if (Clock::now() - asked < kHungUpWithin) return false;
            if (stream_->stopped()) return false;
            if (Clock::now() - since >= kStalledLimit) {
                stalled_ = true;
                return false;
            }
        }
    }
    bool finish(httplib::DataSink &sink) {
        sink.done();
        return true;
    }

    const std::unique_ptr<EventHub::Stream> stream_;
    const std::vector<BoardCore *> boards_;
    const std::string peer_;
    bool started_ = false;
    bool stalled_ = false;
};

// What httplib's own refusals mean, for their {"error": ...} body.
std::string error_text(const Request &req, int status) {
    switch (status) {
        case 404:
            return "nothing at " + req.method + " " + req.path;
        case 400:
            return "a malformed request";
        case 413:
            return "the body is longer than " + std::to_string(kLongestBody) + " bytes";
        case 414:
            return "the request's path is too long";
        default:
            return "HTTP status " + std::to_string(status);
    }
}

// Whether a connection's own address `own` is one that the listener bound
// at `bound` accepts: the same family and port, and the same address unless
// the listener took every address.
bool accepted_at(const sockaddr_storage &own, const sockaddr_storage &bound) {
    if (own.ss_family != bound.ss_family) return false;
    if (own.ss_family == AF_INET) {
        const auto &a = reinterpret_cast<const sockaddr_in &>(own);
        const auto &b = reinterpret_cast<const sockaddr_in &>(bound);
        return a.sin_port == b.sin_port &&
               (b.sin_addr.s_addr == htonl(INADDR_ANY) || a.sin_addr.s_addr == b.sin_addr.s_addr);
    }
    if (own.ss_family == AF_INET6) {
        const auto &a = reinterpret_cast<const sockaddr_in6 &>(own);
        const auto &b = reinterpret_cast<const sockaddr_in6 &>(bound);
        return a.sin6_port == b.sin6_port && (IN6_IS_ADDR_UNSPECIFIED(&b.sin6_addr) ||
                                              IN6_ARE_ADDR_EQUAL(&a.sin6_addr, &b.sin6_addr));
    }
    return false;
}

// httplib keeps its connections to itself: at a stop, every connected
// socket of this process that the face's listener (bound at `bound`)
// accepted is shut down (not closed: httplib still owns the descriptor), so
// that a worker blocked in a write to a reader that does not read ends at
// once.
void shut_down_connections(const sockaddr_storage &bound) {
    DIR *dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return;
    while (const dirent *entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || fd == ::dirfd(dir)) continue;
        sockaddr_storage own{};
        socklen_t length = sizeof own;
        sockaddr_storage peer{};
        socklen_t peer_length = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&own), &length) == 0 &&
            ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_length) == 0 &&
            accepted_at(own, bound))
            ::shutdown(fd, SHUT_RDWR);
    }
    ::closedir(dir);
}

std::string peer_text(const Request &req) {
    const bool v6 = req.remote_addr.find(':') != std::string::npos;
    return (v6 ? "[" + req.remote_addr + "]" : req.remote_addr) + ":" +
           std::to_string(req.remote_port);
}

std::string url_text(const HttpConfig &http, int port) {
    const std::string &host = http.listen.host;
    const bool v6 = host.find(':') != std::string::npos;
    return std::string(http.tls() ? "https://" : "http://") + (v6 ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}

// ---- the face -------------------------------------------------------------------------

class HttpFace : public Face {
   public:
    HttpFace(const Config &config, Server &server)
        : http_(*config.face<HttpConfig>("http")),
          boards_(board_list(server)),
          hub_(board_names(boards_), kMaxStreams),
          keeper_(boards_) {
        for (size_t i = 0; i < boards_.size(); ++i)
            watches_.push_back(std::make_unique<BoardWatch>(hub_, keeper_, i));
    }
    ~HttpFace() override { stop(); }

    bool start(std::string *error) override {
        // Observers first, then the state they have not told yet.
        for (size_t i = 0; i < boards_.size(); ++i) boards_[i]->add_observer(watches_[i].get());
        observing_ = true;
        for (size_t i = 0; i < boards_.size(); ++i) hub_.seed(i, boards_[i]->snapshot());
        if (!open_server(error)) {
            stop();
            return false;
        }
        keeper_.start();
        return true;
    }

    void quiesce() override { quiescing_.store(true); }

    void stop() override {
        quiescing_.store(true);
        hub_.stop();
        if (listener_.joinable()) {
            server_->stop();
            shut_down_connections(bound_);
            listener_.join();
        }
        keeper_.stop();
        if (observing_) {
            for (size_t i = 0; i < boards_.size(); ++i)
                boards_[i]->remove_observer(watches_[i].get());
            observing_ = false;
        }
    }

   private:
    static std::vector<BoardCore *> board_list(const Server &server) {
        std::vector<BoardCore *> boards;
        for (const auto &core : server.boards()) boards.push_back(core.get());
        return boards;
    }
    static std::vector<std::string> board_names(const std::vector<BoardCore *> &boards) {
        std::vector<std::string> names;
        for (const BoardCore *core : boards) names.push_back(core->name());
        return names;
    }

    bool open_server(std::string *error) {
        if (http_.tls()) {
            server_ =
                std::make_unique<httplib::SSLServer>(http_.tls_cert.c_str(), http_.tls_key.c_str());
        } else {
            server_ = std::make_unique<httplib::Server>();
        }
        if (!server_->is_valid()) {
            *error =
                "http: cannot load the certificate " + http_.tls_cert + " and key " + http_.tls_key;
            return false;
        }
        configure(*server_);
        const int wanted = std::stoi(http_.listen.port);
        const int port = wanted == 0
                             ? server_->bind_to_any_port(http_.listen.host)
                             : (server_->bind_to_port(http_.listen.host, wanted) ? wanted : -1);
        if (port <= 0) {
            *error = "http: cannot listen on " + http_.listen.text + ": " + std::strerror(errno);
            return false;
        }
        listener_ = std::thread([this] {
            server_->listen_after_bind();
            listener_ended_.store(true);
        });
        // stop() does nothing to a server that is not running yet.
        auto pause = 1ms;
        while (!server_->is_running() && !listener_ended_.load()) {
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
        }
        if (!server_->is_running()) {
            *error = "http: the server on " + http_.listen.text + " stopped at once";
            return false;
        }
        // The listening socket is the last that the socket options saw.
        socklen_t length = sizeof bound_;
        ::getsockname(listener_socket_, reinterpret_cast<sockaddr *>(&bound_), &length);
        log("http: listening on " + url_text(http_, port));
        return true;
    }

    void configure(httplib::Server &server) {
        server.new_task_queue = [] {
            return new BoundedPool(kMaxStreams + kRequestWorkers, kQueuedConnections);
        };
        server.set_socket_options([this](socket_t sock) {
            listener_socket_ = sock;
            const int on = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            ::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
        });
        server.set_tcp_nodelay(true);
        server.set_keep_alive_max_count(kKeepAliveRequests);
        server.set_keep_alive_timeout(kKeepAliveS);
        server.set_read_timeout(kReadTimeoutS, 0);
        server.set_write_timeout(kWriteTimeout);
        server.set_payload_max_length(kLongestBody);
        server.set_default_headers(
            {{"Content-Security-Policy", kContentPolicy}, {"X-Content-Type-Options", "nosniff"}});
        server.set_pre_routing_handler([this](const Request &req, Response &res) {
            if (http_.token.empty() || !needs_token(req.method) || token_matches(req, http_.token))
                return httplib::Server::HandlerResponse::Unhandled;
            json_error(res, 401, "a write needs the header Authorization: Bearer TOKEN");
            res.set_header("WWW-Authenticate", "Bearer");
            return httplib::Server::HandlerResponse::Handled;
        });
        // httplib's own errors (no route, a body too large) in the same form.
        server.set_error_handler(
            httplib::Server::HandlerWithResponse([](const Request &req, Response &res) {
                if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
                json_error(res, res.status, error_text(req, res.status));
                return httplib::Server::HandlerResponse::Handled;
            }));
        server.set_exception_handler([](const Request &, Response &res, std::exception_ptr ep) {
            std::string what = "unexpected failure";
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception &e) {
                what += std::string(": ") + e.what();
            } catch (...) {
            }
            log("http: " + what);
            json_error(res, 500, what);
        });
        add_api_routes(server, boards_, quiescing_);
        server.Get("/api/v1/events",
                   [this](const Request &req, Response &res) { open_stream(req, res); });
    }

    void open_stream(const Request &req, Response &res) {
        std::unique_ptr<EventHub::Stream> stream = hub_.open_stream();
        if (!stream) {
            const bool stopping = quiescing_.load();
            return json_error(
                res,
                503,
                stopping ? "velad is stopping"
                         : "too many event streams (" + std::to_string(kMaxStreams) + " at most)");
        }
        auto client = std::make_shared<StreamClient>(std::move(stream), boards_, peer_text(req));
        res.set_header("Cache-Control", "no-cache");
        res.set_chunked_content_provider(
            "text/event-stream",
            [client](size_t, httplib::DataSink &sink) { return client->pump(sink); });
    }

    const HttpConfig &http_;
    const std::vector<BoardCore *> boards_;
    EventHub hub_;
    ReportKeeper keeper_;
    std::vector<std::unique_ptr<BoardWatch>> watches_;
    bool observing_ = false;
    std::atomic<bool> quiescing_{false};
    std::unique_ptr<httplib::Server> server_;
    socket_t listener_socket_ = -1;  // set while binding
    sockaddr_storage bound_{};       // the listener's address
    std::thread listener_;
    std::atomic<bool> listener_ended_{false};
};

}  // namespace

std::unique_ptr<Face> make_http_face(const Config &config, Server &server) {
    return std::make_unique<HttpFace>(config, server);
}

}  // namespace velad
