// Any bytes as one board line, handed to the parser of the reader thread.
//
// The line sits in a buffer of exactly its size, so that AddressSanitizer
// sees any read past its end. Afterwards the record's mailboxes and the
// hardware events dispatched must be exactly what the protocol's rules make
// of the line (tests/fuzz/board_lines.h).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "board_lines.h"
#include "ser_vela_internal.h"

namespace {

ser_vela_board *make_board(const fuzzmodel::Registrations &ids) {
    auto *board = new ser_vela_board;
    if (ser_event_init(&board->reply_event) != 0 || ser_event_init(&board->notify_event) != 0)
        std::abort();
    fuzzmodel::install(board, ids);
    return board;
}

[[noreturn]] void mismatch(const char *what, std::string_view line) {
    std::fprintf(stderr,
                 "parser disagrees with the protocol's rules on %s for a line of %zu bytes\n",
                 what,
                 line.size());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const fuzzmodel::Registrations ids = fuzzmodel::sample_registrations();
    static ser_vela_board *board = make_board(ids);

    std::unique_ptr<char[]> line(new char[size + 1]);
    if (size > 0) std::memcpy(line.get(), data, size);
    line[size] = '\0';
    const std::string_view text(line.get(), size);

    fuzzmodel::Mailboxes expected = fuzzmodel::reset_mailboxes(board);
    fuzzmodel::Dispatches expected_sent = fuzzmodel::read_dispatches(board);
    fuzzmodel::apply_line(text, ids, expected, expected_sent);

    ser_vela_process_input(board, line.get());

    if (!(fuzzmodel::read_mailboxes(board) == expected)) mismatch("the stored answers", text);
    const fuzzmodel::Dispatches sent = fuzzmodel::read_dispatches(board);
    if (sent.count != expected_sent.count) mismatch("the number of events", text);
    if (sent.count > 0 &&
        (sent.last_id != expected_sent.last_id || sent.last_value != expected_sent.last_value))
        mismatch("the event dispatched", text);
    return 0;
}
