// velactl_session.h - the `run` session: commands read line by line, one
// result line each, flushed at once so that another program can drive the
// board as a co-process.
#ifndef VELACTL_SESSION_H
#define VELACTL_SESSION_H

#include <cstdio>

#include "velactl_core.h"

namespace velactl {

// The longest command line taken, without its line end.
constexpr size_t kSessionLineMax = 1024;

struct SessionOptions {
    bool json = false;
    bool stop_on_error = false;
};

// Carries out the commands read from `in` on `board`, printing one result
// line per command on `out`. Blank lines and lines starting with '#' print
// nothing. Returns 0 when every command succeeded, else 1 (at the first
// failure with stop_on_error, or when `out` can no longer be written).
int run_session(const Board &board, std::FILE *in, std::FILE *out, const SessionOptions &options);

}  // namespace velactl

#endif
