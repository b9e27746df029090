// velactl_core.cpp - argument parsing, board operations and result lines
// shared by velactl's one-shot commands and its `run` session.

#include "velactl_core.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <set>
#include <utility>

namespace velactl {

namespace {

// Longest stretch of input that quote_input copies; anything past it is cut and marked with "...".
constexpr size_t kQuotedMax = 40;

// Pairs a baud rate as the user types it with the B-constant code that parse_baud returns for the
// Board constructor.
struct BaudRate {
    long rate;
    int code;
};
// parse_baud accepts only these six rates; any other well-formed number is refused by name.
constexpr std::array<BaudRate, 6> kBaudRates{{
    {1200, B1200},
    {2400, B2400},
    {4800, B4800},
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
}};

// The named values of each port property, in the order of the library's
// values 0 and 1.
struct PropertyNames {
    const char *name;
    int property;
    std::array<const char *, 2> values;
};
// Each entry's values are listed so that index 0 is the library value 0. port_modes relies on
// "buffer" being first when it places its commas.
constexpr std::array<PropertyNames, 3> kProperties{{
    {"buffer", SER_PROPERTY_BUFFER, {"on", "off"}},
    {"direction", SER_PROPERTY_DIRECTION, {"in", "out"}},
    {"type", SER_PROPERTY_TYPE, {"digital", "analog"}},
}};

// parse_port_setting refuses analog on any other port, and read_analog switches this port to
// analog before reading.
constexpr int kAnalogPort = 1;

// Returns true for empty text, so callers must reject emptiness themselves, as parse_number does.
bool all_of(std::string_view text, bool (*accept)(char)) {
    for (const char c : text) {
        if (!accept(c)) return false;
    }
    return true;
}

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
    return is_decimal_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Digits of `text` in `base`, or nothing when it is not such a number or
// does not fit in a long.
bool to_long(std::string_view digits, int base, long *number) {
    // from_chars must consume the whole view, so trailing characters fail ("12x" stops at 'x'),
    // and so does a value too large for a long (errc::result_out_of_range).
    const char *end = digits.data() + digits.size();
    const auto result = std::from_chars(digits.data(), end, *number, base);
    return result.ec == std::errc() && result.ptr == end;
}

// For example, range_text(1, 3) gives "1 to 3" for the out-of-range messages.
std::string range_text(long low, long high) {
    return std::to_string(low) + " to " + std::to_string(high);
}

}  // namespace

// The detail is read from ser_vela_error_detail when the error is constructed, not later when it
// is reported.
BoardError::BoardError(int code)
    : std::runtime_error(status_message(code)), status(code), detail(ser_vela_error_detail()) {}

std::string board_error_line(const BoardError &error) {
    // Prefers the library's detail and falls back to the status message. The symbolic status name
    // is always appended in parentheses.
    const std::string reason = error.detail.empty() ? error.what() : error.detail;
    return "velactl: " + reason + " (" + status_name(error.status) + ")";
}

std::string status_message(int status) { return ser_vela_error_string(status); }

// Expects messages shaped like "SER_NAME: words" and returns the part before the first colon. A
// message not starting with "SER_", or one with no colon, yields SER_UNKNOWN.
std::string status_name(int status) {
    const std::string message = status_message(status);
    const size_t colon = message.find(':');
    if (message.rfind("SER_", 0) == 0 && colon != std::string::npos)
        return message.substr(0, colon);
    return "SER_UNKNOWN";
}

std::string quote_input(std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "'";
    for (size_t i = 0; i < text.size() && i < kQuotedMax; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Control bytes, bytes 0x7f and above, and backslash become \xNN so the quoted text stays
        // printable. A literal backslash then cannot be read as an escape; for example, a tab
        // prints as \x09.
        if (byte < 0x20 || byte >= 0x7f || byte == '\\') {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += static_cast<char>(byte);
        }
    }
    if (text.size() > kQuotedMax) out += "...";
    return out + "'";
}

// ---------------------------------------------------------------------------
// Arguments
// ---------------------------------------------------------------------------

long parse_number(std::string_view text, long low, long high, std::string_view what) {
    // Needs more than two characters, so "0x" alone is not hex: its digits stay "0x", fail the
    // decimal check, and it is reported as not a number. "0x1F" reads digits "1F" in base 16.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string_view digits = hex ? text.substr(2) : text;
    long number = 0;
    const bool well_formed =
        !digits.empty() && all_of(digits, hex ? is_hex_digit : is_decimal_digit);
    // A negative number is a number, just not one in range.
    const bool negative =
        text.size() > 1 && text[0] == '-' && all_of(text.substr(1), is_decimal_digit);
    // Tested before well_formed so that "-5" reports a range error rather than "not a number".
    // "-0x5" does not count as negative and falls through to the format error.
    if (negative) {
        throw UsageError(std::string(what) + " " + quote_input(text) + " is out of range " +
                         range_text(low, high));
    }
    if (!well_formed) {
        throw UsageError(std::string(what) + " " + quote_input(text) +
                         " is not a number (decimal, or hexadecimal after 0x)");
    }
    // The digits are already validated here, so to_long fails only on overflow. A twenty-digit
    // number is therefore reported as out of range.
    if (!to_long(digits, hex ? 16 : 10, &number) || number < low || number > high) {
        throw UsageError(std::string(what) + " " + quote_input(text) + " is out of range " +
                         range_text(low, high));
    }
    return number;
}

std::string Target::text() const {
    // Gives "3.4" for a bit target and "2" for a whole port.
    return is_bit() ? std::to_string(port) + "." + std::to_string(bit) : std::to_string(port);
}

// With no dot, substr(0, npos) is the whole text and bit keeps its default. "2." gives an empty
// bit, which is reported as not a number. Each inner error is rethrown with the whole target
// quoted in front.
Target parse_target(std::string_view text) {
    try {
        const size_t dot = text.find('.');
        Target target;
        target.port = static_cast<int>(parse_number(text.substr(0, dot), 1, 3, "port"));
        if (dot != std::string_view::npos)
            target.bit = static_cast<int>(parse_number(text.substr(dot + 1), 0, 7, "bit"));
        return target;
    } catch (const UsageError &error) {
        throw UsageError("target " + quote_input(text) + ": " + error.what());
    }
}

Assignment parse_assignment(std::string_view text) {
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos) {
        throw UsageError(quote_input(text) +
                         " has no '=': write TARGET=VALUE, for example 2=0x5a or 3.4=1");
    }
    Assignment assignment;
    assignment.target = parse_target(text.substr(0, equals));
    // A bit takes 0 or 1, a whole port a byte from 0 to 255. For example, "3.4=2" is out of range
    // 0 to 1.
    const long high = assignment.target.is_bit() ? 1 : 255;
    // Only value errors are wrapped here. Target errors already carry their own "target ..."
    // prefix from parse_target and pass through unchanged.
    try {
        assignment.value =
            static_cast<int>(parse_number(text.substr(equals + 1), 0, high, "value"));
    } catch (const UsageError &error) {
        throw UsageError(quote_input(text) + ": " + error.what());
    }
    return assignment;
}

int parse_channel(std::string_view text) {
    return static_cast<int>(parse_number(text, 0, 7, "channel"));
}

int parse_baud(std::string_view text) {
    // The range is open up to LONG_MAX so that any non-negative number reaches the table lookup,
    // whose message then lists the accepted rates.
    const long rate = parse_number(text, 0, LONG_MAX, "baud rate");
    for (const BaudRate &baud : kBaudRates) {
        if (baud.rate == rate) return baud.code;
    }
    throw UsageError("baud rate " + quote_input(text) +
                     " is not one of 1200, 2400, 4800, 9600, 19200, 38400");
}

int parse_milliseconds(std::string_view text) {
    // The INT_MAX bound keeps the cast to int lossless.
    return static_cast<int>(parse_number(text, 0, INT_MAX, "milliseconds"));
}

PortSetting parse_port_setting(std::string_view port,
                               std::string_view property,
                               std::string_view value) {
    PortSetting setting;
    setting.port = static_cast<int>(parse_number(port, 1, 3, "port"));
    for (const PropertyNames &names : kProperties) {
        // Property names and values are compared exactly, so case matters.
        if (property != names.name) continue;
        setting.property = names.property;
        if (value == names.values[0]) {
            setting.value = 0;
        } else if (value == names.values[1]) {
            setting.value = 1;
        } else {
            throw UsageError(std::string(names.name) + " is " + names.values[0] + " or " +
                             names.values[1] + ", not " + quote_input(value));
        }
        // Checked after the value is known, so "type analog" on port 2 or 3 fails, while "type
        // digital" is allowed on every port.
        if (setting.property == SER_PROPERTY_TYPE && setting.value == 1 &&
            setting.port != kAnalogPort) {
            throw UsageError("only port 1 can be analog");
        }
        return setting;
    }
    throw UsageError("property " + quote_input(property) +
                     " is not one of buffer, direction, type");
}

void check_device(std::string_view device) {
    const size_t separator = device.find("://");
    // Text without "://" is not checked here at all.
    if (separator == std::string_view::npos) return;
    const std::string_view scheme = device.substr(0, separator);
    std::string_view rest = device.substr(separator + 3);
    // refuse always throws, so each call to it ends the function.
    const auto refuse = [&](const std::string &why) {
        throw UsageError("device " + quote_input(device) + ": " + why);
    };
    if (scheme == "unix") {
        if (rest.empty()) refuse("no socket path (unix://PATH)");
        return;
    }
    if (scheme != "tcp" && scheme != "rfc2217")
        refuse("unknown scheme " + quote_input(scheme) +
               " (tcp://HOST:PORT, rfc2217://HOST:PORT or unix://PATH)");
    std::string_view host;
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos) refuse("no ']' after the IPv6 address");
        host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
    } else {
        const size_t colon = rest.find(':');
        host = rest.substr(0, colon == std::string_view::npos ? rest.size() : colon);
        // rest keeps its leading colon so that the next check can tell "host" (no colon) from
        // "host:" (empty port); both are refused.
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
    }
    if (host.empty()) refuse("no host (HOST:PORT)");
    if (rest.empty() || rest.front() != ':' || rest.size() == 1) refuse("no port (HOST:PORT)");
    const std::string_view port = rest.substr(1);
    long number = 0;
    // The length cap of 5 runs before to_long. A port of 0 or 65536 is refused with the same range
    // message as non-digits.
    if (!all_of(port, is_decimal_digit) || port.size() > 5 || !to_long(port, 10, &number) ||
        number < 1 || number > 65535)
        refuse("port " + quote_input(port) + " is out of range 1 to 65535");
}

void check_watch_targets(const std::vector<Target> &targets) {
    std::set<std::pair<int, int>> seen;
    for (const Target &target : targets) {
        // Keys are (port, bit) pairs, so naming the same bit or the same whole port twice is
        // refused.
        if (!seen.emplace(target.port, target.bit).second) {
            throw UsageError("target " + target.text() + " is named twice");
        }
    }
    for (const Target &target : targets) {
        // A bit target conflicts when the key {port, -1} was also seen, meaning the whole port and
        // one of its bits were both named.
        if (target.is_bit() && seen.count({target.port, -1}) != 0) {
            throw UsageError("targets " + std::to_string(target.port) + " and " + target.text() +
                             " both watch port " + std::to_string(target.port) +
                             ": watch the port or its bits");
        }
    }
}

// ---------------------------------------------------------------------------
// The board
// ---------------------------------------------------------------------------

int check(int status) {
    // Negative statuses throw. Non-negative ones are returned, so callers can use the value, as
    // get_portmode callers do.
    if (status < 0) throw BoardError(status);
    return status;
}

Board::Board(const std::string &device, int baud_code, int timeout_ms) {
    // Starts as SER_GENERAL_ERROR, which is the code thrown if ser_vela_open returns null without
    // writing the status.
    int status = SER_GENERAL_ERROR;
    board_ = ser_vela_open(device.c_str(), baud_code, &status);
    if (board_ == nullptr) throw BoardError(status);
    status = ser_vela_set_timeout(board_, timeout_ms);
    if (status != SER_SUCCESS) {
        // The destructor does not run when a constructor throws, so the handle is closed here
        // before the throw.
        ser_vela_close(board_);
        throw BoardError(status);
    }
}

Board::~Board() { ser_vela_close(board_); }

Reply no_value() { return Reply{}; }

namespace {

// values and texts are parallel. For example, values {90, 1} with texts {"0x5a", "1"} give text
// "0x5a 1" and value [90,1].
Reply values_reply(const std::vector<int> &values, const std::vector<std::string> &texts) {
    Reply reply;
    reply.has_value = true;
    reply.value = Json::array();
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) reply.text += ' ';
        reply.text += texts[i];
        reply.value.push_back(values[i]);
    }
    return reply;
}

std::string byte_text(int value, bool hex) {
    if (!hex) return std::to_string(value);
    std::array<char, 8> buffer{};
    // Masks to the low byte and prints two hex digits: 90 gives "0x5a". Eight bytes hold "0x", two
    // digits and the terminator.
    std::snprintf(buffer.data(), buffer.size(), "0x%02x", static_cast<unsigned>(value) & 0xffu);
    return buffer.data();
}

}  // namespace

Reply read_targets(const Board &board, const std::vector<Target> &targets, bool hex) {
    std::vector<int> values;
    std::vector<std::string> texts;
    // hex affects only whole-port reads; bits are always printed as 0 or 1. A failing read throws,
    // and earlier reads are discarded with it.
    for (const Target &target : targets) {
        int value = 0;
        if (target.is_bit()) {
            check(ser_vela_input_bit(board.get(), target.port, target.bit, &value));
            texts.push_back(std::to_string(value));
        } else {
            check(ser_vela_input_byte(board.get(), target.port, &value));
            texts.push_back(byte_text(value, hex));
        }
        values.push_back(value);
    }
    return values_reply(values, texts);
}

Reply read_analog(const Board &board, const std::vector<int> &channels) {
    // Port 1 is set to analog on every call, before any channel is read, and stays so on the board
    // afterwards.
    check(ser_vela_set_portmode(board.get(), kAnalogPort, SER_PROPERTY_TYPE, 1));
    std::vector<int> values;
    std::vector<std::string> texts;
    for (const int channel : channels) {
        int value = 0;
        check(ser_vela_input_analog(board.get(), channel, &value));
        values.push_back(value);
        texts.push_back(std::to_string(value));
    }
    return values_reply(values, texts);
}

void write_outputs(const Board &board, const std::vector<Assignment> &assignments) {
    // The latch is written before the port turns to output, so that its
    // pins go straight from input to the new value and never show the old
    // latch in between.
    std::vector<int> ports;
    for (const Assignment &assignment : assignments) {
        const Target &target = assignment.target;
        if (target.is_bit()) {
            check(ser_vela_output_bit(board.get(), target.port, target.bit, assignment.value));
        } else {
            check(ser_vela_output_byte(board.get(), target.port, assignment.value));
        }
        // Each port is collected once, in order of first appearance, so its direction is checked
        // and set at most once.
        if (std::find(ports.begin(), ports.end(), target.port) == ports.end())
            ports.push_back(target.port);
    }
    for (const int port : ports) {
        // Direction value 1 is "out" in kProperties, so ports already set to output are left
        // alone.
        if (check(ser_vela_get_portmode(board.get(), port, SER_PROPERTY_DIRECTION)) == 1) continue;
        check(ser_vela_set_portmode(board.get(), port, SER_PROPERTY_DIRECTION, 1));
    }
}

void apply_setting(const Board &board, const PortSetting &setting) {
    check(ser_vela_set_portmode(board.get(), setting.port, setting.property, setting.value));
}

// Text looks like "1=on,in,digital 2=...", with properties in kProperties order. Any nonzero
// library value is named as the second value.
Reply port_modes(const Board &board) {
    Reply reply;
    reply.has_value = true;
    reply.value = Json::array();
    for (int port = 1; port <= 3; ++port) {
        Json modes = {{"port", port}};
        std::string text = std::to_string(port) + "=";
        for (const PropertyNames &names : kProperties) {
            const int value = check(ser_vela_get_portmode(board.get(), port, names.property));
            const char *name = names.values[value == 0 ? 0 : 1];
            modes[names.name] = name;
            if (names.property != kProperties.front().property) text += ',';
            text += name;
        }
        if (port > 1) reply.text += ' ';
        reply.text += text;
        reply.value.push_back(modes);
    }
    return reply;
}

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------

bool put_line(std::FILE *out, const std::string &line) {
    // The stream lock keeps the line and its newline together when other threads write to the same
    // stream. The flush hands each line to the reader at once.
    flockfile(out);
    const bool written =
        std::fputs(line.c_str(), out) >= 0 && std::fputc('\n', out) != EOF && std::fflush(out) == 0;
    funlockfile(out);
    return written;
}

std::string json_line(const Json &object) {
    // The compact form, with a blank after each ':' and ',' between tokens
    // (not inside strings), as people write JSON by hand.
    const std::string compact = object.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string line;
    bool in_string = false;
    bool escaped = false;
    for (const char c : compact) {
        line += c;
        if (in_string) {
            // A quote ends the string only if it is not escaped. In a\"b, the backslash sets
            // escaped, the following quote keeps in_string true, and escaped then clears.
            in_string = escaped || c != '"';
            escaped = !escaped && c == '\\';
        } else if (c == '"') {
            in_string = true;
        } else if (c == ':' || c == ',') {
            line += ' ';
        }
    }
    return line;
}

std::string success_line(const Reply &reply, bool json) {
    // Plain mode prints the reply's text, or "ok" when there is no value.
    if (!json) return reply.has_value ? reply.text : "ok";
    Json object = {{"ok", true}};
    if (reply.has_value) object["value"] = reply.value;
    return json_line(object);
}

std::string failure_line(std::string_view code,
                         std::string_view message,
                         bool json,
                         std::string_view detail) {
    // Plain mode drops the code and the detail. JSON includes "detail" only when it is non-empty.
    if (!json) return "error: " + std::string(message);
    Json object{{"ok", false}, {"error", code}, {"message", message}};
    if (!detail.empty()) object["detail"] = detail;
    return json_line(object);
}

}  // namespace velactl
