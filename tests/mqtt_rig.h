// mqtt_rig.h - a real mosquitto broker for tests and benchmarks, started on
// a free loopback port with a configuration file of its own (no
// persistence), and an MQTT client (libmosquitto) that records what it
// receives and lets the caller wait for it. Needs no test framework, so
// that the benchmarks use it too.
#ifndef VELA_TESTS_MQTT_RIG_H
#define VELA_TESTS_MQTT_RIG_H

#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace mqttrig {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline constexpr const char *kBrokerProgram = "/usr/sbin/mosquitto";

// A loopback port that was free a moment ago.
inline int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

inline bool port_accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// mosquitto on 127.0.0.1:port(), logging to DIR/mosquitto.log. Stopped by
// SIGTERM at destruction; stop() and start() again keep the port (and, with
// no persistence, lose every retained message, as a restarted broker does).
class Broker {
   public:
    // `extra`: more lines of mosquitto's configuration.
    explicit Broker(const std::string &dir, const std::string &extra = "")
        : dir_(dir), port_(free_loopback_port()) {
        std::ofstream(dir_ + "/mosquitto.conf")
            << "listener " << port_ << " 127.0.0.1\n"
            << "allow_anonymous true\n"
            << "persistence false\n"
            << "log_dest stderr\n"
            << "log_type error\nlog_type warning\nlog_type notice\n"
            << extra;
        start();
    }
    ~Broker() { stop(); }
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    int port() const { return port_; }
    // Freezes (SIGSTOP) and thaws the broker: frozen, it keeps its
    // connections open but reads and answers nothing, like a stalled host.
    void freeze() {
        if (pid_ > 0) ::kill(pid_, SIGSTOP);
    }
    void thaw() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
    }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

    // Starts the broker and waits (at most `limit`) until it takes
    // connections. Throws std::runtime_error when it does not.
    void start(milliseconds limit = milliseconds(20000)) {
        if (pid_ > 0) return;
        const std::string config = dir_ + "/mosquitto.conf";
        const std::string log = dir_ + "/mosquitto.log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(
            &actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        std::vector<std::string> args = {kBrokerProgram, "-c", config};
        std::vector<char *> argv;
        for (std::string &arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, kBrokerProgram, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error(std::string("cannot start mosquitto: ") + std::strerror(rc));
        }
        const auto deadline = Clock::now() + limit;
        auto pause = milliseconds(2);
        while (!port_accepts(port_)) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("mosquitto ended at start; see " + log);
            }
            if (Clock::now() >= deadline)
                throw std::runtime_error("mosquitto did not start listening");
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, milliseconds(50));
        }
    }

    // SIGTERM, and waits for the broker to end (SIGKILL after 10 s).
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + milliseconds(10000);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) != pid_) {
            if (Clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(milliseconds(5));
        }
        pid_ = -1;
    }

   private:
    std::string dir_;
    int port_;
    pid_t pid_ = -1;
};

// One message as a client received it.
struct Message {
    std::string topic;
    std::string payload;
    bool retain = false;
    Clock::time_point at;
};

// A libmosquitto client with its own network thread. Every message
// received is recorded (in order) and the latest per topic kept; waits
// sleep on a condition variable woken by each message.
class Client {
   public:
    // Connects to 127.0.0.1:port; throws std::runtime_error when it cannot.
    explicit Client(int port, const std::string &id = "") {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(id.empty() ? nullptr : id.c_str(), true, this);
        if (mosq_ == nullptr) throw std::runtime_error("mosquitto_new failed");
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_connect_callback_set(mosq_, [](mosquitto *, void *self, int rc) {
            static_cast<Client *>(self)->event([&](Client &c) { c.connack_ = rc; });
        });
        mosquitto_message_callback_set(mosq_,
                                       [](mosquitto *, void *self, const mosquitto_message *m) {
                                           static_cast<Client *>(self)->received(*m);
                                       });
        mosquitto_subscribe_callback_set(
            mosq_, [](mosquitto *, void *self, int mid, int, const int *) {
                static_cast<Client *>(self)->event([&](Client &c) { c.acked_.insert(mid); });
            });
        mosquitto_publish_callback_set(mosq_, [](mosquitto *, void *self, int mid) {
            static_cast<Client *>(self)->event([&](Client &c) { c.acked_.insert(mid); });
        });
        if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
            mosquitto_destroy(mosq_);
            throw std::runtime_error("cannot connect to the broker on port " +
                                     std::to_string(port));
        }
        if (!wait([&] { return connack_ == 0; }, milliseconds(20000))) {
            shut();
            throw std::runtime_error("the broker did not accept the client");
        }
    }
    ~Client() { shut(); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Called on the network thread for each message, before it is recorded.
    void on_message(std::function<void(const Message &)> hook) {
        std::lock_guard<std::mutex> hold(lock_);
        hook_ = std::move(hook);
    }

    // Subscribes (QoS 1) and waits for the broker's acknowledgement.
    bool subscribe(const std::string &filter, milliseconds limit = milliseconds(20000)) {
        int mid = -1;
        if (mosquitto_subscribe(mosq_, &mid, filter.c_str(), 1) != MOSQ_ERR_SUCCESS) return false;
        return wait([&] { return acked_.count(mid) != 0; }, limit);
    }

    // Publishes; the message id, or -1. With `wait_ack`, waits for the
    // broker to take a QoS 1 message.
    int publish(const std::string &topic,
                const std::string &payload,
                bool retain = false,
                int qos = 1,
                bool wait_ack = true) {
        int mid = -1;
        if (mosquitto_publish(mosq_,
                              &mid,
                              topic.c_str(),
                              static_cast<int>(payload.size()),
                              payload.data(),
                              qos,
                              retain) != MOSQ_ERR_SUCCESS)
            return -1;
        if (wait_ack && qos > 0 && !wait_acked(mid)) return -1;
        return mid;
    }
    bool wait_acked(int mid, milliseconds limit = milliseconds(20000)) {
        return wait([&] { return acked_.count(mid) != 0; }, limit);
    }

    // Waits until `done` holds over what was received (called under the
    // client's lock); whether it held within `limit`.
    bool wait_until(const std::function<bool(const Client &)> &done,
                    milliseconds limit = milliseconds(20000)) {
        return wait([&] { return done(*this); }, limit);
    }
    // Waits for a message on `topic` with `payload` among those received.
    bool wait_for(const std::string &topic,
                  const std::string &payload,
                  milliseconds limit = milliseconds(20000)) {
        return wait([&] { return latest_unlocked(topic) == payload; }, limit);
    }

    std::optional<std::string> latest(const std::string &topic) const {
        std::lock_guard<std::mutex> hold(lock_);
        return latest_unlocked(topic);
    }
    // The latest message per topic, and every message in order (copies).
    std::map<std::string, Message> latest_all() const {
        std::lock_guard<std::mutex> hold(lock_);
        return latest_;
    }
    std::vector<Message> messages() const {
        std::lock_guard<std::mutex> hold(lock_);
        return messages_;
    }
    size_t count(const std::string &topic) const {
        std::lock_guard<std::mutex> hold(lock_);
        size_t n = 0;
        for (const Message &m : messages_) n += m.topic == topic;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> hold(lock_);
        messages_.clear();
        latest_.clear();
    }

    // For wait_until's condition: under the client's lock already.
    std::optional<std::string> latest_unlocked(const std::string &topic) const {
        const auto found = latest_.find(topic);
        if (found == latest_.end()) return std::nullopt;
        return found->second.payload;
    }
    const std::map<std::string, Message> &latest_unlocked() const { return latest_; }

   private:
    template <class Change>
    void event(Change change) {
        std::lock_guard<std::mutex> hold(lock_);
        change(*this);
        wake_.notify_all();
    }

    void received(const mosquitto_message &m) {
        Message message;
        message.at = Clock::now();
        message.topic = m.topic;
        if (m.payload != nullptr)
            message.payload.assign(static_cast<const char *>(m.payload),
                                   static_cast<size_t>(m.payloadlen));
        message.retain = m.retain;
        std::lock_guard<std::mutex> hold(lock_);
        if (hook_) hook_(message);
        latest_[message.topic] = message;
        messages_.push_back(std::move(message));
        wake_.notify_all();
    }

    bool wait(const std::function<bool()> &done, milliseconds limit) {
        std::unique_lock<std::mutex> hold(lock_);
        return wake_.wait_for(hold, limit, done);
    }

    void shut() {
        if (mosq_ == nullptr) return;
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
        mosquitto_lib_cleanup();
    }

    mosquitto *mosq_ = nullptr;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    int connack_ = -1;
    std::set<int> acked_;
    std::function<void(const Message &)> hook_;
    std::vector<Message> messages_;
    std::map<std::string, Message> latest_;
};

}  // namespace mqttrig

#endif
