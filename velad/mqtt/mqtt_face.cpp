#include "mqtt/mqtt_face.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/board_core.h"
#include "core/log.h"
#include "core/server.h"
#include "mqtt/mqtt_config.h"
#include "mqtt/mqtt_topics.h"

namespace velad {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// QoS 1 messages awaiting the broker's acknowledgement, at most.
constexpr size_t kInFlight = 64;
constexpr int kQos = 1;
constexpr int kKeepAliveSeconds = 30;
// The longest wait of the network thread between keep-alive checks (a
// publication or a stop wakes it at once).
constexpr milliseconds kTurn{1000};
// Between connection attempts: doubling from the first to the longest.
constexpr milliseconds kFirstRetry{250};
constexpr milliseconds kLongestRetry{10000};
// At a clean stop, at most (together well within the 2 s of a stop):
constexpr milliseconds kDrainWait{300};       // what is due, published
constexpr milliseconds kOfflineWait{500};     // `offline`, acknowledged
constexpr milliseconds kDisconnectWait{300};  // the DISCONNECT, sent
// A refused command is logged once per topic per this time; so many topics
// are remembered at most.
constexpr auto kRefusalLogPeriod = std::chrono::minutes(1);
constexpr size_t kRefusalTopics = 256;
// Config topics of entities no longer configured, awaiting removal.
constexpr size_t kStaleEntities = 1024;
constexpr size_t kShownPayload = 32;

// A payload as a log line shows it: printable, and cut short.
std::string shown(std::string_view payload) {
    std::string text;
    for (const char c : payload.substr(0, kShownPayload)) text += (c >= 0x20 && c < 0x7f) ? c : '?';
    if (payload.size() > kShownPayload) text += "...";
    return "'" + text + "'";
}

// libmosquitto's word for a status, without its full stop.
std::string reason(int rc) {
    std::string text = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}
bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// One message to publish.
struct Outgoing {
    std::string topic;
    std::string payload;
};

class MqttFace;

// ---- one board ---------------------------------------------------------------------

// A board as the face serves it: the latest value of every state topic (the
// observer's side), and the commands still to carry out (the worker's).
class BoardLink : public BoardObserver {
   public:
    BoardLink(MqttFace &face, BoardCore &core, const Topics &topics);
    ~BoardLink() override { stop_worker(); }

    BoardCore &core() { return core_; }
    const std::string &name() const { return core_.name(); }
    bool is_output(int port) const { return output_[index(port)]; }

    // Observes the core and takes what it knows now.
    void attach();
    void detach() { core_.remove_observer(this); }

    // The state messages due: every one after `fresh` (a new connection),
    // else those that changed since they were last taken.
    std::vector<Outgoing> take_due(bool fresh);

    // A valid command for an output port, from the network thread.
    void add_byte_command(int port, int value);
    void add_bit_command(int port, int bit, BitAction action);

    void start_worker();
    void stop_worker();

    void on_link(bool up) override;
    void on_port_value(int port, int value) override;
    void on_analog(int channel, int value) override;

   private:
    static size_t index(int port) { return static_cast<size_t>(port - 1); }
    void run_worker();
    void carry_out(int port, const PendingPort &pending);
    int current_value(int port);

    MqttFace &face_;
    BoardCore &core_;
    const Topics &topics_;
    std::array<bool, kPorts> published_port_{};  // an input or output: its topics exist
    std::array<bool, kPorts> output_{};

    // The table, under state_lock_ (held for copies only).
    std::mutex state_lock_;
    bool link_up_ = false;
    bool link_due_ = true;
    std::array<int, kPorts> value_{};      // -1: unknown
    std::array<int, kPorts> published_{};  // the byte whose bits were last taken; -1 none
    std::array<bool, kPorts> port_due_{};
    std::array<AnalogFilter, kChannels> filters_{};
    std::array<int, kChannels> analog_{};  // the last sample that passed the filter; -1 none
    std::array<bool, kChannels> analog_due_{};

    // Commands, under command_lock_.
    std::mutex command_lock_;
    std::condition_variable command_wake_;
    std::array<PendingPort, kPorts> pending_{};
    bool worker_stop_ = false;
    std::thread worker_;
};

// ---- the face ----------------------------------------------------------------------

// A descriptor, closed with its owner.
class UniqueFd {
   public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { reset(-1); }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

   private:
    int fd_;
};

class MqttFace : public Face {
   public:
    MqttFace(const MqttConfig &config, Server &server);
    ~MqttFace() override { stop(); }

    bool start(std::string *error) override;
    void quiesce() override { quiescing_.store(true); }
    void stop() override;

    bool quiescing() const { return quiescing_.load(); }
    // Something is due: wakes the network thread (never blocks: callable
    // from an observer).
    void wake();
    // Logs a refused command, at most once per topic per minute.
    void refuse(const std::string &topic, const std::string &why);

   private:
    static void on_connect(mosquitto *, void *self, int rc);
    static void on_disconnect(mosquitto *, void *self, int rc);
    static void on_publish(mosquitto *, void *self, int mid);
    static void on_message(mosquitto *, void *self, const mosquitto_message *message);

    void connected(int rc);
    void disconnected(int rc);
    void message(const mosquitto_message &message);
    void command(BoardLink &board, std::string_view rest, const mosquitto_message &message);
    void discovery_config(std::string_view topic, const mosquitto_message &message);

    // The network thread: it alone uses the client once started.
    void run_network();
    // Waits until `deadline` or a stop, waking for nothing else.
    void wait_to_retry(Clock::time_point deadline);
    // One turn of the connection: waits on the client's socket and the
    // wake-up descriptor until `deadline` at most, then reads, writes and
    // keeps the connection alive; the client's status (MOSQ_ERR_NO_CONN once
    // the socket is closed).
    int turn(Clock::time_point deadline);
    void drain_wake();
    // At a stop: what is due, then `offline`, then the DISCONNECT, each for
    // a moment at most.
    void close_connection();
    bool turn_until(milliseconds within, const std::function<bool()> &done);

    // Publishes what is due, as long as fewer than kInFlight messages await
    // their acknowledgement; true once nothing is left waiting.
    bool send_due();
    void fill_outbox();
    bool subscribe_all();

    const MqttConfig config_;
    Server &server_;
    const Topics topics_;
    std::vector<std::unique_ptr<BoardLink>> boards_;
    std::unordered_set<std::string> entity_topics_;  // the discovery topics of now
    std::vector<DiscoveryEntity> entities_;

    mosquitto *client_ = nullptr;
    bool lib_initialised_ = false;
    std::atomic<bool> quiescing_{false};
    std::atomic<bool> stopping_{false};        // stop() has begun
    std::atomic<bool> stop_requested_{false};  // the network thread is to close and end

    // Wakes the network thread: written by the observers (once per wake-up:
    // wake_pending_ says a write is already unread) and by stop().
    UniqueFd wake_fd_;
    std::atomic<bool> wake_pending_{false};

    // The network thread's own (libmosquitto calls back on it too).
    bool connected_ = false;
    bool fresh_ = false;            // a new connection: subscribe, publish everything
    bool discovery_again_ = false;  // DISCOVERY/status said online
    bool reset_retry_ = false;      // connected: the next pause is the first again
    int last_refusal_ = 0;          // the broker's last refusal code
    std::set<std::string> stale_entities_;
    std::deque<Outgoing> outbox_;  // taken from the tables, not yet published
    std::set<int> in_flight_;      // mids awaiting PUBACK
    std::thread network_;

    std::mutex refusal_lock_;
    std::map<std::string, Clock::time_point> refusals_;
};

// ---- BoardLink ------------------------------------------------------------------------

BoardLink::BoardLink(MqttFace &face, BoardCore &core, const Topics &topics)
    : face_(face), core_(core), topics_(topics) {
    value_.fill(-1);
    published_.fill(-1);
    analog_.fill(-1);
    const BoardConfig &config = core.config();
    for (const int port : config.inputs) published_port_[index(port)] = true;
    for (const int port : config.output_ports()) {
        published_port_[index(port)] = true;
        output_[index(port)] = true;
    }
    for (AnalogFilter &filter : filters_) filter = AnalogFilter(config.analog_deadband);
}

void BoardLink::attach() {
    core_.add_observer(this);
    const CoreSnapshot snap = core_.snapshot();
    std::lock_guard<std::mutex> hold(state_lock_);
    link_up_ = snap.link_up;
    link_due_ = true;
    if (!snap.link_up) return;
    for (int port = 1; port <= kPorts; ++port) {
        const int value = snap.ports[index(port)].value;
        if (published_port_[index(port)] && value >= 0 && value_[index(port)] < 0) {
            value_[index(port)] = value;
            port_due_[index(port)] = true;
        }
    }
}

void BoardLink::on_link(bool up) {
    {
        std::lock_guard<std::mutex> hold(state_lock_);
        link_up_ = up;
        link_due_ = true;
    }
    face_.wake();
}

void BoardLink::on_port_value(int port, int value) {
    if (port < 1 || port > kPorts || !published_port_[index(port)]) return;
    {
        std::lock_guard<std::mutex> hold(state_lock_);
        if (value_[index(port)] == value && !port_due_[index(port)] &&
            published_[index(port)] == value)
            return;
        value_[index(port)] = value;
        port_due_[index(port)] = true;
    }
    face_.wake();
}

void BoardLink::on_analog(int channel, int value) {
    if (channel < 0 || channel >= kChannels) return;
    {
        std::lock_guard<std::mutex> hold(state_lock_);
        if (!filters_[static_cast<size_t>(channel)].take(value, Clock::now())) return;
        analog_[static_cast<size_t>(channel)] = value;
        analog_due_[static_cast<size_t>(channel)] = true;
    }
    face_.wake();
}

std::vector<Outgoing> BoardLink::take_due(bool fresh) {
    std::vector<Outgoing> due;
    std::lock_guard<std::mutex> hold(state_lock_);
    if (fresh || link_due_)
        due.push_back({topics_.board_status(name()), link_up_ ? "online" : "offline"});
    link_due_ = false;
    for (int port = 1; port <= kPorts; ++port) {
        const size_t i = index(port);
        const int value = value_[i];
        if (!published_port_[i] || value < 0 || !(fresh || port_due_[i])) continue;
        port_due_[i] = false;
        due.push_back({topics_.port(name(), port), std::to_string(value)});
        const int before = fresh ? -1 : published_[i];
        for (int bit = 0; bit < kBits; ++bit) {
            if (before >= 0 && ((before ^ value) >> bit & 1) == 0) continue;
            due.push_back({topics_.bit(name(), port, bit), bit_payload(value, bit)});
        }
        published_[i] = value;
    }
    for (const int channel : core_.config().analog) {
        const size_t c = static_cast<size_t>(channel);
        if (analog_[c] < 0 || !(fresh || analog_due_[c])) continue;
        analog_due_[c] = false;
        due.push_back({topics_.analog(name(), channel), std::to_string(analog_[c])});
    }
    return due;
}

void BoardLink::add_byte_command(int port, int value) {
    std::lock_guard<std::mutex> hold(command_lock_);
    pending_[index(port)].add_byte(value);
    command_wake_.notify_one();
}

void BoardLink::add_bit_command(int port, int bit, BitAction action) {
    std::lock_guard<std::mutex> hold(command_lock_);
    pending_[index(port)].add_bit(bit, action);
    command_wake_.notify_one();
}

void BoardLink::start_worker() {
    worker_ = std::thread([this] { run_worker(); });
}

void BoardLink::stop_worker() {
    {
        std::lock_guard<std::mutex> hold(command_lock_);
        worker_stop_ = true;
        command_wake_.notify_one();
    }
    if (worker_.joinable()) worker_.join();
}

void BoardLink::run_worker() {
    const auto pending_any = [&] {
        return std::any_of(
            pending_.begin(), pending_.end(), [](const PendingPort &p) { return !p.empty(); });
    };
    std::unique_lock<std::mutex> hold(command_lock_);
    for (;;) {
        command_wake_.wait(hold, [&] { return worker_stop_ || pending_any(); });
        if (worker_stop_) return;
        std::array<PendingPort, kPorts> taken = pending_;
        for (PendingPort &pending : pending_) pending.clear();
        hold.unlock();
        // A stop has begun: no new command reaches the board.
        if (!face_.quiescing()) {
            for (int port = 1; port <= kPorts; ++port) {
                if (!taken[index(port)].empty()) carry_out(port, taken[index(port)]);
            }
        }
        hold.lock();
    }
}

// The port's byte as velad last knew it (an output's latch).
int BoardLink::current_value(int port) {
    {
        std::lock_guard<std::mutex> hold(state_lock_);
        if (value_[index(port)] >= 0) return value_[index(port)];
    }
    return std::max(core_.snapshot().ports[index(port)].value, 0);
}

void BoardLink::carry_out(int port, const PendingPort &pending) {
    const auto failed = [&](int rc, const std::string &topic, const std::string &what) {
        if (rc != SER_SUCCESS)
            face_.refuse(topic, what + ": not carried out: " + ser_vela_error_string(rc));
    };
    if (const std::optional<int> byte = pending.byte()) {
        failed(core_.output_byte(port, *byte),
               topics_.port_set(name(), port),
               "value " + std::to_string(*byte));
        return;
    }
    for (int bit = 0; bit < kBits; ++bit) {
        const BitAction action = pending.bits()[static_cast<size_t>(bit)];
        if (action == BitAction::none) continue;
        const int level = action == BitAction::on    ? 1
                          : action == BitAction::off ? 0
                                                     : (current_value(port) >> bit & 1) ^ 1;
        failed(core_.output_bit(port, bit, level),
               topics_.bit_set(name(), port, bit),
               level != 0 ? "ON" : "OFF");
    }
}

// ---- MqttFace: start and stop -------------------------------------------------------------

MqttFace::MqttFace(const MqttConfig &config, Server &server)
    : config_(config), server_(server), topics_{config.base} {
    for (const auto &core : server_.boards()) {
        boards_.push_back(std::make_unique<BoardLink>(*this, *core, topics_));
        if (config_.discovery.empty()) continue;
        for (DiscoveryEntity &entity :
             discovery_entities(core->config(), topics_, config_.discovery)) {
            entity_topics_.insert(entity.topic);
            entities_.push_back(std::move(entity));
        }
    }
}

std::string client_id() {
    char host[64] = "host";
    ::gethostname(host, sizeof host - 1);
    std::string id = "velad-" + std::string(host);
    id.resize(std::min<size_t>(id.size(), 40));
    return id + "-" + std::to_string(::getpid());
}

bool MqttFace::start(std::string *error) {
    mosquitto_lib_init();
    lib_initialised_ = true;
    wake_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake_fd_.get() < 0) {
        *error = std::string("mqtt: eventfd: ") + std::strerror(errno);
        return false;
    }
    client_ = mosquitto_new(client_id().c_str(), true, this);
    if (client_ == nullptr) {
        *error = "mqtt: cannot make a client: out of memory";
        return false;
    }
    // Not threaded: the network thread alone uses the client, so that a
    // publication is written to the socket at once by the thread that makes
    // it, with no hand-off to another thread.
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    const std::string status = topics_.status();
    int rc = mosquitto_will_set(client_, status.c_str(), 7, "offline", kQos, true);
    if (rc == MOSQ_ERR_SUCCESS && !config_.user.empty())
        rc = mosquitto_username_pw_set(
            client_,
            config_.user.c_str(),
            config_.password.empty() ? nullptr : config_.password.c_str());
    if (rc == MOSQ_ERR_SUCCESS && config_.tls) {
        const char *ca = config_.ca.empty() ? nullptr : config_.ca.c_str();
        const char *ca_path = config_.ca.empty() ? "/etc/ssl/certs" : nullptr;
        rc = mosquitto_tls_set(client_,
                               ca,
                               ca_path,
                               config_.cert.empty() ? nullptr : config_.cert.c_str(),
                               config_.key.empty() ? nullptr : config_.key.c_str(),
                               nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = std::string("mqtt: ") + mosquitto_strerror(rc);
        return false;
    }
    mosquitto_connect_callback_set(client_, &MqttFace::on_connect);
    mosquitto_disconnect_callback_set(client_, &MqttFace::on_disconnect);
    mosquitto_publish_callback_set(client_, &MqttFace::on_publish);
    mosquitto_message_callback_set(client_, &MqttFace::on_message);

    for (auto &board : boards_) {
        board->attach();
        board->start_worker();
    }
    network_ = std::thread([this] { run_network(); });
    return true;
}

void MqttFace::stop() {
    if (stopping_.exchange(true)) return;
    quiescing_.store(true);
    for (auto &board : boards_) {
        board->stop_worker();
        board->detach();
    }
    // What the stop changed (the `safe` values) goes out first: the network
    // thread publishes what is due before `offline`.
    stop_requested_.store(true);
    wake();
    if (network_.joinable()) network_.join();
    if (std::exchange(connected_, false)) {
        for (auto &board : boards_) board->core().client_left(FaceId::mqtt);
    }
    if (client_ != nullptr) mosquitto_destroy(client_);
    client_ = nullptr;
    if (lib_initialised_) mosquitto_lib_cleanup();
    lib_initialised_ = false;
}

void MqttFace::wake() {
    if (wake_pending_.exchange(true)) return;
    const uint64_t one = 1;
    // Cannot block (non-blocking) nor fail but for a full counter, which
    // wakes the thread all the same.
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_.get(), &one, sizeof one);
}

void MqttFace::drain_wake() {
    // Read, then cleared, both before the tables are read: a value made due
    // after the clear writes again. Cleared first, a write between the clear
    // and the read would be consumed with the flag left set, and no observer
    // would ever write again.
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(wake_fd_.get(), &count, sizeof count);
    wake_pending_.store(false);
}

// ---- MqttFace: the network thread -------------------------------------------------------

void MqttFace::wait_to_retry(Clock::time_point deadline) {
    while (!stop_requested_.load()) {
        const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return;
        pollfd wake{wake_fd_.get(), POLLIN, 0};
        if (::poll(&wake, 1, static_cast<int>(left.count())) > 0) drain_wake();
    }
}

void MqttFace::run_network() {
    milliseconds pause = kFirstRetry;
    bool first = true;
    std::string last_failure;
    const auto retry_later = [&](const std::string &why) {
        if (why != last_failure)
            log("mqtt: " + config_.url + ": " + why + "; trying again, at most " +
                std::to_string(kLongestRetry.count() / 1000) + " s apart");
        last_failure = why;
        wait_to_retry(Clock::now() + pause);
        pause = std::min(pause * 2, kLongestRetry);
    };
    while (!stop_requested_.load()) {
        const int rc = first ? mosquitto_connect_async(
                                   client_, config_.host.c_str(), config_.port, kKeepAliveSeconds)
                             : mosquitto_reconnect_async(client_);
        first = false;
        if (rc != MOSQ_ERR_SUCCESS) {
            retry_later(reason(rc));
            continue;
        }
        int status = MOSQ_ERR_SUCCESS;
        while (!stop_requested_.load() && status == MOSQ_ERR_SUCCESS) {
            if (std::exchange(reset_retry_, false)) {
                pause = kFirstRetry;
                last_failure.clear();
            }
            if (connected_) send_due();
            status = turn(Clock::now() + kTurn);
        }
        if (stop_requested_.load()) break;
        retry_later(reason(status));
    }
    close_connection();
}

int MqttFace::turn(Clock::time_point deadline) {
    const int sock = mosquitto_socket(client_);
    if (sock < 0) return MOSQ_ERR_NO_CONN;
    std::array<pollfd, 2> fds{
        {{sock, static_cast<short>(POLLIN | (mosquitto_want_write(client_) ? POLLOUT : 0)), 0},
         {wake_fd_.get(), POLLIN, 0}}};
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    const int ready =
        ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready < 0 && errno != EINTR) return MOSQ_ERR_ERRNO;
    if (fds[1].revents != 0) drain_wake();
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        const int rc = mosquitto_loop_read(client_, 1);
        if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(client_) < 0)
            return rc != MOSQ_ERR_SUCCESS ? rc : MOSQ_ERR_NO_CONN;
    }
    if ((fds[0].revents & POLLOUT) != 0) {
        const int rc = mosquitto_loop_write(client_, 1);
        if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(client_) < 0)
            return rc != MOSQ_ERR_SUCCESS ? rc : MOSQ_ERR_NO_CONN;
    }
    return mosquitto_loop_misc(client_);
}

bool MqttFace::turn_until(milliseconds within, const std::function<bool()> &done) {
    const Clock::time_point deadline = Clock::now() + within;
    while (!done()) {
        if (Clock::now() >= deadline || turn(deadline) != MOSQ_ERR_SUCCESS) return false;
    }
    return true;
}

void MqttFace::close_connection() {
    if (!connected_) return;
    // What is due (the `safe` values, among others) goes out first.
    turn_until(kDrainWait, [&] { return !connected_ || send_due(); });
    if (!connected_) return;
    // `offline`, as the will would say, once the broker has taken it all.
    outbox_.push_back({topics_.status(), "offline"});
    turn_until(kOfflineWait, [&] { return !connected_ || (send_due() && in_flight_.empty()); });
    if (!connected_) return;
    // A clean end of the session, so that the broker sends no will.
    if (mosquitto_disconnect(client_) != MOSQ_ERR_SUCCESS) return;
    turn_until(kDisconnectWait, [&] { return !connected_; });
}

void MqttFace::on_connect(mosquitto *, void *self, int rc) {
    static_cast<MqttFace *>(self)->connected(rc);
}
void MqttFace::on_disconnect(mosquitto *, void *self, int rc) {
    static_cast<MqttFace *>(self)->disconnected(rc);
}
void MqttFace::on_publish(mosquitto *, void *self, int mid) {
    static_cast<MqttFace *>(self)->in_flight_.erase(mid);
}
void MqttFace::on_message(mosquitto *, void *self, const mosquitto_message *message) {
    if (message != nullptr) static_cast<MqttFace *>(self)->message(*message);
}

void MqttFace::connected(int rc) {
    if (rc != 0) {
        // Refused again after each pause: logged when the reason changes.
        if (rc != last_refusal_)
            log(std::string("mqtt: ") + config_.url +
                ": the broker refused velad: " + mosquitto_connack_string(rc));
        last_refusal_ = rc;
        return;
    }
    last_refusal_ = 0;
    reset_retry_ = true;
    log("mqtt: connected to " + config_.url);
    if (!std::exchange(connected_, true)) {
        for (auto &board : boards_) board->core().client_joined(FaceId::mqtt);
    }
    in_flight_.clear();
    outbox_.clear();
    fresh_ = true;
}

void MqttFace::disconnected(int rc) {
    if (!std::exchange(connected_, false)) return;
    for (auto &board : boards_) board->core().client_left(FaceId::mqtt);
    if (!stopping_.load())
        log("mqtt: " + config_.url + ": connection lost" +
            (rc != 0 ? ": " + reason(rc) : std::string()));
    in_flight_.clear();
}

// ---- MqttFace: what arrives ---------------------------------------------------------------

void MqttFace::message(const mosquitto_message &message) {
    if (message.topic == nullptr) return;
    const std::string_view topic = message.topic;
    const std::string_view payload(
        static_cast<const char *>(message.payload),
        message.payload == nullptr ? 0 : static_cast<size_t>(message.payloadlen));
    if (!config_.discovery.empty()) {
        if (topic == config_.discovery + "/status") {
            if (payload == "online") discovery_again_ = true;
            return;
        }
        if (starts_with(topic, config_.discovery + "/") && ends_with(topic, "/config")) {
            discovery_config(topic, message);
            return;
        }
    }
    const std::string base = config_.base + "/";
    if (!starts_with(topic, base)) return;
    const std::string_view rest = topic.substr(base.size());
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return;
    for (auto &board : boards_) {
        if (rest.substr(0, slash) == board->name()) {
            command(*board, rest.substr(slash + 1), message);
            return;
        }
    }
}

void MqttFace::command(BoardLink &board, std::string_view rest, const mosquitto_message &message) {
    const std::string topic = message.topic;
    const std::string_view payload(
        static_cast<const char *>(message.payload),
        message.payload == nullptr ? 0 : static_cast<size_t>(message.payloadlen));
    if (message.retain) {
        refuse(topic, "a retained command is not carried out (publish commands without retain)");
        return;
    }
    const std::optional<CommandTarget> target = parse_command_topic(rest);
    if (!target) {
        refuse(topic, "not a command topic: use portN/set or portN/bitK/set");
        return;
    }
    if (!board.is_output(target->port)) {
        refuse(topic,
               "port " + std::to_string(target->port) + " is not among the outputs of board " +
                   board.name());
        return;
    }
    if (target->bit < 0) {
        const std::optional<int> value = parse_byte_payload(payload);
        if (!value) {
            refuse(topic, "bad payload " + shown(payload) + ": give 0 to 255, or 0x00 to 0xff");
            return;
        }
        board.add_byte_command(target->port, *value);
        return;
    }
    const std::optional<BitAction> action = parse_bit_payload(payload);
    if (!action) {
        refuse(topic, "bad payload " + shown(payload) + ": give ON, OFF or TOGGLE");
        return;
    }
    board.add_bit_command(target->port, target->bit, *action);
}

// A config topic under one of velad's own node ids: one that is not among
// the entities of now, and not already removed, is removed.
void MqttFace::discovery_config(std::string_view topic, const mosquitto_message &message) {
    if (message.payloadlen <= 0 || entity_topics_.count(std::string(topic)) != 0) return;
    // PREFIX/COMPONENT/NODE/OBJECT/config
    std::string_view rest = topic.substr(config_.discovery.size() + 1);
    const size_t first = rest.find('/');
    if (first == std::string_view::npos) return;
    rest.remove_prefix(first + 1);
    const std::string_view node = rest.substr(0, rest.find('/'));
    const bool ours = std::any_of(boards_.begin(), boards_.end(), [&](const auto &board) {
        return node == discovery_node(board->name());
    });
    if (!ours) return;
    if (stale_entities_.size() >= kStaleEntities) return;
    stale_entities_.emplace(topic);
}

void MqttFace::refuse(const std::string &topic, const std::string &why) {
    const Clock::time_point now = Clock::now();
    {
        std::lock_guard<std::mutex> hold(refusal_lock_);
        const auto found = refusals_.find(topic);
        if (found != refusals_.end()) {
            if (now - found->second < kRefusalLogPeriod) return;
            found->second = now;
        } else {
            if (refusals_.size() >= kRefusalTopics) {
                std::erase_if(refusals_, [&](const auto &entry) {
                    return now - entry.second >= kRefusalLogPeriod;
                });
            }
            // Still full: too many topics refused within the minute; this
            // one goes unlogged rather than the table growing.
            if (refusals_.size() >= kRefusalTopics) return;
            refusals_.emplace(topic, now);
        }
    }
    log("mqtt: " + topic + ": " + why + " (changed nothing; logged once a minute per topic)");
}

// ---- MqttFace: publishing -----------------------------------------------------------------

bool MqttFace::subscribe_all() {
    std::vector<std::string> filters;
    for (const auto &board : boards_) {
        for (std::string &filter : topics_.command_filters(board->name()))
            filters.push_back(std::move(filter));
        if (!config_.discovery.empty())
            filters.push_back(discovery_filter(config_.discovery, board->name()));
    }
    if (!config_.discovery.empty()) filters.push_back(config_.discovery + "/status");
    for (const std::string &filter : filters) {
        const int rc = mosquitto_subscribe(client_, nullptr, filter.c_str(), kQos);
        if (rc != MOSQ_ERR_SUCCESS) {
            log("mqtt: cannot subscribe to " + filter + ": " + mosquitto_strerror(rc));
            return false;
        }
    }
    return true;
}

// Takes what is due from the tables. Called only once the outbox is empty,
// so the outbox never holds more than one round of every topic.
void MqttFace::fill_outbox() {
    const bool fresh = std::exchange(fresh_, false);
    const bool discovery = std::exchange(discovery_again_, false) || fresh;
    // Cut short, it is done again in full at the next connection.
    if (fresh && !subscribe_all()) return;
    if (fresh) outbox_.push_back({topics_.status(), "online"});
    for (auto &board : boards_) {
        for (Outgoing &message : board->take_due(fresh)) outbox_.push_back(std::move(message));
    }
    if (discovery) {
        for (const DiscoveryEntity &entity : entities_)
            outbox_.push_back({entity.topic, entity.payload});
    }
    for (const std::string &topic : stale_entities_) {
        log("mqtt: removing " + topic + ": no longer configured");
        outbox_.push_back({topic, ""});
    }
    stale_entities_.clear();
}

bool MqttFace::send_due() {
    if (outbox_.empty()) fill_outbox();
    while (!outbox_.empty() && in_flight_.size() < kInFlight) {
        const Outgoing &message = outbox_.front();
        int mid = -1;
        // Not threaded: written to the socket now, as far as it takes it
        // without blocking; the rest when the socket is writable again.
        const int rc = mosquitto_publish(client_,
                                         &mid,
                                         message.topic.c_str(),
                                         static_cast<int>(message.payload.size()),
                                         message.payload.data(),
                                         kQos,
                                         true);
        // Lost: the next connection publishes everything afresh.
        if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) return false;
        if (rc == MOSQ_ERR_SUCCESS) in_flight_.insert(mid);
        outbox_.pop_front();
    }
    return outbox_.empty();
}

}  // namespace

std::unique_ptr<Face> make_mqtt_face(const Config &config, Server &server) {
    const auto *section = config.face<MqttConfig>("mqtt");
    if (section == nullptr) return nullptr;
    return std::make_unique<MqttFace>(*section, server);
}

}  // namespace velad
