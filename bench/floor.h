// floor.h - the yardsticks that are code: the cheapest possible exchange on
// the same pseudo-terminal (a plain descriptor, no library), and the same
// exchange written as a short pyserial script.
#ifndef VELA_BENCH_FLOOR_H
#define VELA_BENCH_FLOOR_H

#include <termios.h>

#include "child.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// The serial line as the plainest program would use it: raw 8N1 at
// `speed`, blocking reads that give up after `timeout_tenths` tenths of a
// second without a byte.
class RawLine {
   public:
    RawLine(const std::string &path, speed_t speed, cc_t timeout_tenths = 10);
    ~RawLine();
    RawLine(const RawLine &) = delete;
    RawLine &operator=(const RawLine &) = delete;

    // One write of the whole command; throws on failure.
    void write_all(std::string_view bytes);
    // Reads a byte at a time up to and including CR; throws on a time-out.
    std::string read_line();
    int fd() const { return fd_; }

   private:
    int fd_ = -1;
};

// Sends "I2" until the answer carries `value`, for at most a few seconds:
// an emulator in another process takes its control lines in its own time.
void wait_for_port_value(const std::string &path, int value);

// One round of round trips of "I2\r" written in Python with pyserial.
struct PyserialRound {
    std::vector<double> samples_ns;
    int64_t cpu_ns = 0;  // the interpreter's CPU time over the measured trips
    long wakeups = 0;    // its voluntary context switches over them
};

// The pyserial script as one long-lived process (bench/pyserial_roundtrip.py):
// started once, asked for one round at a time, so that the interpreter's
// start and warm-up are never measured.
class PyserialServer {
   public:
    // `cpu` >= 0 pins the interpreter to that processor. When the interpreter
    // or pyserial is missing the server is unavailable, with the reason.
    PyserialServer(const std::string &python, const std::string &script, int cpu);
    ~PyserialServer();
    PyserialServer(const PyserialServer &) = delete;
    PyserialServer &operator=(const PyserialServer &) = delete;

    const std::string &unavailable() const { return unavailable_; }
    // One round in `style` ("read" or "read_until"); throws on failure.
    PyserialRound round(
        const std::string &style, const std::string &device, int baud, int count, int warmup);

   private:
    std::unique_ptr<Child> child_;
    std::string unavailable_;
};

}  // namespace bench

#endif
