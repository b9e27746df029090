// http_api.h - the HTTP face's requests: the REST calls on the boards, the
// metrics and the panel's files (http_face.h lists them). The event stream
// and the server's life belong to http_face.cpp.
#pragma once

#include <atomic>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/board_core.h"

namespace httplib {
class Server;
struct Response;
}  // namespace httplib

namespace velad {

// Sets `res` to {"error": MESSAGE} with `status`.
void json_error(httplib::Response &res, int status, std::string_view message);

// The metrics of every board in Prometheus's text format (version 0.0.4):
// vela_link_up, vela_port_value, vela_analog_value, vela_events_total,
// vela_reconnects_total, vela_clients and vela_requests_total.
std::string metrics_text(std::span<const CoreSnapshot> boards);

// One file of the panel, built into velad (http_panel_assets.cpp, made from
// velad/panel/ and Debian's libjs-dygraphs at build time).
struct PanelAsset {
    std::string_view path;  // as requested, e.g. "/panel.js"
    std::string_view content_type;
    std::string_view body;
};
std::span<const PanelAsset> panel_assets();

// The routes of the REST calls, the metrics and the panel. Handlers run on
// httplib's workers and call the cores there; writes are refused (503) once
// `quiescing` is set.
void add_api_routes(httplib::Server &server,
                    const std::vector<BoardCore *> &boards,
                    const std::atomic<bool> &quiescing);

}  // namespace velad
