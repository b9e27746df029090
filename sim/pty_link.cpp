#include "pty_link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace velasim {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A raw 8N1 line at 9600 baud: no echo, no CR translation, no signals.
void make_raw(int fd) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) fail("tcgetattr on the pseudo-terminal");
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) fail("tcsetattr on the pseudo-terminal");
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

PtyLink::PtyLink(const std::string& link) : link_(link) {
  master_ = UniqueFd(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!master_.valid()) fail("posix_openpt");
  if (grantpt(master_.get()) != 0) fail("grantpt");
  if (unlockpt(master_.get()) != 0) fail("unlockpt");
  char name[128];
  if (ptsname_r(master_.get(), name, sizeof name) != 0) fail("ptsname_r");
  path_ = name;
  // Raw before anyone else sees the path: a new slave echoes and turns CR into LF.
  make_raw(master_.get());
  own_slave_ = UniqueFd(::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!own_slave_.valid()) fail("open " + path_);
  if (!link_.empty()) make_link();
}

PtyLink::~PtyLink() { close(); }

void PtyLink::make_link() {
  struct stat st {};
  if (lstat(link_.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) throw std::runtime_error(link_ + " exists and is not a symbolic link");
    if (unlink(link_.c_str()) != 0) fail("unlink " + link_);
  }
  if (symlink(path_.c_str(), link_.c_str()) != 0) fail("symlink " + link_);
}

// Only our own link goes: another emulator may have taken the name since.
void PtyLink::remove_link() {
  if (link_.empty()) return;
  char target[256];
  const ssize_t n = readlink(link_.c_str(), target, sizeof target - 1);
  if (n > 0 && path_ == std::string(target, static_cast<size_t>(n))) unlink(link_.c_str());
  link_.clear();
}

void PtyLink::close() {
  remove_link();
  own_slave_.reset();
  master_.reset();
}

unsigned PtyLink::baud() const {
  termios tio{};
  if (!own_slave_.valid() || tcgetattr(own_slave_.get(), &tio) != 0) return 0;
  return baud_of_speed_code(static_cast<unsigned>(cfgetospeed(&tio)));
}

unsigned baud_of_speed_code(unsigned code) {
  struct Entry {
    speed_t code;
    unsigned baud;
  };
  static constexpr Entry kTable[] = {
      {B50, 50},       {B75, 75},       {B110, 110},       {B134, 134},       {B150, 150},
      {B200, 200},     {B300, 300},     {B600, 600},       {B1200, 1200},     {B1800, 1800},
      {B2400, 2400},   {B4800, 4800},   {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
      {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600},
  };
  for (const Entry& entry : kTable) {
    if (entry.code == code) return entry.baud;
  }
  return 0;
}

}  // namespace velasim
