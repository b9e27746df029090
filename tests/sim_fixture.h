// sim_fixture.h - a test fixture with an emulated board, opened through the
// library at 9600 baud, and the opening of a board with a callback.
//
// Override sim_options() to start the emulator with faults, pacing or the
// demo. SetUp clears the commands that the open sent ("R\r", "P\r"), so a
// test sees only its own. The emulator outlives the board: TearDown closes
// the board first.
#ifndef VELA_TESTS_SIM_FIXTURE_H
#define VELA_TESTS_SIM_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>

#include "ser_vela.h"
#include "test_util.h"
#include "vela_sim.h"

// The board of `sim`, opened at `speed`, with `callback` and `data` as its
// event handler. nullptr, with the failure recorded, when the open or the
// install fails.
inline ser_vela_board *open_with_callback(const velasim::Emulator &sim,
                                          ser_event_callback callback,
                                          void *data,
                                          int speed = B9600) {
    int status = SER_GENERAL_ERROR;
    ser_vela_board *board = ser_vela_open(sim.path().c_str(), speed, &status);
    if (board == nullptr) {
        ADD_FAILURE() << "open: " << ser_vela_error_string(status);
        return nullptr;
    }
    status = testutil::install_callback(board, callback, data);
    if (status != SER_SUCCESS) {
        ADD_FAILURE() << "event handler: " << ser_vela_error_string(status);
        ser_vela_close(board);
        return nullptr;
    }
    return board;
}

class SimBoardTest : public ::testing::Test {
   protected:
    virtual velasim::Options sim_options() const { return {}; }

    void SetUp() override {
        sim = std::make_unique<velasim::Emulator>(sim_options());
        int status = SER_GENERAL_ERROR;
        board = ser_vela_open(sim->path().c_str(), B9600, &status);
        ASSERT_EQ(status, SER_SUCCESS) << ser_vela_error_string(status);
        ASSERT_NE(board, nullptr);
        sim->clear_commands();
    }

    void TearDown() override {
        if (board != nullptr) ser_vela_close(board);
        board = nullptr;
        sim.reset();
    }

    std::unique_ptr<velasim::Emulator> sim;
    ser_vela_board *board = nullptr;
};

#endif
