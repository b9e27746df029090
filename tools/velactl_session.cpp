// velactl_session.cpp - the `run` session.

#include "velactl_session.h"

#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <thread>

namespace velactl {

namespace {

using Args = std::vector<std::string_view>;

constexpr size_t kAnyCount = SIZE_MAX;

Reply get_command(const Board &board, const Args &args) {
    const bool hex = args.front() == "--hex";
    if (hex && args.size() == 1) throw UsageError("usage: get [--hex] TARGET...");
    std::vector<Target> targets;
    for (size_t i = hex ? 1 : 0; i < args.size(); ++i) targets.push_back(parse_target(args[i]));
    return read_targets(board, targets, hex);
}

Reply analog_command(const Board &board, const Args &args) {
    std::vector<int> channels;
    for (const std::string_view arg : args) channels.push_back(parse_channel(arg));
    return read_analog(board, channels);
}

Reply set_command(const Board &board, const Args &args) {
    std::vector<Assignment> assignments;
    for (const std::string_view arg : args) assignments.push_back(parse_assignment(arg));
    write_outputs(board, assignments);
    return no_value();
}

Reply config_command(const Board &board, const Args &args) {
    apply_setting(board, parse_port_setting(args[0], args[1], args[2]));
    return no_value();
}

Reply modes_command(const Board &board, const Args &) { return port_modes(board); }

Reply check_command(const Board &board, const Args &) {
    check(ser_vela_verify_connection(board.get()));
    return no_value();
}

Reply reset_command(const Board &board, const Args &) {
    check(ser_vela_reset_board(board.get()));
    return no_value();
}

Reply watch_command(const Board &board, const Args &args) {
    const Target target = parse_target(args[0]);
    const auto id = static_cast<int>(parse_number(args[1], 1, INT_MAX, "event ID"));
    check(ser_vela_register_event(board.get(), target.port, target.bit, id));
    return no_value();
}

Reply unwatch_command(const Board &board, const Args &args) {
    const Target target = parse_target(args[0]);
    check(ser_vela_register_event(board.get(), target.port, target.bit, 0));
    return no_value();
}

Reply wait_command(const Board &board, const Args &args) {
    const int timeout_ms = parse_milliseconds(args[0]);
    std::vector<int> ids;
    bool any = args.size() == 1;
    for (size_t i = 1; i < args.size(); ++i) {
        ids.push_back(static_cast<int>(parse_number(args[i], 0, INT_MAX, "event ID")));
        any = any || ids.back() == 0;
    }
    int value = 0;
    const int id = check(ser_vela_wait_event(
        board.get(), ids.data(), any ? 0U : static_cast<unsigned>(ids.size()), timeout_ms, &value));
    Reply reply;
    reply.has_value = true;
    reply.text = std::to_string(id) + " " + std::to_string(value);
    reply.value = Json::array({id, value});
    return reply;
}

Reply sleep_command(const Board &, const Args &args) {
    std::this_thread::sleep_for(std::chrono::milliseconds(parse_milliseconds(args[0])));
    return no_value();
}

Reply timeout_command(const Board &board, const Args &args) {
    check(ser_vela_set_timeout(board.get(), parse_milliseconds(args[0])));
    return no_value();
}

struct SessionCommand {
    const char *name;
    size_t min_args;
    size_t max_args;
    const char *usage;
    Reply (*run)(const Board &, const Args &);
};

constexpr std::array<SessionCommand, 12> kCommands{{
    {"get", 1, kAnyCount, "get [--hex] TARGET...", get_command},
    {"analog", 1, kAnyCount, "analog CH...", analog_command},
    {"set", 1, kAnyCount, "set TARGET=VALUE...", set_command},
    {"config", 3, 3, "config PORT PROPERTY VALUE", config_command},
    {"modes", 0, 0, "modes", modes_command},
    {"check", 0, 0, "check", check_command},
    {"reset", 0, 0, "reset", reset_command},
    {"watch", 2, 2, "watch TARGET ID", watch_command},
    {"unwatch", 1, 1, "unwatch TARGET", unwatch_command},
    {"wait", 1, kAnyCount, "wait MS ID...", wait_command},
    {"sleep", 1, 1, "sleep MS", sleep_command},
    {"timeout", 1, 1, "timeout MS", timeout_command},
}};

Args split_words(std::string_view line) {
    Args words;
    size_t at = 0;
    while (at < line.size()) {
        const size_t start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        const size_t end = std::min(line.find_first_of(" \t", start), line.size());
        words.push_back(line.substr(start, end - start));
        at = end;
    }
    return words;
}

// Refuses bytes that no command holds: NUL, other control bytes, non-ASCII.
void check_line_bytes(std::string_view line) {
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0) throw UsageError("the line holds a NUL byte");
        if (byte == '\t') continue;
        if (byte < 0x20 || byte >= 0x7f)
            throw UsageError("the line holds the byte " + quote_input(std::string_view(&c, 1)));
    }
}

std::string command_names() {
    std::string names;
    for (const SessionCommand &command : kCommands)
        names += (names.empty() ? "" : ", ") + std::string(command.name);
    return names;
}

Reply carry_out(const Board &board, const Args &words) {
    for (const SessionCommand &command : kCommands) {
        if (words.front() != command.name) continue;
        const Args args(words.begin() + 1, words.end());
        if (args.size() < command.min_args || args.size() > command.max_args) {
            throw UsageError(std::string("usage: ") + command.usage);
        }
        return command.run(board, args);
    }
    throw UsageError("unknown command " + quote_input(words.front()) +
                     " (commands: " + command_names() + ")");
}

enum class LineRead { kLine, kTooLong, kEnd };

// Reads one line without its end (LF, or CR LF). An over-long line is
// read to its end and dropped.
LineRead read_line(std::FILE *in, std::string *line) {
    line->clear();
    bool too_long = false;
    int c = 0;
    while ((c = std::getc(in)) != EOF && c != '\n') {
        if (line->size() < kSessionLineMax + 1) {
            line->push_back(static_cast<char>(c));
        } else {
            too_long = true;
        }
    }
    if (c == EOF && line->empty() && !too_long) return LineRead::kEnd;
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return too_long || line->size() > kSessionLineMax ? LineRead::kTooLong : LineRead::kLine;
}

bool skipped(const Args &words) { return words.empty() || words.front().front() == '#'; }

}  // namespace

int run_session(const Board &board, std::FILE *in, std::FILE *out, const SessionOptions &options) {
    int status = kExitOk;
    std::string line;
    for (LineRead read; (read = read_line(in, &line)) != LineRead::kEnd;) {
        std::string result;
        try {
            if (read == LineRead::kTooLong) {
                throw UsageError("the line is longer than " + std::to_string(kSessionLineMax) +
                                 " bytes");
            }
            check_line_bytes(line);
            const Args words = split_words(line);
            if (skipped(words)) continue;
            result = success_line(carry_out(board, words), options.json);
        } catch (const UsageError &error) {
            result = failure_line("USAGE", error.what(), options.json);
            status = kExitBoardError;
        } catch (const BoardError &error) {
            result = failure_line(status_name(error.status), error.what(), options.json);
            status = kExitBoardError;
        }
        if (!put_line(out, result)) return kExitBoardError;
        if (status != kExitOk && options.stop_on_error) break;
    }
    return status;
}

}  // namespace velactl
