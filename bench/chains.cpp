// Figure i: the request round trip over ser2net, raw TCP (tcp://) and
// RFC 2217 (rfc2217://), beside the direct pseudo-terminal, in one run.
// ser2net serves the pseudo-terminal of one velasim, with chardelay off
// (its default delay batches bytes and adds milliseconds to every answer);
// every contender talks to that one emulator, in turn, in short rounds.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "figures.h"
#include "floor.h"
#include "ser2net_rig.h"

namespace bench {
namespace {

// ser2net takes a moment to let go of the device after a client leaves and
// turns a new client away meanwhile: a few tries.
std::unique_ptr<Board> open_board(const std::string &address) {
    for (int attempt = 0;; ++attempt) {
        try {
            return std::make_unique<Board>(address, B38400);
        } catch (const std::runtime_error &) {
            if (attempt >= 50) throw;
            sleep_ms(20);
        }
    }
}

std::vector<double> library_trips(const std::string &address, int count, int warmup) {
    const auto board = open_board(address);
    return input_round_trips(board->get(), count, warmup);
}

// The plain loop over the raw TCP accepter: a socket, "I2" written, the
// answer read up to its CR.
std::vector<double> plain_tcp_trips(uint16_t port, int count, int warmup) {
    for (int attempt = 0;; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = velasim::loopback_address(port);
        if (fd < 0 ||
            ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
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
            if (::send(fd, "I2\r", 3, MSG_NOSIGNAL) != 3)
                throw std::runtime_error("send to ser2net failed");
            std::string answer;
            char buffer[64];
            while (answer.find('\r') == std::string::npos) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    refused = i == 0;  // turned away while the previous client was closing
                    if (!refused)
                        throw std::runtime_error(
                            "no answer through ser2net (round trip " + std::to_string(i) + ": " +
                            (n == 0 ? std::string("connection closed") : std::strerror(errno)) +
                            ")");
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

void round_trip_chains(const Config &config, Table &table) {
    table.section(
        "i. Request round trip over ser2net (chardelay: false) in front of velasim, beside the direct pty");
    ExternalEmulator emulator(config.velasim, {}, config.emulator_cpu(), kPortValue);
    wait_for_port_value(emulator.path(), kPortValue);
    velasim::Ser2netRig server;
    try {
        server.start(emulator.path(), 38400);
    } catch (const std::exception &e) {
        table.add(Row().figure("   skipped").yardstick(std::string("ser2net: ") + e.what()));
        return;
    }
    // Whether this library opens network lines at all.
    bool remote = true;
    try {
        open_board(server.raw_address());
    } catch (const std::exception &e) {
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
            if (!server.wait_until_device_free())
                throw std::runtime_error("ser2net keeps the device open");
            switch ((r + k) % 4) {
                case 0:
                    settle_line();
                    append_to(direct, library_trips(emulator.path(), count, warmup));
                    break;
                case 1:
                    if (remote) append_to(raw, library_trips(server.raw_address(), count, warmup));
                    break;
                case 2:
                    if (remote)
                        append_to(telnet, library_trips(server.telnet_address(), count, warmup));
                    break;
                default:
                    append_to(plain, plain_tcp_trips(server.raw_port(), count, warmup));
                    break;
            }
        }
    }
    const Summary d = summarize(direct);
    table.add(Row().figure("   library, direct pty").value(time_cells(d)));
    const Summary p = summarize(plain);
    auto chain_row = [&](const std::string &name, const std::vector<double> &samples) {
        const Summary s = summarize(samples);
        table.add(Row().figure(name).times(s, "library, direct pty", d));
        table.add(Row()
                      .yardstick("floor: plain loop on a TCP socket to ser2net")
                      .yard_value(time_cells(p))
                      .ratio(s.median / p.median));
    };
    if (remote) {
        chain_row("   library, tcp:// through ser2net", raw);
        chain_row("   library, rfc2217:// through ser2net", telnet);
    } else {
        table.add(Row().figure("   plain loop, TCP socket to ser2net").value(time_cells(p)));
    }
    table.note(
        "i: ser2net " +
        std::string("serves velasim's pty on 127.0.0.1, raw TCP and telnet(rfc2217) accepters, "
                    "chardelay false; contenders interleaved in ") +
        std::to_string(rounds) + " rounds of " + std::to_string(count));
}

}  // namespace bench
