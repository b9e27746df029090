// ser2net_rig.h - ser2net in front of a pseudo-terminal (an emulator's),
// for tests and benchmarks that reach the board over the network.
//
// A Ser2netRig writes a configuration into a scratch directory with three
// accepters for one device: raw TCP and telnet with the COM-PORT option
// (RFC 2217) on 127.0.0.1, and a raw unix-domain socket in the scratch
// directory, all with chardelay off (ser2net would otherwise hold each byte
// from the device back for a while to batch it with the next). It runs ser2net in the foreground on
// it,
//   ser2net -n -d -c <scratch>/ser2net.yaml
// with standard output and error in <scratch>/log, and stops it by its
// process id. ser2net is found on PATH.
//
// Header-only, for Linux: whether ser2net listens and whether it holds the
// device are read from /proc. Not thread-safe: one thread drives a rig.
#ifndef VELA_SER2NET_RIG_H
#define VELA_SER2NET_RIG_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char **environ;

namespace velasim {

// `port` of 127.0.0.1.
inline sockaddr_in loopback_address(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// `count` different ports of 127.0.0.1 that nothing listens on now (the
// kernel's choice; each is held until all are chosen). Throws
// std::runtime_error when there are none.
inline std::vector<uint16_t> unused_ports(size_t count) {
    std::vector<int> held;
    std::vector<uint16_t> ports;
    auto release = [&held] {
        for (int fd : held) ::close(fd);
    };
    for (size_t i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) held.push_back(fd);
        sockaddr_in address = loopback_address(0);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            release();
            throw std::runtime_error("cannot find a free port on 127.0.0.1");
        }
        ports.push_back(ntohs(address.sin_port));
    }
    release();
    return ports;
}

// Whether a socket listens on `port` of 127.0.0.1, from the kernel's table:
// a probing connection would make ser2net open the device and turn the
// next client away while it closes it again.
inline bool listens_on(uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A") return true;
    }
    return false;
}

// Whether a unix-domain socket listens at `path`, from the kernel's table
// (for the same reason as above).
inline bool listens_at(const std::string &path) {
    std::ifstream table("/proc/net/unix");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, refs, protocol, flags, type, state, inode, name;
        fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> name;
        // __SO_ACCEPTCON in the flags: the socket listens.
        if (name == path && flags == "00010000") return true;
    }
    return false;
}

// Polls `done` (from every 200 us up to every 20 ms) until it holds or
// `limit` has passed; returns its last answer.
inline bool poll_until(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::microseconds(200);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(20)) pause *= 2;
    }
    return true;
}

class Ser2netRig {
   public:
    Ser2netRig() = default;
    ~Ser2netRig() {
        stop();
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    Ser2netRig(const Ser2netRig &) = delete;
    Ser2netRig &operator=(const Ser2netRig &) = delete;

    // Writes the configuration for `device`, its line set to `baud` 8N1, and
    // starts ser2net; returns once every accepter listens. Throws
    // std::runtime_error when ser2net cannot start, ends, or does not listen
    // within 10 s (log() then tells why). Once per rig; restart() after stop().
    void start(const std::string &device, int baud) {
        if (!dir_.empty()) throw std::logic_error("Ser2netRig::start: already started once");
        char scratch[] = "/tmp/ser2net_rig.XXXXXX";
        if (::mkdtemp(scratch) == nullptr)
            throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
        dir_ = scratch;
        device_ = device;
        const std::vector<uint16_t> ports = unused_ports(2);
        raw_port_ = ports[0];
        telnet_port_ = ports[1];
        const std::string line = std::to_string(baud) + "n81";
        std::ofstream(config_path())
            << accepter("raw", "tcp,127.0.0.1," + std::to_string(raw_port_), line)
            << accepter(
                   "rfc2217", "telnet(rfc2217),tcp,127.0.0.1," + std::to_string(telnet_port_), line)
            << accepter("unix", "unix," + socket_path(), line);
        launch();
    }

    // Starts ser2net again after stop(), on the same ports and device. Throws
    // as start().
    void restart() {
        if (dir_.empty()) throw std::logic_error("Ser2netRig::restart: never started");
        stop();
        launch();
    }

    // Stops ser2net (SIGTERM; its connections close) and waits for its end.
    // Nothing when it does not run.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        reap();
    }

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    uint16_t raw_port() const { return raw_port_; }
    uint16_t telnet_port() const { return telnet_port_; }
    std::string raw_address() const { return "tcp://127.0.0.1:" + std::to_string(raw_port_); }
    std::string telnet_address() const {
        return "rfc2217://127.0.0.1:" + std::to_string(telnet_port_);
    }
    std::string unix_address() const { return "unix://" + socket_path(); }

    // What ser2net has written since it was last started.
    std::string log() const {
        std::ifstream in(log_path());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Whether ser2net has the device open now. It holds it from a client's
    // connection until a moment after the client leaves, and reads it
    // meanwhile: a direct user of the pty would lose answers to it.
    bool holds_device() const {
        if (pid_ <= 0) return false;
        std::error_code error;
        for (const auto &entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", error)) {
            std::error_code link_error;
            if (std::filesystem::read_symlink(entry.path(), link_error).string() == device_)
                return true;
        }
        return false;
    }

    // Waits until ser2net no longer holds the device, for at most `limit`;
    // false when it still does.
    bool wait_until_device_free(
        std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
        return poll_until([this] { return !holds_device(); }, limit);
    }

   private:
    std::string config_path() const { return dir_ + "/ser2net.yaml"; }
    std::string log_path() const { return dir_ + "/log"; }
    std::string socket_path() const { return dir_ + "/board.sock"; }

    // One connection: the accepter `where` (e.g. "tcp,127.0.0.1,3000") in
    // front of the device, its line set to `line` (e.g. "9600n81").
    std::string accepter(const std::string &name,
                         const std::string &where,
                         const std::string &line) const {
        return "connection: &" + name + "\n  accepter: " + where + "\n  connector: serialdev," +
               device_ + "," + line + ",local\n  options:\n    chardelay: false\n";
    }

    void launch() {
        const std::string config = config_path();
        const std::string log_file = log_path();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(
            &actions, STDOUT_FILENO, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        const char *argv[] = {"ser2net", "-n", "-d", "-c", config.c_str(), nullptr};
        const int rc =
            ::posix_spawnp(&pid_, "ser2net", &actions, nullptr, const_cast<char **>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error(std::string("cannot start ser2net: ") + std::strerror(rc));
        }
        int status = 0;
        bool ended = false;
        const bool listening = poll_until(
            [&] {
                ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
                return ended || (listens_on(raw_port_) && listens_on(telnet_port_) &&
                                 listens_at(socket_path()));
            },
            std::chrono::milliseconds(10000));
        if (ended) {
            pid_ = -1;
            throw std::runtime_error("ser2net ended at once (" + describe(status) + ")");
        }
        if (!listening) throw std::runtime_error("ser2net does not listen");
    }

    void reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    static std::string describe(int status) {
        if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
        if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
        return "status " + std::to_string(status);
    }

    std::string dir_;
    std::string device_;
    uint16_t raw_port_ = 0;
    uint16_t telnet_port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace velasim

#endif
