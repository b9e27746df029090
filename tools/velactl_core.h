// velactl_core.h - the pieces of velactl that its one-shot commands and its
// `run` session share: argument parsing, the open board, the board
// operations and the printing of results in text or JSON.
//
// Errors travel as two exception types: UsageError for input that the user
// got wrong (exit status 2, or "error:" in a session) and BoardError for a
// library call that failed (exit status 1, with the library's message).
#ifndef VELACTL_CORE_H
#define VELACTL_CORE_H

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ser_vela.h"

namespace velactl {

using Json = nlohmann::ordered_json;

constexpr int kExitOk = 0;
constexpr int kExitBoardError = 1;
constexpr int kExitUsage = 2;

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Made right after the failed call, on its thread: it takes the library's
// detail of the failure (ser_vela_error_detail) along.
struct BoardError : std::runtime_error {
    explicit BoardError(int status);
    int status;
    std::string detail;
};

// `velactl: DETAIL (STATUS_NAME)`, the line on standard error for a failure.
std::string board_error_line(const BoardError &error);

// The code's name ("SER_TIMEOUT") taken from the library's message.
std::string status_name(int status);
// The library's message for a status, copied.
std::string status_message(int status);

// Shows a piece of user input inside a message: control and non-ASCII bytes
// become \xHH, and long input is cut.
std::string quote_input(std::string_view text);

// ---------------------------------------------------------------------------
// Arguments
// ---------------------------------------------------------------------------

// A decimal or 0x-hexadecimal number without sign in [low, high]; `what`
// names it in the error.
long parse_number(std::string_view text, long low, long high, std::string_view what);

// A port (bit -1) or one bit of a port, written "3" or "3.4".
struct Target {
    int port = 0;
    int bit = -1;
    bool is_bit() const { return bit >= 0; }
    std::string text() const;
};
Target parse_target(std::string_view text);

// Refuses a remote address that cannot be valid (unknown scheme, no host,
// no port, port out of range); a device path is taken as it is.
void check_device(std::string_view device);

struct Assignment {
    Target target;
    int value = 0;
};
Assignment parse_assignment(std::string_view text);

int parse_channel(std::string_view text);
int parse_baud(std::string_view text);  // returns the termios speed code
int parse_milliseconds(std::string_view text);

struct PortSetting {
    int port = 0;
    int property = 0;
    int value = 0;
};
PortSetting parse_port_setting(std::string_view port,
                               std::string_view property,
                               std::string_view value);

// Refuses lists in which one target would silently replace another's
// registration: duplicates, or a port together with one of its bits.
void check_watch_targets(const std::vector<Target> &targets);

// ---------------------------------------------------------------------------
// The board
// ---------------------------------------------------------------------------

// An open board; closes it on destruction. Opening resets the board.
class Board {
   public:
    Board(const std::string &device, int baud_code, int timeout_ms);
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;
    ser_vela_board *get() const { return board_; }

   private:
    ser_vela_board *board_ = nullptr;
};

// Throws BoardError for a negative status; returns it otherwise.
int check(int status);

// What a command answers: nothing ("ok"), or values with their text form.
struct Reply {
    bool has_value = false;
    std::string text;
    Json value;
};
Reply no_value();

Reply read_targets(const Board &board, const std::vector<Target> &targets, bool hex);
Reply read_analog(const Board &board, const std::vector<int> &channels);
void write_outputs(const Board &board, const std::vector<Assignment> &assignments);
void apply_setting(const Board &board, const PortSetting &setting);
Reply port_modes(const Board &board);

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------

// Writes one line to `out` and flushes it; false when the write failed.
bool put_line(std::FILE *out, const std::string &line);

// A JSON object as one line; invalid UTF-8 is replaced, never thrown.
std::string json_line(const Json &object);

// The line that a command's success or failure prints.
std::string success_line(const Reply &reply, bool json);
// `detail`, when not empty, joins the JSON object as "detail".
std::string failure_line(std::string_view code,
                         std::string_view message,
                         bool json,
                         std::string_view detail = {});

}  // namespace velactl

#endif
