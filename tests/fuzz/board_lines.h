// What the board's lines must do to a board record, worked out on the
// side from the protocol's rules, so that a fuzz target can compare the
// library's record with it after any input.
//
// The rules: the first character picks the kind; a kind's line must have its
// least length; a digit field is one character read as a decimal digit (any
// other character reads 0); a hex field is two or three characters read as
// strtol reads base 16; a port, bit or channel out of range drops the line.
// Reports dispatch only for registered IDs.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "ser_vela_internal.h"

namespace fuzzmodel {

// The reply mailboxes and the connection-check flag of a board record.
struct Mailboxes : ser::ReplyMailboxes {
    int verify_pending = 0;

    bool operator==(const Mailboxes &) const = default;
};

// The event registrations a target installs, and what the line model
// expects of dispatches.
struct Registrations {
    int byte_id[ser::kPorts]{};
    int bit_id[ser::kPorts][ser::kBits]{};
};

struct Dispatches {
    unsigned long count = 0;
    int last_id = 0;
    int last_value = 0;
};

inline int digit_at(std::string_view line, size_t pos) {
    const char c = line[pos];
    return c >= '0' && c <= '9' ? c - '0' : 0;
}

inline int hex_at(std::string_view line, size_t pos, size_t count) {
    std::string text(line.substr(pos, count));
    return static_cast<int>(std::strtol(text.c_str(), nullptr, 16));
}

inline bool in_range(int value, int low, int high) { return value >= low && value <= high; }

// Applies one line (the text up to its first NUL) to the model.
inline void apply_line(std::string_view raw,
                       const Registrations &ids,
                       Mailboxes &box,
                       Dispatches &sent) {
    const std::string_view line = raw.substr(0, std::min(raw.size(), raw.find('\0')));
    if (line.empty()) return;
    const size_t n = line.size();
    switch (line[0]) {
        case 'G':
            box.verify_pending = 0;
            return;
        case 'P':
        case 'B': {
            if (n < 5) return;
            const int port = digit_at(line, 1);
            if (!in_range(port, 1, ser::kPorts)) return;
            const int value = hex_at(line, 3, 2);
            if (line[0] == 'P') {
                box.byte_value[port - 1] = value;
                box.byte_ready |= 1u << (port - 1);
            } else if (ids.byte_id[port - 1] != 0) {
                sent = {sent.count + 1, ids.byte_id[port - 1], value};
            }
            return;
        }
        case 'p':
        case 'b': {
            if (n < 6) return;
            const int port = digit_at(line, 1);
            if (!in_range(port, 1, ser::kPorts)) return;
            const int bit = digit_at(line, 3);
            if (!in_range(bit, 0, ser::kBits - 1)) return;
            const int level = digit_at(line, 5);
            if (line[0] == 'p') {
                const unsigned mask = 1u << bit;
                unsigned &word = box.bit_value[port - 1];
                word = level != 0 ? word | mask : word & ~mask;
                box.bit_ready[port - 1] |= mask;
            } else if (ids.bit_id[port - 1][bit] != 0) {
                sent = {sent.count + 1, ids.bit_id[port - 1][bit], level};
            }
            return;
        }
        case 'a': {
            if (n < 7) return;
            const int channel = digit_at(line, 2);
            if (!in_range(channel, 0, ser::kChannels - 1)) return;
            box.analog_value[channel] = hex_at(line, 4, 3);
            box.analog_ready |= 1u << channel;
            return;
        }
        default:
            return;
    }
}

// Cuts a byte stream into lines as the reader must: a CR or LF ends a line,
// and 19 characters without an end make a line of their own. Returns the
// characters of an unfinished last line.
template <class OnLine>
std::string split_lines(std::string_view stream, OnLine on_line) {
    constexpr size_t kLongest = ser::kLineBuffer - 1;
    std::string line;
    for (char c : stream) {
        if (c == '\r' || c == '\n') {
            on_line(std::string_view(line));
            line.clear();
            continue;
        }
        line += c;
        if (line.size() == kLongest) {
            on_line(std::string_view(line));
            line.clear();
        }
    }
    return line;
}

// The board record's mailboxes, read under the reply mutex.
inline Mailboxes read_mailboxes(ser_vela_board *board) {
    Mailboxes box;
    ser_event_prewait(&board->reply_event);
    static_cast<ser::ReplyMailboxes &>(box) = *board;
    box.verify_pending = board->verify_pending.load();
    ser_event_release(&board->reply_event);
    return box;
}

// Puts the mailboxes into a known state that differs from what lines store
// by default, so that a store of the wrong field shows.
inline Mailboxes reset_mailboxes(ser_vela_board *board) {
    Mailboxes box;
    for (int p = 0; p < ser::kPorts; ++p) {
        box.byte_value[p] = -1000 - p;
        box.bit_value[p] = 0xa5u;
    }
    for (int c = 0; c < ser::kChannels; ++c) box.analog_value[c] = -2000 - c;
    box.verify_pending = 1;
    ser_event_prewait(&board->reply_event);
    static_cast<ser::ReplyMailboxes &>(*board) = box;
    board->verify_pending.store(box.verify_pending);
    ser_event_release(&board->reply_event);
    return box;
}

// Installs the registrations in the record (before any reader runs).
inline void install(ser_vela_board *board, const Registrations &ids) {
    for (int p = 0; p < ser::kPorts; ++p) {
        board->byte_event_id[p].store(ids.byte_id[p]);
        for (int b = 0; b < ser::kBits; ++b) board->bit_event_id[p][b].store(ids.bit_id[p][b]);
    }
}

// A few registrations: byte events on ports 1 and 3, bit events on port 2.
inline Registrations sample_registrations() {
    Registrations ids;
    ids.byte_id[0] = 1;
    ids.byte_id[2] = 3;
    for (int b = 0; b < ser::kBits; ++b) ids.bit_id[1][b] = 20 + b;
    return ids;
}

inline Dispatches read_dispatches(ser_vela_board *board) {
    ser_event_prewait(&board->notify_event);
    const Dispatches seen{board->event_seq, board->last_event_id, board->last_event_value};
    ser_event_release(&board->notify_event);
    return seen;
}

}  // namespace fuzzmodel
