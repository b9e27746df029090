// config.h - velad's configuration: the YAML file (-c FILE) or the flags of
// the one-board form (--board NAME=DEVICE --listen ...), read into one Config
// and checked in full. A start and --check-config run the same checks.
//
// Every error is one line: "FILE:LINE: what is wrong" for the file (LINE
// from the node's place in the file), "velad: what is wrong" for the flags.
// Unknown keys are errors at every level.
//
// The file's top level holds `boards:`, `socket_group:` and one section per
// face that has one (`mqtt:`, `http:`, ...). A face reads its own section
// with a parser of its own (face.h) through a ConfigReader, so that its
// messages have the same form; it finds the boards already read in Config.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace YAML {
class Node;
}

namespace velad {

// A configuration that cannot be used; what() is the whole message.
class ConfigError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
};

// Where a protocol face listens: "tcp:HOST:PORT" (HOST a name, an IPv4
// address or a bracketed IPv6 address; PORT 0 lets the system choose) or
// "unix:PATH" (PATH absolute).
struct ListenAddress {
    enum class Kind { Tcp, Unix };
    Kind kind = Kind::Tcp;
    std::string host;  // tcp: without brackets
    std::string port;  // tcp: decimal
    std::string path;  // unix
    std::string text;  // as written
    int line = 0;      // in the file; 0 for a flag
};

// Reads "tcp:HOST:PORT" or "unix:PATH"; nothing for any other text, with
// *why set.
std::optional<ListenAddress> parse_listen_address(std::string_view text, std::string *why);

// Whether every address HOST names is a loopback address (127.0.0.0/8, ::1,
// or ::ffff:127.x.y.z); an empty HOST means every interface. A name is
// resolved. Nothing, with *why set, for a name that does not resolve.
std::optional<bool> host_is_loopback(const std::string &host, std::string *why);

// Board names become topic and URL parts: letters, digits, '_' and '-'.
bool valid_board_name(std::string_view name);

struct BoardConfig {
    std::string name;
    int line = 0;  // where the board's entry starts; 0 in the flag form
    std::string device;
    int baud = 9600;
    std::vector<ListenAddress> listen;
    std::map<int, int> initial;  // port -> value, written once when the board is first up
    std::map<int, int> safe;     // port -> value, written when velad stops
    int max_clients = 32;        // protocol clients at once
    bool is_public = false;      // `public`: TCP listeners outside the loopback range allowed
    // Shared with the other faces; the core acts on them.
    std::vector<int> inputs;   // ports whose byte reports are always on
    std::vector<int> outputs;  // ports made outputs at start (with those of `initial`)
    std::vector<int> analog;   // channels of port 1, sampled; port 1 made analog
    int analog_interval_ms = 1000;
    int analog_deadband = 0;                  // for faces that filter samples
    std::optional<double> analog_full_scale;  // volts at 4095, for display

    // The ports made outputs: `outputs` and the ports of `initial`.
    std::vector<int> output_ports() const;
};

// A face's own section, as its parser read it (face.h). Faces derive from it.
struct FaceConfig {
    virtual ~FaceConfig() = default;
};

struct Config {
    std::string file;  // empty in the flag form
    std::vector<BoardConfig> boards;
    std::optional<gid_t> socket_group;  // of the unix sockets; none: velad's own
    std::string socket_group_name;
    // Section name -> what the face's parser made of it; only sections present.
    std::map<std::string, std::shared_ptr<const FaceConfig>, std::less<>> faces;

    const BoardConfig *board(std::string_view name) const;
    // The section of a face, as its own type; null when absent.
    template <class T>
    const T *face(std::string_view section) const {
        const auto found = faces.find(section);
        return found == faces.end() ? nullptr : dynamic_cast<const T *>(found->second.get());
    }
};

// Reads and checks the file. Throws ConfigError.
Config load_config_file(const std::string &path);

// The one-board form of the command line.
struct FlagForm {
    std::string board;  // NAME=DEVICE
    int baud = 9600;
    std::vector<std::string> listen;
};
// Builds and checks the one-board configuration. Throws ConfigError.
Config config_from_flags(const FlagForm &flags);

// Reads the nodes of one file, with every error as "FILE:LINE: what is
// wrong". Faces read their sections with it.
class ConfigReader {
   public:
    explicit ConfigReader(std::string file) : file_(std::move(file)) {}
    const std::string &file() const { return file_; }

    // The node's line in the file, counted from 1.
    static int line_of(const YAML::Node &node);
    [[noreturn]] void fail(const YAML::Node &at, std::string_view what) const;
    [[noreturn]] void fail_at_line(int line, std::string_view what) const;

    // A mapping; anything else fails with "`what` must be a mapping".
    void expect_map(const YAML::Node &node, std::string_view what) const;
    // A mapping whose keys are all among `allowed`: the first other key (or
    // a key given twice) fails at its own line as "unknown key K in WHERE".
    void expect_keys(const YAML::Node &map,
                     std::initializer_list<std::string_view> allowed,
                     std::string_view where) const;
    // A scalar's text; a sequence or mapping fails.
    std::string text(const YAML::Node &node, std::string_view what) const;
    // A whole number written in decimal or as 0x hexadecimal, within
    // [low, high].
    long integer(const YAML::Node &node, std::string_view what, long low, long high) const;
    // A number (decimal, fractions allowed) within [low, high].
    double number(const YAML::Node &node, std::string_view what, double low, double high) const;
    // true or false.
    bool boolean(const YAML::Node &node, std::string_view what) const;

   private:
    std::string file_;
};

}  // namespace velad
