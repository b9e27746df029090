/*
 * Reads the `mqtt:` section into an MqttConfig and checks it. parse_broker_url splits a url into
 * TLS flag, host and port. topic_prefix_problem vets the `base` and `discovery` prefixes.
 * parse_mqtt_section applies both, checks the named files and reports each problem through
 * reader.fail at the offending node. The url is read before ca, cert and key, and user before
 * password_file, because each later key is judged by what the earlier one set.
 */
#include "mqtt/mqtt_config.h"

#include <unistd.h>

#include <yaml-cpp/yaml.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

namespace velad {
namespace {

// The ports a url takes from its scheme when it names none.
constexpr int kMqttPort = 1883;
constexpr int kMqttsPort = 8883;

bool starts_with(std::string_view text, std::string_view prefix) {
    // substr clamps to the text's size, so text shorter than the prefix compares unequal rather
    // than throwing.
    return text.substr(0, prefix.size()) == prefix;
}

// A file's path as the configuration names it: absolute and readable.
std::string readable_file(const YAML::Node &node, const ConfigReader &reader, const char *what) {
    const std::string path = reader.text(node, what);
    // An empty path fails here too, since it has no leading '/'.
    if (path.empty() || path.front() != '/')
        reader.fail(node, std::string(what) + ": " + path + ": give an absolute path");
    // Checked now so that --check-config refuses an unreadable file that a start would also fail
    // on; errno from access() gives the reason.
    if (::access(path.c_str(), R_OK) != 0)
        reader.fail(node,
                    std::string(what) + ": cannot read " + path + ": " + std::strerror(errno));
    return path;
}

// The first line of the password file, without its end.
std::string read_password(const YAML::Node &node, const ConfigReader &reader) {
    const std::string path = readable_file(node, reader, "password_file");
    std::ifstream file(path);
    std::string password;
    // Only the first line counts: an empty first line fails even when later lines hold text.
    if (!file || !std::getline(file, password) || password.empty())
        reader.fail(node, "password_file: " + path + " holds no password on its first line");
    // Drops the '\r' that a file with CRLF line ends leaves at the end of the line.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
}

std::string prefix_key(const YAML::Node &node, const ConfigReader &reader, const char *what) {
    const std::string prefix = reader.text(node, what);
    if (auto problem = topic_prefix_problem(prefix))
        reader.fail(node, std::string(what) + ": " + prefix + ": " + *problem);
    return prefix;
}

}  // namespace

std::optional<BrokerAddress> parse_broker_url(std::string_view url, std::string *why) {
    BrokerAddress address;
    std::string_view rest;
    if (starts_with(url, "mqtt://")) {
        rest = url.substr(7);
        address.port = kMqttPort;
    } else if (starts_with(url, "mqtts://")) {
        rest = url.substr(8);
        address.tls = true;
        address.port = kMqttsPort;
    } else {
        *why = "url " + std::string(url) + ": use mqtt://HOST:PORT or mqtts://HOST:PORT";
        return std::nullopt;
    }
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    std::string_view port_text;
    if (starts_with(rest, "[")) {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos) {
            *why = "url " + std::string(url) + ": no ] after the IPv6 address";
            return std::nullopt;
        }
        // The brackets are stripped; "[]" leaves an empty host, which is refused below.
        address.host = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
        if (!rest.empty() && !starts_with(rest, ":")) {
            *why = "url " + std::string(url) + ": only :PORT may follow the host";
            return std::nullopt;
        }
        if (!rest.empty()) port_text = rest.substr(1);
    } else {
        const size_t colon = rest.find(':');
        address.host = rest.substr(0, colon);
        if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
        // "host:" with nothing after the colon becomes a port text that cannot parse, so it is
        // refused rather than taking the default port.
        if (colon != std::string_view::npos && port_text.empty()) port_text = "x";
    }
    if (address.host.empty() || address.host.find_first_of("/?#@ ") != std::string::npos) {
        *why = "url " + std::string(url) + ": no host, or not a plain host name";
        return std::nullopt;
    }
    if (!port_text.empty()) {
        int port = 0;
        const char *end = port_text.data() + port_text.size();
        // stop != end refuses trailing text such as "1883x"; "-1" parses but fails the range
        // check.
        const auto [stop, error] = std::from_chars(port_text.data(), end, port);
        if (error != std::errc() || stop != end || port < 1 || port > 65535) {
            *why = "url " + std::string(url) + ": the port must be 1 to 65535";
            return std::nullopt;
        }
        address.port = port;
    }
    return address;
}

std::optional<std::string> topic_prefix_problem(std::string_view prefix) {
    // The checks run in order and the first problem found is returned: "vela/" fails on its
    // trailing '/', and "a//b" on its empty level.
    if (prefix.empty()) return "a topic prefix cannot be empty";
    if (prefix.find_first_of("+#") != std::string_view::npos)
        return "a topic prefix cannot hold the wildcards + or #";
    if (prefix.find('\0') != std::string_view::npos) return "a topic prefix cannot hold NUL";
    if (prefix.front() == '/' || prefix.back() == '/' ||
        prefix.find("//") != std::string_view::npos)
        return "a topic prefix cannot start or end with / or have an empty level";
    if (prefix.size() > 200) return "a topic prefix is at most 200 characters";
    return std::nullopt;
}

std::shared_ptr<const FaceConfig> parse_mqtt_section(const YAML::Node &section,
                                                     const ConfigReader &reader,
                                                     const Config &) {
    auto config = std::make_shared<MqttConfig>();
    // A section with no value, `mqtt:` alone, keeps every default in MqttConfig.
    if (section.IsNull()) return config;  // `mqtt:` alone: every default
    reader.expect_keys(section,
                       {"url", "ca", "cert", "key", "user", "password_file", "base", "discovery"},
                       "mqtt");
    if (const YAML::Node url = section["url"]) {
        config->url = reader.text(url, "url");
        std::string why;
        const std::optional<BrokerAddress> address = parse_broker_url(config->url, &why);
        if (!address) reader.fail(url, why);
        config->tls = address->tls;
        config->host = address->host;
        config->port = address->port;
    }
    for (const char *key : {"ca", "cert", "key"}) {
        const YAML::Node node = section[key];
        if (node && !config->tls)
            reader.fail(node, std::string(key) + " needs an mqtts:// url (TLS)");
    }
    if (const YAML::Node ca = section["ca"]) config->ca = readable_file(ca, reader, "ca");
    if (const YAML::Node cert = section["cert"]) config->cert = readable_file(cert, reader, "cert");
    if (const YAML::Node key = section["key"]) config->key = readable_file(key, reader, "key");
    // When exactly one of the two is given, the failure points at the one that is present.
    if (config->cert.empty() != config->key.empty())
        reader.fail(section[config->cert.empty() ? "key" : "cert"],
                    "give both cert and key, or neither");
    if (const YAML::Node user = section["user"]) {
        config->user = reader.text(user, "user");
        if (config->user.empty()) reader.fail(user, "user cannot be empty");
    }
    if (const YAML::Node password = section["password_file"]) {
        // user is read just above, so an empty or absent user refuses a password file.
        if (config->user.empty()) reader.fail(password, "password_file needs a user");
        config->password = read_password(password, reader);
    }
    if (const YAML::Node base = section["base"]) config->base = prefix_key(base, reader, "base");
    if (const YAML::Node discovery = section["discovery"]) {
        const std::string text = reader.text(discovery, "discovery");
        // "true" is refused because it would otherwise be taken as a topic prefix; only "false"
        // turns discovery off.
        if (text == "false") {
            config->discovery.clear();
        } else if (text == "true") {
            reader.fail(discovery, "discovery: give a topic prefix (homeassistant) or false");
        } else {
            config->discovery = prefix_key(discovery, reader, "discovery");
        }
    }
    return config;
}

}  // namespace velad
