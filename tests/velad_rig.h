// velad_rig.h - the real velad as a child process of a test, in front of an
// emulated board: velad's log (its standard error) to wait on, a scratch
// directory for its files, and the configuration file of one board.
//
// The test programs that include it get VELAD_PATH from tests/CMakeLists.txt.
#pragma once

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

using namespace std::chrono_literals;
using testutil::Clock;

// Generous: sanitizer builds on a shared two-processor machine are slow.
inline constexpr auto kLimit = std::chrono::milliseconds(30'000);

// velad, started with `args`; its log is read as the test waits on it.
class Velad : public testutil::ChildProcess {
   public:
    explicit Velad(std::vector<std::string> args)
        : ChildProcess(with_program(std::move(args)),
                       testutil::current_environment(),
                       true,
                       "velad",
                       kLimit) {}

    // Waits for a log line holding `text`, among the lines not yet looked
    // at; the line, or nothing after `limit` or at the end of the log.
    std::optional<std::string> wait_log(std::string_view text,
                                        std::chrono::milliseconds limit = kLimit) {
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

    // wait_log looks at every line again, from the first.
    void rewind_log() { scanned_ = 0; }

    // Everything logged so far.
    std::string log() {
        while (read_more(Clock::now() + 10ms)) {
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
    ScratchDir() {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        path_ = testutil::scratch_path("velad_" + name.substr(0, 40));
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
