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
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept;
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    void reset();

   private:
    int fd_ = -1;
};

// A name that an emulator holds while it serves a terminal or a link: a
// socket bound in the abstract namespace. The kernel drops the name when
// the socket closes or the process ends, so a crashed emulator leaves no
// stale claim, and taking a name is atomic between processes.
class Claim {
   public:
    // Takes the name for `what` ("tty" or "link") and `path`; false when
    // someone else holds it.
    bool take(const std::string &what, const std::string &path);
    void release() { fd_.reset(); }
    // Whether anyone holds the name for `what` and `path`.
    static bool held(const std::string &what, const std::string &path);

   private:
    UniqueFd fd_;
};

// The master of a new pseudo-terminal, raw, non-blocking, plus a slave
// descriptor of our own: while we hold it, the host closing its side never
// turns the master into a hung-up descriptor that poll() reports for ever,
// and the slave's settings (the speed the host chose) stay readable.
//
// The link is made only when nothing serves it: no other emulator holds the
// link's name, and the link does not point at a terminal that an emulator
// holds (a dangling link, or one to a terminal nobody serves, is replaced).
class PtyLink {
   public:
    // Opens the pair and, if `link` is not empty, makes a symbolic link to the
    // slave. Throws std::runtime_error with a message that says why not.
    explicit PtyLink(const std::string &link);
    ~PtyLink();
    PtyLink(const PtyLink &) = delete;
    PtyLink &operator=(const PtyLink &) = delete;

    int master() const { return master_.get(); }
    const std::string &path() const { return path_; }
    bool is_open() const { return master_.valid(); }
    // Bits per second that the slave's settings ask for; 0 when unknown.
    unsigned baud() const;
    // Unplugs: closes both descriptors (the device path vanishes), removes
    // the link and gives up the claims on both.
    void close();
    // Plugs back in after close(): a new pair (a new device path) behind the
    // same link. Nothing happens while open. Throws as the constructor does.
    void reopen();

   private:
    void open_pair();
    void make_link();
    void remove_link();

    UniqueFd master_;
    UniqueFd own_slave_;
    std::string path_;
    std::string link_;
    bool linked_ = false;
    Claim tty_claim_;
    Claim link_claim_;
};

// Bits per second of a termios speed code; 0 for B0 or an unknown code.
unsigned baud_of_speed_code(unsigned code);

}  // namespace velasim

#endif
