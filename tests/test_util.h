// Small helpers shared by the tests: waiting on a condition with a deadline,
// counting the process's descriptors, threads and heap, and timing.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include "ser_vela.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

// Bytes of heap in use. Under a sanitizer the heap is the sanitizer's
// allocator, which malloc's own figures do not see.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SER_VELA_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SER_VELA_SANITIZER_HEAP 1
#endif
#endif

#ifdef SER_VELA_SANITIZER_HEAP
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace testutil {

#ifdef SER_VELA_SANITIZER_HEAP
inline size_t heap_in_use() { return __sanitizer_get_current_allocated_bytes(); }
#else
inline size_t heap_in_use() { return mallinfo2().uordblks; }
#endif

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A name for a case of a value-parameterised test made from its text:
// letters and digits stay, anything else becomes '_' ("p2.3=1" gives
// "p2_3_1", an empty text "empty"), so that a failure list shows what failed.
inline std::string test_name(std::string_view text) {
    if (text.empty()) return "empty";
    std::string name(text);
    for (char &c : name) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!keep) c = '_';
    }
    return name;
}

// Re-checks `done` with a short, growing pause until it holds or `limit`
// has passed. Returns whether it held.
inline bool wait_until(const std::function<bool()> &done, milliseconds limit = milliseconds(5000)) {
    const auto deadline = Clock::now() + limit;
    auto pause = std::chrono::microseconds(200);
    while (!done()) {
        if (Clock::now() >= deadline) return done();
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(20)) pause *= 2;
    }
    return true;
}

inline int count_entries(const char *dir_path) {
    DIR *dir = opendir(dir_path);
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count - (std::string(dir_path) == "/proc/self/fd" ? 1 : 0);  // the DIR's own descriptor
}

// A path in the test directory that no other test process uses: tests of
// several checkouts may run at once on one machine, and emulators refuse a
// link that another one serves.
inline std::string scratch_path(const std::string &name) {
    return ::testing::TempDir() + name + "_" + std::to_string(::getpid());
}

inline int open_fd_count() { return count_entries("/proc/self/fd"); }
inline int thread_count() { return count_entries("/proc/self/task"); }

// Milliseconds since `start`.
inline long elapsed_ms(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
}

// CPU time used by the whole process so far, in milliseconds.
inline double process_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// A callback handler for ser_vela_set_event_handler.
inline ser_event_handler callback_handler(ser_event_callback callback, void *data) {
    ser_event_handler handler{};
    handler.type = SER_HANDLER_CALLBACK;
    handler.callback = callback;
    handler.callback_data = data;
    return handler;
}

}  // namespace testutil
