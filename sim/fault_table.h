// fault_table.h - the board's faults, listed once, and the number rule of
// velasim's words.
//
// Each fault is one row: its name (the control line "fault NAME VALUE" and
// the flag "--NAME"), what its value is, where it sits in Faults, the range
// it takes and what it does. The command line, the control language, both
// help texts, the "faults" printout and the check of a Faults value all come
// from this table.
#ifndef VELA_SIM_FAULT_TABLE_H
#define VELA_SIM_FAULT_TABLE_H

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "vela_sim.h"

namespace velasim {

// Numbers of control lines and of flags: an optional sign, then decimal
// digits or hexadecimal ones after 0x (or 0X), nothing before or after, at
// most a billion either way. Anything else gives nothing.
inline constexpr int kNumberLimit = 1'000'000'000;
std::optional<int> parse_number(std::string_view text);
// Switches of control lines: on or 1, off or 0. Anything else gives nothing.
std::optional<bool> parse_switch(std::string_view text);

enum class FaultKind {
    Switch,       // a flag without a value; on, off, 1 or 0 in a control line
    Number,       // a number from least to most
    NumberOrOff,  // the same, or "off" for `least`
};

struct FaultEntry {
    std::string_view name;
    FaultKind kind;
    bool Faults::*on = nullptr;     // a Switch's member
    int Faults::*number = nullptr;  // a Number's or NumberOrOff's member
    int least = 0;
    int most = std::numeric_limits<int>::max();  // the largest: no bound
    std::string_view value_name{};               // the value in help texts: MS, PERCENT, N
    std::string_view unit{};                     // after the value in the printout: " ms", " %"
    std::string_view help{};
};

// In the order of Faults' members.
inline constexpr std::array kFaultTable = {
    FaultEntry{.name = "silent",
               .kind = FaultKind::Switch,
               .on = &Faults::silent,
               .help = "the board sends nothing (commands are still recorded and carried out)"},
    FaultEntry{.name = "delay",
               .kind = FaultKind::Number,
               .number = &Faults::answer_delay_ms,
               .value_name = "MS",
               .unit = " ms",
               .help = "each line leaves MS after it was made (0 off)"},
    FaultEntry{.name = "split",
               .kind = FaultKind::Number,
               .number = &Faults::split_pause_ms,
               .value_name = "MS",
               .unit = " ms",
               .help = "each line goes out in two halves with MS between them (0 off)"},
    FaultEntry{.name = "crlf",
               .kind = FaultKind::Switch,
               .on = &Faults::crlf,
               .help = "lines end with CR LF instead of CR"},
    FaultEntry{.name = "garbage",
               .kind = FaultKind::Switch,
               .on = &Faults::garbage,
               .help = "a garbage line (of no form the host takes) before every line"},
    FaultEntry{.name = "overlong",
               .kind = FaultKind::Switch,
               .on = &Faults::overlong,
               .help = "a 40-character line of noise before every line"},
    FaultEntry{.name = "drop",
               .kind = FaultKind::Number,
               .number = &Faults::drop_percent,
               .most = 100,
               .value_name = "PERCENT",
               .unit = " %",
               .help = "drop this share of the board's lines"},
    FaultEntry{.name = "unplug-after",
               .kind = FaultKind::NumberOrOff,
               .number = &Faults::unplug_after,
               .least = -1,
               .value_name = "N",
               .help = "close the line after N commands (off or -1: never, 0: at once)"},
};

constexpr bool fault_table_is_consistent() {
    for (const FaultEntry &entry : kFaultTable) {
        const bool is_switch = entry.kind == FaultKind::Switch;
        if (is_switch != (entry.on != nullptr) || is_switch == (entry.number != nullptr))
            return false;
        if (!is_switch && (entry.least > entry.most || entry.value_name.empty())) return false;
    }
    return true;
}
static_assert(fault_table_is_consistent(),
              "each fault is a switch or a number, with a member of its kind");

// The row of a fault name, or null.
const FaultEntry *find_fault(std::string_view name);

// Sets the fault of `entry` in `faults` from the text of its value. Throws
// std::invalid_argument ("NAME needs ..., not 'TEXT'") for a value it does
// not take; `faults` is then unchanged.
void set_fault(Faults &faults, const FaultEntry &entry, std::string_view text);

// Throws std::invalid_argument for a number fault out of its range.
void check_faults(const Faults &faults);

// "silent off, delay 0 ms, ..., unplug-after -1" and a line end.
std::string describe_faults(const Faults &faults);

// What a row's value is, in help texts: "on|off", "MS", "N|off".
std::string fault_value_usage(const FaultEntry &entry);

}  // namespace velasim

#endif
