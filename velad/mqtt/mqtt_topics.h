// mqtt_topics.h - what velad's MQTT face says, apart from the connection:
// topic names, command payloads, the pending commands of an output port, the
// analog deadband, and the Home Assistant discovery messages.
//
// Topics under the base prefix (R: retained):
//   BASE/status                     online / offline (R; the will)
//   BASE/BOARD/status               online / offline: the board's link (R)
//   BASE/BOARD/portN                the port's byte, decimal (R)
//   BASE/BOARD/portN/bitK           ON / OFF (R)
//   BASE/BOARD/analogC              0 to 4095 (R)
//   BASE/BOARD/portN/set            decimal or 0x hex: writes an output port
//   BASE/BOARD/portN/bitK/set       ON / OFF / TOGGLE: writes one bit
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/board_core.h"
#include "core/config.h"

namespace velad {

// ---- commands ---------------------------------------------------------------------

// Where a command topic points, from the part after "BASE/BOARD/":
// "portN/set" (bit -1) or "portN/bitK/set". Nothing for any other text.
struct CommandTarget {
    int port = 0;
    int bit = -1;
};
std::optional<CommandTarget> parse_command_topic(std::string_view rest);

// A byte command's payload: decimal 0 to 255 or 0x00 to 0xff, nothing else.
std::optional<int> parse_byte_payload(std::string_view payload);

enum class BitAction : uint8_t { none, on, off, toggle };
// ON, OFF or TOGGLE exactly.
std::optional<BitAction> parse_bit_payload(std::string_view payload);

// What is still to be done on one output port: the latest commands of a
// burst folded into one write that ends where carrying them out one by one
// would end. A byte command replaces everything before it; a bit command
// after it changes the byte to write; bit commands alone stay per bit (a
// later ON or OFF replaces, TOGGLE flips what is pending).
class PendingPort {
   public:
    void add_byte(int value);
    void add_bit(int bit, BitAction action);
    bool empty() const;
    void clear() { *this = PendingPort(); }

    // The byte to write, if a byte command is pending.
    std::optional<int> byte() const { return byte_; }
    // The action pending on each bit (with no byte pending).
    const std::array<BitAction, kBits> &bits() const { return bits_; }
    // The port's byte after everything pending, from its byte now.
    int apply_to(int current) const;

   private:
    std::optional<int> byte_;
    std::array<BitAction, kBits> bits_{};
};

// ---- analog samples ----------------------------------------------------------------

// Whether a sample is worth publishing: the first one, one that moved at
// least `deadband` from the last published value (with 0, every sample), or
// any once kRefresh has passed since the last publication.
class AnalogFilter {
   public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kRefresh{60};

    AnalogFilter() = default;
    explicit AnalogFilter(int deadband) : deadband_(deadband) {}
    // True when `value`, sampled at `now`, is to be published (then it is
    // taken as the last published value).
    bool take(int value, Clock::time_point now);

   private:
    int deadband_ = 0;
    int last_ = -1;
    Clock::time_point last_time_{};
};

// ---- topics --------------------------------------------------------------------------

struct Topics {
    std::string base;  // e.g. "vela"

    std::string status() const { return base + "/status"; }
    std::string board_status(std::string_view board) const;
    std::string port(std::string_view board, int port) const;
    std::string bit(std::string_view board, int port, int bit) const;
    std::string analog(std::string_view board, int channel) const;
    std::string port_set(std::string_view board, int port) const;
    std::string bit_set(std::string_view board, int port, int bit) const;
    // The subscriptions that take a board's commands (every port, so that a
    // command to a port that is not an output is seen and refused).
    std::vector<std::string> command_filters(std::string_view board) const;
};

// "ON" or "OFF" for bit `bit` of `value`.
const char *bit_payload(int value, int bit);

// ---- Home Assistant discovery ----------------------------------------------------------

// One entity: its config topic and payload (JSON).
struct DiscoveryEntity {
    std::string component;  // binary_sensor, switch, sensor
    std::string object;     // port3_bit0, analog0, link
    std::string topic;      // PREFIX/COMPONENT/vela_BOARD/OBJECT/config
    std::string payload;
};

// Every entity of a board: a binary_sensor per bit of each input port, a
// switch per bit of each output port, a sensor per analog channel, and the
// link's connectivity binary_sensor.
std::vector<DiscoveryEntity> discovery_entities(const BoardConfig &board,
                                                const Topics &topics,
                                                const std::string &prefix);

// The node id of a board's entities, "vela_BOARD".
std::string discovery_node(std::string_view board);
// The subscription that finds a board's config topics (retained ones
// included) under the prefix.
std::string discovery_filter(const std::string &prefix, std::string_view board);

}  // namespace velad
