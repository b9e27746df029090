/*
 * Plays the board's side of the serial language on its own, separate from the library's side. A
 * command arrives without its line end and must match one of the table's forms whole; its digits
 * and hex values become arguments. Queries (P, I, i, a) answer from the port state and never
 * report. Settings change a port and then go through report_changes, which compares each port's
 * level with the level it last saw and appends a B or b report for watched changes. Reset keeps
 * the external inputs and takes the new levels as seen, so a reset sends no reports.
 */
#include "board_model.h"

#include <cstdio>

namespace velasim {
namespace {

// Apart from the library's side (lib/ser_vela_protocol.cpp) on purpose: the two share no fault.
// Command forms. In a pattern '#' is one decimal digit and '$' one or two
// hexadecimal digits (either case); every other character stands for itself.
// A command must match a pattern whole.
constexpr std::string_view kPatterns[] = {
    "R",
    "P",
    "I#",
    "i#.#",
    "a.#",
    "E#",
    "X#",
    "S#,#",
    "D#",
    "A#",
    "O#=$",
    "o#.#=#",
    "V#",
    "C#",
    "v#.#",
    "c#.#",
};

// Gives -1 for a non-hex character, so that match can tell "not a digit" apart from the digit 0.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Walks the pattern and the command together: '#' takes exactly one decimal digit and '$' takes
// one hex digit plus a second one only if the next character is hex too. Example: "O2=a5" against
// "O#=$" gives args {2, 0xa5}, while "O2=a5f" fails because the 'f' is left over.
bool match(std::string_view pattern, std::string_view command, std::vector<int> &args) {
    // execute reuses one vector for every pattern it tries, and a failed try may already have
    // pushed values.
    args.clear();
    size_t at = 0;
    for (char p : pattern) {
        if (at >= command.size()) return false;
        if (p == '#') {
            if (!is_digit(command[at])) return false;
            args.push_back(command[at++] - '0');
        } else if (p == '$') {
            int value = hex_value(command[at]);
            if (value < 0) return false;
            ++at;
            // The greedy second digit keeps a '$' value within 0..0xff, so "O" never needs a range
            // check.
            if (at < command.size() && hex_value(command[at]) >= 0)
                value = value * 16 + hex_value(command[at++]);
            args.push_back(value);
        } else if (command[at++] != p) {
            return false;
        }
    }
    // Rejects trailing characters, so "P1" does not pass as "P".
    return at == command.size();
}

bool valid_port(int port) { return port >= 1 && port <= kPorts; }
bool valid_bit(int bit) { return bit >= 0 && bit < kBits; }

// Formats with fewer conversions ignore the trailing 0 arguments. Every report and answer fits in
// 32 bytes.
std::string format_line(const char *format, int a, int b = 0, int c = 0) {
    char text[32];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

}  // namespace

BoardModel::BoardModel() { reset(); }

// External inputs survive because they belong to what is wired to the connector. Watches, latches
// and modes go back to their defaults.
void BoardModel::reset() {
    for (Port &port : ports_) {
        const uint8_t input = port.input;  // the outside world is not reset
        port = Port{};
        port.input = input;
    }
    // last_level is set after the reset, so the report_changes that follows a reset finds nothing
    // changed. Example: port 1 was an output with latch 0x0f and inputs 0x30; afterwards it reads
    // 0x30, and 0x30 is taken as already seen.
    for (int p = 1; p <= kPorts; ++p) port_at(p).last_level = static_cast<uint8_t>(level(p));
}

unsigned BoardModel::port_mode(int port) const {
    const Port &p = port_at(port);
    return (p.buffer_disabled ? kModeBufferDisabled : 0U) | (p.output ? kModeOutput : 0U) |
           (p.analog ? kModeAnalog : 0U);
}

// What the port reads, in order of precedence: an analog port has its
// digital stage off and reads 00; a disabled buffer cuts the port off the
// connector and its pull-ups make it float high (ff); an output port reads
// back its latch; an input port reads the external levels.
int BoardModel::level(int port) const {
    const Port &p = port_at(port);
    if (p.analog) return 0x00;
    if (p.buffer_disabled) return 0xff;
    return p.output ? p.latch : p.input;
}

// last_level is updated even for ports with no watch. A watch switched on later therefore reports
// only changes made after it, not older ones. Example: the level goes from 0x05 to 0x07 with
// bit_watch 0x06; changed is 0x02, so only "b1.1=1" is sent, and bit 2 stays quiet because it did
// not move.
void BoardModel::report_changes(Lines &out) {
    for (int number = 1; number <= kPorts; ++number) {
        Port &p = port_at(number);
        const auto now = static_cast<uint8_t>(level(number));
        const unsigned changed = static_cast<unsigned>(now ^ p.last_level);
        p.last_level = now;
        if (changed == 0) continue;
        if (p.byte_watch) out.push_back(format_line("B%d=%02x", number, now));
        for (int bit = 0; bit < kBits; ++bit) {
            if ((changed & p.bit_watch) >> bit & 1U)
                out.push_back(format_line("b%d.%d=%d", number, bit, now >> bit & 1));
        }
    }
}

// Patterns are tried in table order and the first match decides. A setting rejected for range
// returns before it assigns anything, so a false result means no change and no lines.
bool BoardModel::execute(std::string_view command, Lines &out) {
    std::vector<int> args;
    for (std::string_view pattern : kPatterns) {
        if (!match(pattern, command, args)) continue;
        const char letter = pattern.front();
        if (letter == 'P' || letter == 'I' || letter == 'i' || letter == 'a')
            return execute_query(letter, args, out);
        if (!execute_setting(letter, args)) return false;
        report_changes(out);
        return true;
    }
    return false;
}

// '#' yields only 0..9, so range checks need upper bounds only. An analog answer is three hex
// digits, 0 to 4095.
bool BoardModel::execute_query(char letter, const std::vector<int> &args, Lines &out) const {
    switch (letter) {
        case 'P':
            out.emplace_back("G");
            return true;
        case 'I':
            if (!valid_port(args[0])) return false;
            out.push_back(format_line("P%d=%02x", args[0], level(args[0])));
            return true;
        case 'i':
            if (!valid_port(args[0]) || !valid_bit(args[1])) return false;
            out.push_back(
                format_line("p%d.%d=%d", args[0], args[1], level(args[0]) >> args[1] & 1));
            return true;
        case 'a':
            // The converter's inputs are port 1's pins: no readings while it is digital.
            if (args[0] >= kChannels || !port_at(1).analog) return false;
            out.push_back(format_line("a.%d=%03x", args[0], analog(args[0])));
            return true;
        default:
            return false;
    }
}

// 'R' has no arguments and is handled before args[0] is read. Every other setting has its port
// checked once, up front.
bool BoardModel::execute_setting(char letter, const std::vector<int> &args) {
    if (letter == 'R') {
        reset();
        return true;
    }
    const int number = args[0];
    if (!valid_port(number)) return false;
    Port &p = port_at(number);
    switch (letter) {
        case 'E':
            p.buffer_disabled = false;
            return true;
        case 'X':
            p.buffer_disabled = true;
            return true;
        case 'S':
            // Only 0 (input) and 1 (output) are directions. "S1,2" is refused whole.
            if (args[1] > 1) return false;
            p.output = args[1] == 1;
            return true;
        case 'D':
            p.analog = false;
            return true;  // ports 2 and 3 are digital already
        case 'A':
            // Only port 1 can be analog, matching the converter check in execute_query.
            if (number != 1) return false;
            p.analog = true;
            return true;
        case 'O':
            p.latch = static_cast<uint8_t>(args[1]);
            return true;
        case 'o':
            if (!valid_bit(args[1]) || args[2] > 1) return false;
            p.latch = static_cast<uint8_t>(args[2] ? p.latch | 1U << args[1]
                                                   : p.latch & ~(1U << args[1]));
            return true;
        case 'V':
            p.byte_watch = true;
            return true;
        case 'C':
            p.byte_watch = false;
            return true;
        case 'v':
        case 'c':
            if (!valid_bit(args[1])) return false;
            p.bit_watch = static_cast<uint8_t>(letter == 'v' ? p.bit_watch | 1U << args[1]
                                                             : p.bit_watch & ~(1U << args[1]));
            return true;
        default:
            return false;
    }
}

// The new inputs only change what the port reads when the port is a digital input with its buffer
// on. Otherwise report_changes finds nothing to send.
void BoardModel::set_input_byte(int port, int value, Lines &out) {
    port_at(port).input = static_cast<uint8_t>(value);
    report_changes(out);
}

void BoardModel::set_input_bit(int port, int bit, int level, Lines &out) {
    Port &p = port_at(port);
    p.input = static_cast<uint8_t>(level ? p.input | 1U << bit : p.input & ~(1U << bit));
    report_changes(out);
}

void BoardModel::toggle_input_bit(int port, int bit, Lines &out) {
    Port &p = port_at(port);
    p.input = static_cast<uint8_t>(p.input ^ 1U << bit);
    report_changes(out);
}

// at() throws std::out_of_range for a channel outside 0..7. The value is stored as given; the
// range is checked by the caller.
void BoardModel::set_analog(int channel, int value) {
    analog_.at(static_cast<size_t>(channel)) = value;
}

}  // namespace velasim
