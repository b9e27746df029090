// Tests of velad's HTTP face: the real velad runs as a child process in front
// of the board emulator (a thread of this process, behind a link path, so
// that it can be unplugged and plugged back in). REST calls go through
// httplib's client; event streams are read from raw sockets, so that a test
// can be a reader that reads slowly or not at all; the metrics are parsed
// here (and checked by promtool when it is installed); HTTPS runs on a
// certificate that the test makes with openssl.
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ser_vela.h"
#include "test_util.h"
#include "vela_sim.h"
#include "velad_rig.h"

using namespace std::chrono_literals;
using Json = nlohmann::json;
using std::string;
using testutil::Clock;
using testutil::elapsed_ms;
using testutil::wait_until;
using veladrig::kLimit;
using veladrig::ScratchDir;
using veladrig::Velad;

namespace {

// Time bounds of the checks; sanitizer builds run several times slower.
#ifdef SER_VELA_SANITIZER_HEAP
constexpr int kSlowdown = 5;
#else
constexpr int kSlowdown = 1;
#endif
// An input change reaches an event stream within this (the panel's promise).
constexpr long kEventLatencyMs = 200 * kSlowdown;

constexpr const char *kToken = "s3cret-token";

// ---------------------------------------------------------------------------
// An event stream read from a raw socket
// ---------------------------------------------------------------------------

struct Event {
    uint64_t id = 0;
    string kind;
    Json data;
    Clock::time_point at;  // when its bytes arrived
};

bool is_port(const Event &e, int port, int value) {
    return e.kind == "port" && e.data["port"] == port && e.data["value"] == value;
}

// GET /api/v1/events on a socket of its own: the response's head, then the
// chunked body decoded into server-sent events. Nothing is read until the
// test asks, so a reader that is never asked is a reader that stopped.
class EventReader {
   public:
    // With `receive_buffer` > 0 the socket's receive buffer is made that
    // small first (the reader then takes little before velad must wait).
    explicit EventReader(int port, int receive_buffer = 0)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (receive_buffer > 0)
            ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "cannot connect to velad's HTTP port " << port;
            return;
        }
        const string request =
            "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
        if (::send(fd_.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()))
            ADD_FAILURE() << "cannot send the request";
    }

    // The response's status; -1 when no head comes within `limit`.
    int status(std::chrono::milliseconds limit = kLimit) {
        const auto deadline = Clock::now() + limit;
        while (status_ < 0 && receive(deadline)) {
        }
        return status_;
    }
    // A response that is not a stream: its body once it has all come.
    string body(std::chrono::milliseconds limit = kLimit) {
        const auto deadline = Clock::now() + limit;
        while ((status_ < 0 || raw_.size() < content_length_) && receive(deadline)) {
        }
        return raw_.substr(0, content_length_);
    }

    // The next event; nothing when none comes within `limit` or the stream ends.
    std::optional<Event> next(std::chrono::milliseconds limit = kLimit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            if (std::optional<Event> event = take_event()) return event;
            if (!receive(deadline)) return std::nullopt;
        }
    }

    // Events up to the first that `match` takes; that one, or nothing.
    std::optional<Event> until(const std::function<bool(const Event &)> &match,
                               std::chrono::milliseconds limit = kLimit,
                               std::vector<Event> *seen = nullptr) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            std::optional<Event> event = next(std::max(left, 0ms));
            if (!event) return std::nullopt;
            if (seen != nullptr) seen->push_back(*event);
            if (match(*event)) return event;
        }
    }

    // Whether velad ends the stream (its last chunk, or a closed socket).
    bool ended(std::chrono::milliseconds limit = kLimit) {
        const auto deadline = Clock::now() + limit;
        while (!ended_ && !last_chunk_) {
            if (!receive(deadline) && !ended_) return false;
        }
        return true;
    }

    // Every id seen so far counted up, one at a time from 1.
    bool ids_count_up() const { return ids_ok_; }

   private:
    bool receive(Clock::time_point deadline) {
        if (ended_) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd pfd{fd_.get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[16384];
        const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
        if (n <= 0) {
            ended_ = true;
            return false;
        }
        arrived_ = Clock::now();
        raw_.append(chunk, static_cast<size_t>(n));
        if (status_ < 0) read_head();
        if (chunked_) decode_chunks();
        return true;
    }

    void read_head() {
        const size_t end = raw_.find("\r\n\r\n");
        if (end == string::npos) return;
        const string head = raw_.substr(0, end);
        raw_.erase(0, end + 4);
        status_ = std::stoi(head.substr(head.find(' ') + 1, 3));
        string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
            return static_cast<char>(std::tolower(c));
        });
        chunked_ = lower.find("transfer-encoding: chunked") != string::npos;
        const size_t length = lower.find("content-length: ");
        if (length != string::npos) content_length_ = std::stoul(lower.substr(length + 16));
    }

    void decode_chunks() {
        for (;;) {
            const size_t line_end = raw_.find("\r\n");
            if (line_end == string::npos) return;
            const size_t size = std::stoul(raw_.substr(0, line_end), nullptr, 16);
            if (raw_.size() < line_end + 2 + size + 2) return;
            text_.append(raw_, line_end + 2, size);
            raw_.erase(0, line_end + 2 + size + 2);
            if (size == 0) last_chunk_ = true;
        }
    }

    std::optional<Event> take_event() {
        for (;;) {
            const size_t end = text_.find("\n\n");
            if (end == string::npos) return std::nullopt;
            const string block = text_.substr(0, end + 1);
            text_.erase(0, end + 2);
            Event event;
            event.at = arrived_;
            for (size_t at = 0; at < block.size();) {
                const size_t eol = block.find('\n', at);
                const string line = block.substr(at, eol - at);
                at = eol + 1;
                if (line.rfind("id: ", 0) == 0) event.id = std::stoull(line.substr(4));
                if (line.rfind("event: ", 0) == 0) event.kind = line.substr(7);
                if (line.rfind("data: ", 0) == 0) event.data = Json::parse(line.substr(6));
            }
            if (event.kind.empty()) continue;  // retry: or a comment
            ids_ok_ = ids_ok_ && event.id == last_id_ + 1;
            last_id_ = event.id;
            return event;
        }
    }

    velasim::UniqueFd fd_;
    string raw_;   // bytes not yet decoded
    string text_;  // the decoded body not yet taken as events
    Clock::time_point arrived_{};
    int status_ = -1;
    bool chunked_ = false;
    size_t content_length_ = 0;
    bool last_chunk_ = false;
    bool ended_ = false;
    uint64_t last_id_ = 0;
    bool ids_ok_ = true;
};

// ---------------------------------------------------------------------------
// The rig: the emulator behind a link, velad with an http: section
// ---------------------------------------------------------------------------

struct Reply {
    int status = -1;
    string type;
    string body;
    Json json() const { return Json::parse(body, nullptr, false); }
};

// What a test adds to the configuration file.
struct RigConfig {
    string board_keys;  // further lines of the board's entry, each indented 4 spaces
    string http_keys = "  listen: 127.0.0.1:0\n";  // the http: section's lines
};

class HttpFaceTest : public ::testing::Test {
   protected:
    void SetUp() override {
        velasim::Options options;
        options.link = dir_.file("board");
        sim = std::make_unique<velasim::Emulator>(options);
        // Known before velad samples them.
        sim->set_analog(0, 0x100);
        sim->set_analog(1, 0x200);
    }

    void TearDown() override {
        if (velad && velad->running()) {
            velad->signal(SIGTERM);
            EXPECT_EQ(velad->wait_exit(kLimit), 0) << velad->log();
        }
        velad.reset();
        sim.reset();
    }

    string config_text(const RigConfig &setup) const {
        return "boards:\n"
               "  bench1:\n"
               "    device: " +
               dir_.file("board") +
               "\n"
               "    listen: [\"tcp:127.0.0.1:0\"]\n"
               "    outputs: [2]\n"
               "    analog: [0, 1]\n"
               "    analog_interval_ms: 50\n"
               "    analog_full_scale: 3.3\n" +
               setup.board_keys + "http:\n" + setup.http_keys;
    }

    // Starts velad and waits until it serves the board over HTTP with the
    // face's reports of port 3 on.
    void start_velad(const RigConfig &setup = {}) {
        const string file = dir_.write("velad.yaml", config_text(setup));
        velad = std::make_unique<Velad>(std::vector<string>{"-c", file});
        const std::optional<string> protocol = velad->wait_log("listening on tcp:127.0.0.1:");
        ASSERT_TRUE(protocol) << velad->log();
        protocol_port = veladrig::port_at_end(*protocol);
        const std::optional<string> http = velad->wait_log("http: listening on ");
        ASSERT_TRUE(http) << velad->log();
        url = http->substr(http->find("http", http->find("on ")));
        port = veladrig::port_at_end(*http);
        ASSERT_TRUE(velad->wait_log("velad: ready")) << velad->log();
        // The board opens in the background: its link may come up before
        // the listeners or after.
        velad->rewind_log();
        ASSERT_TRUE(velad->wait_log("bench1: link up")) << velad->log();
        ASSERT_TRUE(wait_until([&] { return sim->byte_watched(3); }, kLimit))
            << "the face turns the reports of the input port on";
    }

    httplib::Client client() const {
        httplib::Client c(url);
        c.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(kLimit));
        if (!ca_file.empty()) {
            c.set_ca_cert_path(ca_file);
            c.enable_server_certificate_verification(true);
        }
        return c;
    }

    Reply request(const string &method,
                  const string &path,
                  const string &body = "",
                  const string &authorization = "") const {
        httplib::Headers headers;
        if (!authorization.empty()) headers.emplace("Authorization", authorization);
        httplib::Client c = client();
        const httplib::Result result =
            method == "GET" ? c.Get(path, headers) : c.Put(path, headers, body, "text/plain");
        if (!result) {
            ADD_FAILURE() << method << " " << path << ": " << httplib::to_string(result.error());
            return {};
        }
        return {result->status, result->get_header_value("Content-Type"), result->body};
    }

    void unplug_and_wait() {
        sim->unplug();
        ASSERT_TRUE(velad->wait_log("bench1: link down")) << velad->log();
    }
    void plug_and_wait() {
        sim->plug();
        ASSERT_TRUE(velad->wait_log("bench1: link up")) << velad->log();
    }

    ScratchDir dir_;
    std::unique_ptr<velasim::Emulator> sim;
    std::unique_ptr<Velad> velad;
    int protocol_port = 0;
    int port = 0;
    string url;      // http://127.0.0.1:PORT or https://...
    string ca_file;  // for https
};

// ---------------------------------------------------------------------------
// REST calls
// ---------------------------------------------------------------------------

// One step of a script of calls on one velad: what the world does first,
// the call, what it answers, and what the board shows after.
struct Step {
    string name;
    std::function<void(velasim::Emulator &)> before;
    string method;
    string path;
    string body;
    int status;
    string type;      // the start of the Content-Type
    string expected;  // JSON (compared as JSON) or the text itself
    std::function<void(velasim::Emulator &)> after;
};

// Every endpoint's success: what is written reaches the board, what is read
// is the board's, in the forms of the interface.
TEST_F(HttpFaceTest, CallsReadAndWriteTheBoard) {
    ASSERT_NO_FATAL_FAILURE(start_velad());
    // A board-protocol client, counted in the boards list.
    int status = SER_GENERAL_ERROR;
    ser_vela_board *protocol_client =
        ser_vela_open(("tcp://127.0.0.1:" + std::to_string(protocol_port)).c_str(), B9600, &status);
    ASSERT_NE(protocol_client, nullptr) << ser_vela_error_string(status);

    const auto nothing = [](velasim::Emulator &) {};
    // A write has no answer from the board: its latch changes soon after.
    const auto latch_is = [](int value) {
        return [value](velasim::Emulator &s) {
            EXPECT_TRUE(wait_until([&] { return s.latch(2) == value; }, kLimit)) << s.latch(2);
        };
    };
    // The board's state holds the analog samples once velad has taken one.
    const auto sampled = [this](velasim::Emulator &) {
        EXPECT_TRUE(wait_until(
            [&] {
                return request("GET", "/api/v1/boards/bench1").json()["analog"][0]["value"] ==
                       0x100;
            },
            kLimit));
    };
    const string board = "/api/v1/boards/bench1";
    const std::vector<Step> steps = {
        {"list",
         nothing,
         "GET",
         "/api/v1/boards",
         "",
         200,
         "application/json",
         R"([{"name": "bench1", "link": "up", "clients": 1}])",
         nothing},
        {"write_hex", nothing, "PUT", board + "/port/2", "0x5a", 204, "", "", latch_is(0x5a)},
        {"read_output",
         nothing,
         "GET",
         board + "/port/2",
         "",
         200,
         "application/json",
         R"({"value": 90})",
         nothing},
        {"write_decimal_with_line_end",
         nothing,
         "PUT",
         board + "/port/2",
         "17\n",
         204,
         "",
         "",
         latch_is(17)},
        {"write_bit_on", nothing, "PUT", board + "/port/2/bit/7", "1", 204, "", "", latch_is(0x91)},
        {"read_bit_on",
         nothing,
         "GET",
         board + "/port/2/bit/7",
         "",
         200,
         "text/plain",
         "1",
         nothing},
        {"write_bit_off",
         nothing,
         "PUT",
         board + "/port/2/bit/0",
         "0",
         204,
         "",
         "",
         latch_is(0x90)},
        {"read_bit_off",
         nothing,
         "GET",
         board + "/port/2/bit/0",
         "",
         200,
         "text/plain",
         "0",
         nothing},
        {"read_input",
         [](velasim::Emulator &s) { s.set_input_byte(3, 0x3c); },
         "GET",
         board + "/port/3",
         "",
         200,
         "application/json",
         R"({"value": 60})",
         nothing},
        {"read_input_bit",
         nothing,
         "GET",
         board + "/port/3/bit/2",
         "",
         200,
         "text/plain",
         "1",
         nothing},
        {"read_analog",
         [](velasim::Emulator &s) { s.set_analog(1, 0xabc); },
         "GET",
         board + "/analog/1",
         "",
         200,
         "application/json",
         R"({"value": 2748})",
         nothing},
        {"board",
         sampled,
         "GET",
         board,
         "",
         200,
         "application/json",
         R"({"name": "bench1", "link": "up",
             "ports": [
               {"port": 1, "value": null, "buffer": "on", "direction": "in", "type": "analog", "writable": false},
               {"port": 2, "value": 144, "buffer": "on", "direction": "out", "type": "digital", "writable": true},
               {"port": 3, "value": 60, "buffer": "on", "direction": "in", "type": "digital", "writable": false}],
             "analog": [{"channel": 0, "value": 256}, {"channel": 1, "value": 2748}],
             "analog_full_scale": 3.3})",
         nothing},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        step.before(*sim);
        const Reply reply = request(step.method, step.path, step.body);
        EXPECT_EQ(reply.status, step.status) << reply.body;
        EXPECT_EQ(reply.type.rfind(step.type, 0), 0u) << reply.type;
        if (step.type == "application/json") {
            EXPECT_EQ(reply.json(), Json::parse(step.expected));
        } else {
            EXPECT_EQ(reply.body, step.expected);
        }
        step.after(*sim);
    }
    ser_vela_close(protocol_client);

    // The panel's files are served from velad itself.
    const Reply page = request("GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.type.rfind("text/html", 0), 0u);
    EXPECT_NE(page.body.find("<title>velad panel</title>"), string::npos);
    const Reply plots = request("GET", "/dygraph.min.js");
    EXPECT_EQ(plots.status, 200);
    EXPECT_NE(plots.body.find("Dygraph"), string::npos);
}

struct Refusal {
    string name;
    string method;
    string path;
    string body;
    string authorization;
    int status;
    string message;  // a part of the error's text
};

void expect_refusal(const Reply &reply, const Refusal &r) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(reply.status, r.status) << reply.body;
    if (r.status < 300) return;
    EXPECT_EQ(reply.type.rfind("application/json", 0), 0u) << reply.type;
    const Json body = reply.json();
    ASSERT_TRUE(body.is_object() && body.contains("error") && body["error"].is_string())
        << reply.body;
    EXPECT_NE(body["error"].get<string>().find(r.message), string::npos) << reply.body;
}

// Errors, in the order the interface gives them: 401 a missing or wrong
// token, 404 an unknown board, port, bit or channel, 403 a port that takes
// no writes, 400 a bad body, 503 the board down; each {"error": MESSAGE}.
TEST_F(HttpFaceTest, RefusalsComeInTheirOrder) {
    // The token's file ends in whitespace, which is not part of it.
    const string token_file = dir_.write("token", string(kToken) + " \n\n");
    RigConfig setup;
    setup.http_keys = "  listen: 127.0.0.1:0\n  token_file: " + token_file + "\n";
    ASSERT_NO_FATAL_FAILURE(start_velad(setup));
    const string good = string("Bearer ") + kToken;
    const string board = "/api/v1/boards/bench1";
    const std::vector<Refusal> up = {
        {"no_token", "PUT", board + "/port/2", "1", "", 401, "Bearer"},
        {"wrong_token", "PUT", board + "/port/2", "1", "Bearer nope", 401, "Bearer"},
        {"token_with_a_space_more", "PUT", board + "/port/2", "1", good + "x", 401, "Bearer"},
        {"basic_scheme", "PUT", board + "/port/2", "1", "Basic czNjcmV0", 401, "Bearer"},
        {"token_before_unknown_board", "PUT", "/api/v1/boards/nope/port/2", "x", "", 401, "Bearer"},
        {"token_before_bad_body", "PUT", board + "/port/2/bit/1", "2", "", 401, "Bearer"},
        {"good_token", "PUT", board + "/port/2", "0x01", good, 204, ""},
        {"scheme_in_any_case",
         "PUT",
         board + "/port/2",
         "0x02",
         "bearer " + string(kToken),
         204,
         ""},
        {"reads_need_no_token", "GET", board + "/port/2", "", "", 200, ""},
        {"unknown_board", "GET", "/api/v1/boards/nope", "", "", 404, "no board named nope"},
        {"unknown_board_write", "PUT", "/api/v1/boards/nope/port/2", "x", good, 404, "nope"},
        {"port_0", "GET", board + "/port/0", "", "", 404, "no port 0"},
        {"port_4", "GET", board + "/port/4", "", "", 404, "no port 4"},
        {"port_not_a_number", "GET", board + "/port/x", "", "", 404, "no port x"},
        {"port_1_is_analog", "GET", board + "/port/1", "", "", 404, "analog"},
        {"bit_8", "GET", board + "/port/3/bit/8", "", "", 404, "no bit 8"},
        {"bit_of_unknown_port", "GET", board + "/port/5/bit/1", "", "", 404, "no port 5"},
        {"channel_not_configured", "GET", board + "/analog/5", "", "", 404, "channel 5"},
        {"channel_9", "GET", board + "/analog/9", "", "", 404, "channel 9"},
        {"unknown_path", "GET", "/api/v1/nothing", "", "", 404, "nothing at GET /api/v1/nothing"},
        {"unknown_port_before_forbidden", "PUT", board + "/port/9", "junk", good, 404, "no port 9"},
        {"write_to_an_input",
         "PUT",
         board + "/port/3",
         "1",
         good,
         403,
         "not in the board's outputs"},
        {"forbidden_before_bad_body", "PUT", board + "/port/3", "junk", good, 403, "outputs"},
        {"bit_write_to_an_input", "PUT", board + "/port/3/bit/1", "1", good, 403, "outputs"},
        {"body_empty", "PUT", board + "/port/2", "", good, 400, "byte"},
        {"body_300", "PUT", board + "/port/2", "300", good, 400, "byte"},
        {"body_0x1ff", "PUT", board + "/port/2", "0x1ff", good, 400, "byte"},
        {"body_2x", "PUT", board + "/port/2", "2x", good, 400, "byte"},
        {"body_on", "PUT", board + "/port/2", "on", good, 400, "byte"},
        {"body_negative", "PUT", board + "/port/2", "-1", good, 400, "byte"},
        {"body_0x_alone", "PUT", board + "/port/2", "0x", good, 400, "byte"},
        {"body_two_numbers", "PUT", board + "/port/2", "1 2", good, 400, "byte"},
        {"bit_body_2", "PUT", board + "/port/2/bit/1", "2", good, 400, "0 or 1"},
        {"bit_body_on", "PUT", board + "/port/2/bit/1", "on", good, 400, "0 or 1"},
        {"bit_body_empty", "PUT", board + "/port/2/bit/1", "", good, 400, "0 or 1"},
    };
    for (const Refusal &r : up)
        expect_refusal(request(r.method, r.path, r.body, r.authorization), r);
    EXPECT_EQ(sim->latch(2), 0x02) << "only the good writes reached the board";

    ASSERT_NO_FATAL_FAILURE(unplug_and_wait());
    const std::vector<Refusal> down = {
        {"read_while_down", "GET", board + "/port/3", "", "", 503, "down"},
        {"bit_read_while_down", "GET", board + "/port/3/bit/1", "", "", 503, "down"},
        {"analog_while_down", "GET", board + "/analog/0", "", "", 503, "down"},
        {"write_while_down", "PUT", board + "/port/2", "1", good, 503, "down"},
        {"bit_write_while_down", "PUT", board + "/port/2/bit/1", "1", good, 503, "down"},
        {"bad_body_before_down", "PUT", board + "/port/2", "300", good, 400, "byte"},
        {"forbidden_before_down", "PUT", board + "/port/3", "1", good, 403, "outputs"},
        {"token_before_down", "PUT", board + "/port/2", "1", "", 401, "Bearer"},
    };
    for (const Refusal &r : down)
        expect_refusal(request(r.method, r.path, r.body, r.authorization), r);
    // The board's state still answers, with the link down.
    const Reply state = request("GET", board);
    EXPECT_EQ(state.status, 200);
    EXPECT_EQ(state.json()["link"], "down");
    EXPECT_EQ(request("GET", "/api/v1/boards").json()[0]["link"], "down");

    ASSERT_NO_FATAL_FAILURE(plug_and_wait());
    expect_refusal(request("PUT", board + "/port/2", "0x33", good),
                   {"write_after_plug", "", "", "", "", 204, ""});
    EXPECT_TRUE(wait_until([&] { return sim->latch(2) == 0x33; }, kLimit));
}

// ---------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------

struct ConfigCase {
    string name;
    string http_keys;  // the http: section's lines
    int exit_status;
    string message;  // a part of the message (with its FILE:LINE)
};

// --check-config runs every check of a start: the loopback rule, the token
// file, the certificate and key, and the section's keys, each with its line.
TEST_F(HttpFaceTest, ConfigurationIsChecked) {
    const string token = dir_.write("token", string(kToken) + "\n");
    const string blank = dir_.write("blank", " \n\t\n");
    const string file = dir_.file("velad.yaml");
    // The http: section's lines start at line 10 of config_text.
    const std::vector<ConfigCase> cases = {
        {"empty_section_takes_defaults", "", 0, ""},
        {"loopback_without_token", "  listen: 127.0.0.1:8080\n", 0, ""},
        {"ipv6_loopback", "  listen: \"[::1]:8080\"\n", 0, ""},
        {"every_interface_without_token",
         "  listen: 0.0.0.0:8080\n",
         2,
         file +
             ":10: http listen 0.0.0.0:8080 is outside the loopback range and no token_file is set"},
        {"empty_host_without_token",
         "  listen: \":8080\"\n",
         2,
         ":10: http listen :8080 is outside"},
        {"every_interface_with_token",
         "  listen: 0.0.0.0:8080\n  token_file: " + token + "\n",
         0,
         ""},
        {"bad_address", "  listen: localhost\n", 2, ":10: http listen localhost: use HOST:PORT"},
        {"bad_port", "  listen: 127.0.0.1:99999\n", 2, ":10: http listen 127.0.0.1:99999"},
        {"unknown_key",
         "  listen: 127.0.0.1:0\n  tokens: x\n",
         2,
         ":11: unknown key tokens in http"},
        {"missing_token_file",
         "  token_file: " + dir_.file("none") + "\n",
         2,
         ":10: token_file " + dir_.file("none") + ": cannot read it"},
        {"blank_token_file",
         "  token_file: " + blank + "\n",
         2,
         ":10: token_file " + blank + " holds no token"},
        {"tls_without_key",
         "  tls: {cert: " + token + "}\n",
         2,
         ":10: http tls needs both cert and key"},
        {"tls_not_a_certificate",
         "  tls: {cert: " + token + ", key: " + token + "}\n",
         2,
         ":10: cannot load the certificate"},
        {"a_board_listener_address",
         "  listen: 127.0.0.1:7150\n",
         2,
         ":10: http listen 127.0.0.1:7150 is board bench1's listener tcp:127.0.0.1:7150"},
    };
    for (const ConfigCase &c : cases) {
        SCOPED_TRACE(c.name);
        RigConfig setup;
        setup.http_keys = c.http_keys;
        string text = config_text(setup);
        if (c.name == "a_board_listener_address")
            text.replace(text.find("tcp:127.0.0.1:0"), 15, "tcp:127.0.0.1:7150");
        dir_.write("velad.yaml", text);
        Velad check({"--check-config", "-c", file});
        EXPECT_EQ(check.wait_exit(kLimit), c.exit_status) << check.log();
        const string log = check.log();
        if (c.message.empty()) {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_NE(log.find(c.message), string::npos) << log;
        }
    }

    // A start refuses what --check-config refuses, with the same message.
    RigConfig exposed;
    exposed.http_keys = "  listen: 0.0.0.0:0\n";
    dir_.write("velad.yaml", config_text(exposed));
    Velad start({"-c", file});
    EXPECT_EQ(start.wait_exit(kLimit), 2);
    EXPECT_NE(start.log().find("is outside the loopback range and no token_file is set"),
              string::npos);
}

// ---------------------------------------------------------------------------
// The event stream
// ---------------------------------------------------------------------------

// On connect the current state of everything comes first; then every change
// of the board follows, an input change within 200 ms, with ids counting up.
TEST_F(HttpFaceTest, EventsStartWithTheStateThenFollowTheBoard) {
    sim->set_input_byte(3, 0x11);
    ASSERT_NO_FATAL_FAILURE(start_velad());
    ASSERT_EQ(request("PUT", "/api/v1/boards/bench1/port/2", "0x22").status, 204);

    EventReader reader(port);
    ASSERT_EQ(reader.status(), 200);
    std::map<string, Json> state;  // kind + item -> data
    std::vector<Event> first;
    for (int i = 0; i < 5; ++i) {
        std::optional<Event> event = reader.next();
        ASSERT_TRUE(event) << "the current state of 5 items";
        first.push_back(*event);
    }
    const auto has = [&](const string &kind, const Json &fields) {
        return std::any_of(first.begin(), first.end(), [&](const Event &e) {
            if (e.kind != kind || e.data["board"] != "bench1") return false;
            for (const auto &[key, value] : fields.items()) {
                if (e.data[key] != value) return false;
            }
            return true;
        });
    };
    EXPECT_TRUE(has("link", {{"link", "up"}}));
    EXPECT_TRUE(has("port", {{"port", 2}, {"value", 0x22}}));
    EXPECT_TRUE(has("port", {{"port", 3}, {"value", 0x11}}));
    EXPECT_TRUE(has("analog", {{"channel", 0}, {"value", 0x100}}));
    EXPECT_TRUE(has("analog", {{"channel", 1}, {"value", 0x200}}));

    // Input changes: each reaches the stream within 200 ms (the median of
    // five, so that one late wake-up of a busy machine does not decide).
    std::vector<long> latencies;
    for (const int value : {0x01, 0x80, 0xff, 0x00, 0x5a}) {
        const auto changed = Clock::now();
        sim->set_input_byte(3, value);
        const std::optional<Event> event =
            reader.until([&](const Event &e) { return is_port(e, 3, value); });
        ASSERT_TRUE(event) << "port 3 = " << value;
        latencies.push_back(static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(event->at - changed).count()));
    }
    std::sort(latencies.begin(), latencies.end());
    EXPECT_LE(latencies[2], kEventLatencyMs) << "median of " << ::testing::PrintToString(latencies);

    // A write through any face, and the link going down and coming back.
    ASSERT_EQ(request("PUT", "/api/v1/boards/bench1/port/2/bit/0", "1").status, 204);
    EXPECT_TRUE(reader.until([](const Event &e) { return is_port(e, 2, 0x23); }));
    ASSERT_NO_FATAL_FAILURE(unplug_and_wait());
    EXPECT_TRUE(
        reader.until([](const Event &e) { return e.kind == "link" && e.data["link"] == "down"; }));
    sim->set_input_byte(3, 0x66);
    ASSERT_NO_FATAL_FAILURE(plug_and_wait());
    EXPECT_TRUE(
        reader.until([](const Event &e) { return e.kind == "link" && e.data["link"] == "up"; }));
    EXPECT_TRUE(reader.until([](const Event &e) { return is_port(e, 3, 0x66); }))
        << "the input read afresh after the reconnect";
    EXPECT_TRUE(reader.ids_count_up());
}

// A reader that stops reading neither delays another reader nor the board,
// and gets the latest value of each item rather than every change since.
TEST_F(HttpFaceTest, SlowReaderGetsLatestValuesAndDelaysNoOne) {
    ASSERT_NO_FATAL_FAILURE(start_velad());
    EventReader slow(port, 4096);
    ASSERT_EQ(slow.status(), 200);
    EventReader fast(port);
    ASSERT_EQ(fast.status(), 200);
    ASSERT_TRUE(fast.until([](const Event &e) { return is_port(e, 3, 0); })) << "the state first";

    // Changes one after another, each once the fast reader has it: far more
    // events than the slow reader's socket and velad's send buffer hold (a
    // few hundred).
    constexpr int kChanges = 1500;
    std::vector<long> latencies;
    for (int i = 1; i <= kChanges; ++i) {
        const int value = i % 200;
        const auto changed = Clock::now();
        sim->set_input_byte(3, value);
        const std::optional<Event> event =
            fast.until([&](const Event &e) { return e.kind == "port" && e.data["port"] == 3; });
        ASSERT_TRUE(event) << "change " << i;
        ASSERT_EQ(event->data["value"], value) << "the fast reader gets every change, in order";
        latencies.push_back(static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(event->at - changed).count()));
    }
    std::sort(latencies.begin(), latencies.end());
    EXPECT_LE(latencies[latencies.size() / 2], kEventLatencyMs)
        << "median; the slowest took " << latencies.back() << " ms";
    constexpr int kLast = 0xfe;  // a value of its own
    sim->set_input_byte(3, kLast);
    ASSERT_TRUE(fast.until([&](const Event &e) { return is_port(e, 3, kLast); }));
    const auto asked = Clock::now();
    EXPECT_EQ(request("GET", "/api/v1/boards/bench1/port/3").json(), Json({{"value", kLast}}));
    EXPECT_LE(elapsed_ms(asked), 1000 * kSlowdown) << "a request while the slow reader is stuck";

    // The slow reader, reading at last: what it gets ends at the latest
    // value, and far fewer events than changes reached it.
    int port_events = 0;
    const std::optional<Event> last = slow.until([&](const Event &e) {
        if (e.kind == "port" && e.data["port"] == 3) ++port_events;
        return is_port(e, 3, kLast);
    });
    ASSERT_TRUE(last) << "the slow reader gets the latest value";
    EXPECT_LT(port_events, kChanges / 2) << "the slow reader's changes were folded";
    EXPECT_TRUE(slow.ids_count_up());
    EXPECT_TRUE(fast.ids_count_up());
}

// Every stream holds one of velad's workers: their number is bounded, and
// requests are served while all are open.
TEST_F(HttpFaceTest, StreamsAreBoundedAndRequestsStillServed) {
    ASSERT_NO_FATAL_FAILURE(start_velad());
    constexpr int kMaxStreams = 32;
    std::vector<std::unique_ptr<EventReader>> streams;
    for (int i = 0; i < kMaxStreams; ++i) {
        streams.push_back(std::make_unique<EventReader>(port, 4096));
        ASSERT_EQ(streams.back()->status(), 200) << "stream " << i;
    }
    EventReader refused(port);
    ASSERT_EQ(refused.status(), 503);
    EXPECT_NE(refused.body().find("too many event streams"), string::npos);

    const auto asked = Clock::now();
    const Reply metrics = request("GET", "/metrics");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_LE(elapsed_ms(asked), 2000 * kSlowdown);
    EXPECT_NE(metrics.body.find("vela_clients{board=\"bench1\",face=\"http\"} 32"), string::npos);

    // A stream that goes frees its place.
    streams.pop_back();
    EXPECT_TRUE(wait_until([&] { return EventReader(port).status() == 200; }, kLimit))
        << "a new stream once one has closed";
}

// A stop ends every stream, read or not, at once.
TEST_F(HttpFaceTest, StopEndsTheStreams) {
    ASSERT_NO_FATAL_FAILURE(start_velad());
    EventReader stuck(port, 4096);
    ASSERT_EQ(stuck.status(), 200);
    EventReader reader(port);
    ASSERT_EQ(reader.status(), 200);
    for (int i = 1; i <= 500; ++i) sim->set_input_byte(3, i % 256);
    ASSERT_TRUE(reader.until([](const Event &e) { return is_port(e, 3, 500 % 256); }));

    const auto stopped = Clock::now();
    velad->signal(SIGTERM);
    EXPECT_TRUE(reader.ended(kLimit));
    EXPECT_EQ(velad->wait_exit(kLimit), 0) << velad->log();
    EXPECT_LE(elapsed_ms(stopped), 3000 * kSlowdown) << velad->log();
}

// ---------------------------------------------------------------------------
// Metrics
// ---------------------------------------------------------------------------

bool metric_name(std::string_view text, bool label = false) {
    if (text.empty()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool letter =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c == ':' && !label);
        if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

// A sample line "name{label="value",...} number": its series (all but the
// number) and its number; nothing when the line is not of that form.
std::optional<std::pair<string, double>> sample_line(const string &line, string *name) {
    const size_t space = line.rfind(' ');
    if (space == string::npos) return std::nullopt;
    const string series = line.substr(0, space);
    const string number = line.substr(space + 1);
    char *end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    if (number.empty() || *end != '\0') return std::nullopt;
    const size_t brace = series.find('{');
    *name = series.substr(0, brace);
    if (!metric_name(*name)) return std::nullopt;
    if (brace == string::npos) return std::make_pair(series, value);
    if (series.back() != '}') return std::nullopt;
    // label="value", separated by commas
    string labels = series.substr(brace + 1, series.size() - brace - 2);
    while (!labels.empty()) {
        const size_t equals = labels.find("=\"");
        if (equals == string::npos || !metric_name(labels.substr(0, equals), true))
            return std::nullopt;
        const size_t close = labels.find('"', equals + 2);
        if (close == string::npos ||
            labels.substr(equals + 2, close - equals - 2).find('\\') != string::npos)
            return std::nullopt;
        labels.erase(0, close + 1);
        if (!labels.empty() && labels.front() != ',') return std::nullopt;
        if (!labels.empty()) labels.erase(0, 1);
    }
    return std::make_pair(series, value);
}

// The text format, read strictly: every sample's family has its HELP and
// TYPE before it, names and labels are well formed, values are numbers, no
// series comes twice. Series "name{labels}" -> value.
std::map<string, double> parse_metrics(const string &text) {
    std::map<string, double> series;
    std::map<string, string> types;
    std::set<string> helped;
    EXPECT_TRUE(!text.empty() && text.back() == '\n') << "the text ends with a line end";
    std::istringstream lines(text);
    for (string line; std::getline(lines, line);) {
        std::istringstream words(line);
        string hash, keyword, name, rest;
        if (line.rfind("# HELP ", 0) == 0) {
            words >> hash >> keyword >> name >> rest;
            EXPECT_TRUE(metric_name(name) && !rest.empty()) << line;
            EXPECT_TRUE(helped.insert(name).second) << "HELP twice: " << line;
        } else if (line.rfind("# TYPE ", 0) == 0) {
            words >> hash >> keyword >> name >> rest;
            EXPECT_TRUE(rest == "counter" || rest == "gauge") << line;
            EXPECT_TRUE(helped.count(name)) << "TYPE before HELP: " << line;
            EXPECT_TRUE(types.emplace(name, rest).second) << "TYPE twice: " << line;
        } else if (const auto sample = sample_line(line, &name)) {
            EXPECT_TRUE(types.count(name)) << "a sample before its TYPE: " << line;
            EXPECT_TRUE(series.insert(*sample).second) << "twice: " << line;
        } else {
            ADD_FAILURE() << "not a line of the text format: '" << line << "'";
        }
    }
    return series;
}

std::optional<double> value_of(const std::map<string, double> &series, const string &key) {
    const auto found = series.find(key);
    if (found == series.end()) return std::nullopt;
    return found->second;
}

// promtool's own check, where Debian's prometheus is installed: the exit
// status and what it said.
std::optional<std::pair<int, string>> promtool_check(const string &text) {
    if (::access("/usr/bin/promtool", X_OK) != 0) return std::nullopt;
    testutil::ChildProcess promtool({"/usr/bin/promtool", "check", "metrics"},
                                    testutil::current_environment(),
                                    true,
                                    "promtool",
                                    kLimit);
    promtool.write(text);
    promtool.close_input();
    promtool.read_to_end(kLimit);
    string said = promtool.unread_output();
    while (std::optional<string> line = promtool.read_error_line()) said += *line + "\n";
    return std::make_pair(promtool.wait_exit(), said);
}

// The metrics follow the board: link, port values, analog samples, events,
// reconnects, clients of each face and calls by status.
TEST_F(HttpFaceTest, MetricsFollowTheBoard) {
    ASSERT_NO_FATAL_FAILURE(start_velad());
    int status = SER_GENERAL_ERROR;
    ser_vela_board *protocol_client =
        ser_vela_open(("tcp://127.0.0.1:" + std::to_string(protocol_port)).c_str(), B9600, &status);
    ASSERT_NE(protocol_client, nullptr) << ser_vela_error_string(status);
    EventReader stream(port);
    ASSERT_EQ(stream.status(), 200);
    ASSERT_EQ(request("PUT", "/api/v1/boards/bench1/port/2", "0x5a").status, 204);
    for (const int value : {1, 2, 3}) {
        sim->set_input_byte(3, value);
        ASSERT_TRUE(stream.until([&](const Event &e) { return is_port(e, 3, value); }));
    }
    sim->set_analog(1, 4095);
    ASSERT_TRUE(stream.until([](const Event &e) {
        return e.kind == "analog" && e.data["channel"] == 1 && e.data["value"] == 4095;
    }));

    const Reply reply = request("GET", "/metrics");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.type, "text/plain; version=0.0.4; charset=utf-8");
    std::map<string, double> m = parse_metrics(reply.body);
    const string b = "{board=\"bench1\"";
    EXPECT_EQ(value_of(m, "vela_link_up" + b + "}"), 1);
    EXPECT_EQ(value_of(m, "vela_port_value" + b + ",port=\"2\"}"), 0x5a);
    EXPECT_EQ(value_of(m, "vela_port_value" + b + ",port=\"3\"}"), 3);
    EXPECT_EQ(value_of(m, "vela_port_value" + b + ",port=\"1\"}"), std::nullopt)
        << "port 1 is analog";
    EXPECT_EQ(value_of(m, "vela_analog_value" + b + ",channel=\"0\"}"), 0x100);
    EXPECT_EQ(value_of(m, "vela_analog_value" + b + ",channel=\"1\"}"), 4095);
    EXPECT_GE(value_of(m, "vela_events_total" + b + "}").value_or(0), 3);
    EXPECT_EQ(value_of(m, "vela_reconnects_total" + b + "}"), 0);
    EXPECT_EQ(value_of(m, "vela_clients" + b + ",face=\"protocol\"}"), 1);
    EXPECT_EQ(value_of(m, "vela_clients" + b + ",face=\"mqtt\"}"), 0);
    EXPECT_EQ(value_of(m, "vela_clients" + b + ",face=\"http\"}"), 1);
    EXPECT_GE(value_of(m, "vela_requests_total" + b + ",status=\"SER_SUCCESS\"}").value_or(0), 2);
    if (auto promtool = promtool_check(reply.body)) {
        EXPECT_EQ(promtool->first, 0) << promtool->second;
        EXPECT_EQ(promtool->second, "") << "promtool's lint";
    }

    // A loss and a reconnect; a call while the board was down, by its status.
    ser_vela_close(protocol_client);
    ASSERT_NO_FATAL_FAILURE(unplug_and_wait());
    EXPECT_EQ(request("GET", "/api/v1/boards/bench1/port/3").status, 503);
    m = parse_metrics(request("GET", "/metrics").body);
    EXPECT_EQ(value_of(m, "vela_link_up" + b + "}"), 0);
    EXPECT_EQ(value_of(m, "vela_clients" + b + ",face=\"protocol\"}"), 0);
    EXPECT_GE(value_of(m, "vela_requests_total" + b + ",status=\"SER_SERIAL_ERROR\"}").value_or(0),
              1);
    ASSERT_NO_FATAL_FAILURE(plug_and_wait());
    m = parse_metrics(request("GET", "/metrics").body);
    EXPECT_EQ(value_of(m, "vela_link_up" + b + "}"), 1);
    EXPECT_EQ(value_of(m, "vela_reconnects_total" + b + "}"), 1);
}

// ---------------------------------------------------------------------------
// HTTPS
// ---------------------------------------------------------------------------

// Runs openssl to make a self-signed certificate for 127.0.0.1 and its key.
bool make_certificate(const string &cert, const string &key) {
    testutil::ChildProcess openssl({"/usr/bin/openssl",
                                    "req",
                                    "-x509",
                                    "-newkey",
                                    "rsa:2048",
                                    "-nodes",
                                    "-keyout",
                                    key,
                                    "-out",
                                    cert,
                                    "-days",
                                    "2",
                                    "-subj",
                                    "/CN=127.0.0.1",
                                    "-addext",
                                    "subjectAltName=IP:127.0.0.1"},
                                   testutil::current_environment(),
                                   true,
                                   "openssl",
                                   kLimit);
    openssl.read_to_end(kLimit);
    return openssl.wait_exit() == 0;
}

// With tls, velad serves HTTPS on its certificate: calls, writes with the
// token, and the event stream; a plain HTTP request gets no answer, and a
// key that is not the certificate's is refused before a start.
TEST_F(HttpFaceTest, ServesHttpsWithItsCertificate) {
    const string cert = dir_.file("cert.pem");
    const string key = dir_.file("key.pem");
    ASSERT_TRUE(make_certificate(cert, key));
    const string token = dir_.write("token", string(kToken) + "\n");
    RigConfig setup;
    setup.http_keys = "  listen: 127.0.0.1:0\n  token_file: " + token + "\n  tls: {cert: " + cert +
                      ", key: " + key + "}\n";
    ASSERT_NO_FATAL_FAILURE(start_velad(setup));
    ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url;
    ca_file = cert;

    EXPECT_EQ(request("GET", "/api/v1/boards").json()[0]["link"], "up");
    EXPECT_EQ(request("PUT", "/api/v1/boards/bench1/port/2", "0x42").status, 401);
    EXPECT_EQ(
        request("PUT", "/api/v1/boards/bench1/port/2", "0x42", string("Bearer ") + kToken).status,
        204);
    EXPECT_TRUE(wait_until([&] { return sim->latch(2) == 0x42; }, kLimit));

    // The stream over TLS, through httplib's client, up to its first port event.
    httplib::Client tls = client();
    string received;
    const httplib::Result streamed =
        tls.Get("/api/v1/events", [&](const char *data, size_t length) {
            received.append(data, length);
            return received.find("event: port") == string::npos;  // false ends the stream
        });
    EXPECT_NE(received.find("event: link\ndata: {\"board\": \"bench1\", \"link\": \"up\"}"),
              string::npos)
        << received;

    httplib::Client plain("http://127.0.0.1:" + std::to_string(port));
    plain.set_read_timeout(5, 0);
    const httplib::Result refused = plain.Get("/api/v1/boards");
    EXPECT_TRUE(!refused || refused->status != 200) << "plain HTTP on the TLS port";

    // Another key with the same certificate: refused by --check-config.
    const string other_cert = dir_.file("other_cert.pem");
    const string other_key = dir_.file("other_key.pem");
    ASSERT_TRUE(make_certificate(other_cert, other_key));
    setup.http_keys =
        "  listen: 127.0.0.1:0\n  tls: {cert: " + cert + ", key: " + other_key + "}\n";
    const string file = dir_.write("mismatch.yaml", config_text(setup));
    Velad check({"--check-config", "-c", file});
    EXPECT_EQ(check.wait_exit(kLimit), 2);
    EXPECT_NE(check.log().find("does not belong to the certificate"), string::npos) << check.log();
}

}  // namespace
