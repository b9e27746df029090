// Tests of velad's parts in this process: the reading of client command
// lines, and the board core that every face builds on, against the board
// emulator behind a link (so that it can be unplugged), with an observer
// that records what the core tells.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/board_core.h"
#include "protocol/protocol_face.h"
#include "ser_vela.h"
#include "test_util.h"
#include "vela_sim.h"

using namespace std::chrono_literals;
using testutil::wait_until;
using velad::ClientCommand;

namespace {

// ---------------------------------------------------------------------------
// Command lines
// ---------------------------------------------------------------------------

struct LineCase {
    std::string name;
    std::string line;
    bool is_command;
    ClientCommand::Kind kind = ClientCommand::Kind::check;
    int port = 0;
    int bit = -1;
    int value = 0;
};
PRINTS_CASE_NAME(LineCase)

class CommandLines : public ::testing::TestWithParam<LineCase> {};

// Each command is read as the board reads it: the whole line in one of its
// forms, single-digit numbers, one or two hex digits for a byte. Ranges
// are the library's to refuse, but a bit's level must be 0 or 1 (the
// library would take 2 as 1, where the board ignores it).
TEST_P(CommandLines, AreReadAsTheBoardReadsThem) {
    const LineCase &c = GetParam();
    const std::optional<ClientCommand> command = velad::parse_client_command(c.line);
    ASSERT_EQ(command.has_value(), c.is_command);
    if (!command) return;
    EXPECT_EQ(command->kind, c.kind);
    EXPECT_EQ(command->port, c.port);
    EXPECT_EQ(command->bit, c.bit);
    EXPECT_EQ(command->value, c.value);
}

using K = ClientCommand::Kind;
INSTANTIATE_TEST_SUITE_P(
    Cases,
    CommandLines,
    ::testing::Values(LineCase{"Reset", "R", true, K::reset},
                      LineCase{"Check", "P", true, K::check},
                      LineCase{"ReadByte", "I3", true, K::read_byte, 3},
                      LineCase{"ReadByteOutOfRange", "I9", true, K::read_byte, 9},
                      LineCase{"ReadBit", "i2.7", true, K::read_bit, 2, 7},
                      LineCase{"ReadAnalog", "a.5", true, K::read_analog, 5},
                      LineCase{"BufferOn", "E1", true, K::buffer_on, 1},
                      LineCase{"BufferOff", "X2", true, K::buffer_off, 2},
                      LineCase{"Output", "S2,1", true, K::direction, 2, -1, 1},
                      LineCase{"Input", "S3,0", true, K::direction, 3, -1, 0},
                      LineCase{"Digital", "D1", true, K::digital, 1},
                      LineCase{"Analog", "A1", true, K::analog, 1},
                      LineCase{"WriteOneDigit", "O2=f", true, K::write_byte, 2, -1, 15},
                      LineCase{"WriteUpperCase", "O2=A5", true, K::write_byte, 2, -1, 0xa5},
                      LineCase{"WriteBit", "o2.3=1", true, K::write_bit, 2, 3, 1},
                      LineCase{"ByteReportOn", "V3", true, K::report_byte_on, 3},
                      LineCase{"ByteReportOff", "C3", true, K::report_byte_off, 3},
                      LineCase{"BitReportOn", "v3.0", true, K::report_bit_on, 3, 0},
                      LineCase{"BitReportOff", "c3.7", true, K::report_bit_off, 3, 7},
                      LineCase{"WriteThreeDigits", "O2=1ff", false},
                      LineCase{"WriteNoDigits", "O2=", false},
                      LineCase{"BitLevelTwo", "o2.3=2", false},
                      LineCase{"TwoDigitPort", "I23", false},
                      LineCase{"Space", "I 3", false},
                      LineCase{"Lowercase", "p", false},
                      LineCase{"TrailingJunk", "P2", false},
                      LineCase{"Empty", "", false},
                      LineCase{"Nul", std::string("I3\0", 3), false},
                      LineCase{"AnalogWithoutDot", "a5", false},
                      LineCase{"DirectionWithoutComma", "S21", false}),
    testutil::case_name<LineCase>);

// ---------------------------------------------------------------------------
// The board core
// ---------------------------------------------------------------------------

// Records what the core tells, as a face's observer would: copies only.
class Recorder : public velad::BoardObserver {
   public:
    void on_link(bool up) override {
        std::lock_guard<std::mutex> hold(lock_);
        links_.push_back(up);
    }
    void on_port_value(int port, int value) override {
        std::lock_guard<std::mutex> hold(lock_);
        ports_[port].push_back(value);
    }
    void on_analog(int channel, int value) override {
        std::lock_guard<std::mutex> hold(lock_);
        analog_[channel].push_back(value);
    }
    void on_reports(std::span<const velad::ReportLine> lines) override {
        std::lock_guard<std::mutex> hold(lock_);
        for (const velad::ReportLine &line : lines) reports_.emplace_back(line.text);
    }

    std::vector<bool> links() {
        std::lock_guard<std::mutex> hold(lock_);
        return links_;
    }
    std::vector<int> port(int number) {
        std::lock_guard<std::mutex> hold(lock_);
        return ports_[number];
    }
    std::vector<int> analog(int channel) {
        std::lock_guard<std::mutex> hold(lock_);
        return analog_[channel];
    }
    std::vector<std::string> reports() {
        std::lock_guard<std::mutex> hold(lock_);
        return reports_;
    }
    bool last_port_is(int number, int value) {
        std::lock_guard<std::mutex> hold(lock_);
        return !ports_[number].empty() && ports_[number].back() == value;
    }

   private:
    std::mutex lock_;
    std::vector<bool> links_;
    std::map<int, std::vector<int>> ports_;
    std::map<int, std::vector<int>> analog_;
    std::vector<std::string> reports_;
};

class BoardCoreTest : public ::testing::Test {
   protected:
    void SetUp() override {
        const std::string link =
            testutil::scratch_path(std::string("velad_core_") +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        velasim::Options options;
        options.link = link;
        sim = std::make_unique<velasim::Emulator>(options);
        sim->set_input_byte(3, 0x21);
        sim->set_analog(0, 0x123);
        sim->set_analog(7, 0xfff);
        config.name = "bench1";
        config.device = link;
        config.initial = {{2, 0x11}};
        config.safe = {{2, 0xa5}};
        config.inputs = {3};
        config.analog = {0, 7};
        config.analog_interval_ms = 50;
    }

    void TearDown() override {
        if (core) {
            core->stop();
            core->remove_observer(&recorder);
        }
        core.reset();
        sim.reset();
    }

    void start() {
        core = std::make_unique<velad::BoardCore>(config);
        core->add_observer(&recorder);
        core->start();
        ASSERT_TRUE(wait_until([&] { return core->link_up(); }, 10s));
    }

    velad::BoardConfig config;
    std::unique_ptr<velasim::Emulator> sim;
    std::unique_ptr<velad::BoardCore> core;
    Recorder recorder;
};

// At its first up the core sets the board up from the configuration and
// tells: link up, then each known port (outputs at their latch, inputs as
// read), and the snapshot says the same.
TEST_F(BoardCoreTest, SetsTheBoardUpAndTellsItsState) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(sim->latch(2), 0x11);
    EXPECT_EQ(sim->port_mode(2), 2u);
    EXPECT_EQ(sim->port_mode(1), 4u);
    EXPECT_TRUE(sim->byte_watched(3));
    EXPECT_EQ(recorder.links(), std::vector<bool>{true});
    EXPECT_TRUE(wait_until(
        [&] { return recorder.last_port_is(2, 0x11) && recorder.last_port_is(3, 0x21); }));

    const velad::CoreSnapshot snap = core->snapshot();
    EXPECT_TRUE(snap.link_up);
    EXPECT_EQ(snap.ports[1].value, 0x11);
    EXPECT_TRUE(snap.ports[1].output);
    EXPECT_EQ(snap.ports[2].value, 0x21);
    EXPECT_FALSE(snap.ports[2].output);
    EXPECT_TRUE(snap.ports[0].analog);
    ASSERT_EQ(snap.analog.size(), 2u);
    EXPECT_EQ(snap.analog[0].first, 0);
    EXPECT_EQ(snap.analog[1].first, 7);
}

// Writes through any face tell the output's new byte (a bit write too);
// input reports tell the byte and the report lines; analog samples come at
// the interval; calls are counted by status, refused ones included.
TEST_F(BoardCoreTest, TellsWritesReportsAndSamples) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(core->output_bit(2, 7, 1), SER_SUCCESS);
    EXPECT_TRUE(recorder.last_port_is(2, 0x91)) << "told before the call returns";
    EXPECT_EQ(core->output_byte(2, 0x42), SER_SUCCESS);
    EXPECT_TRUE(recorder.last_port_is(2, 0x42));

    sim->set_input_byte(3, 0x23);
    EXPECT_TRUE(wait_until([&] { return recorder.last_port_is(3, 0x23); }));
    EXPECT_EQ(recorder.reports(), (std::vector<std::string>{"B3=23", "b3.1=1"}));

    EXPECT_TRUE(wait_until([&] { return recorder.analog(7).size() >= 3; }, 10s));
    EXPECT_EQ(recorder.analog(7).front(), 0xfff);
    EXPECT_EQ(recorder.analog(0).front(), 0x123);

    int value = 0;
    EXPECT_EQ(core->input_analog(9, value), SER_INVALID_CHANNEL);
    EXPECT_EQ(core->subscribe(1, -1), SER_WRONG_PORTMODE) << "port 1 is analog";
    const velad::CoreSnapshot snap = core->snapshot();
    EXPECT_EQ(snap.requests_by_status.at(SER_INVALID_CHANNEL), 1u);
    EXPECT_EQ(snap.requests_by_status.at(SER_WRONG_PORTMODE), 1u);
    EXPECT_GE(snap.requests_by_status.at(SER_SUCCESS), 8u);
    EXPECT_EQ(snap.events_total, 1u);
    EXPECT_EQ(velad::status_name(SER_TIMEOUT), "SER_TIMEOUT");
}

// Subscribers of a port's bits get the board's own bit reports while no one
// wants the byte; with a byte subscriber the bits follow from the byte
// reports, in the board's order.
TEST_F(BoardCoreTest, BitReportsComeFromTheBoardOrFromTheByte) {
    config.inputs.clear();
    ASSERT_NO_FATAL_FAILURE(start());
    // Commands get no answer: a check behind them tells that the board has them.
    const auto board_has_them = [&] { ASSERT_EQ(core->verify(), SER_SUCCESS); };
    ASSERT_EQ(core->subscribe(2, 5), SER_SUCCESS);
    board_has_them();
    EXPECT_TRUE(sim->bit_watched(2, 5));
    EXPECT_FALSE(sim->byte_watched(2));
    // Port 2 is an output: its latch is what changes.
    EXPECT_EQ(core->output_byte(2, 0x31), SER_SUCCESS);
    EXPECT_TRUE(wait_until([&] { return recorder.reports().size() == 1; }));
    EXPECT_EQ(recorder.reports(), std::vector<std::string>{"b2.5=1"});

    ASSERT_EQ(core->subscribe(2, -1), SER_SUCCESS);
    board_has_them();
    EXPECT_TRUE(sim->byte_watched(2));
    EXPECT_FALSE(sim->bit_watched(2, 5)) << "the byte report carries the bits now";
    EXPECT_EQ(core->output_byte(2, 0x0e), SER_SUCCESS);
    EXPECT_TRUE(wait_until([&] { return recorder.reports().size() == 8; }));
    EXPECT_EQ(recorder.reports(),
              (std::vector<std::string>{
                  "b2.5=1", "B2=0e", "b2.0=0", "b2.1=1", "b2.2=1", "b2.3=1", "b2.4=0", "b2.5=0"}));

    core->unsubscribe(2, -1);
    board_has_them();
    EXPECT_FALSE(sim->byte_watched(2));
    EXPECT_TRUE(sim->bit_watched(2, 5));
    core->unsubscribe(2, 5);
    board_has_them();
    EXPECT_FALSE(sim->bit_watched(2, 5));
}

// Unplugged and plugged back in: down, then up once restored; the inputs'
// reports, the outputs and port 1's analog side are back; stop writes the
// safe values.
TEST_F(BoardCoreTest, SurvivesAnUnplugAndWritesTheSafeValuesAtStop) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(core->output_byte(2, 0x5c), SER_SUCCESS);
    sim->unplug();
    EXPECT_TRUE(wait_until([&] { return !core->link_up(); }, 10s));
    int value = 0;
    EXPECT_EQ(core->input_byte(3, value), SER_SERIAL_ERROR) << "refused at once while down";
    sim->set_input_byte(3, 0x30);
    sim->plug();
    EXPECT_TRUE(wait_until([&] { return core->link_up(); }, 20s));
    ASSERT_EQ(core->verify(), SER_SUCCESS);
    EXPECT_EQ(recorder.links(), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(core->snapshot().reconnects_total, 1u);
    EXPECT_TRUE(sim->byte_watched(3));
    EXPECT_EQ(sim->latch(2), 0x5c);
    EXPECT_EQ(sim->port_mode(1), 4u);
    EXPECT_TRUE(wait_until([&] { return recorder.last_port_is(3, 0x30); })) << "read afresh";

    core->write_safe_values();
    EXPECT_TRUE(wait_until([&] { return sim->latch(2) == 0xa5; }));
    EXPECT_EQ(core->output_byte(2, 0x01), SER_SERIAL_ERROR) << "no change after the safe values";
}

}  // namespace
