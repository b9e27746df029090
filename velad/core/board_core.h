// board_core.h - the one owner of a board inside velad, and what the faces
// (the board protocol, MQTT, HTTP) get from it.
//
// A BoardCore opens its board (trying again, at most 2 s apart, while it is
// missing), keeps it with the library's reconnection (mode 2: settings,
// reports and outputs restored), sets it up when it is first up (port 1
// analog when `analog` is configured, `initial` written, `outputs` made
// outputs, `inputs` reported), keeps the board's state, and writes `safe`
// when velad stops. Faces reach the board only through it:
//
//   - requests and commands, each returning the library's status (and
//     counted by status for the metrics). They may block for up to the
//     board's time-out (1000 ms), so a face calls them from a thread of its
//     own, never from an observer;
//   - report subscriptions, counted per port byte and per bit: the board's
//     report is on while anyone wants it (the configured `inputs` always
//     want theirs);
//   - observers (BoardObserver), told of the link, port values, analog
//     samples and report lines;
//   - a snapshot of everything, for pages and metrics.
//
// Threads: every call may be made from any thread except the observers'
// (see BoardObserver), and none may be made once stop() has begun. A call
// that changes an output tells the observers on the caller's thread before
// it returns, so a face must not hold a lock of its own that its observer
// takes while it calls the core.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "ser_vela.h"

namespace velad {

inline constexpr int kPorts = 3;
inline constexpr int kBits = 8;
inline constexpr int kChannels = 8;

// The faces, as the client counts name them.
enum class FaceId { protocol = 0, mqtt = 1, http = 2 };
inline constexpr int kFaceIds = 3;
// "protocol", "mqtt", "http".
const char *face_id_name(FaceId face);

// The status's name, e.g. "SER_TIMEOUT" (from the library's message).
std::string status_name(int status);

// One change report in the board's line form ("B3=12", "b2.3=1"), for the
// clients that subscribed to its port byte (bit -1) or bit.
struct ReportLine {
    int port = 0;
    int bit = -1;
    char text[12] = {};  // without the line end
};

// Told of what happens on one board. Observers run on the library's event
// thread (reports, link down) or on the core's own thread (link up, analog
// samples) or on the thread of a face's call (the value of an output port
// after a write), one call at a time per board and in the order the core
// saw the changes.
//
// An observer MUST only copy what it is told into a queue or latest-value
// slot of its own, bounded, and return: it must not block, wait for a lock
// that is held while waiting, write to a socket, or call the BoardCore (a
// deadlock: calls into the core may wait for the observers). One slow face
// would otherwise hold up the board and every other face.
class BoardObserver {
   public:
    virtual ~BoardObserver() = default;
    // The link went down (false), or is up again (true) after the library's
    // restore and the core's own: only then are calls carried out again.
    virtual void on_link(bool up) { (void)up; }
    // A port's byte: from the board's change reports, from reads, and, for
    // an output port, the latch after every write through any face (for a
    // bit write, the new byte).
    virtual void on_port_value(int port, int value) {
        (void)port;
        (void)value;
    }
    // A sample of a configured analog channel, every `analog_interval_ms`
    // while the link is up; faces filter (deadband) themselves.
    virtual void on_analog(int channel, int value) {
        (void)channel;
        (void)value;
    }
    // The lines of one board report, in the board's order (a byte line
    // before the bit lines of the same change, bits in rising order). Lines
    // of bits follow from byte reports as well, so a face passes each line
    // on only to those who subscribed to its port byte or bit.
    virtual void on_reports(std::span<const ReportLine> lines) { (void)lines; }
};

// A port as the core last knew it.
struct PortSnapshot {
    int value = -1;  // the port's byte, -1 while unknown
    bool buffer_enabled = true;
    bool output = false;
    bool analog = false;
};

struct CoreSnapshot {
    std::string name;
    bool link_up = false;
    std::array<PortSnapshot, kPorts> ports{};  // ports 1 to 3
    // The configured analog channels, in configured order: (channel, last
    // sample or -1).
    std::vector<std::pair<int, int>> analog;
    uint64_t events_total = 0;                   // change reports received from the board
    uint64_t reconnects_total = 0;               // links restored after a loss
    std::map<int, uint64_t> requests_by_status;  // status code -> calls
    std::array<int, kFaceIds> clients{};         // by FaceId
};

class BoardCore {
   public:
    explicit BoardCore(const BoardConfig &config);
    ~BoardCore();  // stop()
    BoardCore(const BoardCore &) = delete;
    BoardCore &operator=(const BoardCore &) = delete;

    const std::string &name() const { return config_.name; }
    const BoardConfig &config() const { return config_; }

    // Starts the core's thread: it opens the board (logging, and trying
    // again while it is missing), sets it up and samples the analog channels.
    void start();
    // Refuses every later call that would change the board, waits for the
    // ones in flight, and writes the `safe` values (latch, then output).
    void write_safe_values();
    // Ends the core's thread and closes the board. The faces must have
    // stopped calling. Idempotent.
    void stop();

    // Whether calls reach the board now: open, link up and restored.
    bool link_up() const { return link_up_.load(); }

    // ---- requests and commands (the library's status; counted) ----
    // While the board is not open, or its link is down, they return
    // SER_SERIAL_ERROR at once and change nothing.
    int verify();
    int input_byte(int port, int &value);
    int input_bit(int port, int bit, int &value);
    int input_analog(int channel, int &value);
    int output_byte(int port, int value);
    int output_bit(int port, int bit, int value);
    // property: SER_PROPERTY_BUFFER, _DIRECTION or _TYPE, as the library.
    int set_port_mode(int port, int property, int value);

    // ---- report subscriptions ----
    // Counts one more subscriber of a port's byte (bit -1) or of one bit and
    // turns the board's report on if needed. SER_SUCCESS, or the library's
    // status of the refusal (e.g. SER_WRONG_PORTMODE on port 1 while it is
    // analog, SER_INVALID_PORT): then nothing is counted.
    int subscribe(int port, int bit);
    // One subscriber fewer; the report goes off with the last one.
    void unsubscribe(int port, int bit);

    // ---- observers ----
    // Add before taking a snapshot, so that no change falls between them (a
    // change may then be seen twice). remove_observer waits for a call in
    // progress; once it returns, the observer is never called again. Neither
    // may be called from an observer.
    void add_observer(BoardObserver *observer);
    void remove_observer(BoardObserver *observer);

    // ---- counts and snapshot ----
    void client_joined(FaceId face);
    void client_left(FaceId face);
    int clients(FaceId face) const;
    CoreSnapshot snapshot() const;

   private:
    enum class ReportMode { none, bits, byte };

    // A call made with the board handle held for it: SER_SERIAL_ERROR when
    // there is none or velad is stopping. Counted by status.
    template <class Call>
    int call_board(bool changes_board, Call call);
    void count(int status);

    void run();
    ser_vela_board *open_board();
    bool wait_or_stop(std::chrono::milliseconds pause);
    void set_up();
    void restore_after_reconnect();
    void announce_up();
    void sample_analog();
    int apply_reports(ser_vela_board *board, int port);
    void read_baseline(ser_vela_board *board, int port);

    static void event_callback(int event_id, int value, void *data);
    static void link_callback(ser_vela_board *board, int up, void *data);
    void on_event(int event_id, int value);
    void on_link_lost();

    void tell_link(bool up);
    void tell_port(int port, int value);
    void tell_reports(std::span<const ReportLine> lines, int port, int value);
    void tell_analog(int channel, int value);

    const BoardConfig config_;

    // The handle: set by the core's thread once open, cleared at stop under
    // the exclusive lock; every call holds it shared while it uses the board.
    mutable std::shared_mutex handle_lock_;
    ser_vela_board *handle_ = nullptr;
    std::atomic<bool> stopping_{false};  // write_safe_values or stop has begun

    // link_up_: what faces see (up only once restored by the core too);
    // library_up_: the library's last word. Changes of either, and telling
    // the observers of them, happen under link_lock_, so that a loss is
    // never told before the return it followed.
    std::mutex link_lock_;
    std::atomic<bool> link_up_{false};
    bool library_up_ = false;

    // The core's thread and what wakes it.
    std::thread thread_;
    std::mutex wake_lock_;
    std::condition_variable wake_;
    bool stop_requested_ = false;  // under wake_lock_
    bool restored_ = false;        // under wake_lock_: the library's link came back
    bool set_up_done_ = false;     // the core's thread only

    // Subscriptions: counts wanted, and what the library has registered.
    // Under subs_lock_, which is held across the library's registration
    // calls (never by an observer).
    std::mutex subs_lock_;
    std::array<int, kPorts> byte_subscribers_{};
    std::array<std::array<int, kBits>, kPorts> bit_subscribers_{};
    std::array<ReportMode, kPorts> applied_mode_{};
    std::array<unsigned, kPorts> applied_bits_{};

    // The board's state as last known. Under state_lock_ (a leaf: held for
    // copies only).
    mutable std::mutex state_lock_;
    std::array<int, kPorts> level_{};  // from reports and reads; -1 unknown
    std::array<int, kPorts> latch_{};  // what the outputs were last written
    // The byte is reported: level_ follows the reports alone (a read's answer
    // may be older than a report already taken).
    std::array<bool, kPorts> byte_mode_{};
    std::array<int, kChannels> analog_{};
    std::map<int, uint64_t> requests_by_status_;
    std::atomic<uint64_t> events_total_{0};
    std::atomic<uint64_t> reconnects_total_{0};
    std::array<std::atomic<int>, kFaceIds> clients_{};

    // Observers; held while one is told, so calls are one at a time.
    mutable std::mutex observers_lock_;
    std::vector<BoardObserver *> observers_;
};

}  // namespace velad
