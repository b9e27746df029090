// http_face.h - velad on the web: a REST interface, a stream of
// server-sent events, Prometheus metrics and a live panel for the browser,
// served on one address (HTTP, or HTTPS with `tls`) by Debian's cpp-httplib.
//
// The `http:` section of the configuration file:
//
//   http:
//     listen: 127.0.0.1:8080           # HOST:PORT; [::1]:8080 for IPv6; the default
//     token_file: /etc/vela/http.token # optional: every write needs "Authorization: Bearer TOKEN"
//     tls: {cert: FILE, key: FILE}     # optional: HTTPS
//
// A listener outside the loopback range without a token is refused (the
// same check at start and with --check-config). Writes reach only the
// ports in a board's `outputs`; its analog channels are its `analog` list.
//
// Endpoints (JSON unless said; errors are {"error": MESSAGE}, checked in the
// order 401 token, 404 unknown board, port, bit or channel, 403 not a
// writable port, 400 bad body, 503 board down):
//   GET /api/v1/boards                        [{"name", "link", "clients"}]
//   GET /api/v1/boards/B                      {"name", "link", "ports": [...], "analog": [...]}
//   GET, PUT /api/v1/boards/B/port/N          {"value": 90}; PUT a byte -> 204
//   GET, PUT /api/v1/boards/B/port/N/bit/K    text/plain 0 or 1; PUT 0 or 1 -> 204
//   GET /api/v1/boards/B/analog/C             {"value": 2048}
//   GET /api/v1/events                        text/event-stream: port, analog, link
//   GET /metrics                              Prometheus text format
//   GET /                                     the panel (assets built into velad)
//
// Threads: httplib's pool of workers (a bounded number of event streams,
// each holding a worker, and a fixed number more for everything else, so
// that requests are served while every stream is open), a listener thread,
// and one thread that keeps the change reports of the boards' inputs on.
// The boards' observers only copy into the event hub (http_events.h).
#pragma once

#include <memory>
#include <string>

#include "core/config.h"
#include "core/face.h"

namespace YAML {
class Node;
}

namespace velad {

// The `http:` section as read and checked.
struct HttpConfig : FaceConfig {
    ListenAddress listen;    // kind Tcp; host without brackets
    std::string token_file;  // empty: no token
    std::string token;       // the file's text without trailing whitespace
    std::string tls_cert;    // both empty, or both set: HTTPS
    std::string tls_key;
    bool tls() const { return !tls_cert.empty(); }
};

// Reads the `http:` section (an empty section takes every default). Throws
// ConfigError through the reader: unknown keys, a bad address, an
// unreadable or empty token file, a certificate and key that do not load
// as a pair, an address that a board's protocol listener uses, and a
// listener outside the loopback range without a token.
std::shared_ptr<const FaceConfig> parse_http_section(const YAML::Node &section,
                                                     const ConfigReader &reader,
                                                     const Config &config);

// The face; built only when the section is present.
std::unique_ptr<Face> make_http_face(const Config &config, Server &server);

}  // namespace velad
