// vela_bench_mqtt: velad's MQTT face beside its yardsticks, measured side by
// side in one run on this machine, printed as ratios (nothing asserted).
//
//   latency: an emulator input change to a subscriber of its topic, through
//     the library in velad, velad's face and a real mosquitto; against the
//     broker's own publish-to-subscriber latency (QoS 1, a client of the same
//     library) plus the library's event latency (an input change to a
//     callback, in process), taken in interleaved rounds. Each change is
//     timed settled (the next waits for this one's bit topics) and back to
//     back (the next follows its byte's arrival at once).
//   rate: state messages a second that velad publishes into the broker
//     while the board's inputs change faster than it can publish, against
//     what mosquitto_pub -l sends through the same broker at QoS 1.
//
// The emulators run in this process; velad and mosquitto are processes of
// their own, on a scratch directory and a free loopback port.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_util.h"
#include "child.h"
#include "mqtt_rig.h"
#include "ser_vela.h"
#include "vela_sim.h"

namespace {

using bench::now_ns;
using bench::Summary;
using std::chrono::milliseconds;

constexpr const char *kStateTopic = "vela/bench1/port3";
constexpr const char *kPingTopic = "bench/ping";
constexpr const char *kFloodTopic = "bench/flood";

struct Options {
    bool quick = false;
    int samples = 1000;   // per latency contender
    int rounds = 10;      // latency rounds, contenders in turn
    int rate_rounds = 3;  // rate windows of each contender
    int rate_window_ms = 2000;
    int flood_messages = 20000;
    std::string velad;
};

// The next value of a byte that differs from `value`.
int next_value(int value) { return (value * 37 + 11) & 0xff; }

// ---- the contenders ---------------------------------------------------------------

// The library alone: an input change to the event callback.
class LibraryEvents {
   public:
    LibraryEvents() : sim_(std::make_unique<velasim::Emulator>()) {
        int status = SER_GENERAL_ERROR;
        board_ = ser_vela_open(sim_->path().c_str(), B9600, &status);
        if (board_ == nullptr) throw std::runtime_error(ser_vela_error_string(status));
        ser_event_handler handler{};
        handler.type = SER_HANDLER_CALLBACK;
        handler.callback = &LibraryEvents::callback;
        handler.callback_data = this;
        if (ser_vela_set_event_handler(board_, &handler) != SER_SUCCESS ||
            ser_vela_register_event(board_, 3, -1, 3) != SER_SUCCESS)
            throw std::runtime_error("cannot register the library's event");
    }
    ~LibraryEvents() { ser_vela_close(board_); }

    // The latency of one change, in ns.
    double once() {
        value_ = next_value(value_);
        const int64_t start = now_ns();
        sim_->set_input_byte(3, value_);
        std::unique_lock<std::mutex> hold(lock_);
        if (!wake_.wait_for(hold, milliseconds(5000), [&] { return seen_ == value_; }))
            throw std::runtime_error("the library's event did not come");
        return static_cast<double>(seen_at_ - start);
    }

   private:
    static void callback(int, int value, void *data) {
        auto *self = static_cast<LibraryEvents *>(data);
        const int64_t at = now_ns();
        std::lock_guard<std::mutex> hold(self->lock_);
        self->seen_ = value;
        self->seen_at_ = at;
        self->wake_.notify_all();
    }

    std::unique_ptr<velasim::Emulator> sim_;
    ser_vela_board *board_ = nullptr;
    int value_ = 0;
    std::mutex lock_;
    std::condition_variable wake_;
    int seen_ = -1;
    int64_t seen_at_ = 0;
};

// A subscriber that stamps the arrival of each message on the topics it
// watches (on its network thread, as it arrives).
class Stamps {
   public:
    explicit Stamps(mqttrig::Client &client) {
        client.on_message([this](const mqttrig::Message &m) {
            std::lock_guard<std::mutex> hold(lock_);
            latest_[m.topic] = {m.payload, now_ns()};
            ++count_[m.topic];
            wake_.notify_all();
        });
    }
    // The time `payload` arrived on `topic`, waiting for it.
    int64_t wait(const std::string &topic, const std::string &payload) {
        std::unique_lock<std::mutex> hold(lock_);
        if (!wake_.wait_for(
                hold, milliseconds(30000), [&] { return latest_[topic].first == payload; }))
            throw std::runtime_error("no " + payload + " on " + topic);
        return latest_[topic].second;
    }
    long count_exact(const std::string &topic) {
        std::lock_guard<std::mutex> hold(lock_);
        return count_[topic];
    }
    long count(const std::string &prefix) {
        std::lock_guard<std::mutex> hold(lock_);
        long total = 0;
        for (const auto &[topic, n] : count_) {
            if (topic.rfind(prefix, 0) == 0) total += n;
        }
        return total;
    }

   private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::map<std::string, std::pair<std::string, int64_t>> latest_;
    std::map<std::string, long> count_;
};

// ---- the rig ---------------------------------------------------------------------------

class Rig {
   public:
    explicit Rig(const Options &options)
        : dir_(std::filesystem::temp_directory_path() /
               ("vela_bench_mqtt_" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dir_);
        velasim::Options sim_options;
        sim_options.link = (dir_ / "board").string();
        sim = std::make_unique<velasim::Emulator>(sim_options);
        // No message dropped for a subscriber that lags on a busy machine
        // (by default the broker keeps 1,000 at most): the flood's last line
        // must arrive.
        broker = std::make_unique<mqttrig::Broker>(dir_.string(), "max_queued_messages 0\n");
        const std::string config = (dir_ / "velad.yaml").string();
        std::ofstream(config) << "mqtt:\n  url: " << broker->url()
                              << "\n  discovery: false\nboards:\n  bench1:\n    device: "
                              << sim_options.link << "\n    inputs: [3]\n";
        velad =
            std::make_unique<bench::Child>(std::vector<std::string>{options.velad, "-c", config},
                                           -1,
                                           (dir_ / "velad.log").string());
        subscriber = std::make_unique<mqttrig::Client>(broker->port());
        stamps = std::make_unique<Stamps>(*subscriber);
        if (!subscriber->subscribe("vela/#") || !subscriber->subscribe("bench/#"))
            throw std::runtime_error("cannot subscribe");
        stamps->wait("vela/bench1/status", "online");
        stamps->wait(kStateTopic, "0");
        publisher = std::make_unique<mqttrig::Client>(broker->port());
    }
    ~Rig() {
        publisher.reset();
        stamps.reset();
        subscriber.reset();
        velad.reset();
        broker.reset();
        sim.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    int port() const { return broker->port(); }

    std::filesystem::path dir_;
    std::unique_ptr<velasim::Emulator> sim;
    std::unique_ptr<mqttrig::Broker> broker;
    std::unique_ptr<bench::Child> velad;
    std::unique_ptr<mqttrig::Client> subscriber;
    std::unique_ptr<Stamps> stamps;
    std::unique_ptr<mqttrig::Client> publisher;
};

// ---- the figures -------------------------------------------------------------------------

// Waits until the bit topics of the change from `before` to `value` have
// arrived too: the broker and the subscriber are idle again.
void wait_for_bits(Rig &rig, int before, int value) {
    for (int bit = 0; bit < 8; ++bit) {
        if (((before ^ value) >> bit & 1) == 0) continue;
        rig.stamps->wait(std::string(kStateTopic) + "/bit" + std::to_string(bit),
                         (value >> bit & 1) != 0 ? "ON" : "OFF");
    }
}

void latency(const Options &options, Rig &rig, bench::Table &table) {
    LibraryEvents library;
    std::vector<double> via_velad, back_to_back, broker_only, library_only;
    int velad_value = 0;
    long ping = 0;
    const int per_round = std::max(1, options.samples / options.rounds);
    // One change through velad, timed to its byte's arrival. Settled: the
    // next change waits for this one's bit topics too, as each yardstick
    // sample starts with an idle broker; back to back, the next change
    // follows at once and queues behind those (nine messages a change).
    const auto through_velad = [&](std::vector<double> &samples, bool settled) {
        const int before = velad_value;
        velad_value = next_value(velad_value);
        const int64_t start = now_ns();
        rig.sim->set_input_byte(3, velad_value);
        samples.push_back(static_cast<double>(
            rig.stamps->wait(kStateTopic, std::to_string(velad_value)) - start));
        if (settled) wait_for_bits(rig, before, velad_value);
    };
    for (int round = 0; round < options.rounds; ++round) {
        for (int turn = 0; turn < 4; ++turn) {
            const int who = (round + turn) % 4;
            for (int i = 0; i < per_round; ++i) {
                if (who == 0) {
                    through_velad(via_velad, true);
                } else if (who == 3) {
                    // The last change settles, so the next contender starts idle.
                    through_velad(back_to_back, i == per_round - 1);
                } else if (who == 1) {
                    const std::string payload = std::to_string(++ping);
                    const int64_t start = now_ns();
                    rig.publisher->publish(kPingTopic, payload, false, 1, false);
                    broker_only.push_back(
                        static_cast<double>(rig.stamps->wait(kPingTopic, payload) - start));
                } else {
                    library_only.push_back(library.once());
                }
            }
        }
    }
    const Summary velad = bench::summarize(via_velad);
    const Summary velad_b2b = bench::summarize(back_to_back);
    const Summary broker = bench::summarize(broker_only);
    const Summary lib = bench::summarize(library_only);
    Summary sum = broker;
    sum.median = broker.median + lib.median;
    sum.tail = broker.tail + lib.tail;
    table.section("latency: an input change to an MQTT subscriber (velad, then mosquitto)");
    table.add(bench::Row()
                  .figure("   through velad")
                  .value(bench::time_cells(velad))
                  .yardstick("broker + library event, summed")
                  .yard_value(bench::time_cells(sum))
                  .ratio(velad.median / sum.median)
                  .target("<= 1.2"));
    table.add(bench::Row()
                  .figure("   through velad, tails")
                  .yardstick("the same, tails summed")
                  .ratio(velad.tail / sum.tail));
    table.add(bench::Row()
                  .figure("   through velad, back to back")
                  .value(bench::time_cells(velad_b2b))
                  .yardstick("broker + library event, summed")
                  .yard_value(bench::time_cells(sum))
                  .ratio(velad_b2b.median / sum.median));
    table.add(bench::Row()
                  .figure("   (parts of the yardstick)")
                  .yardstick("broker publish->subscriber, QoS 1")
                  .yard_value(bench::time_cells(broker)));
    table.add(bench::Row()
                  .yardstick("library input change->callback")
                  .yard_value(bench::time_cells(lib)));
}

void rate(const Options &options, Rig &rig, bench::Table &table) {
    std::vector<double> velad_rates, pub_rates, offered, changes_published;
    for (int round = 0; round < options.rate_rounds; ++round) {
        // velad: all 8 inputs of port 3 toggling every millisecond, more
        // changes than it can publish one by one (it publishes the latest).
        for (int bit = 0; bit < 8; ++bit) rig.sim->toggle_bit(3, bit, milliseconds(1));
        bench::sleep_ms(200);  // the flow settles
        const long before = rig.stamps->count(kStateTopic);
        const long bytes_before = rig.stamps->count_exact(kStateTopic);
        const size_t reports_before = rig.sim->lines_sent();
        const int64_t start = now_ns();
        bench::sleep_ms(options.rate_window_ms);
        const double seconds = static_cast<double>(now_ns() - start) / 1e9;
        const long published = rig.stamps->count(kStateTopic) - before;
        const long byte_messages = rig.stamps->count_exact(kStateTopic) - bytes_before;
        const auto reports = static_cast<double>(rig.sim->lines_sent() - reports_before);
        offered.push_back(reports / seconds);
        changes_published.push_back(static_cast<double>(byte_messages) / reports);
        for (int bit = 0; bit < 8; ++bit) rig.sim->stop_bit(3, bit);
        velad_rates.push_back(static_cast<double>(published) / seconds);

        // mosquitto_pub -l: one message a line, QoS 1, through the same
        // broker, timed from its start to the last line's arrival.
        const std::string topic = std::string(kFloodTopic) + "/" + std::to_string(round);
        const int64_t pub_start = now_ns();
        {
            bench::Child pub({"sh",
                              "-c",
                              "seq 1 " + std::to_string(options.flood_messages) +
                                  " | mosquitto_pub -h 127.0.0.1 -p " + std::to_string(rig.port()) +
                                  " -q 1 -t " + topic + " -l"});
            rig.stamps->wait(topic, std::to_string(options.flood_messages));
        }
        const double pub_seconds = static_cast<double>(now_ns() - pub_start) / 1e9;
        pub_rates.push_back(static_cast<double>(rig.stamps->count(topic)) / pub_seconds);
    }
    const Summary velad = bench::summarize(velad_rates, bench::Tail::Low);
    const Summary pub = bench::summarize(pub_rates, bench::Tail::Low);
    table.section("rate: state messages a second into the broker, QoS 1");
    table.add(bench::Row().figure("   velad").rates(velad, "msg", "mosquitto_pub -l", pub));
    table.note("rate: velad published the byte of " +
               bench::format_percent(bench::summarize(changes_published).median) +
               " of the board's reports (the rest folded into a later value)");
    table.note("rate: the board sent " +
               bench::format_rate(bench::summarize(offered).median, "reports") +
               " (median of the windows) while velad published");
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    CLI::App app{
        "vela_bench_mqtt: velad's MQTT face beside the broker's and the library's own figures"};
    app.add_flag("--quick", options.quick, "a tenth of the samples: a smoke run");
    options.velad = VELA_BENCH_VELAD;
    app.add_option("--velad", options.velad, "the velad program")->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    if (options.quick) {
        options.samples = 100;
        options.rate_rounds = 1;
        options.rate_window_ms = 1000;
        options.flood_messages = 5000;
    }
    ::signal(SIGPIPE, SIG_IGN);
    try {
        bench::Table table;
        std::fprintf(stderr,
                     "machine: %s, load %s\n",
                     bench::machine_label().c_str(),
                     bench::load_average().c_str());
        Rig rig(options);
        std::fprintf(stderr, "measuring latency...\n");
        latency(options, rig, table);
        std::fprintf(stderr, "measuring rate...\n");
        rate(options, rig, table);
        table.note("ratio = figure / yardstick (medians), measured side by side in this run");
        table.note("load average at the end: " + bench::load_average());
        table.print();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "vela_bench_mqtt: %s\n", error.what());
        return 1;
    }
    return 0;
}
