// floor.h - the yardsticks that are code: the cheapest possible exchange on
// the same pseudo-terminal (a plain descriptor, no library), and the same
// exchange written as a short pyserial script.
#ifndef VELA_BENCH_FLOOR_H
#define VELA_BENCH_FLOOR_H

#include <termios.h>

#include <string>
#include <string_view>
#include <vector>

namespace bench {

// The serial line as the plainest program would use it: raw 8N1 at
// `speed`, blocking reads that give up after `timeout_tenths` tenths of a
// second without a byte.
class RawLine {
 public:
  RawLine(const std::string& path, speed_t speed, cc_t timeout_tenths = 10);
  ~RawLine();
  RawLine(const RawLine&) = delete;
  RawLine& operator=(const RawLine&) = delete;

  // One write of the whole command; throws on failure.
  void write_all(std::string_view bytes);
  // Reads a byte at a time up to and including CR; throws on a time-out.
  std::string read_line();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Round trips of "I2\r" as written in Python with pyserial. `available` is
// false, with the reason in `note`, where the interpreter or pyserial is
// missing; the samples are nanoseconds.
struct PyserialRun {
  bool available = false;
  std::string note;
  std::vector<double> samples_ns;
};
PyserialRun run_pyserial(const std::string& python, const std::string& script, const std::string& device,
                         int baud, int count, int warmup);

}  // namespace bench

#endif
