// velasim: the VELA board emulator as a program.
//
// Prints the slave device's path as the first line of standard output, then
// carries out control lines from --script FILE and from standard input until
// SIGINT, SIGTERM or "quit". End of standard input does not end the program,
// so it can run in the background with its input closed.
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include "vela_sim.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: velasim [options]\n"
    "  --link PATH         make PATH a symbolic link to the board's device (removed at exit);\n"
    "                      refused (exit status 1) while another emulator serves PATH\n"
    "  --demo              inputs and analog channels move on their own\n"
    "  --pace              send and accept bytes no faster than the line speed\n"
    "  --script FILE       carry out the control lines of FILE first\n"
    "  --trace             show every command and board line on standard error\n"
    "  --silent            faults: answer nothing\n"
    "  --delay MS          faults: wait before each answer\n"
    "  --split MS          faults: send answers in two pieces with this pause\n"
    "  --crlf              faults: end lines with CR LF\n"
    "  --garbage           faults: a garbage line before every answer\n"
    "  --overlong          faults: an over-long line before every answer\n"
    "  --drop PERCENT      faults: drop this share of answers\n"
    "  --unplug-after N    faults: close the line after N commands\n"
    "  --help              show this text\n"
    "Type 'help' on standard input for the control commands.\n";

struct ControlLine {
  std::string source;  // "script:3" or "stdin"
  std::string text;
};

int number_argument(const char* flag, const char* value) {
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(value, &end, 10);
  if (errno != 0 || end == value || *end != '\0' || number < -1 || number > 1'000'000'000L) {
    throw std::invalid_argument(std::string(flag) + " needs a number, not '" + value + "'");
  }
  return static_cast<int>(number);
}

struct Arguments {
  velasim::Options options;
  std::string script;
  bool trace = false;
};

Arguments parse_arguments(int argc, char** argv) {
  Arguments args;
  velasim::Faults& f = args.options.faults;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) throw std::invalid_argument(flag + " needs a value");
      return argv[++i];
    };
    if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (flag == "--link") {
      args.options.link = value();
    } else if (flag == "--demo") {
      args.options.demo = true;
    } else if (flag == "--pace") {
      args.options.pace = true;
    } else if (flag == "--script") {
      args.script = value();
    } else if (flag == "--trace") {
      args.trace = true;
    } else if (flag == "--silent") {
      f.silent = true;
    } else if (flag == "--delay") {
      f.answer_delay_ms = number_argument("--delay", value());
    } else if (flag == "--split") {
      f.split_pause_ms = number_argument("--split", value());
    } else if (flag == "--crlf") {
      f.crlf = true;
    } else if (flag == "--garbage") {
      f.garbage = true;
    } else if (flag == "--overlong") {
      f.overlong = true;
    } else if (flag == "--drop") {
      f.drop_percent = number_argument("--drop", value());
    } else if (flag == "--unplug-after") {
      f.unplug_after = number_argument("--unplug-after", value());
    } else {
      throw std::invalid_argument("unknown option " + flag);
    }
  }
  return args;
}

std::deque<ControlLine> read_script(const std::string& path) {
  std::deque<ControlLine> lines;
  if (path.empty()) return lines;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read script " + path);
  int number = 0;
  for (std::string text; std::getline(in, text);) lines.push_back({"script:" + std::to_string(++number), text});
  return lines;
}

// Runs the control lines in order; a "wait" holds back the lines after it.
class ControlQueue {
 public:
  ControlQueue(velasim::Emulator& emulator, std::deque<ControlLine> lines) : emu_(emulator), lines_(std::move(lines)) {}

  void add(ControlLine line) { lines_.push_back(std::move(line)); }

  // Returns false once "quit" has been read.
  bool run_due(Clock::time_point now) {
    while (!lines_.empty() && resume_at_ <= now) {
      const ControlLine line = lines_.front();
      lines_.pop_front();
      if (!run_one(line, now)) return false;
    }
    return true;
  }

  // Milliseconds until held-back lines are due, or -1 for none.
  int poll_timeout(Clock::time_point now) const {
    if (lines_.empty()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(resume_at_ - now).count();
    return static_cast<int>(std::max<long long>(0, left));
  }

 private:
  bool run_one(const ControlLine& line, Clock::time_point now) {
    std::string text = line.text;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    char verb[16] = {};
    int ms = 0;
    if (std::sscanf(text.c_str(), " %15s", verb) == 1 && std::strcmp(verb, "quit") == 0) return false;
    if (std::strcmp(verb, "wait") == 0) {
      if (std::sscanf(text.c_str(), " wait %d", &ms) == 1 && ms >= 0) {
        resume_at_ = now + std::chrono::milliseconds(ms);
      } else {
        std::fprintf(stderr, "velasim: %s: wait needs milliseconds\n", line.source.c_str());
      }
      return true;
    }
    try {
      std::fputs(velasim::run_control(emu_, text).c_str(), stdout);
      std::fflush(stdout);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "velasim: %s: %s\n", line.source.c_str(), error.what());
    }
    return true;
  }

  velasim::Emulator& emu_;
  std::deque<ControlLine> lines_;
  Clock::time_point resume_at_{};
};

// Splits what arrives on standard input into lines.
class StdinLines {
 public:
  // Reads what is there; false at end of input or on an error (EIO for a
  // background job reading its terminal).
  bool read_into(ControlQueue& queue) {
    char buffer[1024];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      queue.add({"stdin", pending_.substr(0, end)});
      pending_.erase(0, end + 1);
    }
    return true;
  }

 private:
  std::string pending_;
};

int make_signal_fd() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // Blocked before the emulator's thread starts, so that it inherits the mask.
  if (pthread_sigmask(SIG_BLOCK, &stops, nullptr) != 0) throw std::runtime_error("pthread_sigmask failed");
  const int fd = signalfd(-1, &stops, SFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("signalfd: ") + std::strerror(errno));
  return fd;
}

void trace_line(std::string_view text) {
  static const Clock::time_point start = Clock::now();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::fprintf(stderr, "[%9.3f] %.*s\n", seconds, static_cast<int>(text.size()), text.data());
}

int run(const Arguments& args) {
  const int signal_fd = make_signal_fd();
  std::signal(SIGTTIN, SIG_IGN);  // a background job reading the terminal gets EIO instead of being stopped
  std::signal(SIGPIPE, SIG_IGN);
  velasim::Options options = args.options;
  if (args.trace) options.trace = trace_line;
  velasim::Emulator emu(options);
  std::printf("%s\n", emu.path().c_str());
  std::fflush(stdout);
  if (!options.link.empty()) std::fprintf(stderr, "velasim: %s -> %s\n", options.link.c_str(), emu.path().c_str());

  ControlQueue controls(emu, read_script(args.script));
  StdinLines input;
  bool stdin_open = true;
  while (controls.run_due(Clock::now())) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {stdin_open ? STDIN_FILENO : -1, POLLIN, 0}};
    const int ready = poll(fds, 2, controls.poll_timeout(Clock::now()));
    if (ready < 0 && errno != EINTR) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    if (ready <= 0) continue;
    if (fds[0].revents & POLLIN) break;
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) stdin_open = input.read_into(controls);
  }
  close(signal_fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parse_arguments(argc, argv));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "velasim: %s\n", error.what());
    return 1;
  }
}
