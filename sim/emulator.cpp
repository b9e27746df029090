// emulator.cpp - the board on its own thread.
//
// One mutex guards everything; the thread holds it except while it sleeps in
// ppoll() on the master, an eventfd that API calls write to wake it, and the
// earliest deadline of its timers (paced bytes, delayed or split answers,
// demo ticks, bit generators). With no timer active it sleeps until a byte
// or an API call arrives.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <thread>
#include <utility>

#include "board_model.h"
#include "fault_table.h"
#include "pty_link.h"
#include "tx_queue.h"
#include "vela_sim.h"

namespace velasim {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxCommand = 64;  // a longer run without a line end counts as one command
// Compared with the bytes already queued before each line is queued.
constexpr size_t kMaxQueuedBytes = 64 * 1024;  // beyond this nobody is reading: new lines are lost
constexpr Clock::duration kDemoTick = 100ms;
constexpr double kDemoSinePeriodS = 20.0;
constexpr int kDemoTicksPerCount = 10;  // port 3 counts once a second
constexpr int kDemoRampStep = 41;       // channel 1 climbs 0..4095 in about 10 s
// How long the master goes unwatched after a read reports a hang-up.
constexpr Clock::duration kHangupBackoff = 50ms;
// The starting state of next_random; set_faults puts it back.
constexpr uint32_t kDropSeed = 0x2545f491U;

// Lines that no board answer has the form of: unknown letters, fields out of
// range, too short.
constexpr std::string_view kGarbageLines[] = {
    "~noise~", "P4=ff", "p2.9=1", "a.8=fff", "P2=f", "B0=12", "b4.1=1", "Xyz"};
// 40 characters: cut after 19 and 38 the pieces are noise too.
constexpr std::string_view kOverlongLine = "~overlong~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~";

void check_port(int port) {
    if (port < 1 || port > kPorts) throw std::invalid_argument("port must be 1 to 3");
}
void check_bit(int bit) {
    if (bit < 0 || bit >= kBits) throw std::invalid_argument("bit must be 0 to 7");
}

// An input bit that moves on its own: toggled every period, or high for
// `width` at the start of every period.
struct BitGenerator {
    bool pulse = false;
    Clock::duration period{};
    Clock::duration width{};
    // Start of the current pulse period; used only by pulses.
    Clock::time_point cycle_start{};
    // When the thread next acts on this bit; it is part of next_deadline.
    Clock::time_point next{};
    // Whether a pulse is in its high part now.
    bool high = false;
};

// A byte read from the master, with the time its pacing says it comes off the wire.
struct RxByte {
    char byte;
    Clock::time_point arrival;
};

}  // namespace

struct Emulator::Impl {
    explicit Impl(const Options &opts);
    ~Impl();

    void run();
    void wake();
    void request_unplug(std::unique_lock<std::mutex> &lock);
    void do_unplug();
    void emit(const std::string &line, Clock::time_point when);
    void emit_all(const Lines &lines, Clock::time_point when);
    void read_master(Clock::time_point now);
    void take_byte(char byte, Clock::time_point when);
    void take_command(const std::string &command, Clock::time_point when);
    void process_due_rx(Clock::time_point now);
    void run_timers(Clock::time_point now);
    void demo_tick(Clock::time_point now);
    void run_generator(int key, BitGenerator &gen, Clock::time_point now);
    void add_generator(int port, int bit, const BitGenerator &gen);
    Clock::time_point next_deadline(Clock::time_point tx_next) const;
    Clock::duration byte_time() const;
    uint32_t next_random();

    // One reading of a port of the model, under the lock.
    template <typename Result>
    Result read_port(int port, Result (BoardModel::*read)(int) const) const {
        check_port(port);
        std::lock_guard lock(mu);
        return (model.*read)(port);
    }

    Options options;
    PtyLink pty;
    UniqueFd wake_fd;
    std::thread thread;

    mutable std::mutex mu;
    std::condition_variable changed;  // commands recorded, unplug done
    BoardModel model;
    Faults faults;
    // Counted since the last set_faults or plug, and compared with faults.unplug_after.
    int commands_since_faults = 0;
    uint32_t random_state = kDropSeed;
    // Every command as received, line end included, for the wait_for_command calls.
    std::vector<std::string> commands;
    // Bytes of a command whose line end has not arrived yet.
    std::string partial_command;
    std::deque<RxByte> rx_pending;  // paced bytes not yet across the wire
    Clock::time_point rx_free{};    // when the incoming wire is idle again
    TxQueue tx;
    // Until this time the master is left out of ppoll.
    Clock::time_point master_quiet_until{};
    // Commands the model refused, counted in take_command.
    int ignored = 0;
    // Sum of the lines_completed values reported by each flush.
    size_t lines_sent = 0;
    bool stop = false;
    bool unplug_requested = false;
    bool unplugged = false;

    bool demo = false;
    Clock::time_point demo_start{};
    Clock::time_point demo_next{};
    long demo_ticks = 0;
    std::map<int, BitGenerator> generators;  // key: port * 8 + bit
};

// The faults are checked before the thread exists. The eventfd is nonblocking, so wake never
// blocks and run's draining read never waits.
Emulator::Impl::Impl(const Options &opts) : options(opts), pty(opts.link), faults(opts.faults) {
    check_faults(faults);
    wake_fd = UniqueFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_fd.valid()) throw std::runtime_error("eventfd failed");
    if (opts.demo) {
        demo = true;
        demo_start = Clock::now();
        demo_next = demo_start + kDemoTick;
    }
}

// stop is set under the lock and the thread is woken afterwards. Without the wake, a thread with
// no timer would sleep in ppoll for good, and join would never return.
Emulator::Impl::~Impl() {
    {
        std::lock_guard lock(mu);
        stop = true;
    }
    wake();
    if (thread.joinable()) thread.join();
}

// Adds 1 to the eventfd counter. Several wakes before the thread reads collapse into one
// readiness, and the write's result can be ignored because the fd is then already readable.
void Emulator::Impl::wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd.get(), &one, sizeof one);
}

uint32_t Emulator::Impl::next_random() {
    // xorshift32: a fixed sequence, so that a test sees the same drops every run.
    random_state ^= random_state << 13;
    random_state ^= random_state >> 17;
    random_state ^= random_state << 5;
    return random_state;
}

// A byte takes ten bit times on the wire, and 10'000'000'000 ns / baud gives that. Example: 9600
// baud gives 1,041,666 ns, about 1.04 ms per byte. Zero means bytes are taken and sent with no
// delay.
Clock::duration Emulator::Impl::byte_time() const {
    if (!options.pace) return Clock::duration::zero();
    const unsigned baud = pty.baud();
    if (baud == 0) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(10'000'000'000LL / baud));
}

// The caller holds the lock. The wait releases it so the thread can run do_unplug, and it returns
// only once unplugged is set. It returns at once if the board is already unplugged.
void Emulator::Impl::request_unplug(std::unique_lock<std::mutex> &lock) {
    if (unplugged) return;
    unplug_requested = true;
    wake();
    changed.wait(lock, [this] { return unplugged; });
}

// On the thread only: it is not in ppoll() now, so the master is released at
// once and the device path vanishes before unplug() returns.
void Emulator::Impl::do_unplug() {
    // Output still queued, input not yet taken and a half-received command are all dropped here,
    // so nothing from the old connection reaches the next one.
    pty.close();
    tx.clear();
    rx_pending.clear();
    partial_command.clear();
    unplug_requested = false;
    unplugged = true;
    // Wakes request_unplug and any command waiters.
    changed.notify_all();
}

// The trace shows every line the board produced, including lines that silent, drop or a full queue
// then discard. A random number is drawn only while drop_percent is above 0, so the sequence
// depends only on lines while dropping is on.
void Emulator::Impl::emit(const std::string &line, Clock::time_point when) {
    if (options.trace) options.trace(">> " + line);
    if (unplugged || faults.silent) return;
    if (faults.drop_percent > 0 && static_cast<int>(next_random() % 100U) < faults.drop_percent)
        return;
    // Nobody reads the line: the bytes fall off the wire.
    if (tx.bytes_queued() > kMaxQueuedBytes) return;
    const std::string eol = faults.crlf ? "\r\n" : "\r";
    const Clock::time_point at = when + std::chrono::milliseconds(faults.answer_delay_ms);
    // Garbage and overlong lines are queued ahead of the real line, at the same time.
    if (faults.garbage) {
        const auto pick = static_cast<size_t>(next_random()) % std::size(kGarbageLines);
        tx.push({std::string(kGarbageLines[pick]) + eol, at});
    }
    if (faults.overlong) tx.push({std::string(kOverlongLine) + eol, at});
    const std::string full = line + eol;
    // Example: "P1=ff" with a CR is 6 bytes, so it goes as "P1=" and then, after the pause,
    // "ff\r". Only the second piece, or the whole line, is pushed with the last flag set.
    if (faults.split_pause_ms > 0 && full.size() > 1) {
        const size_t half = full.size() / 2;
        tx.push({full.substr(0, half), at});
        tx.push({full.substr(half), at, std::chrono::milliseconds(faults.split_pause_ms), true});
    } else {
        tx.push({full, at, {}, true});
    }
}

void Emulator::Impl::emit_all(const Lines &lines, Clock::time_point when) {
    for (const std::string &line : lines) emit(line, when);
}

// The command is recorded before the unplug check, so the command that reaches unplug_after is
// seen by waiters but gets no answer. Example: with unplug_after 3, the third command is recorded
// and then the line closes. A negative unplug_after never unplugs.
void Emulator::Impl::take_command(const std::string &command, Clock::time_point when) {
    commands.push_back(command);
    changed.notify_all();
    std::string body = command;
    while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.pop_back();
    if (options.trace) options.trace("<< " + body);
    ++commands_since_faults;
    if (faults.unplug_after >= 0 && commands_since_faults >= faults.unplug_after) {
        do_unplug();
        return;
    }
    Lines out;
    // A refused command only counts; the model sends nothing for it.
    if (!model.execute(body, out)) ++ignored;
    emit_all(out, when);
}

// A CR or LF ends a command. An empty partial command is skipped, so CR LF yields one command, not
// two.
void Emulator::Impl::take_byte(char byte, Clock::time_point when) {
    if (byte == '\r' || byte == '\n') {
        if (partial_command.empty()) return;  // an empty line, or the LF of a CR LF pair
        take_command(partial_command + byte, when);
        partial_command.clear();
        return;
    }
    partial_command += byte;
    // A run of kMaxCommand characters without a line end goes to take_command as it is, and its
    // text has nothing to strip.
    if (partial_command.size() >= kMaxCommand) {
        take_command(partial_command, when);
        partial_command.clear();
    }
}

void Emulator::Impl::read_master(Clock::time_point now) {
    char buffer[1024];
    const ssize_t n = ::read(pty.master(), buffer, sizeof buffer);
    if (n <= 0) {
        // Nothing to read although poll() said so: a hang-up. Back off rather than spin.
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
            master_quiet_until = now + kHangupBackoff;
        return;
    }
    const Clock::duration per_byte = byte_time();
    // take_byte can unplug through unplug_after, and the rest of the buffer is then dropped.
    for (ssize_t i = 0; i < n && !unplugged; ++i) {
        if (per_byte == Clock::duration::zero()) {
            take_byte(buffer[i], now);
            continue;
        }
        rx_free = std::max(rx_free, now) + per_byte;
        rx_pending.push_back({buffer[i], rx_free});
    }
}

void Emulator::Impl::process_due_rx(Clock::time_point now) {
    while (!rx_pending.empty() && rx_pending.front().arrival <= now && !unplugged) {
        const RxByte next = rx_pending.front();
        rx_pending.pop_front();
        // Each byte is taken at its own arrival time, so answer delays count from when the byte
        // crossed the wire, not from this pass.
        take_byte(next.byte, next.arrival);
    }
}

// Channel 0 follows a sine of 2047 around 2048, so it ranges from 1 to 4095 over 20 s. Channel 1
// steps by 41 and wraps at 4096: tick 100 gives 4100 % 4096 = 4. Only the port 3 count can send
// reports; analog changes never do.
void Emulator::Impl::demo_tick(Clock::time_point now) {
    ++demo_ticks;
    const double seconds = std::chrono::duration<double>(now - demo_start).count();
    const double sine = std::sin(2.0 * std::numbers::pi * seconds / kDemoSinePeriodS);
    model.set_analog(0, static_cast<int>(std::lround(2048.0 + 2047.0 * sine)));
    model.set_analog(1, static_cast<int>((demo_ticks * kDemoRampStep) % (kAnalogMax + 1)));
    if (demo_ticks % kDemoTicksPerCount != 0) return;
    Lines out;
    // The count wraps from 0xff to 0x00.
    model.set_input_byte(3, (model.input_byte(3) + 1) & 0xff, out);
    emit_all(out, now);
}

// The key is port * kBits + bit, the same as in add_generator. For a pulse, the rise fixes
// cycle_start and the fall schedules the next rise one period after it. Example: period 100 ms and
// width 25 ms give high at t, low at t+25 and high again at t+100.
void Emulator::Impl::run_generator(int key, BitGenerator &gen, Clock::time_point now) {
    const int port = key / kBits;
    const int bit = key % kBits;
    Lines out;
    if (!gen.pulse) {
        model.toggle_input_bit(port, bit, out);
        gen.next += gen.period;
    } else if (!gen.high) {
        model.set_input_bit(port, bit, 1, out);
        gen.high = true;
        gen.cycle_start = gen.next;
        gen.next = gen.cycle_start + gen.width;
    } else {
        model.set_input_bit(port, bit, 0, out);
        gen.high = false;
        gen.next = gen.cycle_start + gen.period;
    }
    if (gen.next <= now) {
        // Far behind (the process was stopped): go on from now rather than catch up in a burst.
        gen.next = now + (gen.pulse && gen.high ? gen.width : gen.period - gen.width);
        gen.cycle_start = gen.next - (gen.pulse && gen.high ? gen.width : gen.period);
    }
    emit_all(out, now);
}

void Emulator::Impl::run_timers(Clock::time_point now) {
    // At most one demo tick and one step per generator run in each pass.
    if (demo && demo_next <= now) {
        demo_tick(now);
        demo_next += kDemoTick;
        if (demo_next <= now) demo_next = now + kDemoTick;  // far behind: no burst of ticks
    }
    for (auto &[key, gen] : generators) {
        if (gen.next <= now) run_generator(key, gen, now);
    }
}

// Replaces any generator already on the bit. The wake lets the thread take the new deadline.
void Emulator::Impl::add_generator(int port, int bit, const BitGenerator &gen) {
    std::lock_guard lock(mu);
    generators[port * kBits + bit] = gen;
    wake();
}

// tx_next comes from the flush, and time_point::max() means no timer at all. master_quiet_until
// counts only while it is still ahead, so the thread wakes in time to watch the master again.
Clock::time_point Emulator::Impl::next_deadline(Clock::time_point tx_next) const {
    Clock::time_point deadline = tx_next;
    if (demo) deadline = std::min(deadline, demo_next);
    for (const auto &[key, gen] : generators) deadline = std::min(deadline, gen.next);
    if (!rx_pending.empty()) deadline = std::min(deadline, rx_pending.front().arrival);
    if (master_quiet_until > Clock::now()) deadline = std::min(deadline, master_quiet_until);
    return deadline;
}

void Emulator::Impl::run() {
    // A paced byte leaves when its sleep ends: the default timer slack (50 us)
    // would add up to a byte's worth of lateness at 38400 baud.
    if (options.pace) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::unique_lock lock(mu);
    while (!stop) {
        // Unplugging happens here on the thread, never inside ppoll, as request_unplug expects.
        if (unplug_requested) do_unplug();
        const Clock::time_point now = Clock::now();
        run_timers(now);
        process_due_rx(now);
        TxQueue::Result flushed;
        if (pty.is_open()) flushed = tx.flush(pty.master(), now, byte_time());
        lines_sent += flushed.lines_completed;

        const Clock::time_point deadline = next_deadline(flushed.next);
        // The master is left out while unplugged or backing off after a hang-up.
        const bool watch_master = pty.is_open() && master_quiet_until <= now;
        // ppoll ignores an fd of -1. POLLOUT is asked for only when the last flush could not write
        // everything.
        pollfd fds[2] = {{wake_fd.get(), POLLIN, 0},
                         {watch_master ? pty.master() : -1,
                          static_cast<short>(POLLIN | (flushed.blocked ? POLLOUT : 0)),
                          0}};
        timespec pause{};
        timespec *timeout = nullptr;
        // With no deadline the timeout stays null, and ppoll sleeps until a byte arrives or wake
        // is called.
        if (deadline != Clock::time_point::max()) {
            // A deadline already passed gives a zero timeout, and ppoll returns at once.
            const auto wait = std::max(Clock::duration::zero(), deadline - now);
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            pause.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            pause.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            timeout = &pause;
        }
        // The lock is free only during the sleep, so API calls run while the thread waits.
        lock.unlock();
        const int ready = ppoll(fds, 2, timeout, nullptr);
        lock.lock();
        // On a timeout or an interrupt, the next pass runs the timers that fell due.
        if (ready <= 0) continue;
        // Reading resets the eventfd counter; left unread, it would keep ppoll returning at once.
        if (fds[0].revents & POLLIN) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(wake_fd.get(), &count, sizeof count);
        }
        // POLLHUP and POLLERR also lead to read_master, which then starts the backoff rather than
        // spinning.
        if (watch_master && pty.is_open() && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            read_master(Clock::now());
    }
}

// ---------------------------------------------------------------------------

Emulator::Emulator(const Options &options) : impl_(std::make_unique<Impl>(options)) {
    // The thread starts only once Impl is fully built. ~Impl joins it before the members go, so
    // the raw pointer stays valid for the thread's whole life.
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

Emulator::~Emulator() = default;

std::string Emulator::path() const {
    std::lock_guard lock(impl_->mu);
    return impl_->pty.path();
}

std::vector<std::string> Emulator::commands() const {
    std::lock_guard lock(impl_->mu);
    return impl_->commands;
}

void Emulator::clear_commands() {
    std::lock_guard lock(impl_->mu);
    impl_->commands.clear();
}

// Compared with the raw recorded text, line end included, such as "P\r". Commands recorded before
// the call count too; clear_commands first to wait for a new one only.
bool Emulator::wait_for_command(const std::string &command, std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mu);
    return impl_->changed.wait_for(lock, timeout, [&] {
        const auto &seen = impl_->commands;
        return std::find(seen.begin(), seen.end(), command) != seen.end();
    });
}

bool Emulator::wait_for_command_count(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mu);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->commands.size() >= count; });
}

// The bytes go straight to the queue at the current time. They skip emit, so no trace, fault, line
// end or size limit applies. While unplugged they are discarded.
void Emulator::inject(const std::string &bytes) {
    std::lock_guard lock(impl_->mu);
    if (impl_->unplugged) return;
    impl_->tx.push({bytes, Clock::now()});
    impl_->wake();
}

void Emulator::set_input_byte(int port, int value) {
    check_port(port);
    // Checked before locking, so a bad value throws with the state untouched.
    if (value < 0 || value > 0xff) throw std::invalid_argument("byte must be 0 to 255");
    std::lock_guard lock(impl_->mu);
    Lines out;
    impl_->model.set_input_byte(port, value, out);
    // Reports caused by the change go out at once, stamped now.
    impl_->emit_all(out, Clock::now());
    impl_->wake();
}

void Emulator::set_input_bit(int port, int bit, int level) {
    check_port(port);
    check_bit(bit);
    std::lock_guard lock(impl_->mu);
    Lines out;
    // Any nonzero level means high.
    impl_->model.set_input_bit(port, bit, level != 0 ? 1 : 0, out);
    impl_->emit_all(out, Clock::now());
    impl_->wake();
}

// Only the stored value changes: analog values produce no reports, so there is nothing to send and
// no wake.
void Emulator::set_analog(int channel, int value) {
    if (channel < 0 || channel >= kChannels) throw std::invalid_argument("channel must be 0 to 7");
    if (value < 0 || value > kAnalogMax)
        throw std::invalid_argument("analog value must be 0 to 4095");
    std::lock_guard lock(impl_->mu);
    impl_->model.set_analog(channel, value);
}

void Emulator::toggle_bit(int port, int bit, std::chrono::milliseconds period) {
    check_port(port);
    check_bit(bit);
    if (period <= std::chrono::milliseconds::zero())
        throw std::invalid_argument("period must be positive");
    BitGenerator gen;
    gen.period = period;
    // The first flip comes one period from now.
    gen.next = Clock::now() + gen.period;
    impl_->add_generator(port, bit, gen);
}

void Emulator::pulse_bit(int port,
                         int bit,
                         std::chrono::milliseconds period,
                         std::chrono::milliseconds width) {
    check_port(port);
    check_bit(bit);
    if (period <= std::chrono::milliseconds::zero())
        throw std::invalid_argument("period must be positive");
    if (width <= std::chrono::milliseconds::zero() || width >= period)
        throw std::invalid_argument("pulse width must be above 0 and below the period");
    BitGenerator gen;
    gen.pulse = true;
    gen.period = period;
    gen.width = width;
    gen.next = Clock::now();  // the first pulse starts at once
    impl_->add_generator(port, bit, gen);
}

void Emulator::stop_bit(int port, int bit) {
    check_port(port);
    check_bit(bit);
    std::lock_guard lock(impl_->mu);
    // The input keeps the level it has now. The thread may still wake at the old deadline, but
    // run_timers then finds nothing to run.
    impl_->generators.erase(port * kBits + bit);
}

void Emulator::set_demo(bool on) {
    std::lock_guard lock(impl_->mu);
    // The clock restarts only when demo goes from off to on, so a repeated "on" does not jump the
    // sine. demo_ticks is never reset, so the ramp goes on from where it was.
    if (on && !impl_->demo) {
        impl_->demo_start = Clock::now();
        impl_->demo_next = impl_->demo_start + kDemoTick;
    }
    impl_->demo = on;
    impl_->wake();
}

bool Emulator::demo() const {
    std::lock_guard lock(impl_->mu);
    return impl_->demo;
}

void Emulator::set_faults(const Faults &faults) {
    check_faults(faults);
    std::unique_lock lock(impl_->mu);
    impl_->faults = faults;
    // Both the unplug count and the drop sequence start afresh with every new fault set.
    impl_->commands_since_faults = 0;
    impl_->random_state = kDropSeed;
    // take_command checks unplug_after only when a command arrives, so 0 is carried out here, at
    // once.
    if (faults.unplug_after == 0) impl_->request_unplug(lock);
}

Faults Emulator::faults() const {
    std::lock_guard lock(impl_->mu);
    return impl_->faults;
}

void Emulator::unplug() {
    std::unique_lock lock(impl_->mu);
    // Blocks until the thread has closed the master.
    impl_->request_unplug(lock);
}

void Emulator::plug() {
    std::lock_guard lock(impl_->mu);
    if (!impl_->unplugged) return;
    // The thread watches no master while unplugged, so the new one can be
    // opened here; the wake-up makes the thread watch it.
    impl_->pty.reopen();
    Lines none;
    // The faults stay as they were, and reset keeps the external inputs.
    impl_->model.execute("R", none);  // power-on state
    impl_->commands_since_faults = 0;
    impl_->master_quiet_until = {};
    // An old rx_free would delay the first paced byte on the new connection.
    impl_->rx_free = {};
    impl_->unplugged = false;
    impl_->wake();
}

bool Emulator::unplugged() const {
    std::lock_guard lock(impl_->mu);
    return impl_->unplugged;
}

unsigned Emulator::port_mode(int port) const {
    // These reads all go through read_port: check the port, then read under the lock.
    return impl_->read_port(port, &BoardModel::port_mode);
}

int Emulator::latch(int port) const { return impl_->read_port(port, &BoardModel::latch); }

int Emulator::input_byte(int port) const { return impl_->read_port(port, &BoardModel::input_byte); }

int Emulator::port_level(int port) const { return impl_->read_port(port, &BoardModel::level); }

int Emulator::analog(int channel) const {
    if (channel < 0 || channel >= kChannels) throw std::invalid_argument("channel must be 0 to 7");
    std::lock_guard lock(impl_->mu);
    return impl_->model.analog(channel);
}

bool Emulator::byte_watched(int port) const {
    return impl_->read_port(port, &BoardModel::byte_watched);
}

bool Emulator::bit_watched(int port, int bit) const {
    check_port(port);
    check_bit(bit);
    std::lock_guard lock(impl_->mu);
    return impl_->model.bit_watched(port, bit);
}

int Emulator::ignored_commands() const {
    std::lock_guard lock(impl_->mu);
    return impl_->ignored;
}

size_t Emulator::lines_sent() const {
    std::lock_guard lock(impl_->mu);
    return impl_->lines_sent;
}

// Everything is read under one lock, so the snapshot is a single consistent moment. The
// static_assert ties the snapshot's array sizes to the model's counts.
BoardSnapshot Emulator::snapshot() const {
    std::lock_guard lock(impl_->mu);
    const BoardModel &model = impl_->model;
    BoardSnapshot shot;
    static_assert(std::tuple_size_v<decltype(shot.ports)> == kPorts &&
                  std::tuple_size_v<decltype(shot.analog)> == kChannels &&
                  std::tuple_size_v<decltype(BoardSnapshot::Port::bit_watched)> == kBits);
    for (int port = 1; port <= kPorts; ++port) {
        BoardSnapshot::Port &seen = shot.ports[static_cast<size_t>(port - 1)];
        seen.mode = model.port_mode(port);
        seen.latch = model.latch(port);
        seen.inputs = model.input_byte(port);
        seen.level = model.level(port);
        seen.byte_watched = model.byte_watched(port);
        for (int bit = 0; bit < kBits; ++bit)
            seen.bit_watched[static_cast<size_t>(bit)] = model.bit_watched(port, bit);
    }
    for (int channel = 0; channel < kChannels; ++channel)
        shot.analog[static_cast<size_t>(channel)] = model.analog(channel);
    shot.ignored_commands = impl_->ignored;
    shot.lines_sent = impl_->lines_sent;
    shot.unplugged = impl_->unplugged;
    shot.demo = impl_->demo;
    return shot;
}

}  // namespace velasim
