/*
 * Keeps one VELA board open for velad and is the only path between the board library and the
 * daemon's faces. start() runs a thread that retries the open until it succeeds, sets the board up
 * once, and then waits for link restores or analog sampling times; stop() or write_safe_values()
 * end that thread. Client calls pass through call_board, which holds handle_lock_ shared, while
 * the library's event and link callbacks update cached levels and latches and tell every
 * BoardObserver. Where nested, locks are taken as handle_lock_, then subs_lock_, then state_lock_;
 * subscriber counts decide which byte or bit reports apply_reports registers with the library.
 */
#include "core/board_core.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/log.h"

namespace velad {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Tries to open a missing board again after these pauses, doubling.
constexpr milliseconds kFirstOpenPause{100};
// With these two values the pauses run 100, 200, 400, 800, 1600 ms, then 2000 ms for every later
// try.
constexpr milliseconds kLongestOpenPause{2000};

// The library's event IDs of the core's own registrations: a port's byte
// is its number, a bit 100 + 10 * port + bit.
constexpr int kBitEventBase = 100;
// Byte IDs are 1 to kPorts, below kBitEventBase, so on_event can tell the two kinds apart by range
// alone.
int byte_event_id(int port) { return port; }
// Port 2, bit 5 gives 100 + 20 + 5 = 125, which on_event splits back into (125 - 100) / 10 = 2 and
// 25 % 10 = 5.
int bit_event_id(int port, int bit) { return kBitEventBase + 10 * port + bit; }

bool valid_port(int port) { return port >= 1 && port <= kPorts; }
bool valid_bit(int bit) { return bit >= 0 && bit < kBits; }
// Turns ports 1..kPorts into array indexes 0..kPorts-1; callers check the port with valid_port
// first or take it from the configuration.
size_t index_of(int port) { return static_cast<size_t>(port - 1); }

// Any rate not listed, 9600 included, falls through to B9600.
int speed_code(int baud) {
    switch (baud) {
        case 1200:
            return B1200;
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        default:
            return B9600;
    }
}

// Port 2 with value 10 gives the text "B2=0a"; snprintf cuts the text to fit line.text.
ReportLine byte_line(int port, int value) {
    ReportLine line;
    line.port = port;
    std::snprintf(line.text, sizeof line.text, "B%d=%02x", port, static_cast<unsigned>(value));
    return line;
}

// The level is folded to 0 or 1, so port 2, bit 5 set gives "b2.5=1".
ReportLine bit_line(int port, int bit, int level) {
    ReportLine line;
    line.port = port;
    line.bit = bit;
    std::snprintf(line.text, sizeof line.text, "b%d.%d=%d", port, bit, level != 0 ? 1 : 0);
    return line;
}

}  // namespace

const char *face_id_name(FaceId face) {
    switch (face) {
        case FaceId::protocol:
            return "protocol";
        case FaceId::mqtt:
            return "mqtt";
        case FaceId::http:
            return "http";
    }
    // Reached only for a value outside the three named faces.
    return "?";
}

// The status's name is the library message up to its first colon; a message with no colon gives
// "SER_UNKNOWN".
std::string status_name(int status) {
    const std::string message = ser_vela_error_string(status);
    const size_t colon = message.find(':');
    return colon == std::string::npos ? "SER_UNKNOWN" : message.substr(0, colon);
}

BoardCore::BoardCore(const BoardConfig &config) : config_(config) {
    // -1 marks a port byte or analog channel whose value is not known yet; snapshot and
    // announce_up skip or pass on such values as they are.
    level_.fill(-1);
    analog_.fill(-1);
    // The configured inputs want their byte reports for as long as velad runs.
    for (const int port : config_.inputs) ++byte_subscribers_[index_of(port)];
}

// A second stop after an earlier one finds no thread to join and no board to close.
BoardCore::~BoardCore() { stop(); }

void BoardCore::start() {
    // Calling start again while the thread runs does nothing.
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { run(); });
}

// ---- the core's thread --------------------------------------------------------

bool BoardCore::wait_or_stop(milliseconds pause) {
    std::unique_lock<std::mutex> hold(wake_lock_);
    // The predicate form of wait_for returns true when stop was asked, so this returns true only
    // when the whole pause passed without a stop.
    return !wake_.wait_for(hold, pause, [&] { return stop_requested_; });
}

// Returns nullptr only when a stop is asked; the stop flag is checked under wake_lock_ before
// every try.
ser_vela_board *BoardCore::open_board() {
    milliseconds pause = kFirstOpenPause;
    int last_failure = SER_SUCCESS;
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(wake_lock_);
            if (stop_requested_) return nullptr;
        }
        int status = SER_GENERAL_ERROR;
        ser_vela_board *board =
            ser_vela_open(config_.device.c_str(), speed_code(config_.baud), &status);
        if (board != nullptr) return board;
        // Repeated failures with the same status are logged once; a new status is logged again.
        if (status != last_failure)
            log(config_.name + ": cannot open " + config_.device + ": " +
                ser_vela_error_string(status) + " Trying again every 2 s at most.");
        last_failure = status;
        if (!wait_or_stop(pause)) return nullptr;
        pause = std::min(pause * 2, kLongestOpenPause);
    }
}

void BoardCore::run() {
    ser_vela_board *board = open_board();
    if (board == nullptr) return;
    ser_vela_set_reconnect(board, 2);
    // `this` goes to the library as callback data, so the core must outlive the board; stop closes
    // the board before the core is destroyed.
    const ser_event_handler handler{SER_HANDLER_CALLBACK, &BoardCore::event_callback, 0, 0, this};
    if (int rc = ser_vela_set_event_handler(board, &handler); rc != SER_SUCCESS)
        log(config_.name + ": no reports: " + ser_vela_error_string(rc));
    ser_vela_set_link_handler(board, &BoardCore::link_callback, this);
    {
        std::unique_lock<std::shared_mutex> hold(handle_lock_);
        // handle_ is published only after both handlers are set; until then call_board sees no
        // handle and answers SER_SERIAL_ERROR.
        handle_ = board;
    }
    log(config_.name + ": opened " + config_.device);
    // A link lost before the handler was set is seen here; its return
    // arrives as a restore like any other.
    bool up = false;
    {
        std::lock_guard<std::mutex> hold(link_lock_);
        up = library_up_ = ser_vela_link_state(board) == 1;
    }
    // When the link is down here, the set-up waits: link_callback later sets restored_, and
    // restore_after_reconnect runs set_up because set_up_done_ was never set.
    if (up) {
        set_up();
        announce_up();
    }

    // Without analog channels the thread sleeps until a stop or a restore; with them it also wakes
    // at each sampling time.
    const bool sampling = !config_.analog.empty();
    const milliseconds interval{config_.analog_interval_ms};
    Clock::time_point next_sample = Clock::now() + interval;
    for (;;) {
        // wake_lock_ is held only for the wait and the flags; it is released before any library
        // call so that link_callback, which takes it, is not held up.
        std::unique_lock<std::mutex> hold(wake_lock_);
        const auto woken = [&] { return stop_requested_ || restored_; };
        if (sampling) {
            wake_.wait_until(hold, next_sample, woken);
        } else {
            wake_.wait(hold, woken);
        }
        if (stop_requested_) return;
        if (restored_) {
            // The flag is cleared before the restore runs, so a restore signalled during the work
            // triggers one more pass.
            restored_ = false;
            hold.unlock();
            restore_after_reconnect();
            continue;
        }
        hold.unlock();
        // A wake before the sampling time, such as a spurious one, only loops back to waiting.
        if (Clock::now() < next_sample) continue;
        sample_analog();
        // Example with a 500 ms interval: sample due at 10.0 s, done at 10.7 s, next_sample
        // becomes 10.5 s, which is already past, so it is moved to 11.2 s.
        next_sample += interval;
        // A late wake (a busy machine) does not make a burst of samples.
        if (next_sample < Clock::now()) next_sample = Clock::now() + interval;
    }
}

// Port 1 analog, `initial` written (latch, then output, so that the pins go
// straight to the value), `outputs` made outputs, reports on. Done once; a
// loss of the link in the middle leaves it to be done after the restore.
void BoardCore::set_up() {
    // A shared hold, so client calls can run while the set-up is in progress.
    std::shared_lock<std::shared_mutex> hold(handle_lock_);
    ser_vela_board *board = handle_;
    if (board == nullptr) return;
    bool lost = false;
    // Every failure is logged; a failure seen while the library reports the link down marks the
    // set-up as lost.
    const auto check = [&](int rc, const std::string &what) {
        if (rc == SER_SUCCESS) return;
        lost = lost || ser_vela_link_state(board) != 1;
        log(config_.name + ": " + what + ": " + ser_vela_error_string(rc));
    };
    // Any configured analog channel puts port 1 into analog type.
    if (!config_.analog.empty())
        check(ser_vela_set_portmode(board, 1, SER_PROPERTY_TYPE, 1), "port 1 analog");
    for (const auto &[port, value] : config_.initial) {
        const int rc = ser_vela_output_byte(board, port, value);
        check(rc, "initial value of port " + std::to_string(port));
        if (rc == SER_SUCCESS) {
            std::lock_guard<std::mutex> state(state_lock_);
            // The latch records only values the board accepted.
            latch_[index_of(port)] = value;
        }
    }
    for (const int port : config_.output_ports())
        check(ser_vela_set_portmode(board, port, SER_PROPERTY_DIRECTION, 1),
              "port " + std::to_string(port) + " output");
    {
        // apply_reports must run under subs_lock_.
        std::lock_guard<std::mutex> subs(subs_lock_);
        for (int port = 1; port <= kPorts; ++port) {
            const int rc = apply_reports(board, port);
            if (rc != SER_SUCCESS) check(rc, "reports of port " + std::to_string(port));
        }
    }
    // The commands above get no answer: the check's answer comes once the
    // board has carried them out, so "up" means set up.
    check(ser_vela_verify_connection(board), "connection check after the set-up");
    // Only a loss of the link makes the next restore repeat the whole set-up; other failures are
    // logged and not retried.
    set_up_done_ = !lost;
}

// The library has reopened the board and restored its settings, reports and
// outputs. The core reads afresh what it reports on (the inputs may have
// changed meanwhile) and finishes a set-up cut short, then lets calls in.
void BoardCore::restore_after_reconnect() {
    // set_up ends in announce_up below, so it is not announced twice here.
    if (!set_up_done_) {
        set_up();
    } else {
        std::shared_lock<std::shared_mutex> hold(handle_lock_);
        if (handle_ == nullptr) return;
        std::lock_guard<std::mutex> subs(subs_lock_);
        for (int port = 1; port <= kPorts; ++port) {
            if (applied_mode_[index_of(port)] == ReportMode::byte) {
                {
                    std::lock_guard<std::mutex> state(state_lock_);
                    // Back to unknown, so read_baseline stores its fresh read unless a report gets
                    // in first.
                    level_[index_of(port)] = -1;
                }
                read_baseline(handle_, port);
            }
            // Also brings the registrations up to date with subscriber counts that unsubscribe
            // changed while the link was down.
            apply_reports(handle_, port);
        }
    }
    announce_up();
}

void BoardCore::announce_up() {
    {
        // link_lock_ orders this "up" against on_link_lost's "down", so observers hear the
        // transitions in turn.
        std::lock_guard<std::mutex> hold(link_lock_);
        // Lost again meanwhile: the next restore tries again.
        if (!library_up_ || link_up_.load()) return;
        link_up_.store(true);
        log(config_.name + ": link up");
        tell_link(true);
    }
    // Every port whose byte is known, outputs first at their latch.
    std::array<int, kPorts> values{};
    {
        std::shared_lock<std::shared_mutex> hold(handle_lock_);
        std::lock_guard<std::mutex> state(state_lock_);
        for (int port = 1; port <= kPorts; ++port) {
            const bool output = handle_ != nullptr &&
                                ser_vela_get_portmode(handle_, port, SER_PROPERTY_DIRECTION) == 1;
            // Outputs show their latch and inputs the last known level; a -1 stays unknown and is
            // skipped below.
            values[index_of(port)] = output ? latch_[index_of(port)] : level_[index_of(port)];
        }
    }
    for (int port = 1; port <= kPorts; ++port) {
        if (values[index_of(port)] >= 0) tell_port(port, values[index_of(port)]);
    }
}

void BoardCore::sample_analog() {
    // With the link down no reads are tried and the cached values stay as they were.
    if (!link_up_.load()) return;
    for (const int channel : config_.analog) {
        int value = 0;
        if (input_analog(channel, value) == SER_SUCCESS) tell_analog(channel, value);
    }
}

// ---- subscriptions --------------------------------------------------------------

// Brings the library's registrations for `port` to what the subscribers
// want: the byte report while anyone wants the byte (bit lines then follow
// from it), else the bit reports wanted, else none. Under subs_lock_, with
// the handle held. The first failure's status, or SER_SUCCESS; what did
// change is recorded.
int BoardCore::apply_reports(ser_vela_board *board, int port) {
    // Example: no byte subscribers and subscribers on bits 1 and 3 give wanted_bits 0b1010 and
    // mode bits; a later byte subscriber switches the port to one byte report and drops both bit
    // reports.
    const size_t i = index_of(port);
    unsigned wanted_bits = 0;
    for (int bit = 0; bit < kBits; ++bit) {
        if (bit_subscribers_[i][static_cast<size_t>(bit)] > 0) wanted_bits |= 1u << bit;
    }
    const ReportMode wanted = byte_subscribers_[i] > 0 ? ReportMode::byte
                              : wanted_bits != 0       ? ReportMode::bits
                                                       : ReportMode::none;
    ReportMode &applied = applied_mode_[i];
    unsigned &applied_bits = applied_bits_[i];

    // Off first: bit reports before a byte report and the other way round
    // (the library keeps one kind per port).
    if (applied == ReportMode::byte && wanted != ReportMode::byte) {
        // An event ID of 0 turns a registration off; a failure returns at once with the records
        // showing only the steps that did succeed.
        if (int rc = ser_vela_register_event(board, port, -1, 0); rc != SER_SUCCESS) return rc;
        applied = ReportMode::none;
        std::lock_guard<std::mutex> state(state_lock_);
        byte_mode_[i] = false;
    }
    // When the byte is wanted, keep_bits is 0, so every bit registration is removed.
    const unsigned keep_bits = wanted == ReportMode::bits ? wanted_bits : 0;
    for (int bit = 0; bit < kBits; ++bit) {
        const unsigned mask = 1u << bit;
        if ((applied_bits & mask) == 0 || (keep_bits & mask) != 0) continue;
        if (int rc = ser_vela_register_event(board, port, bit, 0); rc != SER_SUCCESS) return rc;
        applied_bits &= ~mask;
    }
    if (applied == ReportMode::bits && applied_bits == 0) applied = ReportMode::none;

    if (wanted == ReportMode::byte && applied != ReportMode::byte) {
        {
            std::lock_guard<std::mutex> state(state_lock_);
            // Set before registering: input_byte then leaves level_ to the reports, and -1 keeps
            // the first report from being compared with a stale byte.
            byte_mode_[i] = true;
            level_[i] = -1;
        }
        if (int rc = ser_vela_register_event(board, port, -1, byte_event_id(port));
            rc != SER_SUCCESS) {
            std::lock_guard<std::mutex> state(state_lock_);
            byte_mode_[i] = false;
            return rc;
        }
        applied = ReportMode::byte;
        // Read only after the registration, so any report arriving in between is newer and wins
        // over this read.
        read_baseline(board, port);
    }
    if (wanted == ReportMode::bits) {
        for (int bit = 0; bit < kBits; ++bit) {
            const unsigned mask = 1u << bit;
            if ((wanted_bits & mask) == 0 || (applied_bits & mask) != 0) continue;
            if (int rc = ser_vela_register_event(board, port, bit, bit_event_id(port, bit));
                rc != SER_SUCCESS)
                return rc;
            applied_bits |= mask;
            // The mode becomes bits once at least one bit registration succeeds.
            applied = ReportMode::bits;
        }
    }
    return SER_SUCCESS;
}

// The byte that bit lines of later byte reports are compared with. A report
// that reaches the core before this read's answer wins: it is newer. (A
// change that the board makes between the report's start and this read is
// then told in its byte line only.)
void BoardCore::read_baseline(ser_vela_board *board, int port) {
    // Every read is counted in the status totals, failures included.
    int value = 0;
    const int rc = ser_vela_input_byte(board, port, &value);
    count(rc);
    if (rc != SER_SUCCESS) return;
    bool taken = false;
    {
        std::lock_guard<std::mutex> state(state_lock_);
        // Stores the read only while no report has filled the level since it was cleared.
        if (level_[index_of(port)] < 0) {
            level_[index_of(port)] = value;
            taken = true;
        }
    }
    // During a set-up or restore the link is not up yet: announce_up tells.
    if (taken && link_up_.load()) tell_port(port, value);
}

// bit -1 means the whole byte; bad arguments are counted and return SER_INVALID_PORT or
// SER_INVALID_BIT without touching the board.
int BoardCore::subscribe(int port, int bit) {
    if (!valid_port(port) || (bit != -1 && !valid_bit(bit))) {
        const int rc = valid_port(port) ? SER_INVALID_BIT : SER_INVALID_PORT;
        count(rc);
        return rc;
    }
    // As a board-changing call it is refused with SER_SERIAL_ERROR while stopping, with no handle
    // or with the link down, and then the count is left unchanged.
    return call_board(true, [&](ser_vela_board *board) {
        std::lock_guard<std::mutex> subs(subs_lock_);
        int &subscribers = bit < 0 ? byte_subscribers_[index_of(port)]
                                   : bit_subscribers_[index_of(port)][static_cast<size_t>(bit)];
        ++subscribers;
        const int rc = apply_reports(board, port);
        if (rc != SER_SUCCESS) {
            // On failure the count is undone and apply_reports runs again to take back whatever
            // part had already been registered.
            --subscribers;
            apply_reports(board, port);
        }
        return rc;
    });
}

void BoardCore::unsubscribe(int port, int bit) {
    // Bad arguments are ignored and not counted.
    if (!valid_port(port) || (bit != -1 && !valid_bit(bit))) return;
    std::shared_lock<std::shared_mutex> hold(handle_lock_);
    std::lock_guard<std::mutex> subs(subs_lock_);
    int &subscribers = bit < 0 ? byte_subscribers_[index_of(port)]
                               : bit_subscribers_[index_of(port)][static_cast<size_t>(bit)];
    // The count never drops below 0, so an extra unsubscribe does nothing.
    if (subscribers > 0) --subscribers;
    // Not carried out now (no board, link down, stopping): the restore brings
    // the board to what is wanted.
    if (handle_ != nullptr && link_up_.load() && !stopping_.load()) apply_reports(handle_, port);
}

// ---- requests and commands ----------------------------------------------------------

void BoardCore::count(int status) {
    std::lock_guard<std::mutex> state(state_lock_);
    // Keyed by status, so refused and failed calls are counted alongside successes.
    ++requests_by_status_[status];
}

template <class Call>
int BoardCore::call_board(bool changes_board, Call call) {
    int status = SER_SERIAL_ERROR;
    // Checked before taking the lock so a changing call does not queue behind write_safe_values'
    // exclusive hold; checked again under the lock in case stopping began meanwhile.
    if (!(changes_board && stopping_.load())) {
        std::shared_lock<std::shared_mutex> hold(handle_lock_);
        if (handle_ != nullptr && link_up_.load() && !(changes_board && stopping_.load()))
            status = call(handle_);
    }
    count(status);
    return status;
}

int BoardCore::verify() {
    return call_board(false,
                      [](ser_vela_board *board) { return ser_vela_verify_connection(board); });
}

int BoardCore::input_byte(int port, int &value) {
    int read = 0;
    const int rc = call_board(
        false, [&](ser_vela_board *board) { return ser_vela_input_byte(board, port, &read); });
    if (rc != SER_SUCCESS) return rc;
    value = read;
    // While the byte is reported, the reports keep it: this answer may be
    // older than a report already told.
    bool tell = false;
    {
        std::lock_guard<std::mutex> state(state_lock_);
        // While the byte is reported, reports own level_, and this read only answers the caller.
        if (!byte_mode_[index_of(port)]) {
            level_[index_of(port)] = read;
            tell = true;
        }
    }
    if (tell) tell_port(port, read);
    return rc;
}

int BoardCore::input_bit(int port, int bit, int &value) {
    int read = 0;
    const int rc = call_board(
        false, [&](ser_vela_board *board) { return ser_vela_input_bit(board, port, bit, &read); });
    // A bit read leaves the cached level and the observers alone.
    if (rc == SER_SUCCESS) value = read;
    return rc;
}

int BoardCore::input_analog(int channel, int &value) {
    int read = 0;
    const int rc = call_board(
        false, [&](ser_vela_board *board) { return ser_vela_input_analog(board, channel, &read); });
    if (rc != SER_SUCCESS) return rc;
    value = read;
    std::lock_guard<std::mutex> state(state_lock_);
    analog_[static_cast<size_t>(channel)] = read;
    return rc;
}

int BoardCore::output_byte(int port, int value) {
    bool output = false;
    const int rc = call_board(true, [&](ser_vela_board *board) {
        const int written = ser_vela_output_byte(board, port, value);
        if (written == SER_SUCCESS) {
            // Observers hear the value only when the library reports the port as an output; the
            // latch is kept either way.
            output = ser_vela_get_portmode(board, port, SER_PROPERTY_DIRECTION) == 1;
            std::lock_guard<std::mutex> state(state_lock_);
            latch_[index_of(port)] = value;
        }
        return written;
    });
    if (rc == SER_SUCCESS && output) tell_port(port, value);
    return rc;
}

int BoardCore::output_bit(int port, int bit, int value) {
    bool output = false;
    int latch = 0;
    const int rc = call_board(true, [&](ser_vela_board *board) {
        const int written = ser_vela_output_bit(board, port, bit, value);
        if (written == SER_SUCCESS) {
            output = ser_vela_get_portmode(board, port, SER_PROPERTY_DIRECTION) == 1;
            std::lock_guard<std::mutex> state(state_lock_);
            int &byte = latch_[index_of(port)];
            // Example: latch 0x0A with bit 0 on becomes 0x0B; then bit 3 off gives 0x03.
            byte = value != 0 ? byte | 1 << bit : byte & ~(1 << bit);
            latch = byte;
        }
        return written;
    });
    if (rc == SER_SUCCESS && output) tell_port(port, latch);
    return rc;
}

int BoardCore::set_port_mode(int port, int property, int value) {
    int latch = -1;
    const int rc = call_board(true, [&](ser_vela_board *board) {
        const int set = ser_vela_set_portmode(board, port, property, value);
        if (set != SER_SUCCESS) return set;
        // A port turned into an output has its latch told to observers.
        if (property == SER_PROPERTY_DIRECTION && value == 1) {
            std::lock_guard<std::mutex> state(state_lock_);
            latch = latch_[index_of(port)];
        }
        if (property == SER_PROPERTY_TYPE && port == 1) {
            std::lock_guard<std::mutex> subs(subs_lock_);
            if (value == 1) {
                // The library forgets the reports of an analog port.
                applied_mode_[0] = ReportMode::none;
                applied_bits_[0] = 0;
                std::lock_guard<std::mutex> state(state_lock_);
                byte_mode_[0] = false;
            } else {
                apply_reports(board, 1);  // digital again: the subscribers' reports come back
            }
        }
        return set;
    });
    if (latch >= 0) tell_port(port, latch);
    return rc;
}

// ---- the library's threads ----------------------------------------------------------

void BoardCore::event_callback(int event_id, int value, void *data) {
    // data is the core pointer passed in run.
    static_cast<BoardCore *>(data)->on_event(event_id, value);
}

void BoardCore::link_callback(ser_vela_board *, int up, void *data) {
    auto *core = static_cast<BoardCore *>(data);
    if (up == 0) {
        core->on_link_lost();
        return;
    }
    // Every restore is counted, including the first one after a start with the link down.
    core->reconnects_total_.fetch_add(1);
    {
        std::lock_guard<std::mutex> hold(core->link_lock_);
        // Set before restored_, so the announce_up that follows the restore finds the library up.
        core->library_up_ = true;
    }
    std::lock_guard<std::mutex> hold(core->wake_lock_);
    core->restored_ = true;
    core->wake_.notify_all();
}

void BoardCore::on_link_lost() {
    std::lock_guard<std::mutex> hold(link_lock_);
    library_up_ = false;
    // "Down" is logged and told only when "up" had been announced; library_up_ is cleared either
    // way.
    if (!link_up_.exchange(false)) return;
    log(config_.name + ": link down");
    tell_link(false);
}

void BoardCore::on_event(int event_id, int value) {
    // Every event is counted, including ones ignored below.
    events_total_.fetch_add(1);
    // One byte line plus at most one line per bit.
    ReportLine lines[1 + kBits];
    size_t count = 0;
    int port = 0;
    int byte = -1;  // the port's byte after this report, when known
    if (event_id >= 1 && event_id <= kPorts) {
        port = event_id;
        byte = value;
        lines[count++] = byte_line(port, value);
        int before = -1;
        {
            std::lock_guard<std::mutex> state(state_lock_);
            before = level_[index_of(port)];
            level_[index_of(port)] = value;
        }
        // The bits that changed, as the board would report them one by one.
        const int changed = before < 0 ? 0 : before ^ value;
        for (int bit = 0; bit < kBits; ++bit) {
            if ((changed >> bit & 1) != 0) lines[count++] = bit_line(port, bit, value >> bit & 1);
        }
    } else if (event_id > kBitEventBase) {
        port = (event_id - kBitEventBase) / 10;
        const int bit = (event_id - kBitEventBase) % 10;
        if (!valid_port(port) || !valid_bit(bit)) return;
        lines[count++] = bit_line(port, bit, value);
        std::lock_guard<std::mutex> state(state_lock_);
        int &level = level_[index_of(port)];
        // An unknown byte stays unknown; byte stays -1, so no port value is told for a bit report.
        if (level >= 0) level = value != 0 ? level | 1 << bit : level & ~(1 << bit);
    } else {
        return;
    }
    tell_reports(std::span<const ReportLine>(lines, count), port, byte);
}

// ---- observers ------------------------------------------------------------------------

void BoardCore::add_observer(BoardObserver *observer) {
    std::lock_guard<std::mutex> hold(observers_lock_);
    // The core keeps the raw pointer; the caller owns the observer and removes it before it goes
    // away.
    observers_.push_back(observer);
}

void BoardCore::remove_observer(BoardObserver *observer) {
    std::lock_guard<std::mutex> hold(observers_lock_);
    // Removes every copy of the pointer.
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

void BoardCore::tell_link(bool up) {
    std::lock_guard<std::mutex> hold(observers_lock_);
    // Observers run on whatever thread triggered the change and under observers_lock_, so
    // add_observer and remove_observer wait for them.
    for (BoardObserver *observer : observers_) observer->on_link(up);
}

void BoardCore::tell_port(int port, int value) {
    std::lock_guard<std::mutex> hold(observers_lock_);
    for (BoardObserver *observer : observers_) observer->on_port_value(port, value);
}

void BoardCore::tell_reports(std::span<const ReportLine> lines, int port, int value) {
    std::lock_guard<std::mutex> hold(observers_lock_);
    for (BoardObserver *observer : observers_) {
        observer->on_reports(lines);
        // The port value follows the lines only for byte reports, the one case where the whole
        // byte is known.
        if (value >= 0) observer->on_port_value(port, value);
    }
}

void BoardCore::tell_analog(int channel, int value) {
    {
        std::lock_guard<std::mutex> state(state_lock_);
        // analog_ is stored before observers are told.
        analog_[static_cast<size_t>(channel)] = value;
    }
    std::lock_guard<std::mutex> hold(observers_lock_);
    for (BoardObserver *observer : observers_) observer->on_analog(channel, value);
}

// ---- counts and snapshot ----------------------------------------------------------------

void BoardCore::client_joined(FaceId face) { clients_[static_cast<size_t>(face)].fetch_add(1); }
void BoardCore::client_left(FaceId face) { clients_[static_cast<size_t>(face)].fetch_sub(1); }
int BoardCore::clients(FaceId face) const { return clients_[static_cast<size_t>(face)].load(); }

CoreSnapshot BoardCore::snapshot() const {
    CoreSnapshot snap;
    snap.name = config_.name;
    snap.link_up = link_up_.load();
    {
        std::shared_lock<std::shared_mutex> hold(handle_lock_);
        // Port modes come from the library only while a board is open; otherwise they keep
        // PortSnapshot's defaults.
        for (int port = 1; port <= kPorts && handle_ != nullptr; ++port) {
            PortSnapshot &p = snap.ports[index_of(port)];
            // Mode 0 of the buffer property means enabled, as in the console's "Buffer: Enabled".
            p.buffer_enabled = ser_vela_get_portmode(handle_, port, SER_PROPERTY_BUFFER) == 0;
            p.output = ser_vela_get_portmode(handle_, port, SER_PROPERTY_DIRECTION) == 1;
            p.analog = ser_vela_get_portmode(handle_, port, SER_PROPERTY_TYPE) == 1;
        }
    }
    std::lock_guard<std::mutex> state(state_lock_);
    for (int port = 1; port <= kPorts; ++port) {
        PortSnapshot &p = snap.ports[index_of(port)];
        // The latch for outputs, the last level for the others; -1 when not known.
        p.value = p.output ? latch_[index_of(port)] : level_[index_of(port)];
    }
    for (const int channel : config_.analog)
        snap.analog.emplace_back(channel, analog_[static_cast<size_t>(channel)]);
    snap.events_total = events_total_.load();
    snap.reconnects_total = reconnects_total_.load();
    snap.requests_by_status = requests_by_status_;
    for (size_t face = 0; face < snap.clients.size(); ++face)
        snap.clients[face] = clients_[face].load();
    return snap;
}

// ---- stopping ----------------------------------------------------------------------------

void BoardCore::write_safe_values() {
    // Set first so new board-changing calls are refused while the thread is stopped.
    stopping_.store(true);
    {
        std::lock_guard<std::mutex> hold(wake_lock_);
        stop_requested_ = true;
        wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    // Exclusive: every call in flight has ended, and none begins (stopping_).
    std::unique_lock<std::shared_mutex> hold(handle_lock_);
    if (handle_ == nullptr || config_.safe.empty()) return;
    int failure = SER_SUCCESS;
    for (const auto &[port, value] : config_.safe) {
        int rc = ser_vela_output_byte(handle_, port, value);
        // The latch is written before the direction, as in set_up, so each pin goes straight to
        // its safe value.
        if (rc == SER_SUCCESS) rc = ser_vela_set_portmode(handle_, port, SER_PROPERTY_DIRECTION, 1);
        // Every port is tried; the first failure is the one logged.
        if (rc != SER_SUCCESS && failure == SER_SUCCESS) failure = rc;
    }
    if (failure == SER_SUCCESS) {
        log(config_.name + ": safe values written");
    } else {
        log(config_.name + ": safe values not written: " + ser_vela_error_string(failure));
    }
}

// write_safe_values may come first; it leaves the board open for this method to close.
void BoardCore::stop() {
    stopping_.store(true);
    {
        std::lock_guard<std::mutex> hold(wake_lock_);
        stop_requested_ = true;
        wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    ser_vela_board *board = nullptr;
    {
        std::unique_lock<std::shared_mutex> hold(handle_lock_);
        board = handle_;
        // Cleared under the exclusive hold, so no call can still be using the board when it is
        // closed outside the lock.
        handle_ = nullptr;
    }
    // Cleared so any later call is refused.
    link_up_.store(false);
    if (board != nullptr) ser_vela_close(board);
}

}  // namespace velad
