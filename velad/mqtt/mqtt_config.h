// mqtt_config.h - the `mqtt:` section of velad's configuration file: where
// the broker is, how velad proves who it is, and the topic prefixes.
//
//   mqtt:
//     url: mqtt://127.0.0.1:1883    # or mqtts://HOST:PORT (TLS); the port is optional
//     ca: /etc/ssl/certs/broker-ca.pem     # mqtts only; default: the system's authorities
//     cert: /etc/vela/client.pem           # mqtts only; with key
//     key: /etc/vela/client.key
//     user: vela                           # optional
//     password_file: /etc/vela/mqtt.pass   # its first line; only with user
//     base: vela                           # topic prefix
//     discovery: homeassistant             # Home Assistant's prefix; false: none
//
// Every key is optional. Files named are read (or checked readable) when the
// configuration is read, so that --check-config refuses what a start would.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"

namespace YAML {
class Node;
}

namespace velad {

struct MqttConfig : FaceConfig {
    std::string url = "mqtt://127.0.0.1:1883";  // as written, for the log
    bool tls = false;
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string ca;    // mqtts: a CA file; empty: the system's authorities
    std::string cert;  // mqtts: the client's certificate and key, both or neither
    std::string key;
    std::string user;  // empty: none
    std::string password;
    std::string base = "vela";
    std::string discovery = "homeassistant";  // empty: discovery off
};

// What an `url` says: scheme, host and port, or nothing with *why set.
struct BrokerAddress {
    bool tls = false;
    std::string host;
    int port = 0;
};
std::optional<BrokerAddress> parse_broker_url(std::string_view url, std::string *why);

// Why `prefix` cannot be a topic prefix (empty, a wildcard, an empty level,
// a leading or trailing '/'), or nothing.
std::optional<std::string> topic_prefix_problem(std::string_view prefix);

// The section parser registered for `mqtt:` (face.h).
std::shared_ptr<const FaceConfig> parse_mqtt_section(const YAML::Node &section,
                                                     const ConfigReader &reader,
                                                     const Config &config);

}  // namespace velad
