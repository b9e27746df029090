// Tests of velactl: the real program runs as a child process against the
// board emulator (a thread of this process), and its output, exit status and
// the emulator's state are checked. JSON output is parsed with nlohmann-json.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ser2net_rig.h"
#include "ser_vela.h"
#include "test_util.h"
#include "vela_sim.h"

using namespace std::chrono_literals;
using nlohmann::json;
using std::string;
using Strings = std::vector<string>;

namespace {

namespace fs = std::filesystem;

// Generous: sanitizer builds on a shared machine are slow.
constexpr auto kLimit = 60s;

// Variables that the program reads; the tests set them only on purpose.
const Strings kOwnVariables = {"VELA_DEVICE", "VELA_BAUD", "VELACTL_SYSFS_ROOT"};

// The caller's environment without the program's own variables, plus `extra`.
std::vector<string> child_environment(const std::map<string, string> &extra) {
    // Each entry's name is the text before its first '='; an entry with no '=' keeps its whole
    // text as the name. The program's own variables are dropped so that, for example, a
    // VELA_DEVICE exported in the shell running the tests cannot give the no_device case a device
    // or change another case's baud rate.
    std::vector<string> variables;
    for (const string &text : testutil::current_environment()) {
        const string name = text.substr(0, text.find('='));
        bool own = false;
        for (const string &variable : kOwnVariables) own = own || name == variable;
        if (!own) variables.push_back(text);
    }
    // The extras come after the filtered entries, so a VELA_BAUD given here is the only one the
    // program sees.
    for (const auto &[name, value] : extra) variables.push_back(name + "=" + value);
    return variables;
}

// velactl as a child process on three pipes.
class Velactl : public testutil::ChildProcess {
   public:
    // `wrapper` runs the program (for example as another user).
    explicit Velactl(Strings args,
                     const std::map<string, string> &environment = {},
                     const Strings &wrapper = {})
        : ChildProcess(with_program(std::move(args), wrapper),
                       child_environment(environment),
                       true,
                       "velactl",
                       kLimit) {}

    // Standard error as collected so far. It grows only while read_line, read_error_line or
    // read_to_end poll the pipes, so a message written just before the program ends is certain to
    // be here only after read_to_end.
    const string &errors() const { return error_output().text; }

   private:
    // VELACTL_PATH goes first, then the wrapper in front of it. The wrapper's first word becomes a
    // path under /usr/bin because posix_spawn runs argv[0] as a path and does not search PATH.
    // Example: wrapper {setpriv, --reuid=65534} and args {-d, X, get, 3} give {/usr/bin/setpriv,
    // --reuid=65534, VELACTL_PATH, -d, X, get, 3}.
    static Strings with_program(Strings args, const Strings &wrapper) {
        args.insert(args.begin(), VELACTL_PATH);
        if (!wrapper.empty()) {
            args.insert(args.begin(), wrapper.begin(), wrapper.end());
            args.front() = "/usr/bin/" + args.front();
        }
        return args;
    }
};

// One whole run: standard input given at once, everything read, the status.
struct Outcome {
    // Stays kStillRunning when the program has not ended within kLimit, because that is what
    // wait_exit returns then.
    int status = Velactl::kStillRunning;
    string out;
    string err;
};

// The order matters. Closing the input gives the program end of input, which ends a run session.
// read_to_end then drains both pipes until the program closes them, so the program is not left
// blocked on a full pipe while wait_exit waits for it.
Outcome run_velactl(const Strings &args,
                    const std::map<string, string> &environment = {},
                    std::string_view input = {},
                    const Strings &wrapper = {}) {
    Velactl child(args, environment, wrapper);
    child.write(input);
    child.close_input();
    child.read_to_end(kLimit);
    Outcome outcome;
    outcome.status = child.wait_exit();
    // Nothing was taken by read_line, so this is all of standard output.
    outcome.out = child.unread_output();
    outcome.err = child.errors();
    return outcome;
}

// A last line without '\n' is kept, an empty text gives no lines, and "a\n\nb" gives "a", "", "b".
Strings split_lines(const string &text) {
    Strings lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// The library's text for a status code, which the program is expected to print verbatim.
string message(int code) { return ser_vela_error_string(code); }

using testutil::case_name;

// An emulated board; `args()` puts "-d DEVICE" in front of a command.
class VelactlBoardTest : public ::testing::Test {
   protected:
    // Subclasses override this to give the emulator faults or a link path. It is called from SetUp
    // and not from a constructor, so the override is the one used.
    virtual velasim::Options sim_options() const { return {}; }
    void SetUp() override { sim = std::make_unique<velasim::Emulator>(sim_options()); }
    // Ends the emulator after each test, before the next test's SetUp makes a fresh one.
    void TearDown() override { sim.reset(); }

    // Example: {"get", "3"} becomes {"-d", PATH, "get", "3"}, where PATH is the emulator's device.
    Strings args(Strings command) const {
        command.insert(command.begin(), {"-d", sim->path()});
        return command;
    }

    // Waits until the emulator's state satisfies `condition`.
    static bool eventually(const std::function<bool()> &condition) {
        // Uses the same generous kLimit as the program runs, so a slow sanitizer build only waits
        // longer rather than failing.
        return testutil::wait_until(condition, kLimit);
    }

    std::unique_ptr<velasim::Emulator> sim;
};

// Bits of sim->port_mode(), always tested with '&'. A mode of 0 is a buffered, digital input, as
// the run session's "modes" replies show ("1=on,in,digital" after a reset).
constexpr unsigned kBufferOff = 1;
constexpr unsigned kOutput = 2;
constexpr unsigned kAnalog = 4;

// ---------------------------------------------------------------------------
// Bad command lines: status 2, a clear message, and the board never opened
// ---------------------------------------------------------------------------

struct UsageCase {
    string name;
    Strings command;  // after "-d DEVICE" unless `no_device`
    string message;   // a part of standard error
    // Extra variables for the program, added after the caller's own VELA_ variables are removed.
    std::map<string, string> environment = {};
    // When set, `command` is passed as it stands, so it can name its own -d address or no device
    // at all.
    bool no_device = false;
};
// Lets gtest print a failing case by its name rather than as raw bytes.
PRINTS_CASE_NAME(UsageCase)

class VelactlUsage : public VelactlBoardTest, public ::testing::WithParamInterface<UsageCase> {};

// Every case must fail in argument parsing, with status 2, a message on standard error and nothing
// on standard output.
TEST_P(VelactlUsage, ExitsWithTwoAndAMessageBeforeOpeningTheBoard) {
    const UsageCase &c = GetParam();
    // Cases with no_device skip the emulator's "-d PATH", so the program must find its device (or
    // not) from the command itself.
    const Outcome outcome = run_velactl(c.no_device ? c.command : args(c.command), c.environment);
    EXPECT_EQ(outcome.status, 2) << outcome.err;
    EXPECT_NE(outcome.err.find(c.message), string::npos) << "stderr: " << outcome.err;
    EXPECT_EQ(outcome.out, "");
    // An empty command list means no bytes ever reached the emulator: the program gave up before
    // opening the board.
    EXPECT_TRUE(sim->commands().empty()) << "the board was opened (and so reset)";
}

// Messages are matched as a part of standard error, so a case names only its distinctive words.
// The cases cover targets (PORT or PORT.BIT), values in decimal and 0x hex, channels, options from
// the command line and from VELA_BAUD, monitor targets, run files and device addresses.
INSTANTIATE_TEST_SUITE_P(
    BadInput,
    VelactlUsage,
    ::testing::Values(
        UsageCase{"no_command", {}, "subcommand"},
        UsageCase{"unknown_command", {"frob", "3"}, "frob"},
        UsageCase{
            "no_device", {"get", "3"}, "no device: give -d DEVICE or set VELA_DEVICE", {}, true},
        UsageCase{"port_out_of_range", {"get", "4"}, "port '4' is out of range 1 to 3"},
        UsageCase{"port_zero", {"get", "0"}, "out of range 1 to 3"},
        UsageCase{"bit_out_of_range", {"get", "3.8"}, "bit '8' is out of range 0 to 7"},
        UsageCase{"bit_missing", {"get", "3."}, "bit '' is not a number"},
        UsageCase{"target_not_a_number", {"get", "x"}, "port 'x' is not a number"},
        UsageCase{"target_with_sign", {"get", "+3"}, "not a number"},
        UsageCase{"no_target", {"get"}, "TARGET is required"},
        UsageCase{"value_256", {"set", "2=256"}, "value '256' is out of range 0 to 255"},
        UsageCase{"hex_value_too_big", {"set", "2=0x100"}, "out of range 0 to 255"},
        UsageCase{"bit_value_2", {"set", "3.4=2"}, "value '2' is out of range 0 to 1"},
        UsageCase{"missing_equals", {"set", "2"}, "'2' has no '='"},
        UsageCase{"empty_hex", {"set", "2=0x"}, "not a number"},
        UsageCase{"huge_value", {"set", "2=99999999999999999999999"}, "out of range 0 to 255"},
        UsageCase{"channel_8", {"analog", "8"}, "channel '8' is out of range 0 to 7"},
        UsageCase{"baud_not_offered", {"-b", "300", "get", "3"}, "baud rate '300' is not one of"},
        UsageCase{
            "baud_from_environment", {"get", "3"}, "baud rate 'fast'", {{"VELA_BAUD", "fast"}}},
        UsageCase{
            "timeout_not_a_number", {"-t", "5s", "get", "3"}, "milliseconds '5s' is not a number"},
        UsageCase{"unknown_property",
                  {"config", "2", "colour", "red"},
                  "property 'colour' is not one of"},
        UsageCase{"unknown_property_value",
                  {"config", "2", "buffer", "maybe"},
                  "buffer is on or off, not 'maybe'"},
        UsageCase{
            "analog_on_port_2", {"config", "2", "type", "analog"}, "only port 1 can be analog"},
        UsageCase{"config_too_few", {"config", "2", "buffer"}, "velactl: VALUE is required"},
        UsageCase{"monitor_port_and_its_bit", {"monitor", "3", "3.4"}, "both watch port 3"},
        UsageCase{"monitor_twice", {"monitor", "2.1", "2.1"}, "target 2.1 is named twice"},
        UsageCase{
            "monitor_count_zero", {"monitor", "--count", "0", "3"}, "--count '0' is out of range"},
        UsageCase{"run_missing_file",
                  {"run", "/nonexistent/commands"},
                  "cannot read '/nonexistent/commands'"},
        // A directory opens but cannot be read: refused like an unreadable file.
        UsageCase{"run_directory", {"run", "/tmp"}, "cannot read '/tmp': Is a directory"},
        UsageCase{"timeout_negative", {"-t", "-5", "get", "3"}, "'-5' is out of range 0 to"},
        UsageCase{"address_without_port",
                  {"-d", "tcp://127.0.0.1", "get", "3"},
                  "device 'tcp://127.0.0.1': no port",
                  {},
                  true},
        UsageCase{"address_unknown_scheme",
                  {"-d", "telnet://127.0.0.1:3000", "get", "3"},
                  "unknown scheme 'telnet'",
                  {},
                  true},
        UsageCase{"address_port_out_of_range",
                  {"-d", "rfc2217://[::1]:65536", "get", "3"},
                  "port '65536' is out of range 1 to 65535",
                  {},
                  true},
        UsageCase{"parser_error_names_the_program", {"get"}, "velactl: TARGET is required"}),
    case_name<UsageCase>);

// ---------------------------------------------------------------------------
// Library errors: status 1 and the library's message
// ---------------------------------------------------------------------------

struct OpenFailureCase {
    string name;
    Strings command;
};
PRINTS_CASE_NAME(OpenFailureCase)

class VelactlMissingDevice : public ::testing::TestWithParam<OpenFailureCase> {};

// The path does not exist, so every subcommand fails at open. The whole of standard error is
// compared, so it must be that one line and nothing else.
TEST_P(VelactlMissingDevice, ExitsWithOneAndTheDetailAndStatusName) {
    const string path = "/nonexistent/vela0";
    Strings command = GetParam().command;
    command.insert(command.begin(), {"-d", path});
    const Outcome outcome = run_velactl(command);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "velactl: " + path + ": No such file or directory (SER_SERIAL_ERROR)\n");
}

// Covers each subcommand that opens the board, including run with no file, which reads standard
// input (closed at once by run_velactl).
INSTANTIATE_TEST_SUITE_P(EveryCommand,
                         VelactlMissingDevice,
                         ::testing::Values(OpenFailureCase{"get", {"get", "3"}},
                                           OpenFailureCase{"analog", {"analog", "0"}},
                                           OpenFailureCase{"set", {"set", "2=1"}},
                                           OpenFailureCase{"set_hold", {"set", "--hold", "2=1"}},
                                           OpenFailureCase{"config",
                                                           {"config", "2", "buffer", "off"}},
                                           OpenFailureCase{"monitor", {"monitor", "3"}},
                                           OpenFailureCase{"run", {"run"}}),
                         case_name<OpenFailureCase>);

// With --json the failure also appears as an object on standard output, and the status is still 1.
TEST(VelactlMissingDeviceJson, GetPrintsTheFailureObjectToo) {
    const Outcome outcome = run_velactl({"--json", "-d", "/nonexistent/vela0", "get", "3"});
    EXPECT_EQ(outcome.status, 1);
    const json reply = json::parse(outcome.out);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], "SER_SERIAL_ERROR");
    EXPECT_EQ(reply["message"], message(SER_SERIAL_ERROR));
    EXPECT_EQ(reply["detail"], "/nonexistent/vela0: No such file or directory");
}

// Each open failure names what was opened and why, from the library.
struct DetailCase {
    string name;
    string device;
    string line;  // standard error, whole
};
PRINTS_CASE_NAME(DetailCase)

class VelactlOpenDetail : public ::testing::TestWithParam<DetailCase> {};

// The whole of standard error must be the library's detail followed by the status name, on one
// line.
TEST_P(VelactlOpenDetail, PrintsTheLibrarysDetail) {
    const DetailCase &c = GetParam();
    const Outcome outcome = run_velactl({"-d", c.device, "get", "3"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, c.line + "\n");
}

// Computed once when the test program starts, so each use names the same address.
// free_loopback_port binds to port 0 on loopback, reads back the port the kernel chose and closes
// the socket, so nothing listens there and a connection is refused.
const string kRefused = "tcp://127.0.0.1:" + std::to_string(testutil::free_loopback_port());

// /tmp opens but is not a terminal. The refused address has nothing listening on it. A name under
// the reserved .invalid domain cannot resolve, so the resolver's own message is expected.
INSTANTIATE_TEST_SUITE_P(
    Failures,
    VelactlOpenDetail,
    ::testing::Values(
        DetailCase{"directory", "/tmp", "velactl: /tmp: not a terminal device (SER_SERIAL_ERROR)"},
        DetailCase{"refused",
                   kRefused,
                   "velactl: " + kRefused + ": connect: Connection refused (SER_SERIAL_ERROR)"},
        DetailCase{"unresolvable",
                   "tcp://nosuch.invalid:3000",
                   "velactl: tcp://nosuch.invalid:3000: Name or service not known "
                   "(SER_SERIAL_ERROR)"}),
    case_name<DetailCase>);

// The file is made readable and writable by its owner only. The program then runs through setpriv
// as uid and gid 65534 with no supplementary groups, so it is not the owner and its open is
// refused.
TEST(VelactlOpenDetailAsUser, PermissionDeniedNamesTheDevice) {
    // An ordinary user may not open a root-only device.
    const fs::path device = testutil::scratch_path("velactl_root_only");
    // Creates the file empty; only its permissions matter.
    std::ofstream(device) << "";
    fs::permissions(device, fs::perms::owner_read | fs::perms::owner_write);
    const Outcome outcome =
        run_velactl({"-d", device.string(), "get", "3"},
                    {},
                    {},
                    {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    fs::remove(device);
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_EQ(outcome.err,
              "velactl: " + device.string() + ": Permission denied (SER_SERIAL_ERROR)\n");
}

// A real ser2net turns velactl away while this process holds its device:
// the server's own words, and the status of a device in use.
TEST_F(VelactlBoardTest, ABusyServersRefusalIsQuotedAsAConflict) {
    // A real ser2net serving the emulator's device at 9600 baud, with a telnet and a raw address.
    velasim::Ser2netRig rig;
    rig.start(sim->path(), 9600);
    int status = SER_GENERAL_ERROR;
    // This process holds the device through the raw address, so both of ser2net's accepters turn
    // any further client away.
    ser_vela_board *holder = ser_vela_open(rig.raw_address().c_str(), B9600, &status);
    ASSERT_NE(holder, nullptr) << ser_vela_error_detail();
    // ser2net's words for its own accepter in use, and for the other one.
    const std::pair<string, string> cases[] = {
        {rig.telnet_address(), "Port's device already in use"},
        {rig.raw_address(), "Port already in use"}};
    // The program must quote the server's refusal and report SER_SERIALPORT_CONFLICT, with nothing
    // on standard output.
    for (const auto &[address, said] : cases) {
        SCOPED_TRACE(address);
        const Outcome outcome = run_velactl({"-d", address, "get", "3"});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err,
                  "velactl: " + address + ": the server refused: " + said +
                      " (SER_SERIALPORT_CONFLICT)\n");
        EXPECT_EQ(outcome.out, "");
    }
    // The holder is closed only after both refusals have been checked.
    ser_vela_close(holder);
}

class VelactlSilentBoard : public VelactlBoardTest {
   protected:
    // A silent emulator never answers, so the program's connection check at open runs out its 1000
    // ms.
    velasim::Options sim_options() const override {
        velasim::Options options;
        options.faults.silent = true;
        return options;
    }
};

TEST_F(VelactlSilentBoard, ABoardThatDoesNotAnswerIsReportedWithTheDetail) {
    const Outcome outcome = run_velactl(args({"get", "3"}));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err,
              "velactl: " + sim->path() +
                  ": no answer to the connection check within 1000 ms (SER_DEVICE_NOTFOUND)\n");
    EXPECT_EQ(outcome.out, "");
}

// ---------------------------------------------------------------------------
// One-shot commands
// ---------------------------------------------------------------------------

struct ReadCase {
    string name;
    Strings command;
    string text;  // standard output, or the JSON value when `json`
    bool json = false;
};
PRINTS_CASE_NAME(ReadCase)

class VelactlRead : public VelactlBoardTest, public ::testing::WithParamInterface<ReadCase> {};

// Inputs: port 2 reads 0x07, port 3 reads 0x5a; channel 0 is 1234, 7 is 4095.
TEST_P(VelactlRead, PrintsTheValuesOnOneLine) {
    // 0x5a is 90 decimal, with bit 4 set and bit 0 clear, and bit 1 set. 0x07 is 7. These give "90
    // 1 0 7" for "get 3 3.4 3.0 2".
    sim->set_input_byte(2, 0x07);
    sim->set_input_byte(3, 0x5a);
    sim->set_analog(0, 1234);
    sim->set_analog(7, 4095);
    const ReadCase &c = GetParam();
    const Outcome outcome = run_velactl(args(c.command));
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    if (c.json) {
        const json reply = json::parse(outcome.out);
        EXPECT_EQ(reply, json::parse(c.text)) << outcome.out;
        // Exactly two keys, "ok" and "value", so the reply carries no extra fields.
        EXPECT_EQ(reply.size(), 2U);
    } else {
        EXPECT_EQ(outcome.out, c.text + "\n");
    }
}

// In --hex output, bytes become 0x followed by two digits, while bits stay a single 0 or 1: "0x5a
// 1 0x07". Analog channels may repeat, and each read is printed in the order given.
INSTANTIATE_TEST_SUITE_P(
    GetAndAnalog,
    VelactlRead,
    ::testing::Values(
        ReadCase{"ports_and_bits", {"get", "3", "3.4", "3.0", "2"}, "90 1 0 7"},
        ReadCase{"hex_bytes_bits_stay_digits", {"get", "--hex", "3", "3.1", "2"}, "0x5a 1 0x07"},
        ReadCase{"json", {"--json", "get", "3", "3.1"}, R"({"ok": true, "value": [90, 1]})", true},
        ReadCase{"analog", {"analog", "0", "7", "0"}, "1234 4095 1234"},
        ReadCase{
            "analog_json", {"--json", "analog", "7"}, R"({"ok": true, "value": [4095]})", true}),
    case_name<ReadCase>);

using VelactlOneShot = VelactlBoardTest;

// Reading a channel must also set port 1's analog bit on the board.
TEST_F(VelactlOneShot, AnalogTurnsPortOneAnalogBeforeReading) {
    sim->set_analog(5, 321);
    const Outcome outcome = run_velactl(args({"analog", "5"}));
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "321\n");
    EXPECT_NE(sim->port_mode(1) & kAnalog, 0U);
}

// The writes apply in order. Port 3 gets bit 4 set, bit 0 set, then bit 4 cleared, so its latch
// ends at 0x01. Port 1 is not named, so it must stay an input.
TEST_F(VelactlOneShot, SetWritesInOrderAndMakesEachNamedPortAnOutput) {
    const Outcome outcome = run_velactl(args({"set", "2=0x5a", "3.4=1", "3.0=1", "3.4=0"}));
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    // The program may end before the emulator's thread has read its last
    // commands (they need no answer): wait for the last one.
    ASSERT_TRUE(sim->wait_for_command("S3,1\r", kLimit));
    EXPECT_EQ(sim->latch(2), 0x5a);
    EXPECT_EQ(sim->latch(3), 0x01);
    EXPECT_EQ(sim->port_level(3), 0x01);
    EXPECT_NE(sim->port_mode(2) & kOutput, 0U);
    EXPECT_NE(sim->port_mode(3) & kOutput, 0U);
    EXPECT_EQ(sim->port_mode(1) & kOutput, 0U) << "port 1 was not named";
}

// The input byte 0xff stands on port 2's pins until the port is driven. rfind(prefix, 0) == 0 is a
// starts-with test for the latch write. The write must come before the command that the test takes
// as turning the port to output.
TEST_F(VelactlOneShot, SetWritesTheLatchBeforeTurningThePortToOutput) {
    sim->set_input_byte(2, 0xff);
    ASSERT_EQ(run_velactl(args({"set", "2=0x3c"})).status, 0);
    ASSERT_TRUE(sim->wait_for_command("S2,1\r", kLimit));
    const Strings commands = sim->commands();
    const auto write = std::find_if(
        commands.begin(), commands.end(), [](const string &c) { return c.rfind("O2=", 0) == 0; });
    const auto output = std::find(commands.begin(), commands.end(), "S2,1\r");
    ASSERT_NE(write, commands.end());
    ASSERT_NE(output, commands.end());
    EXPECT_LT(write - commands.begin(), output - commands.begin())
        << "the pins would show the old latch first";
}

struct ConfigCase {
    string name;
    Strings setting;
    int port;
    unsigned mode;  // the emulator's mode bits of `port` afterwards
};
PRINTS_CASE_NAME(ConfigCase)

class VelactlConfig : public VelactlBoardTest, public ::testing::WithParamInterface<ConfigCase> {};

// Builds {"--json", "config", PORT, PROPERTY, VALUE}. The reply must be exactly {"ok": true}.
TEST_P(VelactlConfig, ChangesTheNamedPropertyOnly) {
    const ConfigCase &c = GetParam();
    Strings command = {"--json", "config"};
    command.insert(command.end(), c.setting.begin(), c.setting.end());
    const Outcome outcome = run_velactl(args(command));
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(json::parse(outcome.out), json::parse(R"({"ok": true})"));
    // Port settings need no answer, so the program may end before the
    // emulator has read them.
    EXPECT_TRUE(eventually([&] { return sim->port_mode(c.port) == c.mode; }))
        << "mode " << sim->port_mode(c.port);
}

// buffer_on and type_digital set what a fresh emulator already has, so an expected mode of 0 also
// shows that no other bit was touched.
INSTANTIATE_TEST_SUITE_P(
    Properties,
    VelactlConfig,
    ::testing::Values(ConfigCase{"buffer_off", {"2", "buffer", "off"}, 2, kBufferOff},
                      ConfigCase{"buffer_on", {"2", "buffer", "on"}, 2, 0},
                      ConfigCase{"direction_out", {"3", "direction", "out"}, 3, kOutput},
                      ConfigCase{"type_analog", {"1", "type", "analog"}, 1, kAnalog},
                      ConfigCase{"type_digital", {"1", "type", "digital"}, 1, 0}),
    case_name<ConfigCase>);

// ---------------------------------------------------------------------------
// set --hold
// ---------------------------------------------------------------------------

class VelactlHold : public VelactlBoardTest, public ::testing::WithParamInterface<int> {};

// 0xa5 on port 2, and 3.7=1 on port 3, which sets bit 7 only and so reads 0x80. The wait lasts
// until both levels and port 3's output bit show on the board.
TEST_P(VelactlHold, DrivesTheOutputsUntilTheSignalThenExitsZero) {
    Velactl child(args({"set", "--hold", "2=0xa5", "3.7=1"}));
    ASSERT_TRUE(eventually([&] {
        return sim->port_level(2) == 0xa5 && sim->port_level(3) == 0x80 &&
               (sim->port_mode(3) & kOutput) != 0;
    })) << child.errors();
    // The command count taken once the outputs are driven. After that, 300 ms without one more
    // command shows that holding sends nothing.
    const size_t commands_while_held = sim->commands().size();
    // When the program has already ended, running() has reaped it, and wait_exit(0ms) returns the
    // stored status for the message.
    EXPECT_TRUE(child.running()) << "status " << child.wait_exit(0ms);
    EXPECT_FALSE(sim->wait_for_command_count(commands_while_held + 1, 300ms))
        << "sent something while holding";
    EXPECT_EQ(sim->port_level(2), 0xa5);

    // Either stop signal must end the hold with status 0, not a signal status.
    child.signal(GetParam());
    EXPECT_EQ(child.wait_exit(), 0) << child.errors();
}

INSTANTIATE_TEST_SUITE_P(StopSignals,
                         VelactlHold,
                         ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int> &param_info) {
                             // sigabbrev_np gives the signal's name without "SIG", so the cases
                             // read "TERM" and "INT".
                             return string(sigabbrev_np(param_info.param));
                         });

// ---------------------------------------------------------------------------
// monitor
// ---------------------------------------------------------------------------

struct MonitorLine {
    double seconds;
    string target;
    int value;
};

// An empty text is not digits, so a missing field fails the check.
bool all_digits(const string &text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A line with a leading or trailing space or two spaces in a row gives no words, so
// parse_monitor_line reports it; "1.000000  3 16" is rejected for its double space.
Strings split_words(const string &line) {
    Strings words;
    std::istringstream in(line);
    for (string word; in >> word;) words.push_back(word);
    if (!line.empty() &&
        (line.front() == ' ' || line.back() == ' ' || line.find("  ") != string::npos))
        words.clear();
    return words;
}

// JSON lines must have exactly three keys. Text lines need SECONDS with at least one digit before
// the point and exactly six after it: for "12.345678" the size is 9, the point is at index 2, and
// "12" and "345678" are digits. The value must be decimal digits.
MonitorLine parse_monitor_line(const string &line, bool as_json) {
    if (as_json) {
        const json object = json::parse(line);
        EXPECT_EQ(object.size(), 3U) << line;
        return {object.at("time").get<double>(),
                object.at("target").get<string>(),
                object.at("value").get<int>()};
    }
    // SECONDS TARGET VALUE, with exactly six digits after the point.
    const Strings fields = split_words(line);
    const bool well_formed =
        fields.size() == 3 && fields[0].size() > 7 && fields[0][fields[0].size() - 7] == '.' &&
        all_digits(fields[0].substr(0, fields[0].size() - 7)) &&
        all_digits(fields[0].substr(fields[0].size() - 6)) && all_digits(fields[2]);
    if (!well_formed) {
        ADD_FAILURE() << "not a monitor line: \"" << line << "\"";
        // A value-initialised line (0 s, empty target, value 0), which fails the caller's checks
        // as well.
        return {};
    }
    // stod and stoi cannot throw here, since both fields were checked to be digits.
    return {std::stod(fields[0]), fields[1], std::stoi(fields[2])};
}

class VelactlMonitor : public VelactlBoardTest, public ::testing::WithParamInterface<bool> {};

TEST_P(VelactlMonitor, PrintsEachChangeAsItComesAndStopsAtTheCount) {
    const bool as_json = GetParam();
    Strings command = {"monitor", "--count", "3", "3", "2.1"};
    if (as_json) command.insert(command.begin(), "--json");
    Velactl child(args(command));
    // A change made before the program's watches reach the board would give no line, so the test
    // waits for both watches first.
    ASSERT_TRUE(eventually([&] { return sim->byte_watched(3) && sim->bit_watched(2, 1); }))
        << child.errors();

    // Each line is read before the next change is made: lines come at once.
    const auto started = std::chrono::steady_clock::now();
    // Each change is followed by a read of its line before the next change is made, so a program
    // that batched its lines would time out here.
    const std::vector<std::function<void()>> changes = {[&] { sim->set_input_byte(3, 0x10); },
                                                        [&] { sim->set_input_bit(2, 1, 1); },
                                                        [&] { sim->set_input_byte(3, 0x11); }};
    // Each pair is the target as printed and the value it must show: port 3 as a byte, 2.1 as a
    // bit.
    const std::vector<std::pair<string, int>> expected = {{"3", 0x10}, {"2.1", 1}, {"3", 0x11}};
    double previous = 0.0;
    for (size_t i = 0; i < changes.size(); ++i) {
        changes[i]();
        const std::optional<string> line = child.read_line();
        ASSERT_TRUE(line.has_value())
            << "no line for change " << i << "; stderr: " << child.errors();
        const MonitorLine seen = parse_monitor_line(*line, as_json);
        EXPECT_EQ(seen.target, expected[i].first) << *line;
        EXPECT_EQ(seen.value, expected[i].second) << *line;
        // Times never go back; previous starts at 0.
        EXPECT_GE(seen.seconds, previous) << *line;
        previous = seen.seconds;
    }
    EXPECT_EQ(child.wait_exit(), 0) << child.errors();
    const double seconds_here =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The bound is the test's own elapsed time plus a minute, which a time counted from a fixed
    // point long ago would far exceed.
    EXPECT_LE(previous, seconds_here + 60.0) << "time counts from the start of monitoring";
    // After the program has ended, anything still in the pipe is a line beyond --count.
    child.read_to_end(kLimit);
    EXPECT_EQ(child.unread_output(), "") << "more lines than --count";
}

INSTANTIATE_TEST_SUITE_P(TextAndJson,
                         VelactlMonitor,
                         ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &param_info) {
                             return param_info.param ? "json" : "text";
                         });

using VelactlMonitorEnd = VelactlBoardTest;

// With no change on port 1, the 200 ms idle time ends monitor with status 0 and no lines. The
// watch must still have been set.
TEST_F(VelactlMonitorEnd, MonitorEndsAfterItsIdleTimeWithoutChanges) {
    Velactl child(args({"monitor", "--timeout", "200", "1"}));
    EXPECT_EQ(child.wait_exit(), 0) << child.errors();
    child.read_to_end(kLimit);
    EXPECT_EQ(child.unread_output(), "");
    EXPECT_TRUE(sim->byte_watched(1));
}

// A change is seen first, so the SIGINT arrives while monitoring is under way.
TEST_F(VelactlMonitorEnd, MonitorEndsWithZeroOnSigint) {
    Velactl child(args({"monitor", "2"}));
    ASSERT_TRUE(eventually([&] { return sim->byte_watched(2); })) << child.errors();
    sim->set_input_byte(2, 0x42);
    const std::optional<string> line = child.read_line();
    ASSERT_TRUE(line.has_value()) << child.errors();
    const MonitorLine seen = parse_monitor_line(*line, false);
    EXPECT_EQ(seen.target, "2");
    EXPECT_EQ(seen.value, 0x42);
    child.signal(SIGINT);
    EXPECT_EQ(child.wait_exit(), 0) << child.errors();
}

// ---------------------------------------------------------------------------
// run: a session driven line by line
// ---------------------------------------------------------------------------

// A line written and the one result line it must give before anything else
// is written; no `reply` for lines that print nothing.
struct SessionStep {
    string line;
    std::optional<string> reply;
};

// Lines without a reply are not read back, so if one printed anything, the next step's read would
// see it and fail. ASSERT_TRUE only leaves the current step, so the loop stops at a missing
// result.
void play(Velactl &child, const std::vector<SessionStep> &steps) {
    for (const SessionStep &step : steps) {
        SCOPED_TRACE("line \"" + step.line + "\"");
        child.send(step.line);
        if (!step.reply) continue;
        const std::optional<string> line = child.read_line();
        ASSERT_TRUE(line.has_value()) << "no result; stderr: " << child.errors();
        EXPECT_EQ(*line, *step.reply);
    }
}

using VelactlRun = VelactlBoardTest;

// Comments, empty lines and blank lines print nothing. "90 1 0" is 0x5a with bit 1 set and bit 0
// clear. With its buffer off, port 3 reads 255 here. "analog 3" turns port 1 analog. After "reset"
// every port is back to on, in, digital, and port 3 reads 0. The last line ends in "\r", which
// must be accepted.
TEST_F(VelactlRun, RunAnswersEachLineBeforeTheNextIsWritten) {
    sim->set_analog(3, 777);
    Velactl child(args({"run"}));
    play(child,
         {
             {"# set-up of the rig", std::nullopt},
             {"", std::nullopt},
             {"   ", std::nullopt},
             {"check", "ok"},
             {"set 2=0x5a", "ok"},
             {"get --hex 2", "0x5a"},
             {"get 2 2.1 2.0", "90 1 0"},
             {"config 3 buffer off", "ok"},
             {"get 3", "255"},
             {"modes", "1=on,in,digital 2=on,out,digital 3=off,in,digital"},
             {"analog 3", "777"},
             {"modes", "1=on,in,analog 2=on,out,digital 3=off,in,digital"},
             {"reset", "ok"},
             {"modes", "1=on,in,digital 2=on,in,digital 3=on,in,digital"},
             {"timeout 300", "ok"},
             {"sleep 1", "ok"},
             {"get 3\r", "0"},
         });
    // A mode of 0 on port 3 shows the reset was sent to the board and not only reflected in the
    // replies.
    EXPECT_EQ(sim->port_mode(3), 0U) << "the reset reached the board";
    child.close_input();
    // End of input ends the session, with status 0 since no command failed.
    EXPECT_EQ(child.wait_exit(), 0) << child.errors();
}

TEST_F(VelactlRun, RunWatchesAndWaitsForEvents) {
    // The emulator flips bit 2 of port 3 every 20 ms, so each wait below ends soon after it
    // starts.
    sim->toggle_bit(3, 2, 20ms);
    Velactl child(args({"run"}));
    const string timeout_error = "error: " + message(SER_TIMEOUT);
    play(child, {{"watch 3.2 9", "ok"}});
    // Each of these wait forms must end with the toggling bit's event, printed as "ID VALUE".
    for (const string wait : {"wait 30000 9", "wait 30000 0", "wait 30000 5 9", "wait 30000"}) {
        SCOPED_TRACE(wait);
        child.send(wait);
        const std::optional<string> line = child.read_line();
        ASSERT_TRUE(line.has_value()) << child.errors();
        EXPECT_TRUE(*line == "9 0" || *line == "9 1") << *line;
    }
    // With 3.2 unwatched, waiting on its ID alone is refused. A wait on 4 and 9 runs, but times
    // out after 100 ms because port 2 does not change.
    play(child,
         {{"watch 2 4", "ok"},
          {"unwatch 3.2", "ok"},
          {"wait 100 9", "error: event ID 9 is not watched: watch TARGET ID first"},
          {"wait 100 4 9", timeout_error}});
    EXPECT_FALSE(sim->bit_watched(3, 2));
    // Stops the emulator's toggling before the session ends.
    sim->stop_bit(3, 2);
    child.close_input();
    // Status 1 because commands in the session failed.
    EXPECT_EQ(child.wait_exit(), 1) << "a command failed";
}

TEST_F(VelactlRun, RunInJsonGivesOneObjectPerResult) {
    sim->set_input_byte(2, 0x33);
    Velactl child(args({"--json", "run"}));
    // Throwing leaves the test body, and gtest reports the exception as a failure.
    const auto result = [&](const string &line) {
        child.send(line);
        const std::optional<string> reply = child.read_line();
        if (!reply)
            throw std::runtime_error("no result for " + line + "; stderr: " + child.errors());
        return json::parse(*reply);
    };
    EXPECT_EQ(result("check"), json::parse(R"({"ok": true})"));
    // 0x33 is 51, and bit 4 of 00110011 is set.
    EXPECT_EQ(result("get 2 2.4"), json::parse(R"({"ok": true, "value": [51, 1]})"));
    EXPECT_EQ(result("watch 3 1"), json::parse(R"({"ok": true})"));
    // A timeout object carries the status name, the library's message and a detail naming the
    // device and the 50 ms.
    EXPECT_EQ(result("wait 50 1"),
              (json{{"ok", false},
                    {"error", "SER_TIMEOUT"},
                    {"message", message(SER_TIMEOUT)},
                    {"detail", sim->path() + ": no awaited event within 50 ms"}}));
    // A bad command line gives error "USAGE", which has no library status behind it.
    const json usage = result("frob");
    EXPECT_EQ(usage["ok"], false);
    EXPECT_EQ(usage["error"], "USAGE");
    EXPECT_NE(usage["message"].get<string>().find("unknown command 'frob'"), string::npos) << usage;
    // Element 1 of the array is port 2, in its fresh state.
    const json modes = result("modes");
    ASSERT_EQ(modes["value"].size(), 3U) << modes;
    EXPECT_EQ(modes["value"][1],
              json::parse(R"({"port": 2, "buffer": "on", "direction": "in", "type": "digital"})"));
    child.close_input();
    EXPECT_EQ(child.wait_exit(), 1);
}

TEST_F(VelactlRun, RunStopOnErrorEndsAtTheFirstFailure) {
    // With --stop-on-error the second line fails, and the third line is never carried out.
    const Outcome outcome =
        run_velactl(args({"run", "--stop-on-error"}), {}, "check\nfrob\ncheck\n");
    EXPECT_EQ(outcome.status, 1);
    const Strings lines = split_lines(outcome.out);
    ASSERT_EQ(lines.size(), 2U) << outcome.out;
    EXPECT_EQ(lines[0], "ok");
    EXPECT_EQ(lines[1].rfind("error: unknown command 'frob'", 0), 0U) << lines[1];
    // Counts the emulator command that the test takes as the one a check sends.
    const auto checks_sent = [&] {
        const Strings commands = sim->commands();
        return std::count(commands.begin(), commands.end(), "P\r");
    };
    // Opening the board sends such commands itself, so an empty session's count is subtracted. If
    // opening sends one, this session shows two: one from opening and one from the first "check".
    // A second check would make three.
    const auto checks_of_session = checks_sent();
    sim->clear_commands();
    ASSERT_EQ(run_velactl(args({"run"}), {}, "").status, 0);
    EXPECT_EQ(checks_of_session, checks_sent() + 1) << "only the first check was carried out";
}

TEST_F(VelactlRun, RunReadsAFileOfCommands) {
    const fs::path file =
        fs::temp_directory_path() / ("velactl_commands_" + std::to_string(::getpid()));
    // The comment line prints nothing. The last line has no line end and must still run. "get 2
    // 2.2" reads 7, which is 0b111, so bit 2 is 1 and the reply is "7 1".
    std::ofstream(file) << "set 2=7\n# then read it back\nget 2 2.2";  // no end on the last line
    const Outcome outcome = run_velactl(args({"run", file.string()}));
    fs::remove(file);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "ok\n7 1\n");
}

TEST_F(VelactlRun, RunAnswersHelpAndEndsAtQuit) {
    Velactl child(args({"run"}));
    child.send("help");
    // The whole help is one line that starts with the get syntax and names quit.
    const string help = child.read_line().value_or("");
    EXPECT_EQ(help.rfind("commands: get [--hex] TARGET...", 0), 0U) << help;
    EXPECT_NE(help.find("quit"), string::npos) << help;
    play(child, {{"quit", "ok"}});
    // quit answers "ok" and ends with status 0 even though standard input is still open.
    EXPECT_EQ(child.wait_exit(), 0) << "quit ends the session with its input still open";
}

// A wait naming only unwatched IDs, or no ID at all with no watch set, is refused before it
// starts. "wait 100 5 6" runs and times out because ID 5 is watched. Watching port 2 removes the
// bit watch on 2.1 and its ID 6. "reset" drops every watch.
TEST_F(VelactlRun, RunRefusesAWaitThatNothingWatchedCanEnd) {
    Velactl child(args({"run"}));
    play(child,
         {{"wait 100 5", "error: event ID 5 is not watched: watch TARGET ID first"},
          {"wait 100", "error: no target is watched: watch TARGET ID first"},
          {"watch 3 5", "ok"},
          {"watch 2.1 6", "ok"},
          {"watch 2 7", "ok"},  // replaces the bit watch of 2.1
          {"wait 100 6", "error: event ID 6 is not watched: watch TARGET ID first"},
          {"wait 100 5 6", "error: " + message(SER_TIMEOUT)},
          {"reset", "ok"},
          {"wait 100 5", "error: event ID 5 is not watched: watch TARGET ID first"}});
    child.close_input();
    EXPECT_EQ(child.wait_exit(), 1);
}

// Monitor ends on a stop signal even while nobody reads its output: a full
// pipe must never hold up the signal.
TEST_F(VelactlMonitorEnd, MonitorEndsOnASignalWhileItsOutputIsAFullPipe) {
    // Two bits toggling every millisecond give a steady stream of JSON lines, and the test never
    // reads standard output.
    Velactl child(args({"--json", "monitor", "3.0", "3.1"}));
    ASSERT_TRUE(eventually([&] { return sim->bit_watched(3, 0) && sim->bit_watched(3, 1); }))
        << child.errors();
    sim->toggle_bit(3, 0, 1ms);
    sim->toggle_bit(3, 1, 1ms);
    // About 50 bytes a line: 8,000 changes fill the pipe (64 KiB) several times.
    ASSERT_TRUE(eventually([&] { return sim->lines_sent() > 8000; }));
    child.signal(SIGINT);
    const auto signalled = testutil::Clock::now();
    // The wait is longer than the 5 s bound checked below, so a slow exit shows its real time in
    // the message.
    const int status = child.wait_exit(20s);
    const long took_ms = testutil::elapsed_ms(signalled);
    // The toggling is stopped whether or not the program ended.
    sim->stop_bit(3, 0);
    sim->stop_bit(3, 1);
    EXPECT_EQ(status, 0) << "still running " << took_ms << " ms after SIGINT";
    EXPECT_LT(took_ms, 5000) << "documented: within 1 s";
}

// ---------------------------------------------------------------------------
// Lost links: monitor, run and set --hold across an unplug and plug
// ---------------------------------------------------------------------------

class VelactlLostLink : public VelactlBoardTest {
   protected:
    // link_ is set when the test object is built, before SetUp calls this, so the emulator serves
    // the path that args() names.
    velasim::Options sim_options() const override {
        velasim::Options options;
        options.link = link_;
        return options;
    }
    // Hides the base class's args so that commands name the link path, which survives unplug and
    // plug, instead of sim->path().
    Strings args(Strings command) const {
        command.insert(command.begin(), {"-d", link_});
        return command;
    }
    // Waits for the next line on standard error.
    static string next_error(Velactl &child) {
        const std::optional<string> line = child.read_error_line();
        return line.value_or("<none>");
    }
    // Waits until the program watches `port` on the board; when it ends
    // first, fails at once with its exit status and what it said.
    ::testing::AssertionResult watching(Velactl &child, int port) {
        // running() stops the wait as soon as the program ends, rather than after all of kLimit.
        // It also reaps the program and stores its status.
        eventually([&] { return sim->byte_watched(port) || !child.running(); });
        if (sim->byte_watched(port)) return ::testing::AssertionSuccess();
        // Collects what the program wrote before it ended, for the failure message.
        child.read_to_end(std::chrono::milliseconds(1000));  // what it said, if it ended
        return ::testing::AssertionFailure()
               << "velactl does not watch port " << port << " (exit status "
               << child.wait_exit(std::chrono::milliseconds(0)) << "): " << child.errors();
    }
    // The unplug must be followed by exactly `line` as the next line on standard error.
    void unplug_and_wait_for(Velactl &child, const string &line) {
        sim->unplug();
        EXPECT_EQ(next_error(child), line);
    }

    // scratch_path adds this process's id, so concurrent test runs never serve the same link.
    const string link_ = testutil::scratch_path("velactl_link");
    const string lost_ = "velactl: link lost: " + link_ +
                         ": the line hung up (board unplugged, or its server closed the "
                         "connection)";
};

TEST_F(VelactlLostLink, MonitorWithoutReconnectSaysSoAndExitsOne) {
    // The 60 s idle time keeps monitor from ending on its own before the unplug.
    Velactl child(args({"monitor", "--timeout", "60000", "3"}));
    ASSERT_TRUE(watching(child, 3));
    unplug_and_wait_for(child, lost_);
    EXPECT_EQ(child.wait_exit(), 1);
}

TEST_F(VelactlLostLink, MonitorWithReconnectGoesOnAndTellsDownAndUpInOrder) {
    // --count 2 covers the two changes only: the link objects on standard output do not count,
    // since the program must exit 0 after the second change.
    Velactl child(args({"--json", "--reconnect", "monitor", "--count", "2", "3"}));
    ASSERT_TRUE(watching(child, 3));
    sim->set_input_byte(3, 0x21);
    // A missing line parses as {}, whose "value" is null and fails the comparison.
    ASSERT_EQ(json::parse(child.read_line().value_or("{}"))["value"], 0x21);
    unplug_and_wait_for(child, "velactl: link down");
    EXPECT_EQ(json::parse(child.read_line().value_or("{}")), json::parse(R"({"link": "down"})"));
    sim->plug();
    EXPECT_EQ(next_error(child), "velactl: link up");
    EXPECT_EQ(json::parse(child.read_line().value_or("{}")), json::parse(R"({"link": "up"})"));
    // The restore sent the watch before the link came up; the board takes
    // it in its own time.
    ASSERT_TRUE(watching(child, 3)) << "the watch is restored with the link";
    sim->set_input_byte(3, 0x42);
    const json event = json::parse(child.read_line().value_or("{}"));
    // value() gives the default when the key is absent, so a link object seen here fails the check
    // instead of throwing.
    EXPECT_EQ(event.value("target", ""), "3") << event;
    EXPECT_EQ(event.value("value", -1), 0x42) << event;
    EXPECT_EQ(child.wait_exit(), 0) << child.errors();
}

TEST_F(VelactlLostLink, RunWithoutReconnectEndsWhileWaitingForItsNextCommand) {
    Velactl child(args({"run"}));
    play(child, {{"check", "ok"}});
    // The unplug comes while the session waits for its next line, and the program must end with
    // status 1 on its own.
    unplug_and_wait_for(child, lost_);
    EXPECT_EQ(child.wait_exit(), 1);
}

TEST_F(VelactlLostLink, RunWithReconnectFailsCommandsDuringTheOutageAndGoesOn) {
    Velactl child(args({"--reconnect", "run"}));
    // The buffer setting made before the outage is what the restore must bring back.
    play(child, {{"config 3 buffer off", "ok"}, {"check", "ok"}});
    unplug_and_wait_for(child, "velactl: link down");
    // During the outage a command fails with the serial status, and the session goes on.
    play(child, {{"check", "error: " + message(SER_SERIAL_ERROR)}});
    sim->plug();
    EXPECT_EQ(next_error(child), "velactl: link up");
    // Port 3 reads 255 again only if buffer off was restored after the plug, as in the one-shot
    // session.
    play(child, {{"check", "ok"}, {"get 3", "255"}});  // the buffer setting was restored
    child.close_input();
    // Status 1 because the check during the outage failed.
    EXPECT_EQ(child.wait_exit(), 1) << "a command failed";
}

TEST_F(VelactlLostLink, HoldPrintsHeldThenEndsOnALostLink) {
    Velactl child(args({"set", "--hold", "2=0x5a"}));
    // "held" comes on standard output once the outputs are driven, and the level is checked at
    // that moment.
    EXPECT_EQ(child.read_line().value_or("<none>"), "held");
    EXPECT_EQ(sim->port_level(2), 0x5a) << "held is printed once the outputs are driven";
    unplug_and_wait_for(child, lost_);
    EXPECT_EQ(child.wait_exit(), 1);
}

TEST_F(VelactlLostLink, HoldWithReconnectDrivesTheOutputsAgain) {
    Velactl child(args({"--json", "--reconnect", "set", "--hold", "2=0x5a", "3.7=1"}));
    // In JSON, the held notice is the object {"ok": true, "held": true}.
    EXPECT_EQ(json::parse(child.read_line().value_or("{}")),
              json::parse(R"({"ok": true, "held": true})"));
    unplug_and_wait_for(child, "velactl: link down");
    sim->plug();  // back as after power-on: latches 0, every port an input
    EXPECT_EQ(next_error(child), "velactl: link up");
    // Written by the restore before the link came up; the board takes them
    // in its own time.
    EXPECT_TRUE(eventually([&] {
        return sim->port_level(2) == 0x5a && sim->port_level(3) == 0x80;
    })) << "port 2: "
        << sim->port_level(2) << ", port 3: " << sim->port_level(3);
    // After the restore, SIGTERM still ends the hold with status 0.
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_exit(), 0) << child.errors();
    child.read_to_end(kLimit);
    // The held object was already taken by read_line, so only the link down and up objects remain,
    // in that order.
    EXPECT_EQ(child.unread_output(), "{\"link\": \"down\"}\n{\"link\": \"up\"}\n");
}

struct BadLineCase {
    string name;
    string line;     // without its line end
    string message;  // a part of the error
};
PRINTS_CASE_NAME(BadLineCase)

class VelactlBadLine : public VelactlBoardTest,
                       public ::testing::WithParamInterface<BadLineCase> {};

// Each bad line must give a single line starting "error: ". The check that follows shows the
// session goes on, and the status at the end is 1 because a line failed.
TEST_P(VelactlBadLine, GivesOneErrorLineAndTheSessionGoesOn) {
    const BadLineCase &c = GetParam();
    Velactl child(args({"run"}));
    child.send(c.line);
    const std::optional<string> line = child.read_line();
    ASSERT_TRUE(line.has_value()) << child.errors();
    EXPECT_EQ(line->rfind("error: ", 0), 0U) << *line;
    EXPECT_NE(line->find(c.message), string::npos) << *line;
    play(child, {{"check", "ok"}});
    child.close_input();
    EXPECT_EQ(child.wait_exit(), 1);
}

// "get" followed by 2000 digits runs over the 1024-byte limit. The NUL case is built with an
// explicit length of 8, because a plain literal would end at the NUL. Control and non-ASCII bytes
// are expected quoted with a backslash escape, as '\x01'.
INSTANTIATE_TEST_SUITE_P(
    BadInput,
    VelactlBadLine,
    ::testing::Values(
        BadLineCase{"unknown_command", "frob 3", "unknown command 'frob'"},
        BadLineCase{"target_out_of_range", "get 4", "port '4' is out of range 1 to 3"},
        BadLineCase{"bit_out_of_range", "get 3.8", "bit '8' is out of range 0 to 7"},
        BadLineCase{"value_256", "set 2=256", "value '256' is out of range 0 to 255"},
        BadLineCase{"missing_equals", "set 2", "'2' has no '='"},
        BadLineCase{"channel_8", "analog 8", "channel '8' is out of range 0 to 7"},
        BadLineCase{"over_long_line", "get" + std::string(2000, '3'), "longer than 1024 bytes"},
        BadLineCase{"nul_byte", string("get 3\0 3", 8), "NUL byte"},
        BadLineCase{"control_byte", "get\x01 3", "the byte '\\x01'"},
        BadLineCase{"non_ascii_byte", "get 3\xff", "the byte '\\xff'"},
        BadLineCase{"too_few_arguments", "config 2 buffer", "usage: config PORT PROPERTY VALUE"},
        BadLineCase{"too_many_arguments", "modes 1", "usage: modes"},
        BadLineCase{"hex_alone", "get --hex", "usage: get [--hex] TARGET..."},
        BadLineCase{"negative_event_id", "wait 100 -1", "event ID '-1' is out of range"},
        BadLineCase{"watch_id_zero", "watch 3 0", "event ID '0' is out of range"},
        BadLineCase{"sleep_not_a_number", "sleep soon", "milliseconds 'soon' is not a number"}),
    case_name<BadLineCase>);

TEST_F(VelactlRun, RunRefusesABinaryFileLineByLine) {
    // A fixed seed gives the same 64 KiB on every run, since mt19937's sequence is fixed by the
    // standard. The bytes include newlines, so the program sees many lines.
    std::mt19937 random(15);
    string bytes(64 * 1024, '\0');
    for (char &byte : bytes) byte = static_cast<char>(random() & 0xff);
    const fs::path file =
        fs::temp_directory_path() / ("velactl_binary_" + std::to_string(::getpid()));
    std::ofstream(file, std::ios::binary) << bytes;
    const Outcome outcome = run_velactl(args({"run", file.string()}));
    fs::remove(file);
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    const Strings lines = split_lines(outcome.out);
    EXPECT_FALSE(lines.empty());
    // ASSERT stops at the first output line that is not an error.
    for (const string &line : lines) ASSERT_EQ(line.rfind("error: ", 0), 0U) << line;
}

// ---------------------------------------------------------------------------
// list and probe
// ---------------------------------------------------------------------------

// A sysfs tree in a temporary directory, built the way the kernel lays it
// out: class/tty/NAME with a `device` link into devices/, drivers as links
// into bus/.
class FakeSysfs {
   public:
    // The root includes this process's id. remove_all clears anything left by an earlier process
    // with the same id before the tree is rebuilt.
    FakeSysfs()
        : root_(fs::temp_directory_path() / ("velactl_sysfs_" + std::to_string(::getpid()))) {
        fs::remove_all(root_);
        fs::create_directories(root_ / "class" / "tty");
        fs::create_directories(root_ / "devices");
    }
    ~FakeSysfs() { fs::remove_all(root_); }
    FakeSysfs(const FakeSysfs &) = delete;
    FakeSysfs &operator=(const FakeSysfs &) = delete;

    const fs::path &root() const { return root_; }

    // A device directory under devices/, bound to `bus`/`driver` unless empty.
    fs::path device(const string &path, const string &bus = "", const string &driver = "") const {
        // The driver link points at bus/BUS/drivers/DRIVER, so the driver's name is the link
        // target's last component. The directory is returned so a tty can link to it.
        const fs::path dir = root_ / "devices" / path;
        fs::create_directories(dir);
        if (!driver.empty()) {
            const fs::path target = root_ / "bus" / bus / "drivers" / driver;
            fs::create_directories(target);
            fs::create_directory_symlink(target, dir / "driver");
        }
        return dir;
    }

    void attribute(const fs::path &dir, const string &name, const string &value) const {
        // Each value ends in a line end, as sysfs attribute files do.
        std::ofstream(dir / name) << value << "\n";
    }

    // class/tty/NAME, on `device` when given; `type` when not empty.
    void tty(const string &name,
             const std::optional<fs::path> &device,
             const string &type = "") const {
        const fs::path dir = root_ / "class" / "tty" / name;
        fs::create_directories(dir);
        // A tty with no device link, like tty0, has no hardware behind it.
        if (device) fs::create_directory_symlink(*device, dir / "device");
        if (!type.empty()) attribute(dir, "type", type);
    }

    void usb_parent(const fs::path &dir, const std::map<string, string> &attributes) const {
        for (const auto &[name, value] : attributes) attribute(dir, name, value);
    }

   private:
    fs::path root_;
};

class VelactlList : public ::testing::Test {
   protected:
    // The expected listing leaves out tty0, which has no device, and ttyS3, whose type is 0.
    // ttyS10 shows the pnp driver "serial" rather than its serial-base port and ctrl drivers. The
    // USB details come from the device directory above each interface.
    void SetUp() override {
        // A legacy port behind the serial core's port and ctrl devices.
        sysfs.device("pnp0/00:01", "pnp", "serial");
        sysfs.device("pnp0/00:01/00:01:0", "serial-base", "ctrl");
        sysfs.tty(
            "ttyS10", sysfs.device("pnp0/00:01/00:01:0/00:01:0.0", "serial-base", "port"), "4");
        sysfs.tty("ttyS2", sysfs.device("platform/serial8250", "platform", "serial8250"), "4");
        // A serial-core port with no UART behind it, and a virtual terminal.
        sysfs.tty("ttyS3", sysfs.device("platform/serial8250b", "platform", "serial8250"), "0");
        sysfs.tty("tty0", std::nullopt);
        // A USB adapter (tty under the interface) and a CDC modem (the interface).
        const fs::path adapter = sysfs.device("pci0000:00/usb1/1-1");
        sysfs.usb_parent(adapter,
                         {{"idVendor", "f00d"},
                          {"idProduct", "beef"},
                          {"manufacturer", "Acme Widgets"},
                          {"product", "Widget Serial"},
                          {"serial", "W123"}});
        sysfs.device("pci0000:00/usb1/1-1/1-1:1.0", "usb", "widget_if");
        sysfs.tty(
            "ttyUSB0",
            sysfs.device("pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0", "usb-serial", "widget_serial"));
        const fs::path modem = sysfs.device("pci0000:00/usb1/1-2");
        sysfs.usb_parent(modem,
                         {{"idVendor", "abcd"}, {"idProduct", "0001"}, {"product", "Nano Board"}});
        sysfs.tty("ttyACM0", sysfs.device("pci0000:00/usb1/1-2/1-2:1.0", "usb", "cdc_acm"));
    }

    std::map<string, string> environment() const {
        // Points the program at the fake tree instead of the real sysfs.
        return {{"VELACTL_SYSFS_ROOT", sysfs.root().string()}};
    }

    FakeSysfs sysfs;
};

TEST_F(VelactlList, ShowsHardwarePortsInNaturalOrderWithTheirUsbDetails) {
    const Outcome outcome = run_velactl({"list"}, environment());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // Lines are tab-separated and in natural order, so ttyS2 comes before ttyS10. Without USB
    // details a line has two fields. A missing USB field is printed as "-".
    EXPECT_EQ(outcome.out,
              "/dev/ttyACM0\tcdc_acm\tabcd:0001\t-\tNano Board\t-\n"
              "/dev/ttyS2\tserial8250\n"
              "/dev/ttyS10\tserial\n"
              "/dev/ttyUSB0\twidget_serial\tf00d:beef\tAcme Widgets\tWidget Serial\tW123\n");
}

TEST_F(VelactlList, JsonGivesOneObjectPerDevice) {
    const Outcome outcome = run_velactl({"--json", "list"}, environment());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const Strings lines = split_lines(outcome.out);
    ASSERT_EQ(lines.size(), 4U) << outcome.out;
    EXPECT_EQ(json::parse(lines[1]),
              json::parse(R"({"path": "/dev/ttyS2", "driver": "serial8250"})"));
    EXPECT_EQ(json::parse(lines[3]),
              json::parse(R"({"path": "/dev/ttyUSB0", "driver": "widget_serial",
        "usb_id": "f00d:beef", "manufacturer": "Acme Widgets", "product": "Widget Serial", "serial": "W123"})"));
    // A missing field is an empty string in JSON, where text output has "-".
    EXPECT_EQ(json::parse(lines[0])["manufacturer"], "");
}

// A root that does not exist is not an error: status 0 and no output.
TEST(VelactlListEmpty, AMissingTreeListsNothing) {
    const Outcome outcome = run_velactl({"list"}, {{"VELACTL_SYSFS_ROOT", "/nonexistent/sysfs"}});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "");
}

using VelactlProbeBoards = VelactlBoardTest;

TEST_F(VelactlProbeBoards, ProbeSaysWhichDevicesHaveABoard) {
    const string missing = "/nonexistent/vela0";
    // One board found is enough for status 0. The missing device is reported with the library's
    // message.
    const Outcome outcome = run_velactl({"probe", sim->path(), missing});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out,
              sim->path() + ": board\n" + missing + ": " + message(SER_SERIAL_ERROR) + "\n");
    // A wait of 0 ms means the command must already be in the emulator's record.
    EXPECT_TRUE(sim->wait_for_command("R\r", 0ms)) << "probing resets the board";

    const Outcome json_outcome = run_velactl({"--json", "probe", missing});
    // Only the missing device is named, so no board answered and the status is 1.
    EXPECT_EQ(json_outcome.status, 1) << "no board answered";
    EXPECT_EQ(json::parse(json_outcome.out),
              (json{{"path", missing},
                    {"board", false},
                    {"error", "SER_SERIAL_ERROR"},
                    {"message", message(SER_SERIAL_ERROR)},
                    {"detail", missing + ": No such file or directory"}}));
}

TEST(VelactlProbe, WithoutDevicesAndNoneListedFails) {
    // With no devices given, probe falls back on the listing, which is empty here, and fails.
    const Outcome outcome = run_velactl({"probe"}, {{"VELACTL_SYSFS_ROOT", "/nonexistent/sysfs"}});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("no serial devices found"), string::npos) << outcome.err;
}

// ---------------------------------------------------------------------------
// --version and the help texts
// ---------------------------------------------------------------------------

TEST(Programs, EachTellsItsNameAndTheProjectsVersion) {
    for (const string &program :
         {string(VELACTL_PATH), string(VELATEST_PATH), string(VELASIM_PATH)}) {
        // Runs each program through ChildProcess directly, with this process's whole environment.
        testutil::ChildProcess child(
            {program, "--version"}, testutil::current_environment(), true, program, kLimit);
        child.read_to_end(kLimit);
        EXPECT_EQ(child.wait_exit(), 0) << program;
        const string name = fs::path(program).filename().string();
        // The expected text is the executable's file name, a space, the project's version and a
        // line end.
        EXPECT_EQ(child.unread_output(), name + " " + SER_VELA_VERSION + "\n");
    }
}

// The console takes no arguments: --help is usage on standard output, and
// anything else a usage error naming the program, before any prompt.
struct Console : testutil::ChildProcess {
    // velatest with a single argument, collecting its standard error. error_output is made public
    // so the test can read it.
    explicit Console(const string &argument)
        : ChildProcess({VELATEST_PATH, argument},
                       testutil::current_environment(),
                       true,
                       "velatest",
                       kLimit) {}
    using ChildProcess::error_output;
};

TEST(VelatestArguments, HelpOnStandardOutputAndAnUnknownArgumentRefused) {
    struct Case {
        string argument;
        int status;
        string out_start;  // "" for none
        string err_start;
    };
    // --help puts the usage on standard output and leaves standard error empty. An unknown
    // argument gives status 2, no standard output, and the error followed by the usage on standard
    // error.
    for (const Case &c : {Case{"--help", 0, "Usage: velatest", ""},
                          Case{"-d", 2, "", "velatest: unknown argument '-d'\nUsage: velatest"}}) {
        SCOPED_TRACE(c.argument);
        Console child(c.argument);
        child.close_input();
        child.read_to_end(kLimit);
        EXPECT_EQ(child.wait_exit(), c.status);
        for (const auto &[text, start] : {std::pair{child.unread_output(), c.out_start},
                                          std::pair{child.error_output().text, c.err_start}}) {
            EXPECT_EQ(text.rfind(start, 0), 0U) << text;
            // A stream expected empty must be empty, and one expected to start with text must not
            // be.
            EXPECT_EQ(start.empty(), text.empty()) << text;
            if (!start.empty()) {
                EXPECT_NE(text.find("unix://PATH"), string::npos) << text;
            }
        }
    }
}

TEST(VelactlHelp, HelpTextsHaveNoParserLeftovers) {
    // The empty command stands for the program's own --help. Each other command comes before
    // --help.
    for (const string command : {"", "probe", "get", "analog", "set", "config", "monitor", "run"}) {
        SCOPED_TRACE(command);
        Strings line = {"--help"};
        if (!command.empty()) line.insert(line.begin(), command);
        const Outcome outcome = run_velactl(line);
        EXPECT_EQ(outcome.status, 0);
        // These are words that a command-line parser's default help could contain, and none may
        // appear in any help text.
        for (const char *leftover : {"TEXT", "REQUIRED", "(3x)", " x 3", " INT"})
            EXPECT_EQ(outcome.out.find(leftover), string::npos) << leftover << " in\n"
                                                                << outcome.out;
    }
}

}  // namespace
