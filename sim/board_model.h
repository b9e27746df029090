// board_model.h - the board itself: ports, analog channels, reports.
//
// Pure state and logic, no I/O and no locking: the Emulator owns one and
// guards it. Every operation appends the lines the board sends (without
// line ends) to `out`, answers first, then change reports.
#ifndef VELA_SIM_BOARD_MODEL_H
#define VELA_SIM_BOARD_MODEL_H

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velasim {

inline constexpr int kPorts = 3;
inline constexpr int kBits = 8;
inline constexpr int kChannels = 8;
inline constexpr int kAnalogMax = 4095;

inline constexpr unsigned kModeBufferDisabled = 1;
inline constexpr unsigned kModeOutput = 2;
inline constexpr unsigned kModeAnalog = 4;

using Lines = std::vector<std::string>;

class BoardModel {
   public:
    BoardModel();

    // Carries out one command given without its line end. Returns false for a
    // command that is not understood or has an argument out of range; such a
    // command changes nothing and sends nothing.
    bool execute(std::string_view command, Lines &out);

    // The outside world. Ports 1..3, bits 0..7, channels 0..7, checked by the
    // caller.
    void set_input_byte(int port, int value, Lines &out);
    void set_input_bit(int port, int bit, int level, Lines &out);
    void toggle_input_bit(int port, int bit, Lines &out);
    void set_analog(int channel, int value);

    unsigned port_mode(int port) const;
    int latch(int port) const { return port_at(port).latch; }
    int input_byte(int port) const { return port_at(port).input; }
    int level(int port) const;
    int analog(int channel) const { return analog_.at(static_cast<size_t>(channel)); }
    bool byte_watched(int port) const { return port_at(port).byte_watch; }
    bool bit_watched(int port, int bit) const { return (port_at(port).bit_watch >> bit) & 1U; }

   private:
    struct Port {
        bool buffer_disabled = false;
        bool output = false;
        bool analog = false;
        uint8_t latch = 0;
        uint8_t input = 0;  // external levels at the connector
        bool byte_watch = false;
        uint8_t bit_watch = 0;   // bit n set: bit n is watched
        uint8_t last_level = 0;  // level at the last comparison, for reports
    };

    Port &port_at(int port) { return ports_.at(static_cast<size_t>(port - 1)); }
    const Port &port_at(int port) const { return ports_.at(static_cast<size_t>(port - 1)); }
    void reset();
    void report_changes(Lines &out);
    bool execute_query(char letter, const std::vector<int> &args, Lines &out) const;
    bool execute_setting(char letter, const std::vector<int> &args);

    std::array<Port, kPorts> ports_{};
    std::array<int, kChannels> analog_{};
};

}  // namespace velasim

#endif
