/*
 * Turns MQTT command topics and payloads into port writes, decides which analog samples are worth
 * publishing, and builds the state, command and Home Assistant discovery topics and payloads. A
 * command's topic goes through parse_command_topic and its payload through parse_byte_payload or
 * parse_bit_payload; the result is folded into a PendingPort with add_byte or add_bit. apply_to
 * later lays the pending write over the port's current value. Topics derives every name from
 * `base`, and discovery_entities uses those names to build one config message per input or output
 * bit, per analog channel, and one for the board's link.
 */
#include "mqtt/mqtt_topics.h"

#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace velad {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// One decimal digit in [low, high] after `prefix`, the whole text.
std::optional<int> numbered(std::string_view text, std::string_view prefix, int low, int high) {
    // Exactly one character must follow the prefix, so "port10" is refused; with prefix "port",
    // "port3" gives 3.
    if (text.size() != prefix.size() + 1 || !starts_with(text, prefix)) return std::nullopt;
    const int number = text.back() - '0';
    if (number < low || number > high) return std::nullopt;
    return number;
}

std::string entity_topic(const std::string &prefix,
                         const std::string &component,
                         std::string_view board,
                         const std::string &object) {
    return prefix + "/" + component + "/" + discovery_node(board) + "/" + object + "/config";
}

}  // namespace

// ---- commands ---------------------------------------------------------------------

std::optional<CommandTarget> parse_command_topic(std::string_view rest) {
    constexpr std::string_view kSet = "/set";
    // A bare "/set" has nothing before it and is refused.
    if (rest.size() <= kSet.size() || rest.substr(rest.size() - kSet.size()) != kSet)
        return std::nullopt;
    rest.remove_suffix(kSet.size());
    // "port2/bit5/set" becomes "port2/bit5", giving {2, 5}; "port2/set" has no slash left, so the
    // whole text is the port and bit -1 means the whole byte. Any extra level, as in
    // "port2/bit5/x", fails the single-digit check.
    const size_t slash = rest.find('/');
    const std::optional<int> port = numbered(rest.substr(0, slash), "port", 1, kPorts);
    if (!port) return std::nullopt;
    if (slash == std::string_view::npos) return CommandTarget{*port, -1};
    const std::optional<int> bit = numbered(rest.substr(slash + 1), "bit", 0, kBits - 1);
    if (!bit) return std::nullopt;
    return CommandTarget{*port, *bit};
}

std::optional<int> parse_byte_payload(std::string_view payload) {
    int base = 10;
    // "0xff" drops its prefix, leaving "ff", which is 255 in base 16. "0x100" leaves "100", which
    // is 256 and is refused below.
    if (starts_with(payload, "0x") || starts_with(payload, "0X")) {
        base = 16;
        payload.remove_prefix(2);
    }
    // Digits only: no sign, no spaces, and at most what 0xff or 255 needs.
    if (payload.empty() || payload.size() > 3) return std::nullopt;
    int value = 0;
    const char *end = payload.data() + payload.size();
    const auto [stop, error] = std::from_chars(payload.data(), end, value, base);
    // from_chars accepts a leading minus for int, so "-1" (or "0x-1") would parse; the front check
    // refuses it. A '+' already fails in from_chars.
    if (error != std::errc() || stop != end || payload.front() == '-' || value > 255)
        return std::nullopt;
    return value;
}

std::optional<BitAction> parse_bit_payload(std::string_view payload) {
    if (payload == "ON") return BitAction::on;
    if (payload == "OFF") return BitAction::off;
    if (payload == "TOGGLE") return BitAction::toggle;
    return std::nullopt;
}

// A whole-byte write makes every earlier bit action moot, so they are cleared.
void PendingPort::add_byte(int value) {
    byte_ = value;
    bits_.fill(BitAction::none);
}

void PendingPort::add_bit(int bit, BitAction action) {
    if (bit < 0 || bit >= kBits || action == BitAction::none) return;
    // Once a byte is pending, bit commands are folded straight into it: a pending 0x0f followed by
    // bit 4 ON gives 0x1f.
    if (byte_) {
        const int mask = 1 << bit;
        const int byte = *byte_;
        byte_ = action == BitAction::on    ? byte | mask
                : action == BitAction::off ? byte & ~mask
                                           : byte ^ mask;
        return;
    }
    // With no byte pending, ON and OFF replace the bit's action, while a toggle composes with it:
    // ON then TOGGLE gives OFF, and two toggles cancel to none.
    BitAction &pending = bits_[static_cast<size_t>(bit)];
    if (action != BitAction::toggle) {
        pending = action;
        return;
    }
    switch (pending) {
        case BitAction::none:
            pending = BitAction::toggle;
            break;
        case BitAction::on:
            pending = BitAction::off;
            break;
        case BitAction::off:
            pending = BitAction::on;
            break;
        case BitAction::toggle:
            pending = BitAction::none;
            break;
    }
}

// Two toggles of the same bit leave nothing to write, so the port counts as empty again.
bool PendingPort::empty() const {
    if (byte_) return false;
    for (const BitAction action : bits_) {
        if (action != BitAction::none) return false;
    }
    return true;
}

// A pending byte wins outright. Otherwise each bit action is applied to `current`: for 0x05 with
// bit 0 OFF and bit 1 TOGGLE, the result is 0x06.
int PendingPort::apply_to(int current) const {
    if (byte_) return *byte_;
    int value = current;
    for (int bit = 0; bit < kBits; ++bit) {
        const int mask = 1 << bit;
        switch (bits_[static_cast<size_t>(bit)]) {
            case BitAction::none:
                break;
            case BitAction::on:
                value |= mask;
                break;
            case BitAction::off:
                value &= ~mask;
                break;
            case BitAction::toggle:
                value ^= mask;
                break;
        }
    }
    return value;
}

// ---- analog samples ----------------------------------------------------------------

bool AnalogFilter::take(int value, Clock::time_point now) {
    // A sample is due on the first take (last_ still negative), when it differs from the last
    // taken sample by at least deadband_, or once kRefresh has passed since then. Only taken
    // samples move last_, so drift is measured against the last published value. With deadband 5
    // and last 100, a sample of 103 is skipped and a later 106 is taken.
    const bool due =
        last_ < 0 || std::abs(value - last_) >= deadband_ || now - last_time_ >= kRefresh;
    if (!due) return false;
    last_ = value;
    last_time_ = now;
    return true;
}

// ---- topics --------------------------------------------------------------------------

std::string Topics::board_status(std::string_view board) const {
    return base + "/" + std::string(board) + "/status";
}
std::string Topics::port(std::string_view board, int port) const {
    return base + "/" + std::string(board) + "/port" + std::to_string(port);
}
std::string Topics::bit(std::string_view board, int port, int bit) const {
    return this->port(board, port) + "/bit" + std::to_string(bit);
}
std::string Topics::analog(std::string_view board, int channel) const {
    return base + "/" + std::string(board) + "/analog" + std::to_string(channel);
}
std::string Topics::port_set(std::string_view board, int port) const {
    return this->port(board, port) + "/set";
}
std::string Topics::bit_set(std::string_view board, int port, int bit) const {
    return this->bit(board, port, bit) + "/set";
}
std::vector<std::string> Topics::command_filters(std::string_view board) const {
    const std::string prefix = base + "/" + std::string(board) + "/";
    // "+/set" matches port commands and "+/+/set" matches bit commands, since '+' covers exactly
    // one level.
    return {prefix + "+/set", prefix + "+/+/set"};
}

// For value 0x05, bit 2 gives "ON" and bit 1 gives "OFF".
const char *bit_payload(int value, int bit) { return (value >> bit & 1) != 0 ? "ON" : "OFF"; }

// ---- Home Assistant discovery ----------------------------------------------------------

std::string discovery_node(std::string_view board) { return "vela_" + std::string(board); }

std::string discovery_filter(const std::string &prefix, std::string_view board) {
    // With prefix "homeassistant" and board "b1", this gives "homeassistant/+/vela_b1/+/config",
    // which covers every component and object of that board.
    return prefix + "/+/" + discovery_node(board) + "/+/config";
}

std::vector<DiscoveryEntity> discovery_entities(const BoardConfig &board,
                                                const Topics &topics,
                                                const std::string &prefix) {
    using nlohmann::json;
    // All of a board's entities share this device, so Home Assistant groups them under one node.
    const json device = {{"identifiers", json::array({discovery_node(board.name)})},
                         {"name", board.name}};
    // By default an entity is available only while both velad's status and the board's status say
    // online, since availability_mode is "all".
    const json both_statuses =
        json::array({{{"topic", topics.status()}}, {{"topic", topics.board_status(board.name)}}});
    std::vector<DiscoveryEntity> entities;
    const auto add = [&](const std::string &component, const std::string &object, json fields) {
        fields["name"] = object;
        fields["unique_id"] = discovery_node(board.name) + "_" + object;
        // An entity may bring its own availability. The link does, depending only on velad's
        // status, because it reports the board's status itself.
        if (!fields.contains("availability")) fields["availability"] = both_statuses;
        fields["availability_mode"] = "all";
        fields["device"] = device;
        entities.push_back({component,
                            object,
                            entity_topic(prefix, component, board.name, object),
                            fields.dump()});
    };
    const auto add_bits = [&](int port, bool output) {
        for (int bit = 0; bit < kBits; ++bit) {
            const std::string object = "port" + std::to_string(port) + "_bit" + std::to_string(bit);
            json fields = {{"state_topic", topics.bit(board.name, port, bit)},
                           {"payload_on", "ON"},
                           {"payload_off", "OFF"}};
            // Only output bits get a command topic and become switches; input bits stay read-only
            // binary sensors.
            if (output) fields["command_topic"] = topics.bit_set(board.name, port, bit);
            add(output ? "switch" : "binary_sensor", object, std::move(fields));
        }
    };
    for (const int port : board.inputs) add_bits(port, false);
    for (const int port : board.output_ports()) add_bits(port, true);
    for (const int channel : board.analog)
        add("sensor",
            "analog" + std::to_string(channel),
            {{"state_topic", topics.analog(board.name, channel)}, {"state_class", "measurement"}});
    add("binary_sensor",
        "link",
        {{"state_topic", topics.board_status(board.name)},
         {"device_class", "connectivity"},
         {"payload_on", "online"},
         {"payload_off", "offline"},
         {"availability", json::array({{{"topic", topics.status()}}})}});
    return entities;
}

}  // namespace velad
