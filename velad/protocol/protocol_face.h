// protocol_face.h - the board-protocol face: programs that speak the board's
// own line protocol (the library, velatest, velactl, the Python and C++
// interfaces, opening a `tcp://HOST:PORT` or `unix://PATH` address) share a
// board through velad.
//
// Each connection is a session on its board:
//   - commands go to the board through the BoardCore, in the order the
//     client sent them; a request's answer (G, P2=7f, p2.3=1, a.5=0ff) goes
//     to that client alone; what the library refuses gets no answer and
//     changes nothing; lines that are not commands are ignored and a line
//     longer than 32 characters is dropped whole;
//   - V/v and C/c turn the client's own reports on and off (the board's
//     report stays on while anyone wants it); R ends the client's reports
//     and nothing else: velad resets a board only when it opens it;
//   - a client whose unread output reaches 64 KiB is disconnected; the
//     client past max_clients is closed at once; while the board's link is
//     down (until it is back and restored) every client is closed and new
//     ones are closed at once.
// Threads: one acceptor for every listener, and one thread per client that
// reads, carries out and answers its commands, so a client that floods,
// stalls or waits for a slow board holds up no one else. Reports reach a
// client's bounded output buffer from the core's observer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/face.h"

namespace velad {

// One command of the board's protocol, as a client sent it (without its
// line end).
struct ClientCommand {
    enum class Kind {
        reset,            // R
        check,            // P
        read_byte,        // I<port>
        read_bit,         // i<port>.<bit>
        read_analog,      // a.<channel>
        buffer_on,        // E<port>
        buffer_off,       // X<port>
        direction,        // S<port>,<0|1>
        digital,          // D<port>
        analog,           // A<port>
        write_byte,       // O<port>=<1 or 2 hex digits>
        write_bit,        // o<port>.<bit>=<0|1>
        report_byte_on,   // V<port>
        report_byte_off,  // C<port>
        report_bit_on,    // v<port>.<bit>
        report_bit_off,   // c<port>.<bit>
    };
    Kind kind = Kind::check;
    int port = 0;   // or the channel of read_analog
    int bit = -1;   // bit commands
    int value = 0;  // direction, write_byte, write_bit
};

// The command on a line, or nothing for a line that the board would ignore
// as malformed (numbers are single digits; ranges are left to the library,
// except a bit's level, which must be 0 or 1).
std::optional<ClientCommand> parse_client_command(std::string_view line);

// The protocol face of every board with `listen` addresses.
std::unique_ptr<Face> make_protocol_face(const Config &config, Server &server);

}  // namespace velad
