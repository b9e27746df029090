// control.cpp - the control language of velasim: one command per line that
// moves the outside world, switches a fault, or tells the program to wait
// or to end. Every command is a row of one table: its words, its help and
// what it does.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "board_model.h"
#include "fault_table.h"
#include "vela_sim.h"

namespace velasim {
namespace {

using std::chrono::milliseconds;
using Words = std::vector<std::string>;

// As a command's `most`, means any number of words is accepted.
constexpr size_t kAnyWords = std::numeric_limits<size_t>::max();
// Column where help text starts in each help line.
constexpr size_t kHelpColumn = 29;

// Splits on any whitespace; a blank line gives no words.
Words split_words(std::string_view line) {
    std::istringstream in{std::string(line)};
    Words words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// Turns a failed parse into std::invalid_argument that names the word. It propagates out of
// carry_out_control like every other control error.
int parse_number_word(const std::string &word) {
    const std::optional<int> value = parse_number(word);
    if (!value) throw std::invalid_argument("not a number: " + word);
    return *value;
}

bool parse_switch_word(const std::string &word) {
    const std::optional<bool> on = parse_switch(word);
    if (!on) throw std::invalid_argument("expected on or off: " + word);
    return *on;
}

// Only "\r", "\n" and "\x" with two hex digits are special. Any other escaped character stands for
// itself, so "\\" gives one backslash, and a backslash at the very end is kept. Example: "A\x41\r"
// gives "AA" plus CR, while an incomplete "\x4" gives "x4".
std::string unescape(std::string_view text) {
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            bytes += text[i];
            continue;
        }
        const char kind = text[++i];
        if (kind == 'r') {
            bytes += '\r';
        } else if (kind == 'n') {
            bytes += '\n';
        } else if (kind == 'x' && i + 2 < text.size() &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            // The two characters after 'x' were checked as hex above, so stoi cannot throw here.
            bytes += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            // Skips the two digits; the loop's ++i then moves past the second one.
            i += 2;
        } else {
            bytes += kind;
        }
    }
    return bytes;
}

// The watched bits are listed as digits run together; for example, bits 0 and 5 watched give
// "[05]".
std::string describe_status(const BoardSnapshot &shot) {
    static constexpr const char *kKinds[] = {"digital", "analog"};
    std::ostringstream out;
    char text[160];
    for (size_t index = 0; index < shot.ports.size(); ++index) {
        const BoardSnapshot::Port &port = shot.ports[index];
        std::string watched;
        for (size_t bit = 0; bit < port.bit_watched.size(); ++bit) {
            if (port.bit_watched[bit]) watched += std::to_string(bit);
        }
        std::snprintf(
            text,
            sizeof text,
            "port %zu: %s %s, buffer %s, latch %02x, inputs %02x, reads %02x, byte reports %s, bit reports [%s]\n",
            index + 1,
            kKinds[(port.mode & kModeAnalog) ? 1 : 0],
            (port.mode & kModeOutput) ? "output" : "input",
            (port.mode & kModeBufferDisabled) ? "disabled" : "enabled",
            port.latch,
            port.inputs,
            port.level,
            port.byte_watched ? "on" : "off",
            watched.c_str());
        out << text;
    }
    out << "analog:";
    for (const int value : shot.analog) out << ' ' << value;
    out << "\nignored commands " << shot.ignored_commands << ", lines sent " << shot.lines_sent
        << ", " << (shot.unplugged ? "unplugged" : "plugged in") << ", demo "
        << (shot.demo ? "on" : "off") << "\n";
    return out.str();
}

// One control line being carried out: what a command reads, and what it
// gives back.
struct Call {
    Emulator &emu;
    const Words &words;     // the verb first
    std::string_view line;  // the whole line, for a command that takes its text as it is
    ControlOutcome outcome{};

    // The index is always within words: carry_out_control checks the word count against the
    // command's least and most before run is called.
    int number(size_t index) const { return parse_number_word(words[index]); }
};

// "fault none" must stand alone; any other fault takes exactly a name and a value. The current set
// is read, one entry is changed and the whole set is written back, so other faults stay.
// Emulator::set_faults also restarts the unplug_after count and the drop sequence.
void run_fault(Call &call) {
    const Words &words = call.words;
    if (words[1] == "none") {
        if (words.size() != 2) throw std::invalid_argument("wrong number of arguments; try help");
        call.emu.set_faults(Faults{});
        return;
    }
    if (words.size() != 3) throw std::invalid_argument("wrong number of arguments; try help");
    const FaultEntry *entry = find_fault(words[1]);
    if (entry == nullptr) throw std::invalid_argument("unknown fault: " + words[1]);
    Faults faults = call.emu.faults();
    set_fault(faults, *entry, words[2]);
    call.emu.set_faults(faults);
}

// The level is checked here because Emulator::set_input_bit would quietly turn any nonzero level
// into 1.
void run_bit(Call &call) {
    const int level = call.number(3);
    if (level != 0 && level != 1) throw std::invalid_argument("level must be 0 or 1");
    call.emu.set_input_bit(call.number(1), call.number(2), level);
}

void run_pulse(Call &call) {
    const int period = call.number(3);
    // The default width is a quarter period but at least 1 ms: period 100 gives 25, period 3 gives
    // 1. Period 1 gives width 1, which pulse_bit refuses because the width must be below the
    // period.
    const int width = call.words.size() == 5 ? call.number(4) : std::max(1, period / 4);
    call.emu.pulse_bit(call.number(1), call.number(2), milliseconds(period), milliseconds(width));
}

// Turns a runtime_error into invalid_argument, so every control error reaches the caller as one
// type. On success the answer is the new device path.
void run_plug(Call &call) {
    try {
        call.emu.plug();
    } catch (const std::runtime_error &error) {
        throw std::invalid_argument(std::string("cannot plug in: ") + error.what());
    }
    call.outcome.text = call.emu.path() + "\n";
}

// Takes the raw text after the verb rather than the split words, so runs of spaces and tabs inside
// the text survive. The verb is the first word, so the first "inject" in the line is the verb
// itself.
void run_inject(Call &call) {
    const size_t at = call.line.find("inject") + 6;
    const size_t start = call.line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) throw std::invalid_argument("inject needs text");
    call.emu.inject(unescape(call.line.substr(start)));
}

// The words of "wait" are checked here, for a message of its own.
void run_wait(Call &call) {
    // Any other word count gives nullopt and the same message; negative waits are refused too.
    const std::optional<int> ms =
        call.words.size() == 2 ? parse_number(call.words[1]) : std::nullopt;
    if (!ms || *ms < 0) throw std::invalid_argument("wait needs milliseconds");
    call.outcome.wait = milliseconds(*ms);
}

// Declared ahead because the table's help row calls it, and it reads the table.
std::string help_text();

// One command of the language.
struct Command {
    std::string_view verb;
    std::string_view arguments;  // in the help
    std::string_view help;
    // least and most are inclusive bounds on the word count.
    size_t least;  // words, the verb included
    size_t most;
    void (*run)(Call &call);
};

// In the order of the help. Commands that take any number of words ignore
// what follows the verb.
constexpr Command kCommands[] = {
    {"byte",
     "PORT VALUE",
     "set the external input levels of a port",
     3,
     3,
     [](Call &c) { c.emu.set_input_byte(c.number(1), c.number(2)); }},
    {"bit", "PORT BIT LEVEL", "set one external input bit (0 or 1)", 4, 4, run_bit},
    {"analog",
     "CHANNEL VALUE",
     "set an analog channel (0 to 4095)",
     3,
     3,
     [](Call &c) { c.emu.set_analog(c.number(1), c.number(2)); }},
    {"toggle",
     "PORT BIT PERIOD_MS",
     "toggle an input bit every period",
     4,
     4,
     [](Call &c) { c.emu.toggle_bit(c.number(1), c.number(2), milliseconds(c.number(3))); }},
    {"pulse",
     "PORT BIT PERIOD_MS [WIDTH_MS]",
     "drive an input bit high for WIDTH (default PERIOD/4) every period",
     4,
     5,
     run_pulse},
    {"stop",
     "PORT BIT",
     "stop toggling or pulsing a bit",
     3,
     3,
     [](Call &c) { c.emu.stop_bit(c.number(1), c.number(2)); }},
    {"demo",
     "on|off",
     "inputs and analog channels move on their own",
     2,
     2,
     [](Call &c) { c.emu.set_demo(parse_switch_word(c.words[1])); }},
    {"fault",
     "NAME VALUE",
     "switch one fault (below); fault none: clear every fault",
     2,
     3,
     run_fault},
    {"faults",
     "",
     "show the faults",
     1,
     kAnyWords,
     [](Call &c) { c.outcome.text = describe_faults(c.emu.faults()); }},
    {"unplug",
     "",
     "close the line now (the device path vanishes, the link goes)",
     1,
     1,
     [](Call &c) { c.emu.unplug(); }},
    {"plug",
     "",
     "plug back in: a new device behind the same link, the board as after power-on",
     1,
     1,
     run_plug},
    {"inject",
     "TEXT",
     "send TEXT as it is (escapes: \\r \\n \\\\ \\xHH)",
     1,
     kAnyWords,
     run_inject},
    {"status",
     "",
     "show ports, channels and counters",
     1,
     kAnyWords,
     [](Call &c) { c.outcome.text = describe_status(c.emu.snapshot()); }},
    {"wait", "MS", "pause before the next line (scripts)", 1, kAnyWords, run_wait},
    {"help", "", "list the commands", 1, kAnyWords, [](Call &c) { c.outcome.text = help_text(); }},
    {"quit", "", "end the program", 1, kAnyWords, [](Call &c) { c.outcome.quit = true; }},
};

// Pads the usage to kHelpColumn but always leaves at least two spaces. Example: "byte PORT VALUE"
// (15 characters) gets 14 spaces; a 28-character usage gets 2 and pushes its help right.
void add_help_line(std::string &text, const std::string &usage, std::string_view help) {
    text += usage;
    text.append(usage.size() + 2 <= kHelpColumn ? kHelpColumn - usage.size() : 2, ' ');
    text += help;
    text += '\n';
}

std::string help_text() {
    std::string text;
    for (const Command &command : kCommands) {
        std::string usage(command.verb);
        if (!command.arguments.empty()) usage += ' ' + std::string(command.arguments);
        add_help_line(text, usage, command.help);
        // The fault table's entries are listed indented under the "fault" line, each with its own
        // value form.
        if (command.verb != "fault") continue;
        for (const FaultEntry &entry : kFaultTable) {
            add_help_line(
                text, "  " + std::string(entry.name) + ' ' + fault_value_usage(entry), entry.help);
        }
    }
    text += "Numbers are decimal, or hexadecimal with 0x in front; a sign may come first.\n";
    return text;
}

}  // namespace

// Blank lines and lines whose first word starts with '#' do nothing and give an empty outcome. The
// verb must match exactly, and the word count is checked before run, so handlers may index words
// freely.
ControlOutcome carry_out_control(Emulator &emu, std::string_view line) {
    const Words words = split_words(line);
    // words[0] cannot be empty, because split_words only yields non-empty words.
    if (words.empty() || words[0][0] == '#') return {};
    const auto command = std::find_if(std::begin(kCommands),
                                      std::end(kCommands),
                                      [&words](const Command &c) { return c.verb == words[0]; });
    if (command == std::end(kCommands))
        throw std::invalid_argument("unknown command: " + words[0] + "; try help");
    if (words.size() < command->least || words.size() > command->most)
        throw std::invalid_argument("wrong number of arguments; try help");
    Call call{emu, words, line};
    command->run(call);
    return std::move(call.outcome);
}

// wait and quit have already run when they are refused here. They only set fields of the outcome
// and touch nothing in the emulator, so refusing them leaves no change behind.
std::string run_control(Emulator &emu, std::string_view line) {
    ControlOutcome outcome = carry_out_control(emu, line);
    if (outcome.wait || outcome.quit)
        throw std::invalid_argument(split_words(line)[0] +
                                    " belongs to the program and is refused here");
    return std::move(outcome.text);
}

}  // namespace velasim
