// control.cpp - the control language of velasim: one command per line that
// moves the outside world or switches a fault.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vela_sim.h"

namespace velasim {
namespace {

using std::chrono::milliseconds;

constexpr const char* kHelp =
    "byte PORT VALUE              set the external input levels of a port\n"
    "bit PORT BIT LEVEL           set one external input bit (0 or 1)\n"
    "analog CHANNEL VALUE         set an analog channel (0 to 4095)\n"
    "toggle PORT BIT PERIOD_MS    toggle an input bit every period\n"
    "pulse PORT BIT PERIOD_MS [WIDTH_MS]  drive an input bit high for WIDTH (default PERIOD/4) every period\n"
    "stop PORT BIT                stop toggling or pulsing a bit\n"
    "demo on|off                  inputs and analog channels move on their own\n"
    "fault silent|crlf|garbage|overlong on|off\n"
    "fault delay|split MS         answer delay, pause between the two pieces of a split answer (0 off)\n"
    "fault drop PERCENT           drop this share of the board's lines\n"
    "fault unplug-after N         unplug after N more commands (off or -1: never)\n"
    "fault none                   clear every fault\n"
    "faults                       show the faults\n"
    "unplug                       close the line now (the device path vanishes, the link goes)\n"
    "plug                         plug back in: a new device behind the same link, the board as after power-on\n"
    "inject TEXT                  send TEXT as it is (escapes: \\r \\n \\\\ \\xHH)\n"
    "status                       show ports, channels and counters\n"
    "wait MS                      pause before the next line (scripts)\n"
    "quit                         end the program\n"
    "Numbers are decimal, or hexadecimal with 0x in front.\n";

std::vector<std::string> split_words(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

int parse_number(const std::string& word) {
  const bool hex = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
  size_t used = 0;
  long value = 0;
  try {
    value = std::stol(hex ? word.substr(2) : word, &used, hex ? 16 : 10);
  } catch (const std::exception&) {
    throw std::invalid_argument("not a number: " + word);
  }
  if (used != word.size() - (hex ? 2 : 0) || value < -1'000'000'000L || value > 1'000'000'000L)
    throw std::invalid_argument("not a number: " + word);
  return static_cast<int>(value);
}

bool parse_switch(const std::string& word) {
  if (word == "on" || word == "1") return true;
  if (word == "off" || word == "0") return false;
  throw std::invalid_argument("expected on or off: " + word);
}

void expect_words(const std::vector<std::string>& words, size_t least, size_t most) {
  if (words.size() < least || words.size() > most) throw std::invalid_argument("wrong number of arguments; try help");
}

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
    } else if (kind == 'x' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      bytes += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      bytes += kind;
    }
  }
  return bytes;
}

std::string describe_faults(const Faults& f) {
  std::ostringstream out;
  out << "silent " << (f.silent ? "on" : "off") << ", delay " << f.answer_delay_ms << " ms, split "
      << f.split_pause_ms << " ms, crlf " << (f.crlf ? "on" : "off") << ", garbage " << (f.garbage ? "on" : "off")
      << ", overlong " << (f.overlong ? "on" : "off") << ", drop " << f.drop_percent << " %, unplug-after "
      << f.unplug_after << "\n";
  return out.str();
}

std::string describe_status(const Emulator& emu) {
  static constexpr const char* kKinds[] = {"digital", "analog"};
  std::ostringstream out;
  char text[160];
  for (int port = 1; port <= 3; ++port) {
    const unsigned mode = emu.port_mode(port);
    std::string watched;
    for (int bit = 0; bit < 8; ++bit) {
      if (emu.bit_watched(port, bit)) watched += std::to_string(bit);
    }
    std::snprintf(text, sizeof text,
                  "port %d: %s %s, buffer %s, latch %02x, inputs %02x, reads %02x, byte reports %s, bit reports [%s]\n",
                  port, kKinds[(mode & 4U) ? 1 : 0], (mode & 2U) ? "output" : "input",
                  (mode & 1U) ? "disabled" : "enabled", emu.latch(port), emu.input_byte(port), emu.port_level(port),
                  emu.byte_watched(port) ? "on" : "off", watched.c_str());
    out << text;
  }
  out << "analog:";
  for (int channel = 0; channel < 8; ++channel) out << ' ' << emu.analog(channel);
  out << "\nignored commands " << emu.ignored_commands() << ", lines sent " << emu.answers_sent() << ", "
      << (emu.unplugged() ? "unplugged" : "plugged in") << ", demo " << (emu.demo() ? "on" : "off") << "\n";
  return out.str();
}

void run_fault(Emulator& emu, const std::vector<std::string>& words) {
  expect_words(words, 2, 3);
  Faults f = emu.faults();
  const std::string& name = words[1];
  if (name == "none") {
    expect_words(words, 2, 2);
    emu.set_faults(Faults{});
    return;
  }
  expect_words(words, 3, 3);
  const std::string& value = words[2];
  if (name == "silent") {
    f.silent = parse_switch(value);
  } else if (name == "crlf") {
    f.crlf = parse_switch(value);
  } else if (name == "garbage") {
    f.garbage = parse_switch(value);
  } else if (name == "overlong") {
    f.overlong = parse_switch(value);
  } else if (name == "delay") {
    f.answer_delay_ms = parse_number(value);
  } else if (name == "split") {
    f.split_pause_ms = parse_number(value);
  } else if (name == "drop") {
    f.drop_percent = parse_number(value);
  } else if (name == "unplug-after") {
    f.unplug_after = value == "off" ? -1 : parse_number(value);
  } else {
    throw std::invalid_argument("unknown fault: " + name);
  }
  emu.set_faults(f);
}

}  // namespace

std::string run_control(Emulator& emu, std::string_view line) {
  const std::vector<std::string> words = split_words(line);
  if (words.empty() || words[0][0] == '#') return {};
  const std::string& verb = words[0];
  auto number = [&words](size_t i) { return parse_number(words[i]); };
  if (verb == "help") return kHelp;
  if (verb == "byte") {
    expect_words(words, 3, 3);
    emu.set_input_byte(number(1), number(2));
  } else if (verb == "bit") {
    expect_words(words, 4, 4);
    const int level = number(3);
    if (level != 0 && level != 1) throw std::invalid_argument("level must be 0 or 1");
    emu.set_input_bit(number(1), number(2), level);
  } else if (verb == "analog") {
    expect_words(words, 3, 3);
    emu.set_analog(number(1), number(2));
  } else if (verb == "toggle") {
    expect_words(words, 4, 4);
    emu.toggle_bit(number(1), number(2), milliseconds(number(3)));
  } else if (verb == "pulse") {
    expect_words(words, 4, 5);
    const int period = number(3);
    const int width = words.size() == 5 ? number(4) : std::max(1, period / 4);
    emu.pulse_bit(number(1), number(2), milliseconds(period), milliseconds(width));
  } else if (verb == "stop") {
    expect_words(words, 3, 3);
    emu.stop_bit(number(1), number(2));
  } else if (verb == "demo") {
    expect_words(words, 2, 2);
    emu.set_demo(parse_switch(words[1]));
  } else if (verb == "fault") {
    run_fault(emu, words);
  } else if (verb == "faults") {
    return describe_faults(emu.faults());
  } else if (verb == "unplug") {
    expect_words(words, 1, 1);
    emu.unplug();
  } else if (verb == "plug") {
    expect_words(words, 1, 1);
    try {
      emu.plug();
    } catch (const std::runtime_error& error) {
      throw std::invalid_argument(std::string("cannot plug in: ") + error.what());
    }
    return emu.path() + "\n";
  } else if (verb == "inject") {
    const size_t at = line.find("inject") + 6;
    const size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) throw std::invalid_argument("inject needs text");
    emu.inject(unescape(line.substr(start)));
  } else if (verb == "status") {
    return describe_status(emu);
  } else {
    throw std::invalid_argument("unknown command: " + verb + "; try help");
  }
  return {};
}

}  // namespace velasim
