// fault_table.cpp - reading, checking and showing the faults of the table.
#include "fault_table.h"

#include <charconv>
#include <cstdint>
#include <sstream>
#include <stdexcept>

namespace velasim {
namespace {

// "a number from 0 to 100", "a number of -1 or more, or off", "on or off".
std::string accepted_values(const FaultEntry &entry) {
    // A switch's accepted values are fixed text and ignore its range fields.
    if (entry.kind == FaultKind::Switch) return "on or off";
    std::string what = "a number ";
    // A `most` of the int maximum means no upper bound: unplug-after, with least -1, gives "a
    // number of -1 or more, or off".
    if (entry.most == std::numeric_limits<int>::max()) {
        what += "of " + std::to_string(entry.least) + " or more";
    } else {
        what += "from " + std::to_string(entry.least) + " to " + std::to_string(entry.most);
    }
    if (entry.kind == FaultKind::NumberOrOff) what += ", or off";
    return what;
}

// Builds messages such as "drop needs a number from 0 to 100, not '150'"; it never returns.
[[noreturn]] void refuse(const FaultEntry &entry, std::string_view text) {
    throw std::invalid_argument(std::string(entry.name) + " needs " + accepted_values(entry) +
                                ", not '" + std::string(text) + "'");
}

}  // namespace

// The sign is taken before the 0x prefix, so "-0x10" gives -16 and "0x-5" is refused by
// from_chars.
std::optional<int> parse_number(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // from_chars takes no sign and no prefix here: a second one is refused.
    uint64_t magnitude = 0;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    // Empty text after the sign is refused, so "+" or "-" alone gives nothing; "0x" alone stays
    // decimal and fails on the trailing x.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
        magnitude > kNumberLimit) {
        return std::nullopt;
    }
    // The magnitude is at most kNumberLimit, so the cast and the negation cannot overflow an int.
    const int value = static_cast<int>(magnitude);
    return negative ? -value : value;
}

std::optional<bool> parse_switch(std::string_view text) {
    // Matches are exact and case-sensitive: "On" or "ON" gives nothing.
    if (text == "on" || text == "1") return true;
    if (text == "off" || text == "0") return false;
    return std::nullopt;
}

const FaultEntry *find_fault(std::string_view name) {
    for (const FaultEntry &entry : kFaultTable) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

void set_fault(Faults &faults, const FaultEntry &entry, std::string_view text) {
    if (entry.kind == FaultKind::Switch) {
        const std::optional<bool> on = parse_switch(text);
        if (!on) refuse(entry, text);
        faults.*entry.on = *on;
        return;
    }
    std::optional<int> value = parse_number(text);
    // "off" does not parse as a number, so for NumberOrOff it becomes `least` (unplug-after off
    // gives -1); a plain Number fault refuses "off".
    if (entry.kind == FaultKind::NumberOrOff && text == "off") value = entry.least;
    // The range check comes before the store, which keeps `faults` unchanged when the value is
    // refused.
    if (!value || *value < entry.least || *value > entry.most) refuse(entry, text);
    faults.*entry.number = *value;
}

void check_faults(const Faults &faults) {
    for (const FaultEntry &entry : kFaultTable) {
        if (entry.kind == FaultKind::Switch) continue;
        const int value = faults.*entry.number;
        // The stored number is passed as text, so the message names the value held in `faults`.
        if (value < entry.least || value > entry.most) refuse(entry, std::to_string(value));
    }
}

std::string describe_faults(const Faults &faults) {
    std::ostringstream out;
    const char *separator = "";
    for (const FaultEntry &entry : kFaultTable) {
        out << separator << entry.name << ' ';
        if (entry.kind == FaultKind::Switch) {
            out << (faults.*entry.on ? "on" : "off");
        } else {
            // The unit carries its own leading space; unplug-after has none and prints just the
            // number.
            out << faults.*entry.number << entry.unit;
        }
        separator = ", ";
    }
    out << '\n';
    return out.str();
}

std::string fault_value_usage(const FaultEntry &entry) {
    switch (entry.kind) {
        case FaultKind::Switch:
            return "on|off";
        case FaultKind::Number:
            return std::string(entry.value_name);
        case FaultKind::NumberOrOff:
            return std::string(entry.value_name) + "|off";
    }
    // Reached only for a kind value outside the three enumerators.
    return {};
}

}  // namespace velasim
