/*
 * Serves the REST calls on the boards, the Prometheus metrics and the panel's built-in files
 * through httplib. One Routes object holds the board list and the quiescing flag, and every
 * registered handler shares it. Each handler resolves the path's regex groups through board, port,
 * bit or channel. Those helpers write the 404 themselves and return null or nothing; the handler
 * then calls the core and maps a failed status through call_failed. Writes must also pass writable
 * and stopping before they reach the board. metrics_text builds the exposition text from board
 * snapshots with MetricsWriter.
 */
#include "http/http_api.h"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>

namespace velad {
namespace {

using httplib::Request;
using httplib::Response;
using Json = nlohmann::ordered_json;

constexpr const char *kJsonType = "application/json";
// The content type of Prometheus's text exposition format, version 0.0.4.
constexpr const char *kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

const char *link_text(bool up) { return up ? "up" : "down"; }

void json_reply(Response &res, const Json &body) { res.set_content(body.dump(), kJsonType); }

// Strips spaces, tabs and line ends from both ends, e.g. "  12\r\n" gives "12"; empty or
// all-whitespace text gives an empty view.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n";
    const size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// `text` as a number of [low, high] in plain decimal digits, or nothing.
std::optional<int> small_number(std::string_view text, int low, int high) {
    // Longer text is refused before parsing. "007" still passes as 7, while "+1" and text with
    // trailing characters such as "1a" fail the checks below.
    if (text.empty() || text.size() > 3) return std::nullopt;
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars accepts a leading minus, so "-0" would parse as 0 and pass the range check
    // without the explicit test on the first character.
    if (error != std::errc() || end != text.data() + text.size() || text.front() == '-' ||
        value < low || value > high)
        return std::nullopt;
    return value;
}

// A PUT body for a port: decimal 0 to 255 or 0x00 to 0xff (surrounding
// whitespace, such as a final line end, is left out).
std::optional<int> byte_body(std::string_view body) {
    body = trimmed(body);
    int base = 10;
    // The prefix needs at least one digit after it: "0x" alone stays decimal and then fails the
    // digit check.
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
        base = 16;
        body.remove_prefix(2);
    }
    // Eight digits bound the text, so "0x000000ff" passes as 255 while longer text is refused
    // before parsing.
    if (body.empty() || body.size() > 8) return std::nullopt;
    // from_chars would accept a leading minus in either base; requiring digits only refuses "-1"
    // and any other sign.
    const bool digits_only = std::all_of(body.begin(), body.end(), [&](char c) {
        return base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                          : (c >= '0' && c <= '9');
    });
    if (!digits_only) return std::nullopt;
    int value = 0;
    const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value, base);
    // Values above 255 are refused: "256" and "0x100" fail here. An eight-digit hex value beyond
    // int's range, such as "0xffffffff", fails as out of range from from_chars.
    if (error != std::errc() || end != body.data() + body.size() || value > 255)
        return std::nullopt;
    return value;
}

// Only the exact text 0 or 1 after trimming counts as a bit; "01" or "true" is refused.
std::optional<int> bit_body(std::string_view body) {
    body = trimmed(body);
    if (body == "0") return 0;
    if (body == "1") return 1;
    return std::nullopt;
}

bool listed(const std::vector<int> &list, int number) {
    return std::find(list.begin(), list.end(), number) != list.end();
}

std::string numbers_text(const std::vector<int> &numbers) {
    std::string text;
    // Joins with commas, e.g. {0, 3} gives "0, 3"; an empty list gives empty text.
    for (const int n : numbers) text += (text.empty() ? "" : ", ") + std::to_string(n);
    return text;
}

// A failed call's answer: the board down (503), a board setting that the
// call cannot use, as a protocol client may have changed it (409), no
// answer in time (504), or another failure on the board's line (502).
void call_failed(Response &res, const BoardCore &core, int status) {
    // The link is checked first, so any failed call on a down board answers 503 whatever its
    // status was.
    if (!core.link_up()) return json_error(res, 503, "board " + core.name() + " is down");
    const std::string message = "board " + core.name() + ": " + ser_vela_error_string(status);
    if (status == SER_WRONG_PORTMODE) return json_error(res, 409, message);
    if (status == SER_TIMEOUT) return json_error(res, 504, message);
    json_error(res, 502, message);
}

// ---- what a path names; each sets the 404 itself ---------------------------------

class Routes {
   public:
    // Keeps a reference to the quiescing flag, so the flag's owner must outlive every handler that
    // holds these routes.
    Routes(std::vector<BoardCore *> boards, const std::atomic<bool> &quiescing)
        : boards_(std::move(boards)), quiescing_(quiescing) {}

    static void add(const std::shared_ptr<const Routes> &routes, httplib::Server &server);

   private:
    BoardCore *board(const Request &req, Response &res) const {
        // Group 1 of every board route's regex, e.g. "b1" in /api/v1/boards/b1/port/2; the name is
        // compared exactly with each core in turn.
        const std::string name = req.matches[1];
        for (BoardCore *core : boards_) {
            if (core->name() == name) return core;
        }
        json_error(res, 404, "no board named " + name);
        return nullptr;
    }

    // A digital port of the board (port 1 is analog while `analog` is set).
    static std::optional<int> port(const BoardCore &core, const Request &req, Response &res) {
        const std::string text = req.matches[2];
        // Only numbers from 1 to kPorts are accepted; anything else, a non-number included, gets
        // the 404.
        const std::optional<int> port = small_number(text, 1, kPorts);
        if (!port) {
            json_error(res, 404, "board " + core.name() + " has no port " + text + " (1 to 3)");
        } else if (*port == 1 && !core.config().analog.empty()) {
            json_error(
                res,
                404,
                "port 1 of board " + core.name() + " is analog: read its channels at /analog/C");
            return std::nullopt;
        }
        return port;
    }

    static std::optional<int> bit(const Request &req, Response &res) {
        const std::string text = req.matches[3];
        // Group 3 holds the bit, e.g. "7" in .../port/2/bit/7.
        const std::optional<int> bit = small_number(text, 0, kBits - 1);
        if (!bit) json_error(res, 404, "no bit " + text + " (0 to 7)");
        return bit;
    }

    static std::optional<int> channel(const BoardCore &core, const Request &req, Response &res) {
        const std::string text = req.matches[2];
        const std::optional<int> channel = small_number(text, 0, kChannels - 1);
        // A channel must be in range and also listed in the board's analog configuration. The 404
        // then names the configured channels, e.g. "its channels: 0, 3".
        if (!channel || !listed(core.config().analog, *channel)) {
            const std::vector<int> &analog = core.config().analog;
            json_error(
                res,
                404,
                "board " + core.name() + " has no analog channel " + text + " (" +
                    (analog.empty() ? "none configured" : "its channels: " + numbers_text(analog)) +
                    ")");
            return std::nullopt;
        }
        return channel;
    }

    // Writes go to the ports of `outputs` only, and not while velad stops.
    static bool writable(const BoardCore &core, int port, Response &res) {
        // Only the configured outputs are checked here; the link state and the port's current
        // direction are left to the core call.
        if (listed(core.config().outputs, port)) return true;
        json_error(res,
                   403,
                   "port " + std::to_string(port) + " of board " + core.name() +
                       " takes no writes: it is not in the board's outputs");
        return false;
    }
    bool stopping(Response &res) const {
        if (!quiescing_.load()) return false;
        json_error(res, 503, "velad is stopping");
        return true;
    }

    void boards(const Request &, Response &res) const;
    void board_state(const Request &req, Response &res) const;
    void get_port(const Request &req, Response &res) const;
    void put_port(const Request &req, Response &res) const;
    void get_bit(const Request &req, Response &res) const;
    void put_bit(const Request &req, Response &res) const;
    void get_analog(const Request &req, Response &res) const;
    void metrics(const Request &, Response &res) const;

    const std::vector<BoardCore *> boards_;
    const std::atomic<bool> &quiescing_;
};

void Routes::boards(const Request &, Response &res) const {
    Json list = Json::array();
    // Lists every board with its link state and its count of protocol-face clients only.
    for (const BoardCore *core : boards_)
        list.push_back({{"name", core->name()},
                        {"link", link_text(core->link_up())},
                        {"clients", core->clients(FaceId::protocol)}});
    json_reply(res, list);
}

void Routes::board_state(const Request &req, Response &res) const {
    const BoardCore *core = board(req, res);
    if (core == nullptr) return;
    // Everything in the answer except the writable flags and the full scale comes from this one
    // snapshot rather than from separate calls on the core.
    const CoreSnapshot snap = core->snapshot();
    Json ports = Json::array();
    for (int number = 1; number <= kPorts; ++number) {
        const PortSnapshot &p = snap.ports[static_cast<size_t>(number - 1)];
        // A negative value means not yet known, and an analog port's byte is never shown, so both
        // become null.
        const bool known = p.value >= 0 && !p.analog;
        ports.push_back({{"port", number},
                         {"value", known ? Json(p.value) : Json(nullptr)},
                         {"buffer", p.buffer_enabled ? "on" : "off"},
                         {"direction", p.output ? "out" : "in"},
                         {"type", p.analog ? "analog" : "digital"},
                         {"writable", listed(core->config().outputs, number)}});
    }
    Json analog = Json::array();
    for (const auto &[channel, value] : snap.analog)
        analog.push_back(
            {{"channel", channel}, {"value", value >= 0 ? Json(value) : Json(nullptr)}});
    Json body = {{"name", snap.name},
                 {"link", link_text(snap.link_up)},
                 {"ports", std::move(ports)},
                 {"analog", std::move(analog)}};
    // analog_full_scale appears only when it is configured.
    if (const auto &scale = core->config().analog_full_scale) body["analog_full_scale"] = *scale;
    json_reply(res, body);
}

void Routes::get_port(const Request &req, Response &res) const {
    BoardCore *core = board(req, res);
    if (core == nullptr) return;
    const std::optional<int> number = port(*core, req, res);
    if (!number) return;
    int value = 0;
    // Any status other than SER_SUCCESS becomes an error reply through call_failed; value is used
    // only on success.
    if (const int rc = core->input_byte(*number, value); rc != SER_SUCCESS)
        return call_failed(res, *core, rc);
    json_reply(res, {{"value", value}});
}

void Routes::put_port(const Request &req, Response &res) const {
    BoardCore *core = board(req, res);
    if (core == nullptr) return;
    const std::optional<int> number = port(*core, req, res);
    if (!number || !writable(*core, *number, res)) return;
    const std::optional<int> value = byte_body(req.body);
    if (!value) return json_error(res, 400, "the body must be a byte: 0 to 255, or 0x00 to 0xff");
    // Shutdown is checked last, just before the board call. During stopping, a write with a bad
    // path or body still gets its 404, 403 or 400, and only a valid one gets 503.
    if (stopping(res)) return;
    if (const int rc = core->output_byte(*number, *value); rc != SER_SUCCESS)
        return call_failed(res, *core, rc);
    // 204: the write succeeded and the reply has no body.
    res.status = 204;
}

void Routes::get_bit(const Request &req, Response &res) const {
    BoardCore *core = board(req, res);
    if (core == nullptr) return;
    const std::optional<int> number = port(*core, req, res);
    if (!number) return;
    const std::optional<int> bit_number = bit(req, res);
    if (!bit_number) return;
    int value = 0;
    if (const int rc = core->input_bit(*number, *bit_number, value); rc != SER_SUCCESS)
        return call_failed(res, *core, rc);
    // A bit reads as plain text, with any nonzero value from the core giving "1", unlike the JSON
    // replies of the port and analog reads.
    res.set_content(value != 0 ? "1" : "0", "text/plain");
}

void Routes::put_bit(const Request &req, Response &res) const {
    BoardCore *core = board(req, res);
    if (core == nullptr) return;
    const std::optional<int> number = port(*core, req, res);
    if (!number) return;
    const std::optional<int> bit_number = bit(req, res);
    // Port and bit must both resolve before the output check, so a bad bit on a read-only port
    // answers 404 rather than 403.
    if (!bit_number || !writable(*core, *number, res)) return;
    const std::optional<int> value = bit_body(req.body);
    if (!value) return json_error(res, 400, "the body must be 0 or 1");
    if (stopping(res)) return;
    if (const int rc = core->output_bit(*number, *bit_number, *value); rc != SER_SUCCESS)
        return call_failed(res, *core, rc);
    res.status = 204;
}

void Routes::get_analog(const Request &req, Response &res) const {
    BoardCore *core = board(req, res);
    if (core == nullptr) return;
    const std::optional<int> number = channel(*core, req, res);
    if (!number) return;
    int value = 0;
    if (const int rc = core->input_analog(*number, value); rc != SER_SUCCESS)
        return call_failed(res, *core, rc);
    json_reply(res, {{"value", value}});
}

void Routes::metrics(const Request &, Response &res) const {
    std::vector<CoreSnapshot> snapshots;
    snapshots.reserve(boards_.size());
    // Snapshots are taken one board after another, then formatted together.
    for (const BoardCore *core : boards_) snapshots.push_back(core->snapshot());
    res.set_content(metrics_text(snapshots), kMetricsType);
}

// Every handler shares the routes: they live as long as the server's handlers.
void Routes::add(const std::shared_ptr<const Routes> &routes, httplib::Server &server) {
    using Handler = void (Routes::*)(const Request &, Response &) const;
    // Each handler keeps its own copy of the shared pointer. The routes therefore stay alive as
    // long as any handler stored in the server, after add_api_routes' own pointer is gone.
    const auto bind = [&routes](Handler handler) {
        return [routes, handler](const Request &req, Response &res) {
            ((*routes).*handler)(req, res);
        };
    };
    // Capture groups: 1 is the board name, 2 the port or channel, 3 the bit; [^/]+ keeps each
    // group to one path segment.
    const std::string board = "/api/v1/boards/([^/]+)";
    server.Get("/api/v1/boards", bind(&Routes::boards));
    server.Get(board, bind(&Routes::board_state));
    server.Get(board + "/port/([^/]+)", bind(&Routes::get_port));
    server.Put(board + "/port/([^/]+)", bind(&Routes::put_port));
    server.Get(board + "/port/([^/]+)/bit/([^/]+)", bind(&Routes::get_bit));
    server.Put(board + "/port/([^/]+)/bit/([^/]+)", bind(&Routes::put_bit));
    server.Get(board + "/analog/([^/]+)", bind(&Routes::get_analog));
    server.Get("/metrics", bind(&Routes::metrics));
    for (const PanelAsset &asset : panel_assets()) {
        // Each panel file is sent as built, with no-cache so that a browser revalidates it before
        // reusing a stored copy.
        server.Get(std::string(asset.path), [&asset](const Request &, Response &res) {
            res.set_content(asset.body.data(), asset.body.size(), std::string(asset.content_type));
            res.set_header("Cache-Control", "no-cache");
        });
    }
}

// ---- metrics ----------------------------------------------------------------------

class MetricsWriter {
   public:
    // In the text format a family's HELP and TYPE lines come before its samples, so metrics_text
    // writes each family's header and then every board's samples for it.
    void family(const char *name, const char *type, const char *help) {
        text_ +=
            std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    template <class Value>
    void sample(const char *name, const std::string &labels, Value value) {
        // One sample line, e.g. vela_link_up{board="b1"} 1; the labels arrive already joined.
        text_ += std::string(name) + "{" + labels + "} " + std::to_string(value) + "\n";
    }
    // Moves the text out, leaving the writer's buffer in a moved-from state.
    std::string take() { return std::move(text_); }

   private:
    std::string text_;
};

std::string board_label(const CoreSnapshot &board) { return "board=\"" + board.name + "\""; }

}  // namespace

void json_error(httplib::Response &res, int status, std::string_view message) {
    res.status = status;
    res.set_content(Json{{"error", message}}.dump(), kJsonType);
}

std::string metrics_text(std::span<const CoreSnapshot> boards) {
    MetricsWriter out;
    out.family("vela_link_up", "gauge", "Whether the board's link is up (1) or down (0).");
    for (const CoreSnapshot &b : boards)
        out.sample("vela_link_up", board_label(b), b.link_up ? 1 : 0);
    out.family("vela_port_value", "gauge", "The byte of a digital port, as last known.");
    for (const CoreSnapshot &b : boards) {
        // Ports are labelled from 1, so the first entry is port="1". Unknown values and analog
        // ports are left out rather than given a placeholder.
        for (size_t i = 0; i < b.ports.size(); ++i) {
            const PortSnapshot &p = b.ports[i];
            if (p.value < 0 || p.analog) continue;
            out.sample("vela_port_value",
                       board_label(b) + ",port=\"" + std::to_string(i + 1) + "\"",
                       p.value);
        }
    }
    out.family("vela_analog_value", "gauge", "The last sample of an analog channel (0 to 4095).");
    for (const CoreSnapshot &b : boards) {
        for (const auto &[channel, value] : b.analog) {
            // Channels with no sample yet are left out.
            if (value < 0) continue;
            out.sample("vela_analog_value",
                       board_label(b) + ",channel=\"" + std::to_string(channel) + "\"",
                       value);
        }
    }
    out.family("vela_events_total", "counter", "Change reports received from the board.");
    for (const CoreSnapshot &b : boards)
        out.sample("vela_events_total", board_label(b), b.events_total);
    out.family("vela_reconnects_total", "counter", "Links restored after a loss.");
    for (const CoreSnapshot &b : boards)
        out.sample("vela_reconnects_total", board_label(b), b.reconnects_total);
    out.family(
        "vela_clients", "gauge", "Clients of the board, by face (http: open event streams).");
    for (const CoreSnapshot &b : boards) {
        // Every face gets a sample for every board, zero counts included, labelled by
        // face_id_name.
        for (int face = 0; face < kFaceIds; ++face)
            out.sample("vela_clients",
                       board_label(b) + ",face=\"" + face_id_name(static_cast<FaceId>(face)) + "\"",
                       b.clients[static_cast<size_t>(face)]);
    }
    out.family("vela_requests_total", "counter", "Calls to the board, by the library's status.");
    for (const CoreSnapshot &b : boards) {
        // One counter per status the board has recorded, labelled by status_name.
        for (const auto &[status, count] : b.requests_by_status)
            out.sample("vela_requests_total",
                       board_label(b) + ",status=\"" + status_name(status) + "\"",
                       count);
    }
    return out.take();
}

void add_api_routes(httplib::Server &server,
                    const std::vector<BoardCore *> &boards,
                    const std::atomic<bool> &quiescing) {
    // The boards vector is copied into the shared Routes; the quiescing flag is held by reference.
    Routes::add(std::make_shared<const Routes>(boards, quiescing), server);
}

}  // namespace velad
