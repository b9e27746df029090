/*
 * Turns either a YAML file or the command-line flags into a Config of boards, listeners, an
 * optional socket group and face sections, throwing ConfigError with "file:line: message" (or
 * "velad: message") at the first problem. FileParser walks the file top-down, each reader method
 * checking its node through a ConfigReader whose fail calls always throw, so code after a failed
 * check is never reached. The listener rules (no duplicate listener across all boards,
 * loopback-only unless the board is public) are shared by both forms through listener_problem and
 * one ListenerChecks per load.
 */
#include "core/config.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <yaml-cpp/yaml.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>

#include "core/face.h"

namespace velad {
namespace {

// The only baud rates accepted, in the file and in --baud alike.
constexpr int kBauds[] = {1200, 2400, 4800, 9600, 19200, 38400};
// One byte of sun_path is kept for the terminating NUL, so a unix: path may use the rest.
constexpr size_t kMaxSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;
// A device must be an absolute path or begin with one of these, checked as plain prefixes.
constexpr std::string_view kDeviceSchemes[] = {"tcp://", "rfc2217://", "unix://"};

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Decimal (with an optional sign) or 0x hexadecimal, the whole text.
std::optional<long> whole_number(std::string_view text) {
    // Examples: "0x1F" gives 31, "+7" gives 7, "-3" gives -3, while "12a", "" and "0x" give
    // nothing because from_chars must consume the whole remaining text.
    int base = 10;
    if (starts_with(text, "0x") || starts_with(text, "0X")) {
        base = 16;
        text.remove_prefix(2);
    } else if (starts_with(text, "+")) {
        text.remove_prefix(1);
    }
    long value = 0;
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, base);
    if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
    // from_chars accepts a minus sign even in base 16, so "0x-5" would otherwise parse as -5.
    if (base == 16 && !text.empty() && text.front() == '-') return std::nullopt;
    return value;
}

std::string range_text(long low, long high) {
    return std::to_string(low) + " to " + std::to_string(high);
}

// Why a device cannot be opened as written, or nothing.
std::optional<std::string> device_problem(const std::string &device) {
    // Only the form is checked; whether the path or address exists is not.
    if (device.empty()) return "device is empty";
    if (device.front() == '/') return std::nullopt;
    for (std::string_view scheme : kDeviceSchemes) {
        if (starts_with(device, scheme)) return std::nullopt;
    }
    return "device " + device +
           " is neither an absolute path nor a tcp://, rfc2217:// or unix:// address";
}

bool valid_baud(long baud) {
    return std::find(std::begin(kBauds), std::end(kBauds), baud) != std::end(kBauds);
}

// Everything about one board that does not depend on its neighbours. `fail`
// reports at a line (0 in the flag form).
struct ListenerChecks {
    std::map<std::string, int> seen;  // listener key -> line of its first use
};

std::string listener_key(const ListenAddress &address) {
    // The key folds the host's case so "tcp:LocalHost:80" and "tcp:localhost:80" collide; the port
    // is already normalised by parse_listen_address, so ":080" and ":80" collide too.
    if (address.kind == ListenAddress::Kind::Unix) return "unix:" + address.path;
    std::string host = address.host;
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) {
        return static_cast<char>(std::tolower(c));
    });
    return "tcp:" + host + ":" + address.port;
}

// The rules of one listener: not used twice, and outside the loopback range
// only on a public board. Returns the problem, or nothing.
std::optional<std::string> listener_problem(const ListenAddress &address,
                                            const BoardConfig &board,
                                            ListenerChecks &checks) {
    const std::string key = listener_key(address);
    // emplace keeps the first line seen for a key, so a second use names where the first one was;
    // a line of 0 means no line is known and none is printed.
    const auto [first, fresh] = checks.seen.emplace(key, address.line);
    if (!fresh)
        return "listener " + address.text + " is used twice" +
               (first->second > 0 ? " (first on line " + std::to_string(first->second) + ")"
                                  : std::string());
    // Unix sockets and public boards skip the loopback rule; the duplicate check above still
    // applies to them.
    if (address.kind == ListenAddress::Kind::Unix || board.is_public) return std::nullopt;
    std::string why;
    // Resolves the host by name, so a name that does not resolve is reported with the resolver's
    // message rather than taken as remote.
    const std::optional<bool> loopback = host_is_loopback(address.host, &why);
    if (!loopback) return "listener " + address.text + ": " + why;
    if (!*loopback)
        return "listener " + address.text +
               " is outside the loopback range; the board protocol has no authentication, so "
               "serve remote programs through a unix socket and SSH, or set public: true on the "
               "board";
    return std::nullopt;
}

// ---- the file --------------------------------------------------------------------

class FileParser {
   public:
    explicit FileParser(const std::string &path) : reader_(path) {}

    Config parse() {
        YAML::Node root;
        try {
            // A parse error is turned into a line-numbered ConfigError; YAML marks count lines
            // from 0, hence the +1.
            root = YAML::LoadFile(reader_.file());
        } catch (const YAML::BadFile &) {
            throw ConfigError(reader_.file() + ": cannot read the file: " + std::strerror(errno));
        } catch (const YAML::ParserException &error) {
            reader_.fail_at_line(error.mark.line + 1, error.msg);
        }
        Config config;
        config.file = reader_.file();
        // An empty file loads as an undefined or null node, which would otherwise fail later with
        // a less helpful "must be a mapping".
        if (!root.IsDefined() || root.IsNull())
            reader_.fail_at_line(1, "the file is empty: it needs a boards: mapping");
        reader_.expect_map(root, "the file's top level");
        check_top_keys(root);
        if (!root["boards"]) reader_.fail_at_line(1, "missing key boards");
        // Boards are read before the face sections, so each face parser receives a config that
        // already holds every board.
        read_boards(root["boards"], config);
        if (const YAML::Node group = root["socket_group"]) read_group(group, config);
        read_face_sections(root, config);
        return config;
    }

   private:
    void check_top_keys(const YAML::Node &root) const {
        // The allowed keys are the fixed two plus one section per face kind; the error lists them
        // sorted, as std::set orders them.
        std::set<std::string, std::less<>> known = {"boards", "socket_group"};
        for (const FaceKind &kind : face_kinds()) known.emplace(kind.section);
        std::set<std::string> seen;
        for (const auto &entry : root) {
            const std::string key = reader_.text(entry.first, "a key");
            if (!seen.insert(key).second) reader_.fail(entry.first, "key " + key + " given twice");
            if (known.count(key) == 0) {
                std::string names;
                for (const std::string &name : known) names += (names.empty() ? "" : ", ") + name;
                reader_.fail(entry.first, "unknown key " + key + " (known: " + names + ")");
            }
        }
    }

    void read_group(const YAML::Node &node, Config &config) const {
        config.socket_group_name = reader_.text(node, "socket_group");
        // A missing group fails here, and fail throws, so found is never null when gr_gid is read.
        const group *found = ::getgrnam(config.socket_group_name.c_str());
        if (found == nullptr)
            reader_.fail(node, "socket_group: no group named " + config.socket_group_name);
        config.socket_group = found->gr_gid;
    }

    void read_boards(const YAML::Node &boards, Config &config) {
        reader_.expect_map(boards, "boards");
        if (boards.size() == 0) reader_.fail(boards, "boards: no board given");
        std::set<std::string> names;
        for (const auto &entry : boards) {
            BoardConfig board;
            board.name = reader_.text(entry.first, "a board's name");
            board.line = ConfigReader::line_of(entry.first);
            if (!valid_board_name(board.name))
                reader_.fail(
                    entry.first,
                    "board name " + board.name + ": only letters, digits, _ and - are allowed");
            // Board names must be unique; the check runs before read_board, so a duplicate is
            // reported even if its body is also wrong.
            if (!names.insert(board.name).second)
                reader_.fail(entry.first, "board " + board.name + " given twice");
            read_board(entry.second, board);
            // Two owners of one board would lock each other out for ever.
            for (const BoardConfig &earlier : config.boards) {
                // Devices are compared as exact strings; the board's own checks have already run,
                // so node["device"] exists here.
                if (earlier.device == board.device)
                    reader_.fail(entry.second["device"],
                                 "device " + board.device + " is board " + earlier.name + "'s too");
            }
            config.boards.push_back(std::move(board));
        }
    }

    void read_board(const YAML::Node &node, BoardConfig &board) {
        const std::string where = "board " + board.name;
        // Every key of the board is checked by expect_keys before any value is read, so a misspelt
        // key fails before its neighbours' values do.
        if (!node.IsMap()) reader_.fail_at_line(board.line, where + " must be a mapping");
        reader_.expect_keys(node,
                            {"device",
                             "baud",
                             "listen",
                             "initial",
                             "safe",
                             "max_clients",
                             "public",
                             "inputs",
                             "outputs",
                             "analog",
                             "analog_interval_ms",
                             "analog_deadband",
                             "analog_full_scale"},
                            where);
        if (!node["device"]) reader_.fail_at_line(board.line, where + ": missing key device");
        board.device = reader_.text(node["device"], "device");
        if (auto problem = device_problem(board.device)) reader_.fail(node["device"], *problem);
        if (const YAML::Node baud = node["baud"]) {
            // The wide range only rejects non-numbers and absurd values first; valid_baud then
            // narrows to the listed rates, so 0x2580 (9600) passes.
            const long value = reader_.integer(baud, "baud", 1, 1'000'000);
            if (!valid_baud(value))
                reader_.fail(baud,
                             "baud " + std::to_string(value) +
                                 ": use 1200, 2400, 4800, 9600, 19200 or 38400");
            board.baud = static_cast<int>(value);
        }
        if (const YAML::Node max = node["max_clients"])
            board.max_clients = static_cast<int>(reader_.integer(max, "max_clients", 1, 1024));
        if (const YAML::Node is_public = node["public"])
            board.is_public = reader_.boolean(is_public, "public");
        read_port_values(node["initial"], "initial", board.initial);
        read_port_values(node["safe"], "safe", board.safe);
        read_numbers(node["inputs"], "inputs", 1, 3, board.inputs);
        read_numbers(node["outputs"], "outputs", 1, 3, board.outputs);
        read_numbers(node["analog"], "analog", 0, 7, board.analog);
        if (const YAML::Node interval = node["analog_interval_ms"])
            board.analog_interval_ms =
                static_cast<int>(reader_.integer(interval, "analog_interval_ms", 10, 3'600'000));
        if (const YAML::Node deadband = node["analog_deadband"])
            board.analog_deadband =
                static_cast<int>(reader_.integer(deadband, "analog_deadband", 0, 4095));
        if (const YAML::Node scale = node["analog_full_scale"])
            board.analog_full_scale = reader_.number(scale, "analog_full_scale", 1e-6, 1e6);
        // Runs only after inputs, outputs, initial and analog have all been read, since it
        // compares them.
        check_port_lists(node, board);
        // Listeners come last so that is_public is already set when listener_problem looks at it.
        read_listeners(node["listen"], board);
    }

    // A mapping of port (1 to 3) to byte (0 to 255).
    void read_port_values(const YAML::Node &node,
                          const std::string &what,
                          std::map<int, int> &values) const {
        // An absent or empty key leaves the map as it was.
        if (!node || node.IsNull()) return;
        reader_.expect_map(node, what);
        for (const auto &entry : node) {
            const int port = static_cast<int>(reader_.integer(entry.first, what + " port", 1, 3));
            const int value =
                static_cast<int>(reader_.integer(entry.second, what + " value", 0, 255));
            // Duplicates are found after conversion, so keys "1" and "0x1" both name port 1 and
            // are rejected as given twice.
            if (!values.emplace(port, value).second)
                reader_.fail(entry.first, what + ": port " + std::to_string(port) + " given twice");
        }
    }

    void read_numbers(const YAML::Node &node,
                      const std::string &what,
                      long low,
                      long high,
                      std::vector<int> &numbers) const {
        if (!node || node.IsNull()) return;
        // A single scalar is refused here, unlike listen, which takes one value or a list.
        if (!node.IsSequence()) reader_.fail(node, what + " must be a list, e.g. [2]");
        for (const YAML::Node &item : node) {
            const int number = static_cast<int>(reader_.integer(item, what, low, high));
            // As with port values, [2, 0x2] counts as 2 given twice.
            if (std::find(numbers.begin(), numbers.end(), number) != numbers.end())
                reader_.fail(item, what + ": " + std::to_string(number) + " given twice");
            numbers.push_back(number);
        }
    }

    // A port in two of inputs and outputs (`initial` counting as outputs),
    // or port 1 in either while its analog side is used.
    void check_port_lists(const YAML::Node &node, const BoardConfig &board) const {
        // Finds the line of a port inside a list or the keys of a mapping by parsing each entry
        // again with whole_number, falling back to the board's own line when the key is absent or
        // the port is not found.
        const auto line_of_port = [&](const char *key, int port) {
            const YAML::Node list = node[key];
            if (list.IsSequence()) {
                for (const YAML::Node &item : list) {
                    if (whole_number(item.Scalar()) == port) return ConfigReader::line_of(item);
                }
            } else if (list.IsMap()) {
                for (const auto &entry : list) {
                    if (whole_number(entry.first.Scalar()) == port)
                        return ConfigReader::line_of(entry.first);
                }
            }
            return board.line;
        };
        const auto listed = [](const std::vector<int> &list, int port) {
            return std::find(list.begin(), list.end(), port) != list.end();
        };
        for (int port = 1; port <= 3; ++port) {
            const bool input = listed(board.inputs, port);
            const bool output = listed(board.outputs, port);
            const bool initial = board.initial.count(port) != 0;
            const std::string name = "port " + std::to_string(port);
            // A port in initial counts as an output, so inputs [2] with initial {2: 0} fails just
            // like outputs [2].
            if (input && (output || initial)) {
                const char *other = output ? "outputs" : "initial";
                // The later of the two lines is reported, pointing at the entry that created the
                // conflict.
                reader_.fail_at_line(
                    std::max(line_of_port("inputs", port), line_of_port(other, port)),
                    name + " is in both inputs and " + other + " (initial makes a port an output)");
            }
            // Any analog channel makes port 1 analog, so port 1 may be in none of inputs, outputs
            // or initial; with several, inputs is named first, then outputs.
            if (port == 1 && !board.analog.empty() && (input || output || initial)) {
                const char *list = input ? "inputs" : output ? "outputs" : "initial";
                reader_.fail_at_line(line_of_port(list, port),
                                     "port 1 is in " + std::string(list) +
                                         ", but analog is set: port 1 is then analog");
            }
        }
    }

    void read_listeners(const YAML::Node &node, BoardConfig &board) {
        if (!node || node.IsNull()) return;
        std::vector<YAML::Node> items;
        // Accepts either one listener as a scalar or a list of them.
        if (node.IsSequence()) {
            for (const YAML::Node &item : node) items.push_back(item);
        } else {
            items.push_back(node);
        }
        for (const YAML::Node &item : items) {
            const std::string text = reader_.text(item, "a listener");
            std::string why;
            std::optional<ListenAddress> address = parse_listen_address(text, &why);
            if (!address) reader_.fail(item, why);
            // The line is set before the duplicate check so that a later duplicate can cite it.
            address->line = ConfigReader::line_of(item);
            // listeners_ lives for the whole parse, so the same listener on two different boards
            // is also caught.
            if (auto problem = listener_problem(*address, board, listeners_))
                reader_.fail(item, *problem);
            board.listen.push_back(std::move(*address));
        }
    }

    void read_face_sections(const YAML::Node &root, Config &config) const {
        for (const FaceKind &kind : face_kinds()) {
            const YAML::Node section = root[std::string(kind.section)];
            if (!section) continue;
            // Each present section is handed to its face kind's parser, keyed by section name;
            // absent sections produce no entry.
            config.faces.emplace(std::string(kind.section), kind.parse(section, reader_, config));
        }
    }

    // Holds the file name used in every error message.
    ConfigReader reader_;
    ListenerChecks listeners_;
};

}  // namespace

// ---- listeners and names ------------------------------------------------------------

std::optional<ListenAddress> parse_listen_address(std::string_view text, std::string *why) {
    // why must point to a string; it is written only when nothing is returned.
    ListenAddress address;
    address.text = text;
    if (starts_with(text, "unix:")) {
        address.kind = ListenAddress::Kind::Unix;
        // The path is everything after "unix:", taken as is; "unix:/run/velad.sock" gives
        // "/run/velad.sock".
        address.path = text.substr(5);
        if (address.path.empty() || address.path.front() != '/') {
            *why = "listener " + address.text + ": the socket's path must be absolute";
            return std::nullopt;
        }
        if (address.path.size() > kMaxSocketPath) {
            *why = "listener " + address.text + ": the socket's path is longer than " +
                   std::to_string(kMaxSocketPath) + " bytes";
            return std::nullopt;
        }
        return address;
    }
    if (!starts_with(text, "tcp:")) {
        *why = "listener " + address.text + ": use tcp:HOST:PORT or unix:PATH";
        return std::nullopt;
    }
    std::string_view rest = text.substr(4);
    std::string_view host;
    // Bracketed form, e.g. "tcp:[::1]:7000" gives host "::1" and rest ":7000"; anything other than
    // a colon after the bracket clears rest, so the port check below fails.
    if (starts_with(rest, "[")) {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos) {
            *why = "listener " + address.text + ": no ] after the IPv6 address";
            return std::nullopt;
        }
        host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!starts_with(rest, ":")) rest = {};
    } else {
        // The last colon splits host from port; "tcp::7000" gives an empty host (every interface),
        // and "tcp:host" with no colon clears rest and fails below.
        const size_t colon = rest.rfind(':');
        if (colon == std::string_view::npos) rest = {};
        host = rest.substr(0, colon == std::string_view::npos ? 0 : colon);
        // A colon left in the host means an unbracketed IPv6 address such as "tcp:::1:7000".
        if (host.find(':') != std::string_view::npos) {
            *why = "listener " + address.text + ": write an IPv6 address in brackets, [::1]";
            return std::nullopt;
        }
        if (colon != std::string_view::npos) rest = rest.substr(colon);
    }
    // rest is the colon plus one to five digits; the digit test keeps signs and "0x" out of
    // whole_number, and ports 0 to 65535 pass.
    const std::optional<long> port =
        rest.size() > 1 && rest.size() <= 6 &&
                rest.find_first_not_of("0123456789", 1) == std::string_view::npos
            ? whole_number(rest.substr(1))
            : std::nullopt;
    if (!port || *port > 65535) {
        *why = "listener " + address.text + ": use tcp:HOST:PORT with a port of 0 to 65535";
        return std::nullopt;
    }
    address.host = host;
    // The port is stored normalised, so ":0080" is kept as "80".
    address.port = std::to_string(*port);
    return address;
}

std::optional<bool> host_is_loopback(const std::string &host, std::string *why) {
    // An empty host binds every interface, which is not loopback.
    if (host.empty()) return false;  // every interface
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
        *why = "cannot resolve " + host + ": " + ::gai_strerror(rc);
        return std::nullopt;
    }
    bool loopback = true;
    for (const addrinfo *ai = found; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            const auto *v4 = reinterpret_cast<const sockaddr_in *>(ai->ai_addr);
            // The top byte of the address in host order is its first octet, e.g. 127 for
            // 127.0.0.1.
            loopback = loopback && (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
        } else if (ai->ai_family == AF_INET6) {
            const in6_addr &v6 = reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr)->sin6_addr;
            // In a v4-mapped address (::ffff:a.b.c.d) byte 12 is the IPv4 address's first octet.
            const bool mapped_loopback = IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
            loopback = loopback && (IN6_IS_ADDR_LOOPBACK(&v6) || mapped_loopback);
        } else {
            loopback = false;
        }
    }
    ::freeaddrinfo(found);
    return loopback;
}

bool valid_board_name(std::string_view name) {
    // At most 64 ASCII letters, digits, _ or -; the empty name is refused.
    if (name.empty() || name.size() > 64) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

// Configured outputs in their order, then each port of initial not already listed, in rising port
// order: outputs [3] with initial {1: 0, 3: 255} gives [3, 1].
std::vector<int> BoardConfig::output_ports() const {
    std::vector<int> ports = outputs;
    for (const auto &entry : initial) {
        if (std::find(ports.begin(), ports.end(), entry.first) == ports.end())
            ports.push_back(entry.first);
    }
    return ports;
}

// Linear search by exact name; the pointer refers into boards and stays valid only while that
// vector is not changed.
const BoardConfig *Config::board(std::string_view name) const {
    for (const BoardConfig &board : boards) {
        if (board.name == name) return &board;
    }
    return nullptr;
}

// ---- the reader ---------------------------------------------------------------------

int ConfigReader::line_of(const YAML::Node &node) {
    const int line = node.Mark().line;
    return line >= 0 ? line + 1 : 1;
}

void ConfigReader::fail(const YAML::Node &at, std::string_view what) const {
    fail_at_line(line_of(at), what);
}

void ConfigReader::fail_at_line(int line, std::string_view what) const {
    // Always throws; callers rely on this to stop at the first problem.
    throw ConfigError(file_ + ":" + std::to_string(line) + ": " + std::string(what));
}

void ConfigReader::expect_map(const YAML::Node &node, std::string_view what) const {
    if (!node.IsMap()) fail(node, std::string(what) + " must be a mapping");
}

void ConfigReader::expect_keys(const YAML::Node &map,
                               std::initializer_list<std::string_view> allowed,
                               std::string_view where) const {
    expect_map(map, where);
    std::set<std::string> seen;
    for (const auto &entry : map) {
        const std::string key = text(entry.first, "a key");
        // For each key the unknown check comes before the duplicate check, so a repeated unknown
        // key is reported as unknown.
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
            fail(entry.first, "unknown key " + key + " in " + std::string(where));
        if (!seen.insert(key).second)
            fail(entry.first, "key " + key + " given twice in " + std::string(where));
    }
}

std::string ConfigReader::text(const YAML::Node &node, std::string_view what) const {
    if (!node.IsScalar()) fail(node, std::string(what) + " must be a single value");
    // The scalar is returned as written, without trimming or case folding.
    return node.Scalar();
}

long ConfigReader::integer(const YAML::Node &node,
                           std::string_view what,
                           long low,
                           long high) const {
    const std::string value = text(node, what);
    const std::optional<long> number = whole_number(value);
    // Values outside the range are quoted as written, e.g. "inputs: 0x4 is out of range (1 to 3)".
    if (!number)
        fail(node, std::string(what) + ": " + value + " is not a whole number (decimal or 0x hex)");
    if (*number < low || *number > high)
        fail(node,
             std::string(what) + ": " + value + " is out of range (" + range_text(low, high) + ")");
    return *number;
}

double ConfigReader::number(const YAML::Node &node,
                            std::string_view what,
                            double low,
                            double high) const {
    const std::string value = text(node, what);
    double number = 0;
    const char *end = value.data() + value.size();
    const auto [stop, error] = std::from_chars(value.data(), end, number);
    // from_chars gives the whole text or nothing; infinities and NaN are rejected before the range
    // test, which is inclusive at both ends.
    if (value.empty() || error != std::errc() || stop != end || !std::isfinite(number))
        fail(node, std::string(what) + ": " + value + " is not a number");
    if (number < low || number > high)
        fail(node, std::string(what) + ": " + value + " is out of range");
    return number;
}

bool ConfigReader::boolean(const YAML::Node &node, std::string_view what) const {
    std::string value = text(node, what);
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) {
        return static_cast<char>(std::tolower(c));
    });
    // Matched without regard to case, so "True" and "FALSE" work, but "yes" and "1" do not.
    if (value == "true") return true;
    if (value == "false") return false;
    // fail throws, so control never falls off the end of this function.
    fail(node, std::string(what) + ": " + node.Scalar() + " must be true or false");
}

// ---- the entry points ------------------------------------------------------------------

Config load_config_file(const std::string &path) {
    try {
        return FileParser(path).parse();
    } catch (const ConfigError &) {
        // Errors already carrying a file and line pass through unchanged.
        throw;
    } catch (const YAML::Exception &error) {
        // Other YAML errors, such as conversions inside the face parsers, get the file name and
        // line added.
        throw ConfigError(path + ":" + std::to_string(error.mark.line + 1) + ": " + error.msg);
    }
}

Config config_from_flags(const FlagForm &flags) {
    // The lambda always throws, so each check below stops the load at its first problem.
    const auto fail = [](const std::string &what) -> void { throw ConfigError("velad: " + what); };
    Config config;
    BoardConfig board;
    // The split is at the first '=', so the name cannot contain one but the device may.
    const size_t equals = flags.board.find('=');
    if (equals == std::string::npos) fail("--board " + flags.board + ": use --board NAME=DEVICE");
    board.name = flags.board.substr(0, equals);
    board.device = flags.board.substr(equals + 1);
    if (!valid_board_name(board.name))
        fail("--board: board name " + board.name + ": only letters, digits, _ and - are allowed");
    if (auto problem = device_problem(board.device)) fail("--board: " + *problem);
    // --baud is checked against the list directly, without the range step of the file form.
    if (!valid_baud(flags.baud))
        fail("--baud " + std::to_string(flags.baud) +
             ": use 1200, 2400, 4800, 9600, 19200 or 38400");
    board.baud = flags.baud;
    if (flags.listen.empty()) fail("--listen: give at least one, tcp:HOST:PORT or unix:PATH");
    // A fresh set of checks: in the flag form there is only one board, so this catches a --listen
    // given twice.
    ListenerChecks checks;
    for (const std::string &text : flags.listen) {
        std::string why;
        std::optional<ListenAddress> address = parse_listen_address(text, &why);
        if (!address) fail("--listen: " + why);
        // The board's public flag is never set from flags, so listener_problem sees its default
        // value.
        if (auto problem = listener_problem(*address, board, checks)) fail("--listen: " + *problem);
        board.listen.push_back(std::move(*address));
    }
    config.boards.push_back(std::move(board));
    return config;
}

}  // namespace velad
