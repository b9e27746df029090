// Tests of velad's MQTT face: the real velad runs as a child process in
// front of the board emulator (a thread of this process behind a link path,
// so that it can be unplugged), publishing to a real mosquitto that each
// test starts on a free loopback port. Test clients subscribe and publish
// with libmosquitto; every wait is on a condition (a message, a log line,
// the emulator's state) with a generous deadline.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mqtt/mqtt_topics.h"
#include "mqtt_rig.h"
#include "ser_vela.h"
#include "test_util.h"
#include "vela_sim.h"
#include "velad_rig.h"

using namespace std::chrono_literals;
using std::string;
using Strings = std::vector<string>;
using mqttrig::Client;
using veladrig::kLimit;

namespace {

constexpr int kInputLevels = 0xa5;
constexpr int kAnalog0 = 1000;
constexpr int kAnalog1 = 2000;

string decimal(int value) { return std::to_string(value); }
string on_off(int value, int bit) { return (value >> bit & 1) != 0 ? "ON" : "OFF"; }

// The board's keys as most tests use them: port 3 read, port 2 written,
// channels 0 and 1 of port 1 sampled.
const string kBoardKeys =
    "    inputs: [3]\n"
    "    outputs: [2]\n"
    "    analog: [0, 1]\n"
    "    analog_interval_ms: 100\n"
    "    analog_deadband: 8\n";

class MqttTest : public ::testing::Test {
   protected:
    void SetUp() override {
        velasim::Options options;
        options.link = dir_.file("board");
        sim = std::make_unique<velasim::Emulator>(options);
        sim->set_input_byte(3, kInputLevels);
        sim->set_analog(0, kAnalog0);
        sim->set_analog(1, kAnalog1);
        // The broker keeps every message for a subscriber that lags: by
        // default it drops the newest past 1,000 queued, and a test's
        // subscriber on a busy machine lags behind a flood of changes.
        broker = std::make_unique<mqttrig::Broker>(dir_.path(), "max_queued_messages 0\n");
    }

    void TearDown() override {
        if (velad && velad->running()) {
            velad->signal(SIGTERM);
            EXPECT_EQ(velad->wait_exit(kLimit), 0) << velad->log();
        }
        velad.reset();
        broker.reset();
        sim.reset();
    }

    string config_text(const string &board_keys, const string &mqtt_keys = "") const {
        return "mqtt:\n"
               "  url: " +
               broker->url() + "\n" + mqtt_keys +
               "boards:\n"
               "  bench1:\n"
               "    device: " +
               dir_.file("board") + "\n    listen: [\"unix:" + dir_.file("bench1.sock") + "\"]\n" +
               board_keys;
    }

    // Starts velad and waits until it serves the board and has connected.
    void start_velad(const string &board_keys = kBoardKeys, const string &mqtt_keys = "") {
        const string file = dir_.write("velad.yaml", config_text(board_keys, mqtt_keys));
        velad = std::make_unique<veladrig::Velad>(Strings{"-c", file});
        // Their order is not fixed: the faces start beside the board.
        for (const char *line : {"velad: ready", "bench1: link up", "mqtt: connected"})
            ASSERT_TRUE(velad->logged(line)) << line << "\n" << velad->log();
        velad->skip_log();
    }

    // A client subscribed to `filter`.
    std::unique_ptr<Client> subscriber(const string &filter = "vela/#") {
        auto client = std::make_unique<Client>(broker->port());
        EXPECT_TRUE(client->subscribe(filter));
        return client;
    }

    // Waits until velad has published every state topic once (its analog
    // samples come last), seen by a subscriber of its own.
    void wait_for_first_states() {
        const auto watcher = subscriber();
        ASSERT_TRUE(watcher->wait_until([](const Client &c) {
            return c.latest_unlocked("vela/bench1/analog1").has_value() &&
                   c.latest_unlocked("vela/bench1/port3/bit7").has_value() &&
                   c.latest_unlocked("vela/bench1/port2/bit7").has_value();
        })) << velad->log();
    }

    // Every state topic, with its payload, for these levels.
    static std::map<string, string> expected_states(int port2,
                                                    int port3,
                                                    int analog0,
                                                    int analog1) {
        std::map<string, string> states = {{"vela/status", "online"},
                                           {"vela/bench1/status", "online"},
                                           {"vela/bench1/port2", decimal(port2)},
                                           {"vela/bench1/port3", decimal(port3)},
                                           {"vela/bench1/analog0", decimal(analog0)},
                                           {"vela/bench1/analog1", decimal(analog1)}};
        for (int bit = 0; bit < 8; ++bit) {
            states["vela/bench1/port2/bit" + decimal(bit)] = on_off(port2, bit);
            states["vela/bench1/port3/bit" + decimal(bit)] = on_off(port3, bit);
        }
        return states;
    }

    // What a client that subscribes now gets as retained messages, once a
    // watcher has seen every one of `topics` with its payload (velad has
    // published them all).
    std::map<string, string> retained_now(const std::map<string, string> &topics) {
        const auto watcher = subscriber();
        watcher->wait_until([&](const Client &c) {
            return std::all_of(topics.begin(), topics.end(), [&](const auto &entry) {
                return c.latest_unlocked(entry.first) == entry.second;
            });
        });
        const auto late = subscriber();
        late->wait_until([&](const Client &c) {
            return std::all_of(topics.begin(), topics.end(), [&](const auto &entry) {
                return c.latest_unlocked(entry.first).has_value();
            });
        });
        std::map<string, string> retained;
        for (const auto &[topic, message] : late->latest_all()) {
            if (message.retain) retained[topic] = message.payload;
        }
        return retained;
    }

    veladrig::ScratchDir dir_{"mqtt"};
    std::unique_ptr<velasim::Emulator> sim;
    std::unique_ptr<mqttrig::Broker> broker;
    std::unique_ptr<veladrig::Velad> velad;
};

// ---------------------------------------------------------------------------
// State topics
// ---------------------------------------------------------------------------

// A client that subscribes after velad published gets every state topic,
// retained, with the board's values: inputs as they are, the output at 0
// (nothing written), the analog samples, both statuses online.
TEST_F(MqttTest, LateSubscriberGetsEveryRetainedState) {
    ASSERT_NO_FATAL_FAILURE(start_velad());
    ASSERT_NO_FATAL_FAILURE(wait_for_first_states());
    const auto expected = expected_states(0, kInputLevels, kAnalog0, kAnalog1);
    const auto retained = retained_now(expected);
    for (const auto &[topic, payload] : expected) {
        const auto found = retained.find(topic);
        EXPECT_TRUE(found != retained.end() && found->second == payload)
            << topic << ": want " << payload << ", got "
            << (found == retained.end() ? "nothing retained" : found->second);
    }
}

// Commands on /set topics reach the board, and its new state comes back on
// the state topics; bit commands act on the latch that the byte left.
TEST_F(MqttTest, SetCommandsReachTheBoardAndComeBack) {
    ASSERT_NO_FATAL_FAILURE(start_velad(kBoardKeys));
    const auto watcher = subscriber();
    struct Step {
        string topic;
        string payload;
        int latch;
    };
    const Step steps[] = {
        {"vela/bench1/port2/set", "90", 90},
        {"vela/bench1/port2/set", "0xa5", 0xa5},
        {"vela/bench1/port2/set", "0XFF", 0xff},
        {"vela/bench1/port2/set", "0x5A", 0x5a},
        {"vela/bench1/port2/bit0/set", "ON", 0x5b},
        {"vela/bench1/port2/bit6/set", "OFF", 0x1b},
        {"vela/bench1/port2/bit7/set", "TOGGLE", 0x9b},
        {"vela/bench1/port2/bit7/set", "TOGGLE", 0x1b},
        {"vela/bench1/port2/set", "0", 0},
    };
    const auto publisher = std::make_unique<Client>(broker->port());
    for (const Step &step : steps) {
        SCOPED_TRACE(step.topic + " " + step.payload);
        ASSERT_GE(publisher->publish(step.topic, step.payload), 0);
        EXPECT_TRUE(testutil::wait_until([&] { return sim->latch(2) == step.latch; }, kLimit))
            << "latch " << sim->latch(2);
        EXPECT_TRUE(watcher->wait_for("vela/bench1/port2", decimal(step.latch))) << velad->log();
        for (int bit = 0; bit < 8; ++bit)
            EXPECT_TRUE(
                watcher->wait_for("vela/bench1/port2/bit" + decimal(bit), on_off(step.latch, bit)));
    }
    EXPECT_EQ(sim->port_mode(2) & 2u, 2u) << "port 2 is an output";
}

// An emulator input change reaches its topics within 100 ms (the median of
// 20 changes; each within a generous bound), every changed bit with it.
TEST_F(MqttTest, InputChangeReachesItsTopicsWithin100ms) {
    ASSERT_NO_FATAL_FAILURE(start_velad());
    ASSERT_NO_FATAL_FAILURE(wait_for_first_states());
    const auto watcher = subscriber("vela/bench1/port3/#");
    ASSERT_TRUE(watcher->wait_for("vela/bench1/port3", decimal(kInputLevels)));
    std::vector<long> latencies;
    int previous = kInputLevels;
    for (int i = 0; i < 20; ++i) {
        const int value = (previous + 37 * (i + 1)) & 0xff;
        if (value == previous) continue;
        const auto start = testutil::Clock::now();
        sim->set_input_byte(3, value);
        ASSERT_TRUE(watcher->wait_for("vela/bench1/port3", decimal(value))) << velad->log();
        latencies.push_back(testutil::elapsed_ms(start));
        for (int bit = 0; bit < 8; ++bit)
            EXPECT_TRUE(
                watcher->wait_for("vela/bench1/port3/bit" + decimal(bit), on_off(value, bit)))
                << "bit " << bit << " of " << value;
        previous = value;
    }
    std::sort(latencies.begin(), latencies.end());
    const long median = latencies[latencies.size() / 2];
    EXPECT_LE(median, 100) << "median of " << latencies.size() << " changes, worst "
                           << latencies.back();
}

// The analog channels are sampled every interval and published only when
// they moved at least the deadband from the last published value; a
// channel that moves all the time is published no faster than the interval.
TEST_F(MqttTest, AnalogFollowsTheIntervalAndTheDeadband) {
    ASSERT_NO_FATAL_FAILURE(start_velad());
    ASSERT_NO_FATAL_FAILURE(wait_for_first_states());
    const auto watcher = subscriber("vela/bench1/analog0");
    ASSERT_TRUE(watcher->wait_for("vela/bench1/analog0", decimal(kAnalog0)));

    // Within the deadband (7 < 8): never published, over many intervals.
    sim->set_analog(0, kAnalog0 + 7);
    // Channel 1 moves by the deadband: published; it marks that the
    // samples of channel 0 taken meanwhile were filtered, not lost.
    const auto other = subscriber("vela/bench1/analog1");
    sim->set_analog(1, kAnalog1 + 8);
    ASSERT_TRUE(other->wait_for("vela/bench1/analog1", decimal(kAnalog1 + 8)));
    const auto filtered_until = testutil::Clock::now() + 800ms;
    EXPECT_FALSE(watcher->wait_until(
        [](const Client &c) {
            return c.latest_unlocked("vela/bench1/analog0") != decimal(kAnalog0);
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(filtered_until -
                                                              testutil::Clock::now())))
        << "a move within the deadband was published";
    sim->set_analog(0, kAnalog0 - 8);
    EXPECT_TRUE(watcher->wait_for("vela/bench1/analog0", decimal(kAnalog0 - 8)));

    // Moving by 100 every 5 ms for 1.5 s: at most one publication per
    // interval (100 ms), and published all along.
    watcher->clear();
    const auto start = testutil::Clock::now();
    for (int step = 0; testutil::elapsed_ms(start) < 1500; ++step) {
        sim->set_analog(0, 500 + (step % 20) * 100);
        std::this_thread::sleep_for(5ms);  // the pace of the outside world
    }
    const long window_ms = testutil::elapsed_ms(start);
    const size_t published = watcher->count("vela/bench1/analog0");
    EXPECT_LE(published, static_cast<size_t>(window_ms / 100 + 2)) << "over " << window_ms << " ms";
    EXPECT_GE(published, 3u) << "over " << window_ms << " ms";
}

// Unplugging the board turns its status offline (velad's stays online);
// plugging it back in turns it online again.
TEST_F(MqttTest, UnplugAndPlugToggleTheBoardStatus) {
    ASSERT_NO_FATAL_FAILURE(start_velad());
    const auto watcher = subscriber();
    ASSERT_TRUE(watcher->wait_for("vela/bench1/status", "online"));
    for (int round = 0; round < 2; ++round) {
        sim->unplug();
        EXPECT_TRUE(watcher->wait_for("vela/bench1/status", "offline")) << velad->log();
        sim->plug();
        EXPECT_TRUE(watcher->wait_for("vela/bench1/status", "online")) << velad->log();
    }
    EXPECT_EQ(watcher->latest("vela/status"), "online");
    // After the restore, commands reach the board again.
    const auto publisher = std::make_unique<Client>(broker->port());
    ASSERT_GE(publisher->publish("vela/bench1/port2/set", "33"), 0);
    EXPECT_TRUE(testutil::wait_until([&] { return sim->latch(2) == 33; }, kLimit)) << velad->log();
}

// ---------------------------------------------------------------------------
// Velad's own status, the broker's absence and restarts
// ---------------------------------------------------------------------------

struct StopCase {
    string name;
    int signal;
    int exit_status;
};
PRINTS_CASE_NAME(StopCase)

class MqttStopTest : public MqttTest, public ::testing::WithParamInterface<StopCase> {};

// However velad ends, velad/status is left at `offline`: published by a
// clean stop, or the broker's last will for a velad killed with -9.
TEST_P(MqttStopTest, LeavesTheStatusOffline) {
    ASSERT_NO_FATAL_FAILURE(start_velad());
    const auto watcher = subscriber();
    ASSERT_TRUE(watcher->wait_for("vela/status", "online"));
    velad->signal(GetParam().signal);
    EXPECT_EQ(velad->wait_exit(kLimit), GetParam().exit_status);
    EXPECT_TRUE(watcher->wait_for("vela/status", "offline"));
    const auto late = subscriber("vela/status");
    ASSERT_TRUE(late->wait_for("vela/status", "offline"));
    EXPECT_TRUE(late->messages().front().retain);
}

INSTANTIATE_TEST_SUITE_P(Stops,
                         MqttStopTest,
                         ::testing::Values(StopCase{"sigterm", SIGTERM, 0},
                                           StopCase{"kill_9", SIGKILL, -SIGKILL}),
                         testutil::case_name<StopCase>);

// A broker stopped and started again (without persistence it has lost
// every retained message) gets every state topic and discovery message
// again, with the values of now.
TEST_F(MqttTest, RestartedBrokerGetsEverythingRepublished) {
    ASSERT_NO_FATAL_FAILURE(start_velad());
    ASSERT_NO_FATAL_FAILURE(wait_for_first_states());
    broker->stop();
    ASSERT_TRUE(velad->wait_log("connection lost")) << velad->log();
    sim->set_input_byte(3, 0x3c);
    sim->set_analog(0, 3000);
    broker->start();
    ASSERT_TRUE(velad->wait_log("mqtt: connected")) << velad->log();

    const auto expected = expected_states(0, 0x3c, 3000, kAnalog1);
    const auto retained = retained_now(expected);
    for (const auto &[topic, payload] : expected) {
        const auto found = retained.find(topic);
        EXPECT_TRUE(found != retained.end() && found->second == payload)
            << topic << ": want " << payload << ", got "
            << (found == retained.end() ? "nothing retained" : found->second);
    }
    const auto discovery = subscriber("homeassistant/#");
    EXPECT_TRUE(discovery->wait_until([](const Client &c) {
        return c.latest_unlocked().size() == 19;
    })) << discovery->latest_all().size()
        << " discovery messages";
}

// While the broker is away, velad serves its other faces as before; what
// changed meanwhile is published once the broker is back.
TEST_F(MqttTest, OtherFacesServeWhileTheBrokerIsDown) {
    ASSERT_NO_FATAL_FAILURE(start_velad());
    broker->stop();
    ASSERT_TRUE(velad->wait_log("connection lost")) << velad->log();
    int status = SER_GENERAL_ERROR;
    const string address = "unix://" + dir_.file("bench1.sock");
    ser_vela_board *board = ser_vela_open(address.c_str(), B9600, &status);
    ASSERT_NE(board, nullptr) << ser_vela_error_string(status);
    for (int i = 0; i < 50; ++i) {
        int value = -1;
        ASSERT_EQ(ser_vela_input_byte(board, 3, &value), SER_SUCCESS);
        EXPECT_EQ(value, kInputLevels);
    }
    ASSERT_EQ(ser_vela_output_byte(board, 2, 0x11), SER_SUCCESS);
    EXPECT_TRUE(testutil::wait_until([&] { return sim->latch(2) == 0x11; }, kLimit));
    ser_vela_close(board);

    broker->start();
    const auto late = subscriber("vela/bench1/port2");
    EXPECT_TRUE(late->wait_for("vela/bench1/port2", decimal(0x11))) << velad->log();
}

// The board's input changes as fast as the emulator takes them, ending at
// `last`: more changes than velad publishes one by one.
void flood_inputs(velasim::Emulator &sim, int changes, int last) {
    for (int i = 0; i < changes; ++i) sim.set_input_byte(3, (i * 37 + 11) & 0xff);
    sim.set_input_byte(3, last);
}

// Each round of many quick changes ends with the last value on the port's
// topic and on every bit's: however the wake-ups of the face's network
// thread and the changes interleave, none is lost and the face keeps
// publishing.
TEST_F(MqttTest, QuickChangesEndAtTheLastValue) {
    ASSERT_NO_FATAL_FAILURE(start_velad());
    ASSERT_NO_FATAL_FAILURE(wait_for_first_states());
    const auto watcher = subscriber("vela/bench1/port3/#");
    for (const int last : {0x3c, 0xc3, 0x00, 0xff, 0x5a}) {
        flood_inputs(*sim, 2000, last);
        ASSERT_TRUE(watcher->wait_for("vela/bench1/port3", decimal(last)))
            << "round ending at " << last << "\n"
            << velad->log();
        for (int bit = 0; bit < 8; ++bit)
            EXPECT_TRUE(
                watcher->wait_for("vela/bench1/port3/bit" + decimal(bit), on_off(last, bit)))
                << "bit " << bit << " of " << last;
    }
}

// Thaws a frozen broker however the test ends (a frozen broker would not
// end at its stop).
struct Thaw {
    mqttrig::Broker &broker;
    ~Thaw() { broker.thaw(); }
};

// A broker that stops reading while its connection stays open holds up
// neither the board nor velad's other faces: reports still reach a client
// of the board protocol, requests and writes are answered, and once the
// broker reads again it gets the latest state. A stop while it is stalled
// ends in time.
TEST_F(MqttTest, StalledBrokerHoldsUpNeitherTheBoardNorTheOtherFaces) {
    ASSERT_NO_FATAL_FAILURE(start_velad());
    ASSERT_NO_FATAL_FAILURE(wait_for_first_states());
    const auto watcher = subscriber("vela/bench1/port3");
    int status = SER_GENERAL_ERROR;
    const string address = "unix://" + dir_.file("bench1.sock");
    ser_vela_board *board = ser_vela_open(address.c_str(), B9600, &status);
    ASSERT_NE(board, nullptr) << ser_vela_error_string(status);
    struct Seen {
        std::mutex lock;
        int value = -1;
    } seen;
    ser_event_handler handler{};
    handler.type = SER_HANDLER_CALLBACK;
    handler.callback = [](int, int value, void *data) {
        auto *s = static_cast<Seen *>(data);
        std::lock_guard<std::mutex> hold(s->lock);
        s->value = value;
    };
    handler.callback_data = &seen;
    ASSERT_EQ(ser_vela_set_event_handler(board, &handler), SER_SUCCESS);
    ASSERT_EQ(ser_vela_register_event(board, 3, -1, 3), SER_SUCCESS);

    broker->freeze();
    Thaw thaw{*broker};
    // Far more messages than velad lets await the broker's acknowledgement.
    for (const int last : {0x12, 0x34, 0x56}) {
        flood_inputs(*sim, 1000, last);
        EXPECT_TRUE(testutil::wait_until(
            [&] {
                std::lock_guard<std::mutex> hold(seen.lock);
                return seen.value == last;
            },
            kLimit))
            << "the board protocol's report of " << last;
        int value = -1;
        EXPECT_EQ(ser_vela_input_byte(board, 3, &value), SER_SUCCESS);
        EXPECT_EQ(value, last);
        EXPECT_EQ(ser_vela_output_byte(board, 2, last), SER_SUCCESS);
        EXPECT_TRUE(testutil::wait_until([&] { return sim->latch(2) == last; }, kLimit));
    }
    ser_vela_close(board);

    broker->thaw();
    EXPECT_TRUE(watcher->wait_for("vela/bench1/port3", decimal(0x56))) << velad->log();

    broker->freeze();
    flood_inputs(*sim, 1000, 0x78);
    const auto start = testutil::Clock::now();
    velad->signal(SIGTERM);
    EXPECT_EQ(velad->wait_exit(kLimit), 0) << velad->log();
    // Its own waits at a stop come to about a second: far less than this.
    EXPECT_LT(testutil::elapsed_ms(start), 10000) << velad->log();
}

// ---------------------------------------------------------------------------
// Commands that are refused, and bursts
// ---------------------------------------------------------------------------

// Bad payloads, ports that are not outputs, topics that are no command and
// a retained command change nothing, and each topic is logged once however
// often it is refused.
TEST_F(MqttTest, RefusedCommandsChangeNothingAndAreLoggedOncePerTopic) {
    {
        // Retained before velad subscribes: it arrives as retained, stale.
        Client early(broker->port());
        ASSERT_GE(early.publish("vela/bench1/port2/bit3/set", "ON", true), 0);
    }
    ASSERT_NO_FATAL_FAILURE(start_velad());
    ASSERT_TRUE(velad->logged("vela/bench1/port2/bit3/set: a retained command")) << velad->log();

    struct Refused {
        string topic;
        string payload;
    };
    const Refused refused[] = {
        {"vela/bench1/port2/set", "300"},
        {"vela/bench1/port2/set", "0x1ff"},
        {"vela/bench1/port2/set", "2x"},
        {"vela/bench1/port2/set", ""},
        {"vela/bench1/port2/set", "on"},
        {"vela/bench1/port2/set", "-1"},
        {"vela/bench1/port2/set", " 5"},
        {"vela/bench1/port2/set", "0x"},
        {"vela/bench1/port2/bit0/set", "on"},
        {"vela/bench1/port2/bit0/set", "1"},
        {"vela/bench1/port2/bit0/set", "ON "},
        {"vela/bench1/port3/set", "5"},
        {"vela/bench1/port3/bit1/set", "ON"},
        {"vela/bench1/port1/set", "1"},
        {"vela/bench1/port2/bit8/set", "ON"},
        {"vela/bench1/port4/set", "1"},
        {"vela/bench1/status/set", "1"},
    };
    const auto publisher = std::make_unique<Client>(broker->port());
    for (int round = 0; round < 3; ++round) {
        for (const Refused &command : refused)
            ASSERT_GE(publisher->publish(command.topic, command.payload), 0);
    }
    // A valid command after them all: once it is carried out, every refusal
    // before it has been seen (one connection, one order).
    ASSERT_GE(publisher->publish("vela/bench1/port2/set", "7"), 0);
    ASSERT_TRUE(testutil::wait_until([&] { return sim->latch(2) == 7; }, kLimit)) << velad->log();
    ASSERT_TRUE(velad->wait_log("vela/bench1/status/set")) << velad->log();

    for (const string &command : sim->commands()) {
        const bool write = command.rfind("O", 0) == 0 || command.rfind("o", 0) == 0;
        if (write) {
            EXPECT_EQ(command, "O2=7\r") << "only the valid command is written";
        }
    }
    EXPECT_EQ(sim->latch(3), 0);
    EXPECT_EQ(sim->port_mode(3) & 2u, 0u) << "port 3 stays an input";

    const string log = velad->log();
    std::map<string, int> lines;
    for (const Refused &command : refused) lines[command.topic] = 0;
    for (size_t at = log.find("velad: mqtt: vela/"); at != string::npos;
         at = log.find("velad: mqtt: vela/", at + 1)) {
        const string topic = log.substr(at + 13, log.find(':', at + 13) - (at + 13));
        ++lines[topic];
    }
    for (const auto &[topic, count] : lines)
        EXPECT_EQ(count, 1) << topic << " logged " << count << " times\n" << log;
}

// 1,000 commands in a burst, bytes and bits mixed: the board ends where
// carrying out every one in order would leave it, and its state topic says
// so.
TEST_F(MqttTest, BurstOfCommandsEndsAtTheLast) {
    ASSERT_NO_FATAL_FAILURE(start_velad());
    const auto watcher = subscriber("vela/bench1/port2");
    ASSERT_TRUE(watcher->wait_for("vela/bench1/port2", "0"));
    const auto publisher = std::make_unique<Client>(broker->port());
    int expected = 0;
    int last_mid = -1;
    for (int i = 0; i < 1000; ++i) {
        string topic = "vela/bench1/port2/set";
        string payload;
        if (i % 4 == 3) {
            const int bit = (i / 4) % 8;
            topic = "vela/bench1/port2/bit" + decimal(bit) + "/set";
            const char *actions[] = {"ON", "OFF", "TOGGLE"};
            payload = actions[(i / 4) % 3];
            expected = payload == "ON"    ? expected | 1 << bit
                       : payload == "OFF" ? expected & ~(1 << bit)
                                          : expected ^ 1 << bit;
        } else {
            expected = (i * 7 + 3) & 0xff;
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned>(expected));
            payload = i % 2 == 0 ? decimal(expected) : hex;
        }
        last_mid = publisher->publish(topic, payload, false, 1, false);
        ASSERT_GE(last_mid, 0);
    }
    ASSERT_TRUE(publisher->wait_acked(last_mid));
    EXPECT_TRUE(testutil::wait_until([&] { return sim->latch(2) == expected; }, kLimit))
        << "latch " << sim->latch(2) << ", want " << expected << "\n"
        << velad->log();
    EXPECT_TRUE(watcher->wait_for("vela/bench1/port2", decimal(expected)));
    // Nothing older comes after it.
    ASSERT_GE(publisher->publish("vela/bench1/port3/set", "1"), 0);
    ASSERT_TRUE(velad->wait_log("vela/bench1/port3/set")) << velad->log();
    EXPECT_EQ(sim->latch(2), expected);
}

// ---------------------------------------------------------------------------
// Home Assistant discovery
// ---------------------------------------------------------------------------

using nlohmann::json;

// What each entity's config must hold, written out here from the list of
// fields rather than from velad's code.
std::map<string, json> expected_discovery() {
    const json device = {{"identifiers", {"vela_bench1"}}, {"name", "bench1"}};
    const json both = json::array({{{"topic", "vela/status"}}, {{"topic", "vela/bench1/status"}}});
    std::map<string, json> entities;
    for (int bit = 0; bit < 8; ++bit) {
        const string b = decimal(bit);
        entities["homeassistant/binary_sensor/vela_bench1/port3_bit" + b + "/config"] = {
            {"name", "port3_bit" + b},
            {"state_topic", "vela/bench1/port3/bit" + b},
            {"unique_id", "vela_bench1_port3_bit" + b},
            {"payload_on", "ON"},
            {"payload_off", "OFF"},
            {"availability", both},
            {"availability_mode", "all"},
            {"device", device}};
        entities["homeassistant/switch/vela_bench1/port2_bit" + b + "/config"] = {
            {"name", "port2_bit" + b},
            {"state_topic", "vela/bench1/port2/bit" + b},
            {"command_topic", "vela/bench1/port2/bit" + b + "/set"},
            {"unique_id", "vela_bench1_port2_bit" + b},
            {"payload_on", "ON"},
            {"payload_off", "OFF"},
            {"availability", both},
            {"availability_mode", "all"},
            {"device", device}};
    }
    for (const string c : {"0", "1"}) {
        entities["homeassistant/sensor/vela_bench1/analog" + c + "/config"] = {
            {"name", "analog" + c},
            {"state_topic", "vela/bench1/analog" + c},
            {"unique_id", "vela_bench1_analog" + c},
            {"state_class", "measurement"},
            {"availability", both},
            {"availability_mode", "all"},
            {"device", device}};
    }
    entities["homeassistant/binary_sensor/vela_bench1/link/config"] = {
        {"name", "link"},
        {"state_topic", "vela/bench1/status"},
        {"unique_id", "vela_bench1_link"},
        {"device_class", "connectivity"},
        {"payload_on", "online"},
        {"payload_off", "offline"},
        {"availability", json::array({{{"topic", "vela/status"}}})},
        {"availability_mode", "all"},
        {"device", device}};
    return entities;
}

// Every entity's config message, retained, field by field.
TEST_F(MqttTest, DiscoveryMessagesHoldEveryField) {
    ASSERT_NO_FATAL_FAILURE(start_velad());
    const auto expected = expected_discovery();
    const auto watcher = subscriber("homeassistant/#");
    ASSERT_TRUE(watcher->wait_until([&](const Client &c) {
        return c.latest_unlocked().size() >= expected.size();
    })) << watcher->latest_all().size();
    // Published in full: a client that subscribes now gets them retained.
    const auto late = subscriber("homeassistant/#");
    ASSERT_TRUE(late->wait_until(
        [&](const Client &c) { return c.latest_unlocked().size() >= expected.size(); }));
    const auto received = late->latest_all();
    EXPECT_EQ(received.size(), expected.size());
    for (const auto &[topic, fields] : expected) {
        SCOPED_TRACE(topic);
        const auto found = received.find(topic);
        ASSERT_NE(found, received.end());
        EXPECT_TRUE(found->second.retain);
        const json got = json::parse(found->second.payload, nullptr, false);
        ASSERT_TRUE(got.is_object()) << found->second.payload;
        for (const auto &[key, value] : fields.items())
            EXPECT_EQ(got.value(key, json()), value) << key;
        for (const auto &[key, value] : got.items())
            EXPECT_TRUE(fields.contains(key)) << "unexpected " << key;
    }
}

// `homeassistant/status online` (Home Assistant starting) brings every
// discovery message again; other payloads do not.
TEST_F(MqttTest, HomeAssistantOnlineBringsTheDiscoveryAgain) {
    ASSERT_NO_FATAL_FAILURE(start_velad());
    const size_t entities = expected_discovery().size();
    const auto watcher = subscriber("homeassistant/+/vela_bench1/#");
    ASSERT_TRUE(watcher->wait_until(
        [&](const Client &c) { return c.latest_unlocked().size() == entities; }));
    const auto publisher = std::make_unique<Client>(broker->port());
    for (const string payload : {"offline", "online"}) {
        watcher->clear();
        ASSERT_GE(publisher->publish("homeassistant/status", payload), 0);
        if (payload == "offline") continue;
        EXPECT_TRUE(watcher->wait_until([&](const Client &c) {
            return c.latest_unlocked().size() == entities;
        })) << watcher->latest_all().size()
            << " of " << entities;
    }
    for (const auto &message : watcher->messages())
        EXPECT_FALSE(message.retain) << "live, not replayed: " << message.topic;
    EXPECT_EQ(watcher->messages().size(), entities) << "once each, after online only";
}

// Entities no longer configured get an empty retained config at the next
// start (so Home Assistant removes them); another node's stay.
TEST_F(MqttTest, EntitiesNoLongerConfiguredAreRemoved) {
    ASSERT_NO_FATAL_FAILURE(start_velad());
    const auto watcher = subscriber("homeassistant/#");
    ASSERT_TRUE(
        watcher->wait_until([](const Client &c) { return c.latest_unlocked().size() == 19; }));
    {
        Client other(broker->port());
        ASSERT_GE(other.publish("homeassistant/switch/vela_bench1/port1_bit0/config", "{}", true),
                  0);
        ASSERT_GE(other.publish("homeassistant/switch/vela_other/port2_bit0/config", "{}", true),
                  0);
    }
    velad->signal(SIGTERM);
    ASSERT_EQ(velad->wait_exit(kLimit), 0);

    // Port 2 is no longer an output, channel 1 no longer sampled.
    ASSERT_NO_FATAL_FAILURE(start_velad("    inputs: [3]\n    analog: [0]\n"));
    Strings removed = {"homeassistant/switch/vela_bench1/port1_bit0/config",
                       "homeassistant/sensor/vela_bench1/analog1/config"};
    for (int bit = 0; bit < 8; ++bit)
        removed.push_back("homeassistant/switch/vela_bench1/port2_bit" + decimal(bit) + "/config");
    EXPECT_TRUE(watcher->wait_until([&](const Client &c) {
        return std::all_of(removed.begin(), removed.end(), [&](const string &topic) {
            return c.latest_unlocked(topic) == "";
        });
    })) << velad->log();

    const auto late = subscriber("homeassistant/#");
    ASSERT_TRUE(late->wait_until([](const Client &c) { return c.latest_unlocked().size() >= 11; }));
    const auto retained = late->latest_all();
    for (const string &topic : removed) EXPECT_EQ(retained.count(topic), 0u) << topic;
    EXPECT_EQ(retained.count("homeassistant/switch/vela_other/port2_bit0/config"), 1u);
    EXPECT_EQ(retained.count("homeassistant/binary_sensor/vela_bench1/port3_bit0/config"), 1u);
    EXPECT_EQ(retained.size(), 8u + 1 + 1 + 1) << "port 3's bits, analog0, link, the other node's";
}

// With `discovery: false` no config message is published, and the base
// prefix is the configured one.
TEST_F(MqttTest, DiscoveryOffAndAnotherBase) {
    ASSERT_NO_FATAL_FAILURE(start_velad(kBoardKeys, "  base: lab/rig7\n  discovery: false\n"));
    const auto everything = subscriber("#");
    ASSERT_TRUE(everything->wait_for("lab/rig7/bench1/analog1", decimal(kAnalog1)));
    const auto publisher = std::make_unique<Client>(broker->port());
    ASSERT_GE(publisher->publish("lab/rig7/bench1/port2/set", "0x42"), 0);
    EXPECT_TRUE(testutil::wait_until([&] { return sim->latch(2) == 0x42; }, kLimit));
    EXPECT_TRUE(everything->wait_for("lab/rig7/bench1/port2", decimal(0x42)));
    for (const auto &[topic, message] : everything->latest_all())
        EXPECT_EQ(topic.rfind("lab/rig7/", 0), 0u) << topic;
}

// ---------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------

struct BadConfig {
    string name;
    string mqtt;   // the mqtt: section's lines
    string board;  // the board's further lines
    int line;
    string message;
};
PRINTS_CASE_NAME(BadConfig)

class MqttConfigTest : public ::testing::TestWithParam<BadConfig> {};

// Each is refused with its line, by --check-config and by a start alike
// (exit 2).
TEST_P(MqttConfigTest, IsRefusedWithItsLine) {
    const BadConfig &c = GetParam();
    veladrig::ScratchDir dir("mqtt_config");
    dir.write("ca.pem", "not checked until a connection\n");
    dir.write("pass", "secret\n");
    string text = "mqtt:\n" + c.mqtt + "boards:\n  bench1:\n    device: /dev/null\n" + c.board;
    for (size_t at = text.find("DIR/"); at != string::npos; at = text.find("DIR/"))
        text.replace(at, 3, dir.path());
    const string file = dir.write("velad.yaml", text);
    for (const bool check_only : {true, false}) {
        Strings args = {"-c", file};
        if (check_only) args.insert(args.begin(), "--check-config");
        veladrig::Velad velad(args);
        EXPECT_EQ(velad.wait_exit(kLimit), 2) << (check_only ? "--check-config" : "start");
        const string expected = file + ":" + decimal(c.line) + ": ";
        const string log = velad.log();
        EXPECT_NE(log.find(expected), string::npos) << log;
        EXPECT_NE(log.find(c.message), string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sections,
    MqttConfigTest,
    ::testing::Values(
        BadConfig{"unknown_key",
                  "  url: mqtt://127.0.0.1:1883\n  retain: true\n",
                  "",
                  3,
                  "unknown key retain in mqtt"},
        BadConfig{"other_scheme", "  url: http://127.0.0.1:1883\n", "", 2, "use mqtt://HOST:PORT"},
        BadConfig{"port_out_of_range",
                  "  url: mqtt://broker:70000\n",
                  "",
                  2,
                  "the port must be 1 to 65535"},
        BadConfig{"no_host", "  url: mqtt://:1883\n", "", 2, "no host"},
        BadConfig{"wildcard_base", "  base: vela/#\n", "", 2, "wildcards"},
        BadConfig{"empty_level", "  base: vela//x\n", "", 2, "empty level"},
        BadConfig{"discovery_true", "  discovery: true\n", "", 2, "give a topic prefix"},
        BadConfig{"ca_without_tls",
                  "  url: mqtt://127.0.0.1\n  ca: DIR/ca.pem\n",
                  "",
                  3,
                  "needs an mqtts:// url"},
        BadConfig{"missing_ca",
                  "  url: mqtts://127.0.0.1\n  ca: /nonexistent/ca.pem\n",
                  "",
                  3,
                  "cannot read"},
        BadConfig{"cert_without_key",
                  "  url: mqtts://127.0.0.1\n  cert: DIR/ca.pem\n",
                  "",
                  3,
                  "both cert and key"},
        BadConfig{"password_without_user", "  password_file: DIR/pass\n", "", 2, "needs a user"},
        BadConfig{"port_input_and_output",
                  "  base: vela\n",
                  "    inputs: [2, 3]\n    outputs:\n      - 3\n",
                  8,
                  "port 3 is in both inputs and outputs"},
        BadConfig{"port_input_and_initial",
                  "  base: vela\n",
                  "    inputs: [2]\n    initial: {2: 0x10}\n",
                  7,
                  "in both inputs and initial"},
        BadConfig{"port1_while_analog",
                  "  base: vela\n",
                  "    analog: [0]\n    outputs: [1]\n",
                  7,
                  "port 1 is in outputs, but analog is set"}),
    testutil::case_name<BadConfig>);

// ---------------------------------------------------------------------------
// The pending writes of a port
// ---------------------------------------------------------------------------

// A burst folded into one pending write ends where carrying out each
// command in turn ends, from any byte the port had.
TEST(PendingPort, FoldsABurstToWhereCarryingItOutEnds) {
    using velad::BitAction;
    struct Command {
        int byte;  // -1: a bit command
        int bit;
        BitAction action;
    };
    const std::vector<std::vector<Command>> bursts = {
        {{0x12, 0, BitAction::none}},
        {{-1, 3, BitAction::on}},
        {{-1, 3, BitAction::toggle}},
        {{-1, 3, BitAction::toggle}, {-1, 3, BitAction::toggle}},
        {{-1, 3, BitAction::on}, {-1, 3, BitAction::toggle}},
        {{-1, 3, BitAction::off}, {-1, 3, BitAction::toggle}, {-1, 3, BitAction::toggle}},
        {{-1, 1, BitAction::toggle}, {0x80, 0, BitAction::none}, {-1, 0, BitAction::toggle}},
        {{0x0f, 0, BitAction::none},
         {-1, 0, BitAction::off},
         {-1, 7, BitAction::on},
         {0x55, 0, BitAction::none}},
        {{-1, 0, BitAction::on},
         {-1, 1, BitAction::off},
         {-1, 2, BitAction::toggle},
         {-1, 0, BitAction::toggle}},
    };
    for (size_t b = 0; b < bursts.size(); ++b) {
        for (const int start : {0x00, 0xff, 0xa5}) {
            velad::PendingPort pending;
            int reference = start;
            for (const Command &c : bursts[b]) {
                if (c.byte >= 0) {
                    pending.add_byte(c.byte);
                    reference = c.byte;
                    continue;
                }
                pending.add_bit(c.bit, c.action);
                const int mask = 1 << c.bit;
                reference = c.action == BitAction::on    ? reference | mask
                            : c.action == BitAction::off ? reference & ~mask
                                                         : reference ^ mask;
            }
            EXPECT_EQ(pending.apply_to(start), reference) << "burst " << b << " from " << start;
        }
    }
}

// A sample within the deadband is published once a minute has passed since
// the last publication.
TEST(AnalogFilter, RefreshesAfterAMinute) {
    velad::AnalogFilter filter(8);
    const auto t0 = velad::AnalogFilter::Clock::now();
    EXPECT_TRUE(filter.take(100, t0));
    EXPECT_FALSE(filter.take(107, t0 + 1s));
    EXPECT_FALSE(filter.take(93, t0 + 59s));
    EXPECT_TRUE(filter.take(95, t0 + 60s));
    EXPECT_FALSE(filter.take(102, t0 + 61s));
    EXPECT_TRUE(filter.take(103, t0 + 62s));
}

}  // namespace
