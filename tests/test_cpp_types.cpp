// The value types of the C++ interface (ser_vela/types.hpp): time-outs
// become the milliseconds the library takes, and a board's time-out limits
// its requests. Also built as C++17 (see CMakeLists.txt).
#include <chrono>
#include <cstddef>
#include <limits>
#include <system_error>

#include <gtest/gtest.h>

#include "cpp_fixture.h"
#include "ser_vela.hpp"
#include "test_util.h"
#include "vela_sim.h"

namespace {

TEST(VelaTimeout, DurationsBecomeTheMillisecondsTheLibraryTakes) {
    struct Case {
        const char *name;
        vela::Timeout timeout;
        bool valid;
        int c_value;  // only checked when valid
    };
    const Case cases[] = {
        {"no limit", vela::no_limit, true, 0},
        {"1 ms", 1ms, true, 1},
        {"2 s", 2s, true, 2000},
        {"1.5 ms rounds up", 1500us, true, 2},
        {"1 ns rounds up", 1ns, true, 1},
        {"largest", std::chrono::milliseconds(4294967295LL), true, -1},
        {"zero", 0ms, false, 0},
        {"negative", -5ms, false, 0},
        {"one too many", std::chrono::milliseconds(4294967296LL), false, 0},
        {"far too long", std::chrono::hours(24 * 365 * 1000), false, 0},
        {"not a number",
         std::chrono::duration<double, std::milli>(std::numeric_limits<double>::quiet_NaN()),
         false,
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.timeout.valid(), c.valid);
        if (c.valid) {
            EXPECT_EQ(c.timeout.c_value(), c.c_value);
        }
    }
    EXPECT_TRUE(vela::Timeout(vela::no_limit).unlimited());
    EXPECT_FALSE(vela::Timeout(1ms).unlimited());
}

using CppTimeout = CppBoardTest;

TEST_F(CppTimeout, BoardTimeoutLimitsRequests) {
    velasim::Faults slow;
    slow.answer_delay_ms = 1200;  // past the default of 1000 ms
    sim->set_faults(slow);
    sim->set_input_byte(2, 0x42);
    struct Case {
        const char *name;
        vela::Timeout timeout;
        bool answered;
    };
    const Case cases[] = {
        {"short", 100ms, false},
        {"no limit", vela::no_limit, true},
        {"longest", std::chrono::milliseconds(4294967295LL), true},
        {"long enough", 20s, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec = vela::errc::general_error;
        board.timeout(c.timeout, ec);
        EXPECT_FALSE(ec);
        const size_t sent = sim->lines_sent();
        const int value = board.read(2, ec);
        if (c.answered) {
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_EQ(value, 0x42);
        } else {
            EXPECT_EQ(ec, vela::errc::timeout);
            // Let the late answer arrive, so that it cannot serve the next case.
            EXPECT_TRUE(wait_until([&] { return sim->lines_sent() > sent; }, 10s));
        }
    }
}

}  // namespace
