// velad_rig.h - velad run by a test as a child process, its log read as it
// comes, and a scratch directory of the test's own.
#ifndef VELA_TESTS_VELAD_RIG_H
#define VELA_TESTS_VELAD_RIG_H

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_util.h"

namespace veladrig {

using std::chrono::milliseconds;
using testutil::Clock;

// Generous: sanitizer builds on a shared two-processor machine are slow.
inline constexpr milliseconds kLimit{30000};

// velad with `args`, its standard error collected as its log.
class Velad : public testutil::ChildProcess {
   public:
    explicit Velad(std::vector<std::string> args)
        : ChildProcess(with_program(std::move(args)),
                       testutil::current_environment(),
                       true,
                       "velad",
                       kLimit) {}

    // Waits for a log line holding `text` among the lines not looked at
    // yet; the line, or nothing after `limit` or at the end of the log.
    std::optional<std::string> wait_log(std::string_view text, milliseconds limit = kLimit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            const std::string &log = error_output().text;
            for (size_t end = log.find('\n', scanned_); end != std::string::npos;
                 end = log.find('\n', scanned_)) {
                std::string line = log.substr(scanned_, end - scanned_);
                scanned_ = end + 1;
                if (line.find(text) != std::string::npos) return line;
            }
            if (!read_more(deadline)) return std::nullopt;
        }
    }

    // The first line anywhere in the log, from its start, that holds
    // `text`, within `limit` (for lines whose order against others does not
    // matter: the boards open while the listeners do).
    std::optional<std::string> logged_line(std::string_view text, milliseconds limit = kLimit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            const std::string &log = error_output().text;
            const size_t at = log.find(text);
            const size_t end = at == std::string::npos ? at : log.find('\n', at);
            if (end != std::string::npos) {
                const size_t start = log.rfind('\n', at);
                const size_t from = start == std::string::npos ? 0 : start + 1;
                return log.substr(from, end - from);
            }
            if (!read_more(deadline)) return std::nullopt;
        }
    }
    bool logged(std::string_view text, milliseconds limit = kLimit) {
        return logged_line(text, limit).has_value();
    }
    // wait_log looks at every line again, from the first.
    void rewind_log() { scanned_ = 0; }
    // Marks everything logged so far as looked at.
    void skip_log() {
        log();
        scanned_ = error_output().text.size();
    }

    // Everything logged so far.
    std::string log() {
        while (read_more(Clock::now() + milliseconds(10))) {
        }
        return error_output().text;
    }

   private:
    static std::vector<std::string> with_program(std::vector<std::string> args) {
        args.insert(args.begin(), VELAD_PATH);
        return args;
    }
    size_t scanned_ = 0;
};

// A directory of the test's own, removed at the end.
class ScratchDir {
   public:
    explicit ScratchDir(const std::string &prefix = "velad") {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        path_ = testutil::scratch_path(prefix + "_" + name.substr(0, 40));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    std::string write(const std::string &name, const std::string &text) const {
        std::ofstream(file(name), std::ios::binary) << text;
        return file(name);
    }

   private:
    std::string path_;
};

// The text after the last ':' of a log line such as "... on http://127.0.0.1:4711".
inline int port_at_end(const std::string &line) {
    return std::stoi(line.substr(line.rfind(':') + 1));
}

}  // namespace veladrig

#endif
