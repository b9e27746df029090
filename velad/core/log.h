// log.h - velad's log: one line per message on standard error, each
// starting "velad: ".
//
// A line never holds up its caller for long, whatever standard error does
// (a full pipe, a slow journal): while a LogWriter lives, lines wait in a
// bounded queue for the writer's own thread, and a line that finds the queue
// full is dropped and counted (the count is logged once there is room
// again). Without a LogWriter (at start, when the configuration is read,
// and at the end) lines are written at once.
#pragma once

#include <string>
#include <string_view>

namespace velad {

// Logs "velad: TEXT". Any thread; never throws.
void log(std::string_view text);

// The writer thread for the lifetime of the object: one at a time. Its
// destructor writes every line still queued, then ends the thread.
class LogWriter {
   public:
    LogWriter();
    ~LogWriter();
    LogWriter(const LogWriter &) = delete;
    LogWriter &operator=(const LogWriter &) = delete;
};

}  // namespace velad
