// vela_sim.h - the VELA board emulator on a pseudo-terminal.
//
// An Emulator opens a pseudo-terminal, hands out the slave's path and plays
// the board on the master side from a thread of its own: it takes commands
// ending in CR, carries them out on a model of the board, and sends the
// board's answer and change-report lines. Tests drive the outside world
// (input levels, analog channels), watch the commands that arrive, and
// switch faults that make the board misbehave as a real one on a real line.
//
// Every member may be called from any thread. The trace callback runs with
// the emulator's lock held and must not call back into the Emulator.
#ifndef VELA_SIM_H
#define VELA_SIM_H

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velasim {

// Ways in which the board misbehaves. Faults act on every line the board
// sends (answers and change reports alike); bytes passed to inject() go out
// untouched.
struct Faults {
    bool silent = false;      // answer nothing (commands still recorded and carried out)
    int answer_delay_ms = 0;  // wait this long before each answer
    int split_pause_ms = 0;   // > 0: send each answer in two pieces with this pause between them
    bool crlf = false;        // end answers with CR LF
    bool garbage = false;     // a garbage line (not of any accepted form) before every answer
    bool overlong = false;    // a 40-character noise line before every answer; cut into
                              // 19-character pieces, each piece is noise as well
    int drop_percent = 0;     // drop this share of answers (fixed pseudo-random sequence,
                              // restarted by every set_faults)
    int unplug_after = -1;    // close the master after this many commands, counted from
                              // the set_faults call (-1 never, 0 at once); that last
                              // command is recorded but neither carried out nor answered
};

struct Options {
    bool pace = false;  // send and accept bytes no faster than the line speed
    bool demo = false;  // inputs and analog channels move on their own
    Faults faults;
    std::string link;  // if not empty: a symbolic link to the slave, removed at exit;
                       // made only when no other emulator serves that link
    // Called with "<< " and each command received, or ">> " and each board
    // line made (before faults), without line ends; on the emulator's thread,
    // or on the thread of the API call that made the board send a line.
    std::function<void(std::string_view)> trace;
};

// The board's state at one moment: everything the control command
// "status" shows, taken under the emulator's lock at once.
struct BoardSnapshot {
    struct Port {
        unsigned mode = 0;  // as port_mode()
        int latch = 0;
        int inputs = 0;  // external input levels
        int level = 0;   // what a read of the port answers
        bool byte_watched = false;
        std::array<bool, 8> bit_watched{};
    };
    std::array<Port, 3> ports{};  // ports 1 to 3
    std::array<int, 8> analog{};
    int ignored_commands = 0;
    size_t lines_sent = 0;
    bool unplugged = false;
    bool demo = false;
};

class Emulator {
   public:
    // Opens the pty and starts its thread; throws std::runtime_error on
    // failure (also when another emulator serves the link).
    explicit Emulator(const Options &options = {});
    ~Emulator();  // stops the thread, closes everything
    Emulator(const Emulator &) = delete;
    Emulator &operator=(const Emulator &) = delete;

    std::string path() const;  // slave device path (a new one after each plug())

    // Commands, as exact bytes including the ending CR (or LF), since start or
    // the last clear. Empty lines are not commands and are not recorded.
    std::vector<std::string> commands() const;
    void clear_commands();
    bool wait_for_command(const std::string &command, std::chrono::milliseconds timeout);
    bool wait_for_command_count(size_t count, std::chrono::milliseconds timeout);

    // Send raw bytes to the host as they are (nothing once unplugged)
    void inject(const std::string &bytes);

    // The outside world. Arguments out of range throw std::invalid_argument.
    // External input levels; reports changes of watched ports/bits.
    void set_input_byte(int port, int value);
    void set_input_bit(int port, int bit, int level);
    void set_analog(int channel, int value);  // 0..4095
    // Input-bit generators: toggle the bit every period, or drive it high for
    // `width` at the start of every period. A new generator on the same bit
    // replaces the old one; stop_bit ends it and leaves the bit as it is.
    void toggle_bit(int port, int bit, std::chrono::milliseconds period);
    void pulse_bit(int port,
                   int bit,
                   std::chrono::milliseconds period,
                   std::chrono::milliseconds width);
    void stop_bit(int port, int bit);
    void set_demo(bool on);
    bool demo() const;

    void set_faults(const Faults &faults);
    Faults faults() const;
    void unplug();  // close the master now: the device path vanishes, the link goes
    // Plugs the board back in after unplug(): a new pseudo-terminal behind the
    // same link, and the board as after power-on (modes, latches and reports
    // as after a reset; the outside world keeps its levels). The count of
    // `unplug_after` starts again. Does nothing while plugged in. Throws
    // std::runtime_error when the pty cannot be opened or another emulator
    // has taken the link meanwhile (the board then stays unplugged).
    void plug();
    bool unplugged() const;

    // The board's state, for checks.
    // 1 buffer disabled, 2 output, 4 analog (same bits as the library)
    unsigned port_mode(int port) const;
    int latch(int port) const;       // output latch
    int input_byte(int port) const;  // external input levels
    int port_level(int port) const;  // what a read of the port answers now
    int analog(int channel) const;
    bool byte_watched(int port) const;
    bool bit_watched(int port, int bit) const;
    int ignored_commands() const;  // not understood or out of range, since start
    // Board lines written in full, answers and change reports alike (not
    // noise, not injected bytes).
    size_t lines_sent() const;
    BoardSnapshot snapshot() const;  // all of the above at one moment

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// What a control line asks of whoever reads the lines.
struct ControlOutcome {
    std::string text{};                               // to show, possibly empty
    std::optional<std::chrono::milliseconds> wait{};  // "wait MS": hold back the following lines
    bool quit = false;                                // "quit": end the program
};

// Carries out one control line (see sim/README.md) on the emulator. Throws
// std::invalid_argument with a message for a line it cannot carry out.
ControlOutcome carry_out_control(Emulator &emulator, std::string_view line);

// The same for a caller with no use for "wait" and "quit", which belong to
// the program and are refused here: returns the text to show.
std::string run_control(Emulator &emulator, std::string_view line);

}  // namespace velasim

#endif
