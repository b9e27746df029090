// Figure i: the request round trip over ser2net, raw TCP (tcp://) and
// RFC 2217 (rfc2217://), beside the direct pseudo-terminal, in one run.
// ser2net serves the pseudo-terminal of one velasim, with chardelay off
// (its default delay batches bytes and adds milliseconds to every answer);
// every contender talks to that one emulator, in turn, in short rounds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "figures.h"
#include "floor.h"

namespace bench {
namespace {

constexpr int kPortValue = 0x5a;

// A port on 127.0.0.1 that nothing listens on now (the kernel's choice).
uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free port on 127.0.0.1");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// Whether something listens on 127.0.0.1:port, from the kernel's table (a
// probe connection would make ser2net open the device).
bool listens_on(uint16_t port) {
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

// ser2net in the foreground with a configuration in a scratch directory,
// both accepters on 127.0.0.1 in front of `device`.
class Ser2net {
 public:
  explicit Ser2net(const std::string& device) {
    char scratch[] = "/tmp/vela_bench_ser2net.XXXXXX";
    if (::mkdtemp(scratch) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = scratch;
    raw_port_ = unused_port();
    telnet_port_ = unused_port();
    const std::string config = dir_ + "/ser2net.yaml";
    std::ofstream(config) << accepter("raw", "tcp", raw_port_, device)
                          << accepter("rfc2217", "telnet(rfc2217),tcp", telnet_port_, device);
    child_ = std::make_unique<Child>(std::vector<std::string>{"ser2net", "-n", "-d", "-c", config}, -1,
                                     dir_ + "/log");
    const int64_t deadline = now_ns() + 10'000'000'000;
    while (!(listens_on(raw_port_) && listens_on(telnet_port_))) {
      if (now_ns() > deadline) throw std::runtime_error("ser2net does not listen");
      sleep_ms(20);
    }
  }
  ~Ser2net() {
    child_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;

  std::string raw_address() const { return "tcp://127.0.0.1:" + std::to_string(raw_port_); }
  std::string telnet_address() const { return "rfc2217://127.0.0.1:" + std::to_string(telnet_port_); }
  uint16_t raw_port() const { return raw_port_; }

  // Waits (a few seconds at most) until ser2net has closed `device` after
  // its last client: while it holds the device it reads it, and a direct
  // user of the pty would lose answers to it.
  void wait_until_device_free(const std::string& device) const {
    const std::string fds = "/proc/" + std::to_string(child_->pid()) + "/fd";
    const int64_t deadline = now_ns() + 5'000'000'000;
    while (now_ns() < deadline) {
      bool held = false;
      std::error_code error;
      for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
        std::error_code link_error;
        if (std::filesystem::read_symlink(entry.path(), link_error).string() == device) held = true;
      }
      if (!held) return;
      sleep_ms(5);
    }
    throw std::runtime_error("ser2net keeps the device open");
  }

 private:
  static std::string accepter(const std::string& name, const std::string& kind, uint16_t port,
                              const std::string& device) {
    return "connection: &" + name + "\n  accepter: " + kind + ",127.0.0.1," + std::to_string(port) +
           "\n  connector: serialdev," + device + ",38400n81,local\n  options:\n    chardelay: false\n";
  }

  std::string dir_;
  uint16_t raw_port_ = 0;
  uint16_t telnet_port_ = 0;
  std::unique_ptr<Child> child_;
};

// ser2net takes a moment to let go of the device after a client leaves and
// turns a new client away meanwhile: a few tries.
std::unique_ptr<Board> open_board(const std::string& address) {
  for (int attempt = 0;; ++attempt) {
    try {
      return std::make_unique<Board>(address, B38400);
    } catch (const std::runtime_error&) {
      if (attempt >= 50) throw;
      sleep_ms(20);
    }
  }
}

std::vector<double> library_trips(const std::string& address, int count, int warmup) {
  auto board = open_board(address);
  std::vector<double> samples;
  for (int i = 0; i < warmup + count; ++i) {
    int value = 0;
    const int64_t start = now_ns();
    check(ser_vela_input_byte(board->get(), 2, &value), "ser_vela_input_byte");
    const int64_t end = now_ns();
    if (value != kPortValue) throw std::runtime_error("input_byte read a wrong value");
    if (i >= warmup) samples.push_back(static_cast<double>(end - start));
  }
  return samples;
}

// The plain loop over the raw TCP accepter: a socket, "I2" written, the
// answer read up to its CR.
std::vector<double> plain_tcp_trips(uint16_t port, int count, int warmup) {
  for (int attempt = 0;; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (fd >= 0) ::close(fd);
      if (attempt >= 50) throw std::runtime_error("cannot connect to ser2net");
      sleep_ms(20);
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::vector<double> samples;
    bool refused = false;
    for (int i = 0; i < warmup + count && !refused; ++i) {
      const int64_t start = now_ns();
      if (::send(fd, "I2\r", 3, MSG_NOSIGNAL) != 3) throw std::runtime_error("send to ser2net failed");
      std::string answer;
      char buffer[64];
      while (answer.find('\r') == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          refused = i == 0;  // turned away while the previous client was closing
          if (!refused)
            throw std::runtime_error("no answer through ser2net (round trip " + std::to_string(i) + ": " +
                                     (n == 0 ? std::string("connection closed") : std::strerror(errno)) + ")");
          break;
        }
        answer.append(buffer, static_cast<size_t>(n));
      }
      const int64_t end = now_ns();
      if (!refused && i >= warmup) samples.push_back(static_cast<double>(end - start));
    }
    ::close(fd);
    if (!refused) return samples;
    if (attempt >= 50) throw std::runtime_error("ser2net keeps turning the plain loop away");
    sleep_ms(20);
  }
}

}  // namespace

void round_trip_chains(const Config& config, Table& table) {
  table.section("i. Request round trip over ser2net (chardelay: false) in front of velasim, beside the direct pty");
  ExternalEmulator emulator(config.velasim, {}, config.emulator_cpu(), kPortValue);
  wait_for_port_value(emulator.path(), kPortValue);
  std::unique_ptr<Ser2net> server;
  try {
    server = std::make_unique<Ser2net>(emulator.path());
  } catch (const std::exception& e) {
    table.add({"   skipped", "", "", std::string("ser2net: ") + e.what(), "", "", "", ""});
    return;
  }
  // Whether this library opens network lines at all.
  bool remote = true;
  try {
    open_board(server->raw_address());
  } catch (const std::exception& e) {
    remote = false;
    table.note(std::string("i: the library rows over ser2net skipped: ") + e.what());
  }
  const int rounds = config.reps(30);
  const int count = 40;
  const int warmup = 3;
  std::vector<double> direct, raw, telnet, plain;
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 4; ++k) {
      // Both accepters and the direct user share one device: each round
      // starts once the previous user has let go of it.
      server->wait_until_device_free(emulator.path());
      switch ((r + k) % 4) {
        case 0:
          settle_line();
          append_to(direct, library_trips(emulator.path(), count, warmup));
          break;
        case 1:
          if (remote) append_to(raw, library_trips(server->raw_address(), count, warmup));
          break;
        case 2:
          if (remote) append_to(telnet, library_trips(server->telnet_address(), count, warmup));
          break;
        default:
          append_to(plain, plain_tcp_trips(server->raw_port(), count, warmup));
          break;
      }
    }
  }
  const Summary d = summarize(direct);
  table.add({"   library, direct pty", format_time_ns(d.median), tail_time(d), "", "", "", "", ""});
  const Summary p = summarize(plain);
  auto chain_row = [&](const std::string& name, const std::vector<double>& samples) {
    const Summary s = summarize(samples);
    table.add({name, format_time_ns(s.median), tail_time(s), "library, direct pty", format_time_ns(d.median),
               tail_time(d), format_ratio(s.median / d.median), ""});
    table.add({"", "", "", "floor: plain loop on a TCP socket to ser2net", format_time_ns(p.median), tail_time(p),
               format_ratio(s.median / p.median), ""});
  };
  if (remote) {
    chain_row("   library, tcp:// through ser2net", raw);
    chain_row("   library, rfc2217:// through ser2net", telnet);
  } else {
    table.add({"   plain loop, TCP socket to ser2net", format_time_ns(p.median), tail_time(p), "", "", "", "", ""});
  }
  table.note("i: ser2net " + std::string("serves velasim's pty on 127.0.0.1, raw TCP and telnet(rfc2217) accepters, "
             "chardelay false; contenders interleaved in ") + std::to_string(rounds) + " rounds of " +
             std::to_string(count));
}

}  // namespace bench
