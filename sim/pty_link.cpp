#include "pty_link.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace velasim {
namespace {

[[noreturn]] void fail(const std::string &what) {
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

// The abstract socket address of a claim. Names too long for the address
// are shortened to a hash of the path (64-bit FNV-1a: the same in every
// build, so that two builds of the emulator see each other's claims).
sockaddr_un claim_address(const std::string &what, const std::string &path, socklen_t &length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string name = "vela-sim/" + what + ":" + path;
    if (name.size() >= sizeof address.sun_path - 1) {
        uint64_t hash = 14695981039346656037ULL;
        for (const char c : path) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
        char text[24];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
        name = "vela-sim/" + what + "#" + text;
    }
    std::memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return address;
}

// The link's path with its directory resolved, so that two spellings of one
// link give one claim.
std::string canonical_link(const std::string &link) {
    const size_t slash = link.rfind('/');
    const std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : link.substr(0, slash));
    const std::string base = slash == std::string::npos ? link : link.substr(slash + 1);
    char *resolved = realpath(dir.c_str(), nullptr);
    if (resolved == nullptr) return link;
    std::string full = resolved;
    std::free(resolved);
    return (full == "/" ? "" : full) + "/" + base;
}

// Where a symbolic link leads, with every link on the way resolved; empty
// when it leads nowhere.
std::string resolved_target(const std::string &link) {
    char *resolved = realpath(link.c_str(), nullptr);
    if (resolved == nullptr) return {};
    std::string target = resolved;
    std::free(resolved);
    return target;
}

}  // namespace

bool Claim::take(const std::string &what, const std::string &path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) fail("socket");
    socklen_t length = 0;
    const sockaddr_un address = claim_address(what, path, length);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), length) != 0) {
        if (errno == EADDRINUSE) return false;
        fail("bind");
    }
    fd_ = std::move(fd);
    return true;
}

bool Claim::held(const std::string &what, const std::string &path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) fail("socket");
    socklen_t length = 0;
    const sockaddr_un address = claim_address(what, path, length);
    return ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), length) == 0;
}

UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept {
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

PtyLink::PtyLink(const std::string &link) : link_(link) { open_pair(); }

PtyLink::~PtyLink() { close(); }

void PtyLink::open_pair() {
    UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!master.valid()) fail("posix_openpt");
    if (grantpt(master.get()) != 0) fail("grantpt");
    if (unlockpt(master.get()) != 0) fail("unlockpt");
    char name[128];
    if (ptsname_r(master.get(), name, sizeof name) != 0) fail("ptsname_r");
    // Raw before anyone else sees the path: a new slave echoes and turns CR into LF.
    make_raw(master.get());
    UniqueFd own_slave(::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!own_slave.valid()) fail(std::string("open ") + name);
    // A terminal number is reused once its last holder is gone, so a claim
    // left by nobody cannot be in the way; should one be, the link checks
    // below still hold.
    tty_claim_.take("tty", name);
    master_ = std::move(master);
    own_slave_ = std::move(own_slave);
    path_ = name;
    try {
        if (!link_.empty()) make_link();
    } catch (...) {
        close();
        throw;
    }
}

void PtyLink::reopen() {
    if (is_open()) return;
    open_pair();
}

void PtyLink::make_link() {
    if (!link_claim_.take("link", canonical_link(link_)))
        throw std::runtime_error(
            link_ + " is served by another emulator; stop that one first or choose another link");
    struct stat st {};
    if (lstat(link_.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode))
            throw std::runtime_error(link_ + " exists and is not a symbolic link");
        const std::string target = resolved_target(link_);
        if (!target.empty() && Claim::held("tty", target))
            throw std::runtime_error(link_ + " leads to " + target +
                                     ", a terminal that another emulator serves");
        if (unlink(link_.c_str()) != 0) fail("unlink " + link_);
    }
    if (symlink(path_.c_str(), link_.c_str()) != 0) fail("symlink " + link_);
    linked_ = true;
}

// Only our own link goes: another emulator may have taken the name since.
void PtyLink::remove_link() {
    if (linked_) {
        char target[256];
        const ssize_t n = readlink(link_.c_str(), target, sizeof target - 1);
        if (n > 0 && path_ == std::string(target, static_cast<size_t>(n))) unlink(link_.c_str());
        linked_ = false;
    }
    link_claim_.release();
}

void PtyLink::close() {
    remove_link();
    tty_claim_.release();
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
        {B50, 50},       {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
        {B200, 200},     {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
        {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
        {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600},
    };
    for (const Entry &entry : kTable) {
        if (entry.code == code) return entry.baud;
    }
    return 0;
}

}  // namespace velasim
