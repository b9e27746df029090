// Board driver: the host side of the board's language, in one place. Every
// command the library sends is built here, and every line the board sends
// is classified and its fields read here; the driver, the reader and the
// reconnect's restore all go through these functions.
// The emulator (sim/board_model.cpp) writes the board's side on its own, on
// purpose: tests of one side against the other must not share a fault.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ser_vela_internal.h"

namespace {

// ---- commands ------------------------------------------------------------------

__attribute__((format(printf, 1, 2))) ser::Command format_command(const char *format, ...) {
    ser::Command command{};
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(command.text, sizeof command.text, format, args);
    va_end(args);
    command.length = n < 0 ? 0 : n;
    return command;
}

constexpr char kResetText[] = "R\r";
constexpr char kCheckText[] = "P\r";

// ---- lines -----------------------------------------------------------------------

// One decimal digit at `pos`: its value, or 0 for any other character.
int digit_field(const char *line, int pos) {
    const char text[2] = {line[pos], '\0'};
    return static_cast<int>(std::strtol(text, nullptr, 10));
}

// `count` characters from `pos` read as hexadecimal, the way strtol reads
// them (leading blanks and a sign accepted, conversion stops at the first
// non-hex character, no digits give 0).
int hex_field(const char *line, int pos, int count) {
    char text[4] = {};
    std::memcpy(text, line + pos, static_cast<size_t>(count));
    return static_cast<int>(std::strtol(text, nullptr, 16));
}

bool in_range(int value, int low, int high) { return value >= low && value <= high; }

}  // namespace

namespace ser {

Command reset_command() { return format_command("%s", kResetText); }

Command reset_after_cut_command() { return format_command("\r%s", kResetText); }

Command check_command() { return format_command("%s", kCheckText); }

Command buffer_command(int port, bool disabled) {
    return format_command(disabled ? "X%d\r" : "E%d\r", port);
}

Command direction_command(int port, int output) { return format_command("S%d,%d\r", port, output); }

Command type_command(int port, bool analog) {
    return format_command(analog ? "A%d\r" : "D%d\r", port);
}

Command output_byte_command(int port, unsigned value) {
    return format_command("O%d=%x\r", port, value);
}

Command output_bit_command(int port, int bit, int level) {
    return format_command("o%d.%d=%d\r", port, bit, level);
}

Command input_byte_command(int port) { return format_command("I%d\r", port); }

Command input_bit_command(int port, int bit) { return format_command("i%d.%d\r", port, bit); }

Command input_analog_command(int channel) { return format_command("a.%d\r", channel); }

Command byte_event_command(int port, bool watch) {
    return format_command(watch ? "V%d\r" : "C%d\r", port);
}

Command bit_event_command(int port, int bit, bool watch) {
    return format_command(watch ? "v%d.%d\r" : "c%d.%d\r", port, bit);
}

void describe_request(const Command &request, char *what, size_t size) {
    const char *text = request.text;
    switch (text[0]) {
        case 'P':
            std::snprintf(what, size, "the connection check");
            break;
        case 'I':
            std::snprintf(what, size, "the read of port %c", text[1]);
            break;
        case 'i':
            std::snprintf(what, size, "the read of bit %c.%c", text[1], text[3]);
            break;
        default:
            std::snprintf(what, size, "the read of analog channel %c", text[2]);
            break;
    }
}

LineKind line_kind(const char *line) {
    switch (line[0]) {
        case 'G':
            return LineKind::CheckAnswer;
        case 'P':
            return LineKind::PortValue;
        case 'p':
            return LineKind::BitLevel;
        case 'a':
            return LineKind::AnalogValue;
        case 'B':
            return LineKind::ByteReport;
        case 'b':
            return LineKind::BitReport;
        default:  // other lines, and the empty line of a CR LF pair
            return LineKind::Other;
    }
}

bool parse_port_byte(const char *line, size_t length, PortByte &out) {
    if (length < 5) return false;
    out.port = digit_field(line, 1);
    if (!in_range(out.port, 1, kPorts)) return false;
    out.value = hex_field(line, 3, 2);
    return true;
}

bool parse_port_bit(const char *line, size_t length, PortBit &out) {
    if (length < 6) return false;
    out.port = digit_field(line, 1);
    if (!in_range(out.port, 1, kPorts)) return false;
    out.bit = digit_field(line, 3);
    if (!in_range(out.bit, 0, kBits - 1)) return false;
    out.level = digit_field(line, 5);
    return true;
}

bool parse_analog_value(const char *line, size_t length, AnalogValue &out) {
    if (length < 7) return false;
    out.channel = digit_field(line, 2);
    if (!in_range(out.channel, 0, kChannels - 1)) return false;
    out.value = hex_field(line, 4, 3);
    return true;
}

}  // namespace ser
