// vela::Board (ser_vela/board.hpp) against the emulated board: opening and
// closing, both forms of every call, its error codes, calls on a board that
// holds none, moves and reconnection. Also built as C++17 (see
// CMakeLists.txt).
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cpp_fixture.h"
#include "ser_vela.hpp"
#include "test_util.h"
#include "vela_sim.h"

namespace {

// One call in both of its forms.
struct Call {
    const char *name;
    std::function<void(vela::Board &, std::error_code &)> with_code;
    std::function<void(vela::Board &)> throwing;
};

// Both forms of one call of vela::Board, as a Call named `name`:
// `b.method(args..., ec)` and the throwing `b.method(args...)`.
#define BOTH_FORMS(name, method, ...)                                                 \
    Call {                                                                            \
        name, [](vela::Board &b, std::error_code &ec) { b.method(__VA_ARGS__, ec); }, \
            [](vela::Board &b) { b.method(__VA_ARGS__); }                             \
    }

// Runs both forms of `call` and checks that each fails with `expected`:
// the code form sets it, the throwing form throws a vela::error carrying it.
void expect_failure(vela::Board &board, const Call &call, std::error_code expected) {
    SCOPED_TRACE(call.name);
    // The seed is a code that no case in this file expects, so a code-form call that leaves `ec`
    // untouched fails the comparison below instead of passing by accident.
    std::error_code ec = std::make_error_code(std::errc::io_error);  // must be overwritten
    call.with_code(board, ec);
    EXPECT_EQ(ec, expected) << ec.message();
    // Only vela::error is caught. Any other exception type escapes to the test framework, and a
    // normal return reaches ADD_FAILURE.
    try {
        call.throwing(board);
        ADD_FAILURE() << "no exception";
    } catch (const vela::error &e) {
        EXPECT_EQ(e.code(), expected) << e.what();
        // Each failure message must carry the "vela::Board::" prefix, so the exception text alone
        // names the member that failed.
        EXPECT_NE(std::string(e.what()).find("vela::Board::"), std::string::npos) << e.what();
    }
}

// Every call of Board with arguments that are valid on an open board.
std::vector<Call> every_call() {
    using vela::Board;
    using Ec = std::error_code;
    // The pointer-form lambdas capture this array by value, so each lambda holds its own copy. The
    // returned Calls therefore stay usable after this function's frame is gone.
    const int ids[] = {1, 2};
    // The arguments matter only on boards that hold none. There every entry is expected to fail
    // with invalid_handle before any argument is looked at.
    return {
        {"check", [](Board &b, Ec &ec) { b.check(ec); }, [](Board &b) { b.check(); }},
        {"reset", [](Board &b, Ec &ec) { b.reset(ec); }, [](Board &b) { b.reset(); }},
        BOTH_FORMS("timeout", timeout, 500ms),
        BOTH_FORMS("mode", mode, 1),
        BOTH_FORMS("configure mode", configure, 2, vela::PortMode{}),
        BOTH_FORMS("configure buffer", configure, 2, vela::Buffer::disabled),
        BOTH_FORMS("configure direction", configure, 2, vela::Direction::output),
        BOTH_FORMS("configure type", configure, 1, vela::PortType::analog),
        BOTH_FORMS("read", read, 3),
        BOTH_FORMS("read_bit", read_bit, 3, 1),
        BOTH_FORMS("analog", analog, 0),
        BOTH_FORMS("write", write, 2, 7),
        BOTH_FORMS("write_bit", write_bit, 2, 1, true),
        BOTH_FORMS("watch byte", watch, 3, 1),
        BOTH_FORMS("watch bit", watch, 2, 1, 2),
        BOTH_FORMS("unwatch byte", unwatch, 3),
        BOTH_FORMS("unwatch bit", unwatch, 2, 1),
        BOTH_FORMS("wait list", wait, {1, 2}, 10ms),
        {"wait pointer",
         [ids](Board &b, Ec &ec) { b.wait(ids, 2, 10ms, ec); },
         [ids](Board &b) { b.wait(ids, 2, 10ms); }},
        BOTH_FORMS("wait any", wait, 10ms),
        BOTH_FORMS("on_event", on_event, [](vela::Event) {}),
        BOTH_FORMS("reconnect", reconnect, vela::Reconnect::restore),
        {"link_up", [](Board &b, Ec &ec) { b.link_up(ec); }, [](Board &b) { b.link_up(); }},
        BOTH_FORMS("on_link", on_link, [](bool) {}),
        {"close", [](Board &b, Ec &ec) { b.close(ec); }, [](Board &b) { b.close(); }},
    };
}

// ---- open and close ----------------------------------------------------------

TEST(VelaOpen, FailuresComeAsCodesOrExceptions) {
    struct Case {
        const char *name;
        // With an empty path, the emulator's own device path is substituted below.
        std::string path;  // empty: the emulator's device
        vela::Baud baud;
        // When set, the emulator is started with its silent fault, so the open reaches a device
        // that never answers.
        bool silent;
        vela::errc expected;
    };
    const Case cases[] = {
        {"missing device",
         "/nonexistent/ttyVELA",
         vela::Baud::b9600,
         false,
         vela::errc::serial_error},
        {"not a terminal", "/dev/null", vela::Baud::b9600, false, vela::errc::serial_error},
        {"unsupported speed", "", static_cast<vela::Baud>(0x7777), false, vela::errc::invalid_baud},
        {"no board answers", "", vela::Baud::b9600, true, vela::errc::device_not_found},
    };
    // Each case gets a fresh emulator, so a silent fault or a half-finished open from one case
    // cannot affect the next.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        velasim::Options options;
        options.faults.silent = c.silent;
        velasim::Emulator sim(options);
        const std::string path = c.path.empty() ? sim.path() : c.path;

        std::error_code ec;
        // The code form still returns a Board on failure. The checks below require it to hold
        // nothing and to have a null native handle.
        vela::Board board = vela::Board::open(path, c.baud, ec);
        EXPECT_EQ(ec, c.expected) << ec.message();
        EXPECT_FALSE(board.is_open());
        EXPECT_EQ(board.native_handle(), nullptr);
        // The silent case is covered only through the code form.
        if (c.silent) continue;  // a second silent open only costs time
        try {
            // The constructor is the throwing form of open. Its error text must name
            // vela::Board::open.
            vela::Board thrown(path, c.baud);
            ADD_FAILURE() << "no exception";
        } catch (const vela::error &e) {
            EXPECT_EQ(e.code(), c.expected) << e.what();
            EXPECT_NE(std::string(e.what()).find("vela::Board::open"), std::string::npos)
                << e.what();
        }
    }
}

using CppOpenClose = CppBoardTest;

// The fixture opens `board` on its emulator before this body runs.
TEST_F(CppOpenClose, OpenBoardHasDefaultsAndAnswers) {
    ASSERT_TRUE(board.is_open());
    EXPECT_TRUE(static_cast<bool>(board));
    EXPECT_NE(board.native_handle(), nullptr);
    // Ports 1 to 3 all start with a default-constructed PortMode.
    for (int port = 1; port <= 3; ++port)
        EXPECT_EQ(board.mode(port), vela::PortMode{}) << "port " << port;
    board.check();
    // The timeout seed makes the check prove that a successful code-form call clears `ec`.
    std::error_code ec = vela::errc::timeout;
    board.check(ec);
    EXPECT_FALSE(ec) << ec.message();
    // Exactly two "P\r" commands are recorded, one per check. So the three mode() reads above were
    // answered without sending anything to the board.
    EXPECT_EQ(sim->commands(), (std::vector<std::string>{"P\r", "P\r"}));
}

TEST_F(CppOpenClose, SecondOpenOfTheSameDeviceConflicts) {
    std::error_code ec;
    // The fixture's board already holds this device, so a second open must report
    // serial_port_conflict rather than succeed or wait.
    vela::Board second = vela::Board::open(sim->path(), vela::Baud::b9600, ec);
    EXPECT_EQ(ec, vela::errc::serial_port_conflict);
    EXPECT_FALSE(second.is_open());
    board.check();  // the first one is untouched
}

TEST_F(CppOpenClose, CloseReleasesTheDeviceAndLeavesNoBoard) {
    // The throwing form runs first, on the fixture's open board. The code form runs second, on a
    // board reopened at the top of the loop.
    for (bool with_code : {false, true}) {
        SCOPED_TRACE(with_code ? "code form" : "throwing form");
        // Reopening is needed only on the second pass, because the first pass closed the board.
        if (!board.is_open()) board = vela::Board::open(sim->path());
        if (with_code) {
            // The timeout seed makes the check prove that a successful close(ec) clears `ec`.
            std::error_code ec = vela::errc::timeout;
            board.close(ec);
            EXPECT_FALSE(ec) << ec.message();
        } else {
            board.close();
        }
        EXPECT_FALSE(board.is_open());
        // If close left the device held, opens_again fails just as a second open did in the
        // conflict test above.
        EXPECT_TRUE(opens_again(sim->path())) << "the device is still held";
    }
}

// ---- calls on a board that holds none ----------------------------------------

using CppEmptyBoard = CppBoardTest;

// Three ways of getting an empty Board are each put through every call, in both forms.
TEST_F(CppEmptyBoard, EveryCallOnABoardThatHoldsNoneFailsWithInvalidHandle) {
    const std::error_code invalid_handle = vela::errc::invalid_handle;
    struct Source {
        const char *name;
        // Each entry builds and returns a Board that holds no device.
        std::function<vela::Board()> make;
    };
    const Source sources[] = {
        {"default-constructed", [] { return vela::Board(); }},
        {"moved from",
         [this] {
             // This moves the fixture's board out, so the fixture no longer owns the device from
             // here on.
             vela::Board from = std::move(board);
             // Moving a second time leaves `from` as an emptied shell. `to` owns the device and
             // releases it when the lambda returns.
             vela::Board to = std::move(from);
             // The cast only marks `to` as used. Its sole job is to take the device out of `from`.
             static_cast<void>(to);
             return from;  // the moved-from shell
         }},
        {"closed",
         [this] {
             // A board that was really opened and then closed must behave like one that never held
             // a device.
             vela::Board b = vela::Board::open(sim->path());
             b.close();
             return b;
         }},
    };
    for (const auto &source : sources) {
        SCOPED_TRACE(source.name);
        vela::Board empty = source.make();
        EXPECT_FALSE(empty.is_open());
        // Every member, in both forms, must fail with invalid_handle on each of the three empty
        // boards.
        for (const auto &call : every_call()) expect_failure(empty, call, invalid_handle);
        // An empty board holds no pending callback exception.
        EXPECT_EQ(empty.take_callback_exception(), nullptr);
    }
}

// Besides setting the code, a failed query returns a neutral value: zero, false, a default
// PortMode, or an Event with id 0.
TEST(VelaBoard, FailedCallsReturnEmptyResults) {
    vela::Board empty;
    std::error_code ec;
    EXPECT_EQ(empty.read(1, ec), 0);
    EXPECT_FALSE(empty.read_bit(1, 0, ec));
    EXPECT_EQ(empty.analog(0, ec), 0);
    EXPECT_EQ(empty.mode(1, ec), vela::PortMode{});
    const vela::Event event = empty.wait({1}, 10ms, ec);
    EXPECT_EQ(event.id, 0);
    // `ec` is checked only after wait, the last call. Each earlier call overwrote it in turn.
    EXPECT_EQ(ec, vela::errc::invalid_handle);
}

// ---- each call: success ------------------------------------------------------

using CppConfiguration = CppBoardTest;

TEST_F(CppConfiguration, ConfigureRecordsAndSendsPortModes) {
    using vela::Buffer;
    using vela::Direction;
    using vela::PortMode;
    using vela::PortType;
    struct Case {
        const char *name;
        int port;
        std::function<void(vela::Board &, std::error_code *)> apply;  // null code: throwing form
        PortMode expected;
        // The board bits are the sum of the flags. For example, output with buffer off is 2 + 1 =
        // 3, and analog alone is 4.
        unsigned board_bits;  // the emulator's mode bits: 1 buffer off, 2 output, 4 analog
    };
    // This builds an apply step that sets a whole PortMode. A null code pointer selects the
    // throwing overload.
    auto whole = [](int port, PortMode m) {
        return [port, m](vela::Board &b, std::error_code *ec) {
            ec ? b.configure(port, m, *ec) : b.configure(port, m);
        };
    };
    // The generic parameter lets one helper reach each single-setting overload of configure:
    // Buffer, Direction or PortType.
    auto one = [](int port, auto setting) {
        return [port, setting](vela::Board &b, std::error_code *ec) {
            ec ? b.configure(port, setting, *ec) : b.configure(port, setting);
        };
    };
    // Single-setting cases change one field and leave the others at their defaults. For example,
    // "direction alone" on port 3 gives enabled/output/digital, which is bits 2.
    const Case cases[] = {
        {"output, buffer off",
         2,
         whole(2, {Buffer::disabled, Direction::output, PortType::digital}),
         {Buffer::disabled, Direction::output, PortType::digital},
         3},
        {"analog port 1",
         1,
         whole(1, {Buffer::enabled, Direction::input, PortType::analog}),
         {Buffer::enabled, Direction::input, PortType::analog},
         4},
        {"back to the defaults", 3, whole(3, PortMode{}), PortMode{}, 0},
        {"direction alone",
         3,
         one(3, Direction::output),
         {Buffer::enabled, Direction::output, PortType::digital},
         2},
        {"buffer alone",
         2,
         one(2, Buffer::disabled),
         {Buffer::disabled, Direction::input, PortType::digital},
         1},
        {"type alone",
         1,
         one(1, PortType::analog),
         {Buffer::enabled, Direction::input, PortType::analog},
         4},
    };
    // The outer loop runs every case once in the throwing form and once in the code form.
    for (bool with_code : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (with_code ? ", code form" : ", throwing form"));
            // A reset before each case drops the previous case's settings. That is why "buffer
            // alone" still expects input and digital.
            board.reset();
            std::error_code ec = vela::errc::timeout;
            // Passing the seeded `ec` selects the code form, and passing nullptr selects the
            // throwing form.
            c.apply(board, with_code ? &ec : nullptr);
            if (with_code) {
                EXPECT_FALSE(ec) << ec.message();
            }
            // The board's recorded mode is read back through both forms of mode().
            EXPECT_EQ(board.mode(c.port), c.expected);
            std::error_code mode_ec = vela::errc::timeout;
            EXPECT_EQ(board.mode(c.port, mode_ec), c.expected);
            EXPECT_FALSE(mode_ec);
            // The emulator has the mode once a request after it is answered.
            board.check();
            // The emulator's stored bits must agree with the PortMode the board reports.
            EXPECT_EQ(sim->port_mode(c.port), c.board_bits);
        }
    }
}

TEST_F(CppConfiguration, ResetForgetsModesAndWatches) {
    // Both a mode change and a byte watch are set up, so the reset has something to forget in
    // each.
    board.configure(2, vela::Direction::output);
    board.watch(3, 5);
    std::error_code ec = vela::errc::timeout;
    board.reset(ec);
    EXPECT_FALSE(ec);
    // After the reset the board reports the default mode for port 2 again.
    EXPECT_EQ(board.mode(2), vela::PortMode{});
    // A reset must send "R\r" to the board. Waiting up to 5s allows for that command arriving
    // asynchronously.
    EXPECT_TRUE(sim->wait_for_command("R\r", 5s));
    // Once this check is answered, the emulator has processed the reset, so its byte watch on port
    // 3 must be gone.
    board.check();
    EXPECT_FALSE(sim->byte_watched(3));
}

using CppPortIo = CppBoardTest;

TEST_F(CppPortIo, ReadsGiveTheBoardsInputs) {
    // 0xa5 is 1010 0101 in binary, so bit 0 reads true and bit 1 reads false in the checks below.
    sim->set_input_byte(3, 0xa5);
    sim->set_input_byte(2, 0x3c);
    // Port 1 must be analog before analog() is allowed. On a digital port 1 the call fails with
    // wrong_port_mode, as the error cases show.
    board.configure(1, vela::PortType::analog);
    sim->set_analog(5, 3000);
    for (bool with_code : {false, true}) {
        SCOPED_TRACE(with_code ? "code form" : "throwing form");
        std::error_code ec;
        // After each code-form call, this asserts success and re-seeds `ec` so the next call must
        // clear it again.
        auto ok = [&] {
            EXPECT_FALSE(ec) << ec.message();
            ec = vela::errc::timeout;  // must be cleared by the next call
        };
        if (with_code) {
            ec = vela::errc::timeout;
            EXPECT_EQ(board.read(3, ec), 0xa5);
            ok();
            EXPECT_EQ(board.read(2, ec), 0x3c);
            ok();
            EXPECT_TRUE(board.read_bit(3, 0, ec));
            ok();
            EXPECT_FALSE(board.read_bit(3, 1, ec));
            ok();
            EXPECT_EQ(board.analog(5, ec), 3000);
            ok();
        } else {
            EXPECT_EQ(board.read(3), 0xa5);
            EXPECT_EQ(board.read(2), 0x3c);
            EXPECT_TRUE(board.read_bit(3, 0));
            EXPECT_FALSE(board.read_bit(3, 1));
            EXPECT_EQ(board.analog(5), 3000);
        }
    }
}

TEST_F(CppPortIo, WritesReachTheOutputLatch) {
    // Port 2 is made an output first, so that writes land in its output latch.
    board.configure(2, vela::Direction::output);
    struct Case {
        const char *name;
        std::function<void(vela::Board &, std::error_code *)> apply;
        int latch;
    };
    // The cases share one latch and run in order, so each expected value follows from the one
    // before. 0x5a (0101 1010) minus bit 6 (0x40) is 0x1a, and setting bit 0 then gives 0x1b.
    const Case cases[] = {
        {"byte",
         [](vela::Board &b, std::error_code *ec) { ec ? b.write(2, 0x5a, *ec) : b.write(2, 0x5a); },
         0x5a},
        {"bit off",
         [](vela::Board &b, std::error_code *ec) {
             ec ? b.write_bit(2, 6, false, *ec) : b.write_bit(2, 6, false);
         },
         0x1a},
        {"bit on",
         [](vela::Board &b, std::error_code *ec) {
             ec ? b.write_bit(2, 0, true, *ec) : b.write_bit(2, 0, true);
         },
         0x1b},
        {"top value",
         [](vela::Board &b, std::error_code *ec) { ec ? b.write(2, 0xff, *ec) : b.write(2, 0xff); },
         0xff},
    };
    for (bool with_code : {false, true}) {
        // The latch is zeroed at the start of each pass. The first case overwrites the whole byte
        // anyway, so only the case order fixes the expected values.
        board.write(2, 0);
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (with_code ? ", code form" : ", throwing form"));
            std::error_code ec = vela::errc::timeout;
            c.apply(board, with_code ? &ec : nullptr);
            if (with_code) {
                EXPECT_FALSE(ec) << ec.message();
            }
            board.check();  // the write is carried out before the check is answered
            EXPECT_EQ(sim->latch(2), c.latch);
        }
    }
}

using CppEvents = CppBoardTest;

TEST_F(CppEvents, WatchAndUnwatchReachTheBoard) {
    for (bool with_code : {false, true}) {
        SCOPED_TRACE(with_code ? "code form" : "throwing form");
        // The timeout seed makes the first code-form call prove that it clears `ec`.
        std::error_code ec = vela::errc::timeout;
        if (with_code) {
            // The arguments are port 3 with event id 7 for a byte watch.
            board.watch(3, 7, ec);
            EXPECT_FALSE(ec);
            // The arguments are port 2, bit 4 and event id 9 for a bit watch.
            board.watch(2, 4, 9, ec);
            EXPECT_FALSE(ec);
        } else {
            board.watch(3, 7);
            board.watch(2, 4, 9);
        }
        // The check acts as a barrier: once it is answered, the emulator has applied both watches.
        board.check();
        EXPECT_TRUE(sim->byte_watched(3));
        EXPECT_TRUE(sim->bit_watched(2, 4));
        if (with_code) {
            board.unwatch(3, ec);
            EXPECT_FALSE(ec);
            board.unwatch(2, 4, ec);
            EXPECT_FALSE(ec);
        } else {
            board.unwatch(3);
            board.unwatch(2, 4);
        }
        board.check();
        EXPECT_FALSE(sim->byte_watched(3));
        EXPECT_FALSE(sim->bit_watched(2, 4));
    }
}

TEST_F(CppEvents, EveryWaitFormReturnsTheWatchedEvent) {
    // Only port 3 is watched, under id 7. Id 6, which appears in the lists below, is never
    // watched, so every form can only return id 7.
    board.watch(3, 7);
    const int ids[] = {6, 7};
    struct Case {
        const char *name;
        std::function<vela::Event(vela::Board &)> wait;
    };
    // A vector is used rather than an array so the span cases can be appended when they are
    // available.
    std::vector<Case> cases = {
        {"list",
         [](vela::Board &b) {
             return b.wait({6, 7}, 10s);
         }},
        {"list, code form",
         [](vela::Board &b) {
             std::error_code ec = vela::errc::timeout;
             const vela::Event e = b.wait({6, 7}, 10s, ec);
             EXPECT_FALSE(ec);
             return e;
         }},
        {"pointer and count", [&ids](vela::Board &b) { return b.wait(ids, 2, 10s); }},
        {"pointer and count, code form",
         [&ids](vela::Board &b) {
             std::error_code ec = vela::errc::timeout;
             const vela::Event e = b.wait(ids, 2, 10s, ec);
             EXPECT_FALSE(ec);
             return e;
         }},
        {"any", [](vela::Board &b) { return b.wait(10s); }},
        {"any, no limit", [](vela::Board &b) { return b.wait(vela::no_limit); }},
        {"list, no limit", [](vela::Board &b) { return b.wait({7}, vela::no_limit); }},
    };
#if defined(SER_VELA_HPP_HAS_SPAN)
    cases.push_back(
        {"span", [&ids](vela::Board &b) { return b.wait(std::span<const int>(ids), 10s); }});
    cases.push_back({"span, code form", [&ids](vela::Board &b) {
                         std::error_code ec = vela::errc::timeout;
                         const vela::Event e = b.wait(std::span<const int>(ids), 10s, ec);
                         EXPECT_FALSE(ec);
                         return e;
                     }});
#endif
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The wait runs while port 3's input keeps changing, so the watched byte event is raised
        // during the wait.
        const vela::Event event = wait_while_changing([&] { return c.wait(board); });
        EXPECT_EQ(event.id, 7);
        EXPECT_GE(event.value, 1);  // one of the levels that change_port3 set
        EXPECT_LE(event.value, 255);
    }
}

TEST_F(CppEvents, WaitIgnoresOtherIdsAndTimesOut) {
    board.watch(3, 7);
    // The flag is atomic because the changer thread reads it while this thread sets it.
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        int level = 0;
        while (!stop) {
            // Levels cycle through 1 to 255 and never reach 0. For example, level 254 gives 255
            // and level 255 gives 1, so every step changes the byte and raises id 7 events.
            sim->set_input_byte(3, (++level % 255) + 1);
            std::this_thread::sleep_for(5ms);
        }
    });
    std::error_code ec;
    // Only id 7 is watched, so neither listed id (8 or 0) can fire. The wait has to run out its
    // full 300ms.
    const vela::Event event = board.wait({8, 0}, 300ms, ec);
    stop = true;
    // The thread is joined before the checks, because destroying a joinable std::thread calls
    // std::terminate.
    changer.join();
    EXPECT_EQ(ec, vela::errc::timeout);
    // The vela timeout code also compares equal to the portable std::errc::timed_out condition.
    EXPECT_EQ(ec, std::errc::timed_out);
    EXPECT_EQ(event.id, 0);
}

// ---- each call: errors ---------------------------------------------------------

using CppCallErrors = CppBoardTest;

TEST_F(CppCallErrors, BadArgumentsAndStatesGiveTheirCodes) {
    using vela::Board;
    using Ec = std::error_code;
    struct Case {
        Call call;
        // When a setup step is present, it runs on the shared board just before the call.
        std::function<void(Board &)> setup;  // may be empty
        std::error_code expected;
    };
    // Time-out arguments fail with the generic std invalid_argument code, not a vela::errc value.
    const auto invalid_argument = std::make_error_code(std::errc::invalid_argument);
    // Every case runs against the same open board, in this order. The unplug case comes last
    // because it cannot be undone.
    const std::vector<Case> cases = {
        {BOTH_FORMS("read port 0", read, 0), {}, vela::errc::invalid_port},
        {BOTH_FORMS("read port 4", read, 4), {}, vela::errc::invalid_port},
        {BOTH_FORMS("read bit 8", read_bit, 1, 8), {}, vela::errc::invalid_bit},
        {BOTH_FORMS("read bit of port 4", read_bit, 4, 0), {}, vela::errc::invalid_port},
        {BOTH_FORMS("analog channel 8", analog, 8), {}, vela::errc::invalid_channel},
        {BOTH_FORMS("analog while digital", analog, 0), {}, vela::errc::wrong_port_mode},
        {BOTH_FORMS("write port 0", write, 0, 1), {}, vela::errc::invalid_port},
        {BOTH_FORMS("write bit 8", write_bit, 1, 8, true), {}, vela::errc::invalid_bit},
        {BOTH_FORMS("write bit -1", write_bit, 1, -1, true), {}, vela::errc::invalid_bit},
        {BOTH_FORMS("mode of port 4", mode, 4), {}, vela::errc::invalid_port},
        {BOTH_FORMS("analog port 2", configure, 2, vela::PortType::analog),
         {},
         vela::errc::invalid_port_mode},
        {BOTH_FORMS("configure port 0", configure, 0, vela::Buffer::disabled),
         {},
         vela::errc::invalid_port},
        {BOTH_FORMS("direction out of range", configure, 1, static_cast<vela::Direction>(2)),
         {},
         vela::errc::invalid_port_mode},
        {BOTH_FORMS("whole mode with analog port 3",
                    configure,
                    3,
                    {vela::Buffer::enabled, vela::Direction::input, vela::PortType::analog}),
         {},
         vela::errc::invalid_port_mode},
        {BOTH_FORMS("watch ID 0", watch, 3, 0), {}, vela::errc::invalid_event_id},
        {BOTH_FORMS("watch ID -5", watch, 3, -5), {}, vela::errc::invalid_event_id},
        {BOTH_FORMS("watch bit ID 0", watch, 3, 2, 0), {}, vela::errc::invalid_event_id},
        {BOTH_FORMS("watch bit -1", watch, 3, -1, 5), {}, vela::errc::invalid_bit},
        {BOTH_FORMS("watch bit 8", watch, 3, 8, 5), {}, vela::errc::invalid_bit},
        {BOTH_FORMS("watch port 4", watch, 4, 5), {}, vela::errc::invalid_port},
        {BOTH_FORMS("bit watch under a byte watch", watch, 3, 2, 6),
         [](Board &b) { b.watch(3, 5); },
         vela::errc::event_conflict},
        {BOTH_FORMS("watch analog port 1", watch, 1, 5),
         [](Board &b) { b.configure(1, vela::PortType::analog); },
         vela::errc::wrong_port_mode},
        {BOTH_FORMS("unwatch bit 8", unwatch, 2, 8), {}, vela::errc::invalid_bit},
        {BOTH_FORMS("unwatch bit -1", unwatch, 2, -1), {}, vela::errc::invalid_bit},
        {BOTH_FORMS("unwatch port 0", unwatch, 0), {}, vela::errc::invalid_port},
        {BOTH_FORMS("board time-out 0", timeout, 0ms), {}, invalid_argument},
        {BOTH_FORMS("board time-out negative", timeout, -1s), {}, invalid_argument},
        {BOTH_FORMS("wait time-out 0", wait, {1}, 0ms), {}, invalid_argument},
        {BOTH_FORMS("wait null IDs", wait, nullptr, 2, 10ms), {}, vela::errc::invalid_event_id},
        {BOTH_FORMS("wait without an event", wait, {1}, 20ms), {}, vela::errc::timeout},
        {{"check, board silent",
          [](Board &b, Ec &ec) { b.check(ec); },
          [](Board &b) { b.check(); }},
         [this](Board &b) { silence(b); },
         vela::errc::timeout},
        {BOTH_FORMS("read, board silent", read, 2),
         [this](Board &b) { silence(b); },
         vela::errc::timeout},
        {BOTH_FORMS("write, board unplugged", write, 2, 1),
         [this](Board &) { sim->unplug(); },
         vela::errc::serial_error},
    };
    for (const auto &c : cases) {
        if (c.setup) c.setup(board);
        expect_failure(board, c.call, c.expected);
        // Once unplugged, the board cannot recover, so the restore and check steps are skipped.
        if (sim->unplugged()) continue;
        // Clearing the emulator's faults and restoring a one-second board time-out keeps one
        // case's setup from affecting the next.
        sim->set_faults({});
        board.timeout(1s);
        board.check();  // a failed call leaves the board usable
    }
}

// ---- moves -------------------------------------------------------------------

using CppMoves = CppBoardTest;

TEST_F(CppMoves, MovesHandTheBoardOverAndAssignmentClosesTheOldOne) {
    sim->set_input_byte(3, 0x11);
    // Move construction hands the open device to `moved` and leaves `board` empty.
    vela::Board moved(std::move(board));
    EXPECT_FALSE(board.is_open());
    EXPECT_EQ(moved.read(3), 0x11);

    // A second emulator gives `other` its own device. That device's release is what proves the
    // assignment closed it.
    velasim::Emulator other_sim;
    vela::Board other = vela::Board::open(other_sim.path());
    other = std::move(moved);  // closes the board on other_sim
    EXPECT_FALSE(moved.is_open());
    EXPECT_EQ(other.read(3), 0x11);
    EXPECT_TRUE(opens_again(other_sim.path())) << "assignment left the old board open";

    // Moving from a reference to `other` into `other` makes this a self-move assignment.
    vela::Board &alias = other;
    other = std::move(alias);  // self-assignment keeps the board
    EXPECT_EQ(other.read(3), 0x11);
}

TEST_F(CppMoves, CallbackStateFollowsTheBoardThroughMoves) {
    // The shared_ptr's use count shows whether the board still holds the callback's copy of
    // `seen`.
    auto seen = std::make_shared<std::atomic<int>>(0);
    board.watch(3, 4);
    // Only events with id 4, the id of the byte watch on port 3, are counted.
    board.on_event([seen](vela::Event e) {
        if (e.id == 4) ++*seen;
    });
    // The callback goes through a move construction and then a move assignment into a
    // default-constructed board.
    vela::Board first(std::move(board));
    vela::Board second;
    second = std::move(first);
    // Events that arrived before the moves are excluded by taking this baseline.
    const int before = *seen;
    // At least three further id 4 events must reach the callback after both moves. That shows the
    // callback and the watch travelled with the board.
    EXPECT_TRUE(change_port3_until([&] { return *seen >= before + 3; }));
    second.close();
    // Once the board is closed, only this local pointer may still own the counter, so the
    // callback's copy must have been destroyed.
    EXPECT_EQ(seen.use_count(), 1) << "the callback was not released at close";
}

// ---- reconnection ------------------------------------------------------------

using CppReconnect = CppBoardTest;

TEST_F(CppReconnect, ReconnectTakesItsModesAndRefusesOthers) {
    // Each of the three listed modes must be accepted with a cleared code.
    for (auto mode :
         {vela::Reconnect::restore_outputs, vela::Reconnect::restore, vela::Reconnect::off}) {
        std::error_code ec = vela::errc::timeout;
        board.reconnect(mode, ec);
        EXPECT_FALSE(ec) << static_cast<int>(mode) << ": " << ec.message();
    }
    // Values outside the accepted modes, including -1 and INT_MAX, must fail with not_supported in
    // both forms.
    for (int bad : {-1, 3, std::numeric_limits<int>::max()}) {
        const auto mode = static_cast<vela::Reconnect>(bad);
        expect_failure(board,
                       {"reconnect",
                        [mode](vela::Board &b, std::error_code &ec) { b.reconnect(mode, ec); },
                        [mode](vela::Board &b) { b.reconnect(mode); }},
                       vela::errc::not_supported);
    }
    // vela's not_supported code also compares equal to the portable std::errc::not_supported
    // condition.
    EXPECT_EQ(std::error_code(vela::errc::not_supported), std::errc::not_supported);
    // After all the reconnect settings, the link must still report up, and the board must still
    // answer a check.
    EXPECT_TRUE(board.link_up());
    board.check();
}

// The link callback runs on the event thread while an event callback is

}  // namespace
