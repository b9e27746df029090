// syscall_faults.h - faults put on purpose into the line's system calls.
//
// A test program that includes this header defines send, recv and write
// itself, in front of the C library's (and a sanitizer's) own. Each passes
// its call straight on until a test arms a fault for the next call of one
// kind whose bytes begin with a given text; the fault strikes that call
// once and disarms. Include it in one source file per program only.
#ifndef VELA_TESTS_SYSCALL_FAULTS_H
#define VELA_TESTS_SYSCALL_FAULTS_H

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

namespace syscall_faults {

enum class Call { send, recv, write };

enum class Fault {
    fail,     // nothing goes out; the call fails with `error`
    cut,      // only the first `keep` bytes go out; the next call of that kind on
              // that descriptor sends nothing and fails with `error`, as a send
              // that times out on a peer that has stopped reading
    shorten,  // only the first `keep` bytes go out, and the call returns their
              // count, as a write that a signal interrupted
    hold,     // the call (recv: once its bytes have arrived) waits for release()
};

namespace detail {

struct State {
    std::atomic<bool> active{false};  // armed, or a cut waits for its second half
    std::atomic<size_t> recv_cap{0};  // bytes a recv takes at most; 0: no cap
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    Call call = Call::send;
    std::string prefix;
    Fault fault = Fault::fail;
    int error = 0;
    size_t keep = 0;
    int cut_fd = -1;  // the descriptor whose next call fails
    bool struck = false;
    bool released = false;
};

inline State &state() {
    static State instance;
    return instance;
}

inline bool begins_with(const void *bytes, size_t count, const std::string &prefix) {
    return count >= prefix.size() && std::memcmp(bytes, prefix.data(), prefix.size()) == 0;
}

// What the armed fault does to a call of kind `call` on `fd` carrying
// `bytes`: nothing (false), or the call's result in `*result`.
// `pass` sends `n` bytes on.
template <class Pass>
bool strike(Call call, int fd, const void *bytes, size_t count, Pass pass, ssize_t *result) {
    State &s = state();
    std::unique_lock<std::mutex> hold(s.mutex);
    if (s.cut_fd == fd && s.call == call) {
        s.cut_fd = -1;
        s.active.store(s.armed);
        errno = s.error;
        *result = -1;
        return true;
    }
    if (!s.armed || s.call != call || !begins_with(bytes, count, s.prefix)) return false;
    s.armed = false;
    s.struck = true;
    s.changed.notify_all();
    switch (s.fault) {
        case Fault::fail:
            s.active.store(false);
            errno = s.error;
            *result = -1;
            return true;
        case Fault::cut:
        case Fault::shorten:
            if (s.fault == Fault::cut) s.cut_fd = fd;
            s.active.store(s.cut_fd >= 0);
            hold.unlock();
            *result = pass(s.keep < count ? s.keep : count);
            return true;
        case Fault::hold:
            s.changed.wait(hold, [&] { return s.released; });
            s.active.store(false);
            return false;
    }
    return false;
}

}  // namespace detail

// Arms `fault` for the next call of kind `call` whose bytes begin with
// `prefix` (for recv: the bytes it received).
inline void arm(Call call, const std::string &prefix, Fault fault, int error = 0, size_t keep = 0) {
    detail::State &s = detail::state();
    std::lock_guard<std::mutex> hold(s.mutex);
    s.armed = true;
    s.call = call;
    s.prefix = prefix;
    s.fault = fault;
    s.error = error;
    s.keep = keep;
    s.cut_fd = -1;
    s.struck = false;
    s.released = false;
    s.active.store(true);
}

// Whether the armed fault struck within `limit`.
inline bool wait_struck(std::chrono::milliseconds limit) {
    detail::State &s = detail::state();
    std::unique_lock<std::mutex> hold(s.mutex);
    return s.changed.wait_for(hold, limit, [&] { return s.struck; });
}

// Lets a held call go on.
inline void release() {
    detail::State &s = detail::state();
    std::lock_guard<std::mutex> hold(s.mutex);
    s.released = true;
    s.changed.notify_all();
}

// Disarms whatever is armed and lets a held call go on.
inline void disarm() {
    detail::State &s = detail::state();
    std::lock_guard<std::mutex> hold(s.mutex);
    s.armed = false;
    s.cut_fd = -1;
    s.released = true;
    s.active.store(false);
    s.changed.notify_all();
}

// Caps every recv of the program at `bytes` while it lives: a host that
// takes bytes more slowly than its peer sends them, so that they always
// wait on the socket.
class RecvCap {
   public:
    explicit RecvCap(size_t bytes) { detail::state().recv_cap.store(bytes); }
    ~RecvCap() { detail::state().recv_cap.store(0); }
    RecvCap(const RecvCap &) = delete;
    RecvCap &operator=(const RecvCap &) = delete;
};

}  // namespace syscall_faults

extern "C" ssize_t send(int fd, const void *bytes, size_t count, int flags) {
    using SendCall = ssize_t (*)(int, const void *, size_t, int);
    static const auto next_send = reinterpret_cast<SendCall>(::dlsym(RTLD_NEXT, "send"));
    ssize_t result = 0;
    if (syscall_faults::detail::state().active.load() &&
        syscall_faults::detail::strike(
            syscall_faults::Call::send,
            fd,
            bytes,
            count,
            [&](size_t n) { return next_send(fd, bytes, n, flags); },
            &result))
        return result;
    return next_send(fd, bytes, count, flags);
}

extern "C" ssize_t write(int fd, const void *bytes, size_t count) {
    using WriteCall = ssize_t (*)(int, const void *, size_t);
    static const auto next_write = reinterpret_cast<WriteCall>(::dlsym(RTLD_NEXT, "write"));
    ssize_t result = 0;
    if (syscall_faults::detail::state().active.load() &&
        syscall_faults::detail::strike(
            syscall_faults::Call::write,
            fd,
            bytes,
            count,
            [&](size_t n) { return next_write(fd, bytes, n); },
            &result))
        return result;
    return next_write(fd, bytes, count);
}

extern "C" ssize_t recv(int fd, void *buffer, size_t size, int flags) {
    using RecvCall = ssize_t (*)(int, void *, size_t, int);
    static const auto next_recv = reinterpret_cast<RecvCall>(::dlsym(RTLD_NEXT, "recv"));
    const size_t cap = syscall_faults::detail::state().recv_cap.load();
    const ssize_t received = next_recv(fd, buffer, cap != 0 && cap < size ? cap : size, flags);
    ssize_t result = 0;
    if (received > 0 && syscall_faults::detail::state().active.load()) {
        const int saved = errno;
        syscall_faults::detail::strike(
            syscall_faults::Call::recv,
            fd,
            buffer,
            static_cast<size_t>(received),
            [](size_t) { return ssize_t{0}; },
            &result);
        errno = saved;
    }
    return received;
}

#endif
