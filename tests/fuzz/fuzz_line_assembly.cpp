// Any byte stream, in pieces with pauses between them, read by the library's
// reader thread from a pseudo-terminal.
//
// One board record, line and reader thread serve every input. The line's
// read time-out is lowered to 100 ms so that a long pause (which the reader
// must bridge by keeping the characters it has) costs little. An input is a
// series of pieces, each a header byte and up to 16 bytes:
//   length = (header & 0x0f) + 1
//   pause after the piece: header 0xff a pause longer than the read time-out
//   (once per input; later ones count as none), other headers from 0xf0 one
//   millisecond, the rest none.
// After the pieces comes "\rB1=5a\r": it ends any unfinished line and is a
// report of a registered event, so that the target knows when the reader has
// worked through the input: when as many events have been dispatched as the
// protocol's rules make of the whole stream. Then the record's mailboxes and
// the last event must be what those rules say.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "board_lines.h"
#include "ser_vela_internal.h"

namespace {

constexpr unsigned kReadTimeoutMs = 100;
constexpr int kLongPauseMs = 120;
constexpr int kSettleLimitMs = 10000;
constexpr std::string_view kTrailer = "\rB1=5a\r";

struct Rig {
    int master = -1;
    ser_vela_board *board = nullptr;
    fuzzmodel::Registrations ids = fuzzmodel::sample_registrations();
};

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "line assembly: %s\n", what);
    std::abort();
}

Rig start_rig() {
    Rig rig;
    rig.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (rig.master < 0 || ::grantpt(rig.master) != 0 || ::unlockpt(rig.master) != 0)
        fail("no pseudo-terminal");
    rig.board = new ser_vela_board;
    if (ser_event_init(&rig.board->reply_event) != 0 ||
        ser_event_init(&rig.board->notify_event) != 0)
        fail("events");
    if (ser_serial_open(&rig.board->serial, ::ptsname(rig.master), B38400) != SER_SUCCESS)
        fail("serial open");
    if (ser_serial_timeout(&rig.board->serial, kReadTimeoutMs) != SER_SUCCESS)
        fail("read time-out");
    fuzzmodel::install(rig.board, rig.ids);
    if (ser_thread_create(ser_vela_readthread, rig.board) != 0) fail("reader thread");
    return rig;
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) fail("write to the pseudo-terminal");
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// Sends the input's pieces with their pauses; returns every byte sent.
std::string send_pieces(int master, const uint8_t *data, size_t size) {
    std::string stream;
    bool long_pause_used = false;
    size_t at = 0;
    while (at < size) {
        const unsigned header = data[at++];
        const size_t length = std::min<size_t>((header & 0x0fu) + 1, size - at);
        const std::string_view piece(reinterpret_cast<const char *>(data + at), length);
        at += length;
        write_all(master, piece);
        stream += piece;
        const unsigned pause = header >> 4;
        if (header == 0xff && !long_pause_used) {
            long_pause_used = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(kLongPauseMs));
        } else if (pause == 15) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return stream;
}

// Waits on the record's event signal until `count` events have been
// dispatched since `base`.
bool wait_for_dispatches(ser_vela_board *board, unsigned long base, unsigned long count) {
    int left = kSettleLimitMs;
    ser_event_prewait(&board->notify_event);
    int rc = 0;
    while (board->event_seq - base < count && rc == 0)
        rc = ser_event_wait(&board->notify_event, &left);
    const bool reached = board->event_seq - base == count;
    ser_event_release(&board->notify_event);
    return reached;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Rig rig = start_rig();

    fuzzmodel::Mailboxes expected = fuzzmodel::reset_mailboxes(rig.board);
    const fuzzmodel::Dispatches before = fuzzmodel::read_dispatches(rig.board);

    std::string stream = send_pieces(rig.master, data, size);
    write_all(rig.master, kTrailer);
    stream += kTrailer;

    fuzzmodel::Dispatches expected_sent = before;
    const std::string rest = fuzzmodel::split_lines(stream, [&](std::string_view line) {
        fuzzmodel::apply_line(line, rig.ids, expected, expected_sent);
    });
    if (!rest.empty()) fail("the trailer left a line open");

    if (!wait_for_dispatches(rig.board, before.count, expected_sent.count - before.count))
        fail("the reader dispatched another number of events than the lines hold");
    const fuzzmodel::Dispatches sent = fuzzmodel::read_dispatches(rig.board);
    if (sent.last_id != expected_sent.last_id || sent.last_value != expected_sent.last_value)
        fail("the last event differs");
    if (!(fuzzmodel::read_mailboxes(rig.board) == expected)) fail("the stored answers differ");
    return 0;
}
