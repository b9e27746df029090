// cpp_fixture.h - what the tests of the C++ interface (tests/test_cpp_*.cpp)
// share: a fixture with a vela::Board open on a fresh emulated board, and
// the check that the C++17 build of them is one.
#ifndef VELA_TESTS_CPP_FIXTURE_H
#define VELA_TESTS_CPP_FIXTURE_H

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "ser_vela.hpp"
#include "test_util.h"
#include "vela_sim.h"

#if defined(VELA_EXPECT_CXX17)
static_assert(__cplusplus == 201703L, "this build checks the header as C++17");
#endif

using namespace std::chrono_literals;
using testutil::wait_until;

// Opens a board on a fresh emulator; the emulator outlives the board.
class CppBoardTest : public ::testing::Test {
   protected:
    void SetUp() override {
        sim = std::make_unique<velasim::Emulator>();
        board = vela::Board::open(sim->path(), vela::Baud::b9600);
        sim->clear_commands();
    }

    void TearDown() override {
        board = vela::Board();
        sim.reset();
    }

    // Changes the input byte of port 3 to a new value each time.
    void change_port3() { sim->set_input_byte(3, (++port3_level % 255) + 1); }

    // Starts `waiter` on another thread and changes port 3 until it returns.
    vela::Event wait_while_changing(std::function<vela::Event()> waiter) {
        auto result = std::async(std::launch::async, std::move(waiter));
        EXPECT_TRUE(wait_until([&] {
            change_port3();
            return result.wait_for(0ms) == std::future_status::ready;
        })) << "the waiter saw no event";
        return result.get();
    }

    // Makes the board stop answering and requests give up soon.
    void silence(vela::Board &b) {
        velasim::Faults silent;
        silent.silent = true;
        sim->set_faults(silent);
        b.timeout(100ms);
    }

    // Changes port 3 until `done` holds.
    bool change_port3_until(const std::function<bool()> &done) {
        return wait_until([&] {
            change_port3();
            return done();
        });
    }

    // Whether the device at `path` opens again, that is, nothing holds it.
    static ::testing::AssertionResult opens_again(const std::string &path) {
        std::error_code ec;
        vela::Board again = vela::Board::open(path, vela::Baud::b9600, ec);
        if (ec) return ::testing::AssertionFailure() << ec.message();
        return ::testing::AssertionSuccess();
    }

    // The calls that a callback made on its own board were each refused with
    // thread_error, and the board is still open and answers.
    void expect_refused_from_callback(const std::vector<std::error_code> &codes) {
        for (size_t i = 0; i < codes.size(); ++i)
            EXPECT_EQ(codes[i], vela::errc::thread_error)
                << "call " << i << ": " << codes[i].message();
        EXPECT_TRUE(board.is_open());
        board.check();
    }

    std::unique_ptr<velasim::Emulator> sim;
    vela::Board board;
    int port3_level = 0;
};

#endif
