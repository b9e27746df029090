// pty_link.h - the pseudo-terminal that stands in for the serial line.
#ifndef VELA_SIM_PTY_LINK_H
#define VELA_SIM_PTY_LINK_H

#include <string>

namespace velasim {

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// The master of a new pseudo-terminal, raw, non-blocking, plus a slave
// descriptor of our own: while we hold it, the host closing its side never
// turns the master into a hung-up descriptor that poll() reports for ever,
// and the slave's settings (the speed the host chose) stay readable.
class PtyLink {
 public:
  // Opens the pair and, if `link` is not empty, makes a symbolic link to the
  // slave (replacing a stale symbolic link). Throws std::runtime_error.
  explicit PtyLink(const std::string& link);
  ~PtyLink();
  PtyLink(const PtyLink&) = delete;
  PtyLink& operator=(const PtyLink&) = delete;

  int master() const { return master_.get(); }
  const std::string& path() const { return path_; }
  bool is_open() const { return master_.valid(); }
  // Bits per second that the slave's settings ask for; 0 when unknown.
  unsigned baud() const;
  // Unplugs: closes both descriptors (the device path vanishes) and removes the link.
  void close();

 private:
  void make_link();
  void remove_link();

  UniqueFd master_;
  UniqueFd own_slave_;
  std::string path_;
  std::string link_;
};

// Bits per second of a termios speed code; 0 for B0 or an unknown code.
unsigned baud_of_speed_code(unsigned code);

}  // namespace velasim

#endif
