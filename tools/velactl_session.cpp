// velactl_session.cpp - the `run` session.

#include "velactl_session.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <thread>
#include <utility>

namespace velactl {

namespace {

using Args = std::vector<std::string_view>;

// As a command's max_args, this means there is no upper limit on arguments.
constexpr size_t kAnyCount = SIZE_MAX;
constexpr size_t kReadBlock = 4096;

// The event registrations that this session made, as the library keeps
// them: a byte event replaces the port's bit events, a reset forgets all,
// port 1 turned analog forgets its own. Kept so that a wait for IDs that
// nothing is registered under is refused instead of waiting out its time.
class Watches {
   public:
    // A port watch (bit -1) first removes every entry of that port, its bit entries included.
    // Watching 3.4 with ID 7 and then port 3 with ID 9 leaves only (3,-1) → 9. A later bit watch
    // does not remove the port's entry.
    void watched(const Target &target, int id) {
        if (!target.is_bit()) forget_port(target.port);
        ids_[{target.port, target.bit}] = id;
    }
    // Unwatching a port removes the port and all its bits. Unwatching a bit removes only that
    // bit's key.
    void unwatched(const Target &target) {
        if (!target.is_bit()) {
            forget_port(target.port);
        } else {
            ids_.erase({target.port, target.bit});
        }
    }
    void forget_port(int port) {
        for (auto it = ids_.begin(); it != ids_.end();) {
            // erase returns the iterator after the one it removed, so the loop goes on without
            // touching an erased element.
            it = it->first.first == port ? ids_.erase(it) : std::next(it);
        }
    }
    void clear() { ids_.clear(); }
    bool any() const { return !ids_.empty(); }
    // The map is keyed by target, so several targets may share one ID. That is why this is a
    // linear scan over the values.
    bool has(int id) const {
        for (const auto &[target, registered] : ids_) {
            if (registered == id) return true;
        }
        return false;
    }

   private:
    // The key is (port, bit), with bit -1 for a whole port. The value is the registered event ID.
    std::map<std::pair<int, int>, int> ids_;
};

// The board reference must outlive the session. quit, set by the quit command, ends the loop after
// that command's line is printed.
struct Session {
    const Board &board;
    Watches watches;
    bool quit = false;
};

Reply get_command(Session &session, const Args &args) {
    // min_args of 1 means at least one word is present before front() is read.
    const bool hex = args.front() == "--hex";
    // "--hex" alone would leave no target at all.
    if (hex && args.size() == 1) throw UsageError("usage: get [--hex] TARGET...");
    std::vector<Target> targets;
    for (size_t i = hex ? 1 : 0; i < args.size(); ++i) targets.push_back(parse_target(args[i]));
    return read_targets(session.board, targets, hex);
}

Reply analog_command(Session &session, const Args &args) {
    std::vector<int> channels;
    for (const std::string_view arg : args) channels.push_back(parse_channel(arg));
    Reply reply = read_analog(session.board, channels);
    // The port is forgotten only after read_analog returns. If it throws a BoardError, the watches
    // stay as they were.
    session.watches.forget_port(1);  // port 1 is analog now
    return reply;
}

Reply set_command(Session &session, const Args &args) {
    std::vector<Assignment> assignments;
    for (const std::string_view arg : args) assignments.push_back(parse_assignment(arg));
    write_outputs(session.board, assignments);
    return no_value();
}

Reply config_command(Session &session, const Args &args) {
    const PortSetting setting = parse_port_setting(args[0], args[1], args[2]);
    apply_setting(session.board, setting);
    // Setting the type property to 1 drops the port's recorded watches.
    if (setting.property == SER_PROPERTY_TYPE && setting.value == 1)
        session.watches.forget_port(setting.port);
    return no_value();
}

Reply modes_command(Session &session, const Args &) { return port_modes(session.board); }

Reply check_command(Session &session, const Args &) {
    check(ser_vela_verify_connection(session.board.get()));
    return no_value();
}

Reply reset_command(Session &session, const Args &) {
    check(ser_vela_reset_board(session.board.get()));
    session.watches.clear();
    return no_value();
}

Reply watch_command(Session &session, const Args &args) {
    const Target target = parse_target(args[0]);
    // Watch IDs start at 1, because 0 is what unwatch passes to the library.
    const auto id = static_cast<int>(parse_number(args[1], 1, INT_MAX, "event ID"));
    // The library call comes before the record. A failed call throws here and leaves the watches
    // unchanged.
    check(ser_vela_register_event(session.board.get(), target.port, target.bit, id));
    session.watches.watched(target, id);
    return no_value();
}

Reply unwatch_command(Session &session, const Args &args) {
    const Target target = parse_target(args[0]);
    check(ser_vela_register_event(session.board.get(), target.port, target.bit, 0));
    session.watches.unwatched(target);
    return no_value();
}

// A wait that no registration can end is refused before it starts.
void check_awaitable(const Watches &watches, const std::vector<int> &ids, bool any) {
    if (any) {
        if (!watches.any()) throw UsageError("no target is watched: watch TARGET ID first");
        return;
    }
    for (const int id : ids) {
        if (watches.has(id)) return;
    }
    std::string named;
    for (const int id : ids) named += (named.empty() ? "" : ", ") + std::to_string(id);
    // For example, the IDs {4, 5} give "event IDs 4, 5 are not watched: watch TARGET ID first".
    throw UsageError(std::string(ids.size() == 1 ? "event ID " : "event IDs ") + named +
                     (ids.size() == 1 ? " is" : " are") + " not watched: watch TARGET ID first");
}

Reply wait_command(Session &session, const Args &args) {
    const int timeout_ms = parse_milliseconds(args[0]);
    std::vector<int> ids;
    // With only MS given, the wait takes any event. A 0 among the IDs also makes it take any, and
    // then a count of 0 is passed.
    bool any = args.size() == 1;
    for (size_t i = 1; i < args.size(); ++i) {
        // ID 0 is allowed here, unlike in watch, and means any event.
        ids.push_back(static_cast<int>(parse_number(args[i], 0, INT_MAX, "event ID")));
        any = any || ids.back() == 0;
    }
    check_awaitable(session.watches, ids, any);
    int value = 0;
    // check turns a negative status into a BoardError. A non-negative result is used as the ID of
    // the event that came.
    const int id = check(ser_vela_wait_event(session.board.get(),
                                             ids.data(),
                                             any ? 0U : static_cast<unsigned>(ids.size()),
                                             timeout_ms,
                                             &value));
    Reply reply;
    reply.has_value = true;
    reply.text = std::to_string(id) + " " + std::to_string(value);
    // An event with ID 7 and value 1 prints as "7 1" in text and as [7,1] in JSON.
    reply.value = Json::array({id, value});
    return reply;
}

Reply sleep_command(Session &, const Args &args) {
    // The session blocks for the whole sleep. Link notices wait in the inbox until the next turn
    // of the loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(parse_milliseconds(args[0])));
    return no_value();
}

Reply timeout_command(Session &session, const Args &args) {
    check(ser_vela_set_timeout(session.board.get(), parse_milliseconds(args[0])));
    return no_value();
}

// Declared ahead because help_command lists kCommands, and kCommands points to help_command.
Reply help_command(Session &, const Args &);

Reply quit_command(Session &session, const Args &) {
    session.quit = true;
    return no_value();
}

struct SessionCommand {
    const char *name;
    size_t min_args;
    size_t max_args;
    const char *usage;
    Reply (*run)(Session &, const Args &);
};

// The order of this table sets the order in the help line and in the unknown-command message.
// min_args and max_args count the words after the command's name.
constexpr std::array<SessionCommand, 14> kCommands{{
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
    {"help", 0, 0, "help", help_command},
    {"quit", 0, 0, "quit", quit_command},
}};

// One line, as every result: the commands with their arguments.
Reply help_command(Session &, const Args &) {
    Reply reply;
    reply.has_value = true;
    reply.value = Json::array();
    for (const SessionCommand &command : kCommands) {
        // Everything goes on one line, for example "commands: get [--hex] TARGET..., analog CH...,
        // ...".
        reply.text += (reply.text.empty() ? "commands: " : ", ") + std::string(command.usage);
        reply.value.push_back(command.usage);
    }
    return reply;
}

// Runs of spaces and tabs separate words and never make empty words, so "  set\t3=1  " gives
// {"set", "3=1"}. The views point into line, which must outlive them.
Args split_words(std::string_view line) {
    Args words;
    size_t at = 0;
    while (at < line.size()) {
        const size_t start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        // When no separator follows, find_first_of gives npos and the word runs to the end of the
        // line.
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
        // A tab is allowed because it separates words.
        if (byte == '\t') continue;
        // DEL (0x7f) and every byte from 0x80 up are refused. A trailing CR has already been
        // removed by next().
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

// The first word is matched against each name in turn. args holds the words after the name.
Reply carry_out(Session &session, const Args &words) {
    for (const SessionCommand &command : kCommands) {
        if (words.front() != command.name) continue;
        const Args args(words.begin() + 1, words.end());
        if (args.size() < command.min_args || args.size() > command.max_args) {
            throw UsageError(std::string("usage: ") + command.usage);
        }
        return command.run(session, args);
    }
    throw UsageError("unknown command " + quote_input(words.front()) +
                     " (commands: " + command_names() + ")");
}

// split_words never makes an empty word, so front() of the first word is a real byte. Only a '#'
// at the very start of the first word marks a comment.
bool skipped(const Args &words) { return words.empty() || words.front().front() == '#'; }

// The line that tells a change of the link, on standard output in JSON.
std::string link_json(bool up) { return json_line(Json{{"link", up ? "up" : "down"}}); }

// Waits until `in` has a line or a change of the link comes; true for the line.
bool wait_for_input(LineSource &in, Inbox &link) {
    // A whole line already in the buffer would never make the descriptor readable, so poll could
    // block on input that has already been read.
    if (in.ready()) return true;
    std::array<pollfd, 2> watched{{{in.fd(), POLLIN, 0}, {link.wakeup_fd(), POLLIN, 0}}};
    // The timeout is infinite, and a poll interrupted by a signal is simply repeated.
    while (::poll(watched.data(), watched.size(), -1) < 0) {
        if (errno != EINTR) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
    // A readable wakeup descriptor gives false even when input is ready too. Link changes are
    // reported first, and the next poll then finds the input.
    return watched[1].revents == 0;
}

}  // namespace

LineSource::LineSource(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

void LineSource::read_ahead() {
    struct stat info {};
    if (::fstat(fd_, &info) != 0)
        throw UsageError("cannot read " + name_ + ": " + std::strerror(errno));
    // Pipes and terminals are left alone here because a read could block on them. Reading a
    // directory fails, and that failure becomes the UsageError.
    if (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) fill();
}

bool LineSource::ready() const { return ended_ || buffer_.find('\n', start_) != std::string::npos; }

bool LineSource::fill() {
    if (ended_) return false;
    // Bytes already consumed are dropped before appending, so the buffer does not grow with every
    // line.
    if (start_ > 0) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    char block[kReadBlock];
    ssize_t got = 0;
    while ((got = ::read(fd_, block, sizeof block)) < 0 && errno == EINTR) {
    }
    if (got < 0) throw UsageError("cannot read " + name_ + ": " + std::strerror(errno));
    // After the end, later calls to fill() return false without reading again.
    if (got == 0) {
        ended_ = true;
        return false;
    }
    buffer_.append(block, static_cast<size_t>(got));
    return true;
}

LineSource::Read LineSource::next(std::string *line) {
    line->clear();
    bool too_long = false;
    for (;;) {
        const size_t end = buffer_.find('\n', start_);
        const size_t stop = end == std::string::npos ? buffer_.size() : end;
        // Room for one byte more than a line may hold: a CR before the LF.
        const size_t room = kSessionLineMax + 1 - std::min(line->size(), kSessionLineMax + 1);
        const size_t piece = stop - start_;
        line->append(buffer_, start_, std::min(piece, room));
        too_long = too_long || piece > room;
        start_ = end == std::string::npos ? buffer_.size() : end + 1;
        if (end != std::string::npos) break;
        if (!fill()) {
            // A last line with no LF is still returned as a line. kEnd comes only when nothing at
            // all is pending.
            if (line->empty() && !too_long) return Read::kEnd;
            break;
        }
    }
    if (!line->empty() && line->back() == '\r') line->pop_back();
    // 1025 bytes ending in CR lose the CR and come to 1024, which gives kLine. 1025 bytes with no
    // CR give kTooLong.
    return too_long || line->size() > kSessionLineMax ? Read::kTooLong : Read::kLine;
}

bool report_link_changes(
    Inbox &link, std::FILE *out, bool json, bool reconnect, const std::string &device) {
    // take() drains every notice, and events are dropped here.
    for (const Notice &notice : link.take()) {
        if (notice.kind == Notice::Kind::kEvent) continue;
        const bool up = notice.kind == Notice::Kind::kLinkUp;
        if (!reconnect) {
            // Without reconnection, link-up notices are ignored and the first link-down ends the
            // session.
            if (up) continue;
            std::fprintf(stderr, "velactl: link lost: %s\n", link_lost_detail(device).c_str());
            return false;
        }
        std::fprintf(stderr, "velactl: link %s\n", up ? "up" : "down");
        if (json) put_line(out, link_json(up));
    }
    return true;
}

int run_session(const Board &board,
                LineSource &in,
                std::FILE *out,
                Inbox &link,
                const SessionOptions &options) {
    // Each session starts with no recorded watches.
    Session session{board, {}, false};
    int status = kExitOk;
    std::string line;
    for (;;) {
        // Link changes are reported before each wait for input, including after a wake caused by a
        // link notice.
        if (!report_link_changes(link, out, options.json, options.reconnect, options.device))
            return kExitBoardError;
        // false means a link notice caused the wake, so the loop goes back to report it.
        if (!wait_for_input(in, link)) continue;
        const LineSource::Read read = in.next(&line);
        if (read == LineSource::Read::kEnd) break;
        std::string result;
        try {
            if (read == LineSource::Read::kTooLong) {
                throw UsageError("the line is longer than " + std::to_string(kSessionLineMax) +
                                 " bytes");
            }
            check_line_bytes(line);
            const Args words = split_words(line);
            // continue skips printing and the checks for quit and stop_on_error.
            if (skipped(words)) continue;
            result = success_line(carry_out(session, words), options.json);
        } catch (const UsageError &error) {
            result = failure_line("USAGE", error.what(), options.json);
            // Inside a session a usage error is still a failure with status 1, not the one-shot
            // status 2.
            status = kExitBoardError;
        } catch (const BoardError &error) {
            result =
                failure_line(status_name(error.status), error.what(), options.json, error.detail);
            status = kExitBoardError;
        }
        // A failed write of a result ends the session at once.
        if (!put_line(out, result)) return kExitBoardError;
        if (session.quit) break;
        // Once status is set to 1 it never goes back. With stop_on_error the session ends right
        // after the failure's line is printed.
        if (status != kExitOk && options.stop_on_error) break;
    }
    return status;
}

}  // namespace velactl
