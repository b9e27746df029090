// velactl_session.h - the `run` session: commands read line by line, one
// result line each, flushed at once so that another program can drive the
// board as a co-process.
#ifndef VELACTL_SESSION_H
#define VELACTL_SESSION_H

#include <cstdio>
#include <string>

#include "velactl_core.h"
#include "velactl_inbox.h"

namespace velactl {

// The longest command line taken, without its line end.
constexpr size_t kSessionLineMax = 1024;

// Lines from a descriptor, read with read(2) into a buffer of its own, so
// that the session can also wait for other things (poll) between lines. A
// read error ends the input as a failure, never as its end.
class LineSource {
   public:
    enum class Read { kLine, kTooLong, kEnd };

    // `name` names the input in errors ("standard input", or 'FILE').
    LineSource(int fd, std::string name);

    int fd() const { return fd_; }
    const std::string &name() const { return name_; }

    // Reads the first block now when the input is a regular file or a
    // directory (it never blocks there), so that an unreadable input is
    // refused before the board is opened. Throws UsageError on a read error.
    void read_ahead();
    // Whether a whole line (or the end) is buffered: next() will not block.
    bool ready() const;
    // The next line without its end (LF, or CR LF); an over-long line is
    // read to its end and dropped. Throws UsageError on a read error.
    Read next(std::string *line);

   private:
    bool fill();  // false at the end of input

    int fd_;
    std::string name_;
    std::string buffer_;
    size_t start_ = 0;
    bool ended_ = false;
};

struct SessionOptions {
    bool json = false;
    bool stop_on_error = false;
    bool reconnect = false;
    std::string device;  // names a lost link
};

// Carries out the commands read from `in` on `board`, printing one result
// line per command on `out`. Blank lines and lines starting with '#' print
// nothing; `quit` ends the session. `link` holds the changes of the board's
// link: with reconnection off, a lost link ends the session at once
// (`velactl: link lost: DETAIL` on standard error, status 1); with it on,
// each change is told (`velactl: link down` / `link up`, and in JSON a line
// on `out` too). Returns 0 when every command succeeded, else 1 (at the
// first failure with stop_on_error, or when `out` can no longer be
// written). Throws UsageError when the input cannot be read.
int run_session(
    const Board &board, LineSource &in, std::FILE *out, Inbox &link, const SessionOptions &options);

// Tells the link changes waiting in `link`; false when the link was lost
// and the command must end (reconnection off).
bool report_link_changes(
    Inbox &link, std::FILE *out, bool json, bool reconnect, const std::string &device);

}  // namespace velactl

#endif
