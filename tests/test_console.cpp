// Transcript tests of the console program velatest: the real program runs as
// a child process on pipes, against the board emulator, and every text it
// prints is compared byte for byte. Each transcript is a list of steps: a
// line typed, then exactly the text the console answers with.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ser_vela.h"
#include "test_util.h"
#include "vela_sim.h"

extern char **environ;

using namespace std::chrono_literals;
using std::string;

namespace {

// Generous: sanitizer builds on a shared machine are slow.
constexpr auto kReplyLimit = 30s;

// ---------------------------------------------------------------------------
// The console's texts
// ---------------------------------------------------------------------------

const string kChoice = "Enter choice: ";
// Ends every result and error message; the console then reads one line, and in these transcripts a
// blank line typed in answer brings back the menu it came from.
const string kHitEnter = "Hit Enter to continue...\n";
// Must match the console's menu byte for byte, including the trailing blank line; entries 2 and 3,
// marked with @@, are the ones that lead to the submenus below rather than to an action.
const string kMainMenu =
    "-------------------------------------\n"
    "----   Main Menu                 ----\n"
    "-------------------------------------\n"
    "1 -- Open a serial I/O board\n"
    "2 @@ Setup / Configuration menu\n"
    "3 @@ Hardware event menu\n"
    "4 -- Verify connection to serial board\n"
    "5 -- Output to a digital port\n"
    "6 -- Output to a digital bit\n"
    "7 -- Input from a digital port\n"
    "8 -- Input from a digital bit\n"
    "9 -- Input from an analog channel\n"
    "10 - Close the serial board\n"
    "11 - Exit program\n"
    "-------------------------------------\n\n";
// The text read before every main-menu answer: a step whose reply ends here leaves the console
// waiting for a choice.
const string kMainPrompt = kMainMenu + kChoice;
// Shown by choice 3 of the event menu; the line typed after it produces kDisplayOn, and from then
// on event lines may appear at any time.
const string kDisplayIntro =
    "\nThe display of events is about to be enabled.\n"
    "After you hit ENTER, any events that come in\n"
    "will be displayed on the screen as they come in.\n"
    "When you are done viewing events, hit ENTER\n"
    "again to return to the menu.\n" +
    kHitEnter;
// Has no kHitEnter: the console waits for a line while it prints events, and that line produces
// the turn-off message.
const string kDisplayOn =
    "\nEvents will now be displayed when they occur.\n"
    "Hit enter when you're ready to exit this mode\n";
// Unlike the main menu, no blank line comes between the last rule and the choice prompt.
const string kConfigPrompt =
    "-------------------------------------\n"
    "---   Setup / Configuration Menu ----\n"
    "-------------------------------------\n"
    "1 - Reset the serial board\n"
    "2 - Configure a port setting\n"
    "3 - Display a port's settings\n"
    "4 - Set timeout for inputs\n"
    "5 - Back to Main Menu\n"
    "-------------------------------------\n" +
    kChoice;
const string kEventPrompt =
    "-------------------------------------\n"
    "---   Hardware Event Menu        ----\n"
    "-------------------------------------\n"
    "1 - Turn a byte event on or off\n"
    "2 - Turn a bit event on or off\n"
    "3 - Enable the displaying of events\n"
    "4 - Wait for specific event(s)\n"
    "5 - Back to Main Menu\n"
    "-------------------------------------\n" +
    kChoice;
// Only the choice prompt follows, not the whole menu again, so the next line typed is read as a
// menu choice at once.
const string kNoNumber = "\nPlease enter a number.\n";
// The spaces at the end of the middle line are part of the text the console prints and must match.
const string kMustOpen =
    "\n**************************************\n"
    "You must first open a serial board    \n"
    "**************************************\n\n" +
    kHitEnter;
const string kAlreadyOpen =
    "\n\n**************************************\n"
    "The serial board is already open.\n"
    "**************************************\n\n" +
    kHitEnter;
// Choice 10 without a board; it begins with a single line break, where kAlreadyOpen begins with
// two.
const string kNotOpen = "\nBoard is not open\n\n" + kHitEnter;
const string kClosed = "\nSerial board has been closed\n\n" + kHitEnter;
// After a blank answer only its last line, the serial-port prompt, is printed again.
const string kPathQuestion =
    "\nWhat serial port is the board is attached to?\n"
    "On Microsoft Windows, enter something like COM1 or COM2\n"
    "On Linux, enter something like /dev/ttyS0 or /dev/ttyS1\n\n"
    "Enter serial port: ";
// Printed alone after "Invalid baud rate" each time a rate that is not offered is typed.
const string kBaudPrompt = "Enter baud rate: ";
const string kBaudQuestion =
    "\n\nWhat baud rate is the serial board set to use?\n"
    "Valid choices are 2400, 4800, 9600, or 19200.\n" +
    kBaudPrompt;
const string kOpened = "\nSerial board successfully opened.\n\n" + kHitEnter;
// These prompts, printed alone, also ask again after an out-of-range answer.
const string kPortPrompt = "Enter port number (1-3): ";
const string kBitPrompt = "Enter bit number (0-7): ";
const string kTimeoutPrompt = "Enter timeout in milliseconds (0 for infinite): ";
// Zero turns an event off; a negative ID is not caught by the console but reaches the library.
const string kIdPrompt = "Enter a positive ID for this event, or zero to turn it off.\nID: ";
// Printed alone again when the property number is out of range, as with 0 or 4.
const string kPropertyPrompt =
    "Valid properties:\n"
    "1 - Tri-State Buffer: Enabled / Disabled\n"
    "2 - Port direction: Input / Output\n"
    "3 - Port type: Digital / Analog\n"
    "Enter property number: ";
const string kWaitQuestion =
    "\nWhich event ID's would you like to wait for?\n"
    "Enter each event ID on a separate line, entering\n"
    "a zero when you are finished\n"
    "OR, enter a zero on the first line to wait for ANY event\n";
const string kNextIdPrompt = "Enter next event ID or 0 if you're done: ";
const string kWaitTimeoutQuestion =
    "\nHow long should we wait for events before timing out?\n" + kTimeoutPrompt;
// In these transcripts "y" and "Yes please" repeat the wait, while "n", "N" and "no" go back to
// the event menu.
const string kWaitAgain = "Would you like to wait for these same events again? (y/n): ";

// The reply to a number outside a menu's range: invalid_choice(1, 11), used for the main menu,
// ends in "between 1 and 11" and the Enter prompt.
string invalid_choice(int low, int high) {
    return "\nInvalid menu choice.  Valid choices are between " + std::to_string(low) + " and " +
           std::to_string(high) + "\n" + kHitEnter;
}

// Expected error lines use the library's own text for each status, so they follow whatever
// ser_vela_error_string returns rather than fixed words.
string message(int code) { return ser_vela_error_string(code); }

// ids is given as the console echoes it: each listed ID followed by a space, as in "5 7 ", or the
// word ANY when zero was typed first.
string waiting_for(const string &ids) {
    return "\nNow waiting for these events: " + ids + "\n\nWaiting for events...\n";
}

// The value is printed in decimal: event_occurred(7, 0x5a) expects "Event 7 occurred.  New value:
// 90", followed by the repeat question.
string event_occurred(int id, int value) {
    return "\nEvent " + std::to_string(id) + " occurred.  New value: " + std::to_string(value) +
           "\n\n" + kWaitAgain;
}

// ---------------------------------------------------------------------------
// The console as a child process
// ---------------------------------------------------------------------------

struct TranscriptError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The console program, its standard output collected; its standard error
// stays this test's.
class Console : public testutil::ChildProcess {
   public:
    // Starts velatest from VELATEST_PATH with this process's environment as soon as the object is
    // built; each test builds its own, so no console state carries from one test to the next.
    Console()
        : ChildProcess(
              {VELATEST_PATH}, testutil::current_environment(), false, "the console", kReplyLimit) {
    }

    // Reads until `text` appears and returns everything from the last read
    // position through `text`. Throws when it does not appear in time.
    string read_through(std::string_view text, std::chrono::milliseconds limit = kReplyLimit) {
        // A nullopt from try_read_through leaves the output unread, so the exception can quote
        // everything the console printed since the last match.
        if (auto chunk = try_read_through(text, limit)) return *chunk;
        throw TranscriptError("no \"" + escaped(text) + "\" within " +
                              std::to_string(limit.count()) + " ms; unread output: \"" +
                              escaped(unread_output()) + "\"");
    }

    // The console's next output must be exactly `text`.
    void expect(const string &text) { EXPECT_EQ(escaped(read_through(text)), escaped(text)); }

    // Types `line` and checks that the answer is exactly `reply`.
    void answer(std::string_view line, const string &reply) {
        // Every failed comparison under this call names the line that was typed, which tells which
        // step of a long transcript went wrong.
        SCOPED_TRACE("typed \"" + escaped(line) + "\"");
        send(line);
        // expect reads from where the previous step stopped, so any extra text printed before
        // reply ends up in the compared chunk and fails the step.
        expect(reply);
    }

    // Repeats `poke` (which makes the board send something) until `text`
    // appears: used where the console reaches a library wait shortly after
    // its last output, and an earlier event would not count.
    string read_through_while(std::string_view text, const std::function<void()> &poke) {
        // One deadline of kReplyLimit covers all rounds, while each round waits only 200 ms for
        // the text before poking again.
        const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            // Poking before every read means that a change landing before the console reached its
            // wait is simply made again in the next round.
            poke();
            // The search keeps its place across rounds, so the returned chunk holds all output
            // since the last match, including anything printed between pokes.
            if (auto chunk = try_read_through(text, 200ms)) return *chunk;
        }
        throw TranscriptError("no \"" + escaped(text) + "\" while poking; unread output: \"" +
                              escaped(unread_output()) + "\"");
    }

    // All output until the console closes its standard output.
    string read_to_end(std::chrono::milliseconds limit = kReplyLimit) {
        // On failure the output read so far stays unread and goes into the exception's message.
        if (!ChildProcess::read_to_end(limit))
            throw TranscriptError("the console did not end its output; unread: \"" +
                                  escaped(unread_output()) + "\"");
        string rest = unread_output();
        // The cursor moves to the end so that a later read starts after the text returned here.
        output().cursor = output().text.size();
        return rest;
    }

    // Only line feed, tab and carriage return become two-character escapes; every other byte is
    // copied as it is, which keeps compared texts on one line in failure messages.
    static string escaped(std::string_view text) {
        string out;
        for (const char c : text) {
            if (c == '\n') {
                out += "\\n";
            } else if (c == '\t') {
                out += "\\t";
            } else if (c == '\r') {
                out += "\\r";
            } else {
                out += c;
            }
        }
        return out;
    }

   private:
    // Example: with unread output "x\nEnter choice: y" and text kChoice, it returns "x\nEnter
    // choice: " and leaves the cursor on "y" for the next call.
    std::optional<string> try_read_through(std::string_view text, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        Stream &out = output();
        for (;;) {
            // Searching from the cursor keeps an earlier, already matched prompt from satisfying a
            // later expectation of the same text.
            const size_t at = out.text.find(text, out.cursor);
            if (at != string::npos) {
                // The chunk runs from the cursor through the end of the match: its length is at
                // plus the text's size, minus the cursor.
                string chunk = out.text.substr(out.cursor, at + text.size() - out.cursor);
                out.cursor = at + text.size();
                return chunk;
            }
            // Each failed search reads more output and searches again from the cursor; when
            // read_more reports nothing by the deadline, the caller gets nullopt.
            if (!read_more(deadline)) return std::nullopt;
        }
    }
};

// One line typed and the exact answer to it.
struct Step {
    // The line sent to the console.
    string typed;
    // The complete text expected next, read from the end of the previous reply.
    string reply;
};
using Steps = std::vector<Step>;

// Whether the board's state reaches `condition` in time (it carries out
// commands on its own thread).
bool eventually(const std::function<bool()> &condition) {
    // All such checks share the console's reply limit, so the board's thread has as long as the
    // console to catch up.
    return testutil::wait_until(condition, kReplyLimit);
}

using testutil::case_name;

// A reply that never appears throws TranscriptError and ends the test; one that appears after
// unexpected text fails the comparison, and play goes on to the next step.
void play(Console &console, const Steps &steps) {
    for (const Step &step : steps) console.answer(step.typed, step.reply);
}

// Output speed of a terminal device, seen through a descriptor of our own.
// The descriptor is opened before the console opens the device; it is never
// read, so it takes nothing from the console's line.
class LineProbe {
   public:
    // O_NONBLOCK keeps the open from waiting on the line, O_NOCTTY keeps the device from becoming
    // this process's controlling terminal, and O_CLOEXEC keeps the console child from inheriting
    // the descriptor.
    explicit LineProbe(const string &path)
        : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
        if (fd_.get() < 0) throw std::runtime_error("cannot open " + path);
    }
    // The speed comes from the device's current termios settings, so it shows what the console's
    // open and close did to the line; when tcgetattr fails the result is all ones, which equals
    // none of the B constants compared here.
    speed_t speed() const {
        termios settings{};
        if (::tcgetattr(fd_.get(), &settings) != 0) return static_cast<speed_t>(-1);
        return cfgetospeed(&settings);
    }

   private:
    // Held for the probe's whole life, so each later speed() reads the same device the console is
    // using.
    velasim::UniqueFd fd_;
};

// ---------------------------------------------------------------------------
// Without a board
// ---------------------------------------------------------------------------

TEST(ConsoleShell, ShowsMainMenuAndQuitsWithStatusZero) {
    Console console;
    console.expect(kMainPrompt);
    // Choice 11 ends the program: after the prompt the console prints only two line breaks before
    // closing its output, and its exit status must be zero.
    console.send("11");
    EXPECT_EQ(Console::escaped(console.read_to_end()), "\\n\\n");
    EXPECT_EQ(console.wait_exit(), 0);
}

TEST(ConsoleShell, ChoicesTwoToNineNeedAnOpenBoardAndTenSaysNotOpen) {
    Console console;
    console.expect(kMainPrompt);
    // Each of choices 2 to 9 needs a board; a blank line answers the Enter prompt and brings back
    // the whole main menu.
    for (int choice = 2; choice <= 9; ++choice) {
        console.answer(std::to_string(choice), kMustOpen);
        console.answer("", kMainPrompt);
    }
    // Choice 10 has its own message when no board is open, not kMustOpen.
    console.answer("10", kNotOpen);
    console.answer("", kMainPrompt);
}

struct AnswerCase {
    const char *name;
    Steps steps;  // from the main menu's prompt
};

PRINTS_CASE_NAME(AnswerCase)

class NumberAnswers : public ::testing::TestWithParam<AnswerCase> {};

// Each case starts at the main-menu prompt, and its steps begin with the answer under test.
TEST_P(NumberAnswers, AreReadAsTheConsoleDefines) {
    Console console;
    console.expect(kMainPrompt);
    play(console, GetParam().steps);
}

// Longer than the 99-character line buffer described in the cases below, so whatever is typed
// after it falls in the part of the line that is dropped.
const string kSpaces(200, ' ');

// Worked lengths: LineThatFillsTheBuffer types "10" and 96 spaces, 98 characters, so line and
// break make 99 and choice 10 is read. LineOneLongerThanTheBuffer types "abc", 95 spaces and "7",
// 99 characters; its break is left behind and dropped, so the next answer, 10, is read as a fresh
// choice. 2147483648 is one past the largest int, and -2147483649 one below the smallest.
INSTANTIATE_TEST_SUITE_P(
    Console,
    NumberAnswers,
    ::testing::Values(
        AnswerCase{"Letters", {{"abc", kNoNumber + kChoice}, {"10", kNotOpen}}},
        AnswerCase{"EmptyLine", {{"", kNoNumber + kChoice}, {"10", kNotOpen}}},
        AnswerCase{"BlankLine", {{" \t ", kNoNumber + kChoice}, {"10", kNotOpen}}},
        AnswerCase{"SignWithoutDigits", {{"-", kNoNumber + kChoice}}},
        // Numbers that do not fit in an int are no numbers.
        AnswerCase{
            "TooLargeForInt",
            {{"2147483648", kNoNumber + kChoice}, {"99999999999999999999", kNoNumber + kChoice}}},
        AnswerCase{"TooSmallForInt", {{"-2147483649", kNoNumber + kChoice}}},
        AnswerCase{"LargestInt", {{"2147483647", invalid_choice(1, 11)}, {"", kMainPrompt}}},
        AnswerCase{"TrailingLettersIgnored", {{"7x", kMustOpen}, {"", kMainPrompt}}},
        AnswerCase{"LeadingBlanksAndSign", {{"  +10 and more", kNotOpen}, {"", kMainPrompt}}},
        AnswerCase{"ChoiceZero", {{"0", invalid_choice(1, 11)}, {"", kMainPrompt}}},
        AnswerCase{"ChoiceTwelve", {{"12", invalid_choice(1, 11)}, {"", kMainPrompt}}},
        AnswerCase{"NegativeChoice", {{"-4", invalid_choice(1, 11)}, {"", kMainPrompt}}},
        // The tail of an over-long line is dropped, never read as the next
        // answer (here it would be 10, or 4).
        AnswerCase{"OverlongLineAtNumberPrompt",
                   {{"abc" + kSpaces + "10", kNoNumber + kChoice}, {"4", kMustOpen}}},
        AnswerCase{"OverlongLineAtEnterPrompt",
                   {{"10", kNotOpen}, {kSpaces + "4", kMainPrompt}, {"10", kNotOpen}}},
        // The buffer holds 99 characters: a line of 98 and its break fits,
        // one of 99 leaves only its break behind, which is dropped too.
        AnswerCase{"LineThatFillsTheBuffer",
                   {{"10" + string(96, ' '), kNotOpen}, {"", kMainPrompt}}},
        AnswerCase{"LineOneLongerThanTheBuffer",
                   {{"abc" + string(95, ' ') + "7", kNoNumber + kChoice}, {"10", kNotOpen}}},
        // A NUL byte ends the text but not the line.
        AnswerCase{"NulByteInLine", {{string("x\0y", 3), kNoNumber + kChoice}, {"10", kNotOpen}}}),
    case_name<AnswerCase>);

// ---------------------------------------------------------------------------
// Opening a board
// ---------------------------------------------------------------------------

class ConsoleOpen : public ::testing::Test {
   protected:
    // Declared before console_, so the emulator is built first and, members being destroyed in
    // reverse order, outlives the console.
    velasim::Emulator board_;
    Console console_;
};

TEST_F(ConsoleOpen, TakesFirstWordOfPathAndOnlyOfferedBauds) {
    // Opened before the console is told to open the device, so its first reading is the line's
    // speed untouched by the console.
    LineProbe line(board_.path());
    const speed_t speed_before = line.speed();
    // The board is opened at 19200 below; were that already the line's speed, the later check
    // could not show the console's change.
    ASSERT_NE(speed_before, B19200);

    console_.expect(kMainPrompt);
    console_.answer("1", kPathQuestion);
    // A blank path is refused with just the serial-port prompt again.
    console_.answer("   ", "Enter serial port: ");
    // Only the first word is taken as the path; the rest of the line is ignored and the open
    // succeeds.
    console_.answer(board_.path() + " and further words", kBaudQuestion);
    // Rates that are not offered are refused, 0 and 4801 included, and only the baud prompt
    // follows each of them.
    for (const char *refused : {"1200", "38400", "0", "4801"}) {
        console_.answer(refused, "Invalid baud rate\n" + kBaudPrompt);
    }
    console_.answer("19200", kOpened);
    EXPECT_EQ(line.speed(), B19200);
    // The open itself sends P\r to the board.
    EXPECT_TRUE(board_.wait_for_command("P\r", 5s));

    console_.answer("", kMainPrompt);
    // Cleared so that the check below counts only commands sent after this point.
    board_.clear_commands();
    console_.answer("1", kAlreadyOpen);
    console_.answer("", kMainPrompt);
    console_.answer("4", "\nConnection is good.\n\n" + kHitEnter);
    // The second choice 1 sent nothing; the single P\r came from choice 4.
    EXPECT_EQ(board_.commands(), std::vector<string>{"P\r"}) << "only the check: no second open";

    console_.answer("", kMainPrompt);
    console_.answer("10", kClosed);
    // The close is seen through the probe: the speed read before the open is back.
    EXPECT_EQ(line.speed(), speed_before) << "closing restores the line's settings";
    console_.answer("", kMainPrompt);
    // After the close, operations need an open board again.
    console_.answer("4", kMustOpen);
}

struct OpenFailureCase {
    const char *name;
    // The emulator does not answer.
    bool silent_board;
    // The console is given a path that does not exist.
    bool missing_device;
    // The status whose library text the console must print.
    int status;
};

PRINTS_CASE_NAME(OpenFailureCase)

class ConsoleOpenFailure : public ::testing::TestWithParam<OpenFailureCase> {};

TEST_P(ConsoleOpenFailure, ShowsTheErrorAndLeavesNoBoardOpen) {
    const OpenFailureCase &c = GetParam();
    velasim::Emulator board;
    // Faults are set before the console opens the board, so the silence covers the open's own
    // exchange.
    board.set_faults({.silent = c.silent_board});
    const string path = c.missing_device ? "/nonexistent/vela-board" : board.path();

    Console console;
    console.expect(kMainPrompt);
    // After the failed open, choice 9 shows that no board was left open.
    play(console,
         {{"1", kPathQuestion},
          {path, kBaudQuestion},
          {"9600", "\nThis error occurred:\n" + message(c.status) + "\n\n" + kHitEnter},
          {"", kMainPrompt},
          {"9", kMustOpen}});
}

// A missing device is expected to give SER_SERIAL_ERROR, and a board that does not answer
// SER_DEVICE_NOTFOUND.
INSTANTIATE_TEST_SUITE_P(
    Console,
    ConsoleOpenFailure,
    ::testing::Values(OpenFailureCase{"MissingDevice", false, true, SER_SERIAL_ERROR},
                      OpenFailureCase{"SilentBoard", true, false, SER_DEVICE_NOTFOUND}),
    case_name<OpenFailureCase>);

// ---------------------------------------------------------------------------
// With an open board
// ---------------------------------------------------------------------------

// Steps that open the emulated board from the main menu, back to it.
Steps open_steps(const string &path, const string &baud = "9600") {
    // baud is typed as text so a caller can choose another offered rate, as the end-of-input cases
    // do with 2400.
    return {{"1", kPathQuestion}, {path, kBaudQuestion}, {baud, kOpened}, {"", kMainPrompt}};
}

// Steps from the main menu that register a byte event and return to it.
Steps byte_event_steps(int port, int id) {
    // Ends at the main menu without waiting for the board; register_byte_event adds that wait.
    return {{"3", kEventPrompt},
            {"1", "\nEnable/Disable byte event on which port?\n" + kPortPrompt},
            {std::to_string(port), kIdPrompt},
            {std::to_string(id), "\nByte event successfully enabled\n" + kHitEnter},
            {"", kEventPrompt},
            {"5", kMainPrompt}};
}

// Steps from the main menu that set the request time-out and return to it.
Steps timeout_steps(int ms) {
    // Used before a silent-board step: with 50 ms set, a read that gets no answer fails quickly
    // with SER_TIMEOUT.
    return {{"2", kConfigPrompt},
            {"4",
             "\nHow long should input functions wait for a response\n"
             "before timing out?  Initial default is one second.\n" +
                 kTimeoutPrompt},
            {std::to_string(ms), "\nTimeout set successfully.\n\n" + kHitEnter},
            {"", kConfigPrompt},
            {"5", kMainPrompt}};
}

// first is taken by value, so joining never changes the caller's lists; open_steps(p) +
// timeout_steps(50) is the open steps followed by the timeout steps.
Steps operator+(Steps first, const Steps &second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

class ConsoleWithBoard : public ::testing::Test {
   protected:
    void SetUp() override {
        console_.expect(kMainPrompt);
        play(console_, open_steps(board_.path()));
        // Clears the commands of the open, so each test's command checks see only what the test
        // caused.
        board_.clear_commands();
    }

    // Waits up to 5 s for command to be among those the board received.
    bool received(const string &command) { return board_.wait_for_command(command, 5s); }

    // Registers a byte event through the menus and waits until the board
    // carries out the command: a change before that would not be reported.
    void register_byte_event(int port, int id) {
        play(console_, byte_event_steps(port, id));
        // ASSERT ends the test if the board never starts watching the port, since later event
        // steps would wait in vain.
        ASSERT_TRUE(eventually([&] { return board_.byte_watched(port); }));
    }

    velasim::Emulator board_;
    Console console_;
};

struct OperationCase {
    const char *name;
    // Runs on the emulator before any step, for example to set an input value or a fault.
    std::function<void(velasim::Emulator &)> prepare;  // before the steps
    Steps steps;                                       // from the main menu's prompt
    string command;  // the board must receive it ("" = none checked)
    std::function<void(velasim::Emulator &)> check;  // afterwards, may be empty
};

PRINTS_CASE_NAME(OperationCase)

class ConsoleOperation : public ConsoleWithBoard,
                         public ::testing::WithParamInterface<OperationCase> {};

TEST_P(ConsoleOperation, PrintsItsTexts) {
    const OperationCase &c = GetParam();
    if (c.prepare) c.prepare(board_);
    play(console_, c.steps);
    // An empty command skips the check, as in the unplugged cases where the board gets nothing.
    if (!c.command.empty()) {
        EXPECT_TRUE(received(c.command)) << "board did not receive " << Console::escaped(c.command);
    }
    // check runs last, so a case that made the board silent can let it answer again before the
    // fixture closes the board.
    if (c.check) c.check(board_);
}

// From here on the board answers nothing; the console's next request then fails with the library's
// timeout status.
void go_silent(velasim::Emulator &board) { board.set_faults({.silent = true}); }

// Lets the board answer again, so that closing it needs no read time-out.
void speak_again(velasim::Emulator &board) { board.set_faults(velasim::Faults{}); }

// With the board unplugged, the operations in these cases report SER_SERIAL_ERROR.
void unplug(velasim::Emulator &board) { board.unplug(); }

const string kOutputPortQuestion = "\nOutput to which port?\n" + kPortPrompt;
// Its last line alone is printed again after an answer outside 0 to 255, such as 256 or -1.
const string kOutputValueQuestion = "\nOutput which value?\nEnter value (0-255): ";
const string kOutputBitQuestion = "\nOutput to which bit on the port?\n" + kBitPrompt;
// Any nonzero answer turns the bit on.
const string kOutputLevelQuestion =
    "\nTurn the bit on or off?\n0 - Turn bit off\nnonzero - Turn bit on\nEnter value: ";
const string kInputPortQuestion = "\nInput from which port?\n" + kPortPrompt;
const string kInputBitQuestion = "\nInput from which bit on the port?\n" + kBitPrompt;
const string kChannelQuestion = "\nInput from which analog channel?\nEnter channel number (0-7): ";
const string kWritten = "\nValue written successfully.\n\n" + kHitEnter;
// Like kDisplayPortQuestion, its last line alone asks again after a port outside 1 to 3.
const string kConfigPortQuestion =
    "\nWhich port do you want to configure? (1-3)\nEnter port number: ";
const string kDisplayPortQuestion =
    "\nDisplay the properties of which port? (1-3)\nEnter port number: ";
const string kPropertyQuestion = "\nWhich property do you want to set?\n" + kPropertyPrompt;
const string kDirectionQuestion =
    "\nPut port into Input or Output mode?\n\n1 - Input mode\n2 - Output mode\nEnter choice: ";
const string kTypeQuestion =
    "\nPut port into Digital or Analog mode?\n\n1 - Digital mode\n2 - Analog mode\nEnter choice: ";
const string kBufferQuestion =
    "\nEnable or Disable the buffer?\n\n1 - Buffer enabled\n2 - Buffer disabled\nEnter choice: ";
// Each value choice of the property questions ends with this text when the board accepts it.
const string kPortModeSet = "\nPort mode set successfully.\n\n" + kHitEnter;

// Steps from the main menu that set one property of a port (choices as typed).
Steps configure_steps(int port, int property_choice, const string &question, int value_choice) {
    // property_choice picks the question (1 buffer, 2 direction, 3 type) that question must match;
    // value_choice 1 or 2 is the first or second choice listed in it.
    return {{"2", kConfigPrompt},
            {"2", kConfigPortQuestion},
            {std::to_string(port), kPropertyQuestion},
            {std::to_string(property_choice), question},
            {std::to_string(value_choice), kPortModeSet},
            {"", kConfigPrompt},
            {"5", kMainPrompt}};
}

// Worked commands: 255 on port 3 goes out as O3=ff\r, two hex digits; level 5 on port 2 bit 7 as
// o2.7=1\r; port 2 holding 0xA5 reads back as 165. The unplugged cases check no command, while the
// silent ones expect the request to have gone out before the timeout.
INSTANTIATE_TEST_SUITE_P(
    Console,
    ConsoleOperation,
    ::testing::Values(
        OperationCase{"VerifyConnection",
                      {},
                      {{"4", "\nConnection is good.\n\n" + kHitEnter}, {"", kMainPrompt}},
                      "P\r",
                      {}},
        OperationCase{"VerifyConnectionError",
                      go_silent,
                      timeout_steps(50) + Steps{{"4",
                                                 "\nERROR verifying connection: " +
                                                     message(SER_TIMEOUT) + "\n\n" + kHitEnter}},
                      "P\r",
                      speak_again},
        // Out-of-range answers ask again with the same prompt and nothing else.
        OperationCase{"OutputPort",
                      {},
                      {{"5", kOutputPortQuestion},
                       {"0", kPortPrompt},
                       {"4", kPortPrompt},
                       {"3", kOutputValueQuestion},
                       {"256", "Enter value (0-255): "},
                       {"-1", "Enter value (0-255): "},
                       {"255", kWritten},
                       {"", kMainPrompt}},
                      "O3=ff\r",
                      [](velasim::Emulator &board) {
                          // The board carries out the command on its own thread, so the latch is
                          // polled rather than read once.
                          EXPECT_TRUE(eventually([&] { return board.latch(3) == 255; }));
                      }},
        OperationCase{
            "OutputPortError",
            unplug,
            {{"5", kOutputPortQuestion},
             {"1", kOutputValueQuestion},
             {"5", "\nERROR writing value: " + message(SER_SERIAL_ERROR) + "\n\n" + kHitEnter}},
            "",
            {}},
        // Any nonzero level is passed on: the board sees level 1.
        OperationCase{"OutputBit",
                      {},
                      {{"6", kOutputPortQuestion},
                       {"2", kOutputBitQuestion},
                       {"8", kBitPrompt},
                       {"-1", kBitPrompt},
                       {"7", kOutputLevelQuestion},
                       {"5", kWritten},
                       {"", kMainPrompt}},
                      "o2.7=1\r",
                      {}},
        OperationCase{
            "OutputBitError",
            unplug,
            {{"6", kOutputPortQuestion},
             {"2", kOutputBitQuestion},
             {"0", kOutputLevelQuestion},
             {"0", "\nERROR writing value: " + message(SER_SERIAL_ERROR) + "\n\n" + kHitEnter}},
            "",
            {}},
        OperationCase{"InputPort",
                      [](velasim::Emulator &board) { board.set_input_byte(2, 0xA5); },
                      {{"7", kInputPortQuestion},
                       {"4", kPortPrompt},
                       {"2", "\nPort value = 165\n" + kHitEnter},
                       {"", kMainPrompt}},
                      "I2\r",
                      {}},
        OperationCase{
            "InputPortError",
            go_silent,
            timeout_steps(50) +
                Steps{{"7", kInputPortQuestion},
                      {"2", "\nERROR reading value: " + message(SER_TIMEOUT) + "\n\n" + kHitEnter}},
            "I2\r",
            speak_again},
        OperationCase{"InputBitOn",
                      [](velasim::Emulator &board) { board.set_input_byte(2, 0x80); },
                      {{"8", kInputPortQuestion},
                       {"2", kInputBitQuestion},
                       {"8", kBitPrompt},
                       {"7", "\nBit is ON\n" + kHitEnter}},
                      "i2.7\r",
                      {}},
        OperationCase{"InputBitOff",
                      [](velasim::Emulator &board) { board.set_input_byte(2, 0x80); },
                      {{"8", kInputPortQuestion},
                       {"2", kInputBitQuestion},
                       {"6", "\nBit is OFF\n" + kHitEnter}},
                      "i2.6\r",
                      {}},
        OperationCase{
            "InputBitError",
            go_silent,
            timeout_steps(50) +
                Steps{{"8", kInputPortQuestion},
                      {"1", kInputBitQuestion},
                      {"0", "\nERROR reading value: " + message(SER_TIMEOUT) + "\n\n" + kHitEnter}},
            "i1.0\r",
            speak_again},
        OperationCase{
            "InputAnalogNeedsAnalogPort",
            {},
            {{"9", kChannelQuestion},
             {"8", "Enter channel number (0-7): "},
             {"0", "\nERROR reading channel: " + message(SER_WRONG_PORTMODE) + "\n\n" + kHitEnter},
             {"", kMainPrompt}},
            "",
            {}},
        OperationCase{
            "InputAnalog",
            [](velasim::Emulator &board) { board.set_analog(5, 1234); },
            configure_steps(1, 3, kTypeQuestion, 2) +
                Steps{{"9", kChannelQuestion}, {"5", "\nChannel value = 1234\n" + kHitEnter}},
            "a.5\r",
            {}},
        OperationCase{"ResetBoard",
                      {},
                      {{"2", kConfigPrompt},
                       {"1", "\nBoard reset successfully.\n\n" + kHitEnter},
                       {"", kConfigPrompt},
                       {"5", kMainPrompt}},
                      "R\r",
                      {}},
        OperationCase{
            "ResetBoardError",
            unplug,
            {{"2", kConfigPrompt},
             {"1", "\nERROR resetting board: " + message(SER_SERIAL_ERROR) + "\n\n" + kHitEnter},
             {"", kConfigPrompt}},
            "",
            {}},
        OperationCase{
            "SetTimeoutAsksAgainWhenNegative",
            {},
            {{"2", kConfigPrompt},
             {"4",
              "\nHow long should input functions wait for a response\nbefore timing out?  Initial default is one second.\n" +
                  kTimeoutPrompt},
             {"-5", kTimeoutPrompt},
             {"0", "\nTimeout set successfully.\n\n" + kHitEnter}},
            "",
            {}},
        OperationCase{
            "ConfigPortError",
            {},
            {{"2", kConfigPrompt},
             {"2", kConfigPortQuestion},
             {"2", kPropertyQuestion},
             {"3", kTypeQuestion},
             {"2", "\nERROR setting portmode: " + message(SER_INVALID_PORTMODE) + "\n" + kHitEnter},
             {"", kConfigPrompt}},
            "",
            {}},
        OperationCase{
            "DisplayPortAfterConfiguration",
            {},
            configure_steps(2, 2, kDirectionQuestion, 2) +
                Steps{{"2", kConfigPrompt},
                      {"3", kDisplayPortQuestion},
                      {"0", "Enter port number: "},
                      {"2",
                       "\n\nPort 2:\nBuffer: Enabled\nDirection: Output\nType: Digital\n" +
                           kHitEnter},
                      {"", kConfigPrompt}},
            "S2,1\r",
            {}},
        OperationCase{"DisplayPortBufferDisabledAnalog",
                      {},
                      configure_steps(1, 1, kBufferQuestion, 2) +
                          configure_steps(1, 3, kTypeQuestion, 2) +
                          Steps{{"2", kConfigPrompt},
                                {"3", kDisplayPortQuestion},
                                {"1",
                                 "\n\nPort 1:\nBuffer: Disabled\nDirection: Input\nType: Analog\n" +
                                     kHitEnter}},
                      "A1\r",
                      {}},
        OperationCase{"ByteEventOn",
                      {},
                      byte_event_steps(3, 7),
                      "V3\r",
                      [](velasim::Emulator &board) {
                          // Polled for the same reason: the watch is set on the board's thread.
                          EXPECT_TRUE(eventually([&] { return board.byte_watched(3); }));
                      }},
        OperationCase{"ByteEventOff",
                      {},
                      byte_event_steps(3, 7) +
                          Steps{{"3", kEventPrompt},
                                {"1", "\nEnable/Disable byte event on which port?\n" + kPortPrompt},
                                {"3", kIdPrompt},
                                {"0", "\nByte event successfully disabled\n" + kHitEnter},
                                {"", kEventPrompt}},
                      "C3\r",
                      [](velasim::Emulator &board) {
                          // Turning the event off with ID 0 sent C3\r, and the watch must end
                          // cleared.
                          EXPECT_TRUE(eventually([&] { return !board.byte_watched(3); }));
                      }},
        // A negative ID goes to the library, which refuses it.
        OperationCase{
            "ByteEventNegativeId",
            {},
            {{"3", kEventPrompt},
             {"1", "\nEnable/Disable byte event on which port?\n" + kPortPrompt},
             {"2", kIdPrompt},
             {"-4",
              "\nERROR registering event: " + message(SER_INVALID_EVENTID) + "\n\n" + kHitEnter},
             {"", kEventPrompt}},
            "",
            {}},
        OperationCase{"BitEventOnAndOff",
                      {},
                      {{"3", kEventPrompt},
                       {"2", "\nEnable/Disable bit event on which port?\n" + kPortPrompt},
                       {"2", "\nWhich bit of the port?\n" + kBitPrompt},
                       {"8", kBitPrompt},
                       {"4", kIdPrompt},
                       {"9", "\nBit event successfully enabled\n" + kHitEnter},
                       {"", kEventPrompt},
                       {"2", "\nEnable/Disable bit event on which port?\n" + kPortPrompt},
                       {"2", "\nWhich bit of the port?\n" + kBitPrompt},
                       {"4", kIdPrompt},
                       {"0", "\nBit event successfully disabled\n" + kHitEnter},
                       {"", kEventPrompt}},
                      "c2.4\r",
                      [](velasim::Emulator &board) {
                          // Only the final command, the turn-off, is checked; the bit's watch must
                          // end cleared.
                          EXPECT_TRUE(eventually([&] { return !board.bit_watched(2, 4); }));
                      }},
        OperationCase{"BitEventOnPortWithByteEvent",
                      {},
                      byte_event_steps(2, 3) +
                          Steps{{"3", kEventPrompt},
                                {"2", "\nEnable/Disable bit event on which port?\n" + kPortPrompt},
                                {"2", "\nWhich bit of the port?\n" + kBitPrompt},
                                {"1", kIdPrompt},
                                {"9",
                                 "\nERROR registering event: " + message(SER_EVENT_CONFLICT) +
                                     "\n\n" + kHitEnter}},
                      "",
                      {}}),
    case_name<OperationCase>);

// configport: the typed property (1 to 3) and choice (1, 2) become the
// library's property (0 to 2) and value (0, 1).
struct PortModeCase {
    const char *name;
    // As typed: 1 buffer, 2 direction, 3 type.
    int property_choice;
    // As typed: 1 or 2.
    int value_choice;
    // The one command the board may receive.
    string command;
    unsigned mode;  // the board's port 1 mode afterwards
};

PRINTS_CASE_NAME(PortModeCase)

class ConsoleConfigPort : public ConsoleWithBoard,
                          public ::testing::WithParamInterface<PortModeCase> {};

TEST_P(ConsoleConfigPort, MapsChoicesToPropertyAndValue) {
    const PortModeCase &c = GetParam();
    // Indexed by the typed property, so property_choice 1 selects the buffer question.
    const string questions[] = {kBufferQuestion, kDirectionQuestion, kTypeQuestion};
    // A refused value re-shows the question from the second break of its first "\n\n" on; for the
    // direction question that is "\n1 - Input mode\n2 - Output mode\nEnter choice: ".
    const string &question = questions[c.property_choice - 1];
    // Port 4, properties 0 and 4 and value 3 are each refused before the valid answer is typed.
    play(console_,
         {{"2", kConfigPrompt},
          {"2", kConfigPortQuestion},
          {"4", "Enter port number: "},
          {"1", kPropertyQuestion},
          {"0", kPropertyPrompt},
          {"4", kPropertyPrompt},
          {std::to_string(c.property_choice), question},
          {"3", question.substr(question.find("\n\n") + 1)},
          {std::to_string(c.value_choice), kPortModeSet}});
    EXPECT_TRUE(received(c.command));
    // Exactly one command: none of the refused answers reached the board.
    EXPECT_EQ(board_.commands().size(), 1U);
    // The mode is polled because the board applies the command on its own thread; the message
    // shows the last value read.
    EXPECT_TRUE(eventually([&] { return board_.port_mode(1) == c.mode; }))
        << "port 1 mode " << board_.port_mode(1);
}

// Typed choices become library property 0 to 2 and value 0 or 1; the expected port 1 modes are 0
// for enabled, input and digital, and 1, 2 and 4 for disabled, output and analog.
INSTANTIATE_TEST_SUITE_P(Console,
                         ConsoleConfigPort,
                         ::testing::Values(PortModeCase{"BufferEnabled", 1, 1, "E1\r", 0},
                                           PortModeCase{"BufferDisabled", 1, 2, "X1\r", 1},
                                           PortModeCase{"Input", 2, 1, "S1,0\r", 0},
                                           PortModeCase{"Output", 2, 2, "S1,1\r", 2},
                                           PortModeCase{"Digital", 3, 1, "D1\r", 0},
                                           PortModeCase{"Analog", 3, 2, "A1\r", 4}),
                         case_name<PortModeCase>);

// ---------------------------------------------------------------------------
// Hardware events
// ---------------------------------------------------------------------------

// A byte-change report as the board sends it.
string byte_report(int port, int value) {
    char line[16];
    // The form is B, the port, =, two hex digits and a carriage return: byte_report(3, 0x5a) gives
    // "B3=5a\r", six characters, well within the 16.
    std::snprintf(line, sizeof line, "B%d=%02x\r", port, value);
    return line;
}

using ConsoleEvents = ConsoleWithBoard;

TEST_F(ConsoleEvents, WaitsOnlyForTheListedPositiveIds) {
    // Event 7 watches port 3 and event 9 port 2; only 7 is among the IDs waited for below.
    register_byte_event(3, 7);
    register_byte_event(2, 9);
    // ID 5 is accepted though no event has it, -3 is refused with a message, a timeout of -1 only
    // asks again, and 0 waits without limit.
    play(console_,
         {{"3", kEventPrompt},
          {"4", kWaitQuestion + kNextIdPrompt},
          {"5", kNextIdPrompt},
          {"-3", "\nEvent ID's must be positive\n" + kNextIdPrompt},
          {"7", kNextIdPrompt},
          {"0", kWaitTimeoutQuestion},
          {"-1", kTimeoutPrompt},
          {"0", waiting_for("5 7 ")}});
    // Event 9 is not awaited; event 7 ends the wait.
    const string reply = console_.read_through_while(kWaitAgain, [&] {
        // Port 2 changes first; its event 9 is not awaited, so only event 7 may end the wait and
        // appear in the reply.
        board_.inject(byte_report(2, 0x11));
        board_.inject(byte_report(3, 0x5a));
    });
    // 0x5a is reported as 90.
    EXPECT_EQ(Console::escaped(reply), Console::escaped(event_occurred(7, 0x5a)));
    console_.answer("n", kEventPrompt);
}

TEST_F(ConsoleEvents, ZeroFirstWaitsForAnyEvent) {
    register_byte_event(3, 7);
    play(console_,
         {{"3", kEventPrompt},
          {"4", kWaitQuestion + kNextIdPrompt},
          {"0", kWaitTimeoutQuestion},
          {"0", waiting_for("ANY")}});
    // Zero as the first ID waits for any event, here event 7 on port 3.
    const string reply =
        console_.read_through_while(kWaitAgain, [&] { board_.inject(byte_report(3, 0x21)); });
    EXPECT_EQ(Console::escaped(reply), Console::escaped(event_occurred(7, 0x21)));
    // An uppercase N also declines.
    console_.answer("N", kEventPrompt);
}

TEST_F(ConsoleEvents, StopsAskingAfterFiftyIds) {
    // Event 50 is registered so the last of the fifty IDs can end the wait.
    register_byte_event(3, 50);
    play(console_, {{"3", kEventPrompt}, {"4", kWaitQuestion + kNextIdPrompt}});
    string listed;
    // IDs 1 to 49 each bring the next-ID prompt; the fiftieth goes straight to the timeout
    // question with no zero typed.
    for (int id = 1; id < 50; ++id) {
        console_.answer(std::to_string(id), kNextIdPrompt);
        listed += std::to_string(id) + " ";
    }
    // Each listed ID is echoed with a trailing space, 50 included.
    listed += "50 ";
    console_.answer("50", kWaitTimeoutQuestion);
    console_.answer("0", waiting_for(listed));
    const string reply =
        console_.read_through_while(kWaitAgain, [&] { board_.inject(byte_report(3, 0x01)); });
    EXPECT_EQ(Console::escaped(reply), Console::escaped(event_occurred(50, 1)));
    console_.answer("no", kEventPrompt);
}

TEST_F(ConsoleEvents, RepeatsWithANewTimeoutOnYes) {
    const string timed_out =
        "\nERROR waiting for events: " + message(SER_TIMEOUT) + "\n\n" + kWaitAgain;
    // No event is registered, so each wait for ID 4 times out after the 1 or 20 ms typed; "y" and
    // "Yes please" ask for a new timeout and wait for the same ID again.
    play(console_,
         {{"3", kEventPrompt},
          {"4", kWaitQuestion + kNextIdPrompt},
          {"4", kNextIdPrompt},
          {"0", kWaitTimeoutQuestion},
          {"1", waiting_for("4 ") + timed_out},
          {"y", kWaitTimeoutQuestion},
          {"20", waiting_for("4 ") + timed_out},
          {"Yes please", kWaitTimeoutQuestion},
          {"1", waiting_for("4 ") + timed_out},
          {"n", kEventPrompt}});
}

TEST_F(ConsoleEvents, DisplaysEventsOnlyWhileDisplayIsOn) {
    register_byte_event(3, 7);
    play(console_, {{"3", kEventPrompt}, {"3", kDisplayIntro}, {"", kDisplayOn}});
    // A change on the watched port is printed while the display is on, with the value in decimal:
    // 0x42 as 66.
    board_.set_input_byte(3, 0x42);
    console_.expect("\nEvent ID: 7\t New value: 66\n");
    board_.set_input_byte(3, 0x43);
    console_.expect("\nEvent ID: 7\t New value: 67\n");
    // The blank line ends display mode.
    console_.answer("", "\nEvent display has been turned off.\n" + kHitEnter);

    // An event now is dropped. The port read makes sure that the board's
    // report has reached the library, and closing delivers whatever is still
    // queued: any event text would break the exact replies below.
    board_.set_input_byte(3, 0x44);
    // Every reply here must match exactly, so an event line printed after the display was turned
    // off would fail the step it lands in.
    play(console_,
         {{"", kEventPrompt},
          {"5", kMainPrompt},
          {"7", kInputPortQuestion},
          {"3", "\nPort value = 68\n" + kHitEnter},
          {"", kMainPrompt},
          {"10", kClosed},
          {"", kMainPrompt}});
}

// The whole first session of a new user: port 1 analog, channel 0, a byte
// event on port 3 shown and waited for, close and quit.
TEST_F(ConsoleEvents, FirstSessionFromOpenToQuit) {
    // 2748 is set on channel 0 before port 1 is switched to analog and the channel is read.
    board_.set_analog(0, 2748);
    play(console_, configure_steps(1, 3, kTypeQuestion, 2));
    play(console_,
         {{"9", kChannelQuestion},
          {"0", "\nChannel value = 2748\n" + kHitEnter},
          {"", kMainPrompt}});
    register_byte_event(3, 12);
    play(console_,
         {{"3", kEventPrompt},
          {"4", kWaitQuestion + kNextIdPrompt},
          {"12", kNextIdPrompt},
          {"0", kWaitTimeoutQuestion},
          {"0", waiting_for("12 ")}});
    int level = 0;
    // Each poke raises the input by one, so every round is a real change and a new event; the
    // value reported depends on how many rounds ran.
    const string reply =
        console_.read_through_while(kWaitAgain, [&] { board_.set_input_byte(3, ++level); });
    // rfind at position 0 is a prefix check: only the text before the value is fixed.
    EXPECT_EQ(reply.rfind("\nEvent 12 occurred.  New value: ", 0), 0U) << Console::escaped(reply);
    play(console_, {{"n", kEventPrompt}, {"5", kMainPrompt}, {"10", kClosed}, {"", kMainPrompt}});
    // After the close, choice 11 ends the program as in the case without a board.
    console_.send("11");
    EXPECT_EQ(Console::escaped(console_.read_to_end()), "\\n\\n");
    EXPECT_EQ(console_.wait_exit(), 0);
}

// ---------------------------------------------------------------------------
// End of input
// ---------------------------------------------------------------------------

struct EndOfInputCase {
    const char *name;
    // Whether to open the board at 2400 before the steps.
    bool open_board;
    Steps steps;  // from the main menu's prompt (after opening, if asked) to the prompt where input
                  // ends
};

PRINTS_CASE_NAME(EndOfInputCase)

class ConsoleEndOfInput : public ::testing::TestWithParam<EndOfInputCase> {};

TEST_P(ConsoleEndOfInput, PrintsTwoLineBreaksClosesTheBoardAndExitsWithZero) {
    const EndOfInputCase &c = GetParam();
    velasim::Emulator board;
    // Opened before any console, so speed_before is the line's own speed.
    LineProbe line(board.path());
    const speed_t speed_before = line.speed();
    Console console;
    console.expect(kMainPrompt);
    if (c.open_board) {
        // A speed other than the line's own, so that the close shows.
        ASSERT_NE(speed_before, B2400);
        play(console, open_steps(board.path(), "2400"));
        // Confirms that the open changed the line, so a restored speed at the end means a real
        // close.
        ASSERT_EQ(line.speed(), B2400);
    }
    play(console, c.steps);
    // Ends the console's standard input at whatever prompt the steps reached.
    console.close_input();
    EXPECT_EQ(Console::escaped(console.read_to_end()), "\\n\\n");
    EXPECT_EQ(console.wait_exit(), 0);
    // The earlier speed returns only if the end of input closed the board; without an open board
    // it never changed.
    EXPECT_EQ(line.speed(), speed_before) << "the board was not closed";
}

// Input ends at each kind of read: menu choices, the Enter prompt, path, baud, property, level,
// event ID, display mode, the ID list and the repeat question. BaudRate types /dev/null as the
// path, but input ends before any rate is given.
INSTANTIATE_TEST_SUITE_P(
    Console,
    ConsoleEndOfInput,
    ::testing::Values(
        EndOfInputCase{"MainMenu", false, {}},
        EndOfInputCase{"EnterAfterBanner", false, {{"5", kMustOpen}}},
        EndOfInputCase{"SerialPort", false, {{"1", kPathQuestion}}},
        EndOfInputCase{"BaudRate", false, {{"1", kPathQuestion}, {"/dev/null", kBaudQuestion}}},
        EndOfInputCase{"MainMenuWithBoard", true, {}},
        EndOfInputCase{"ConfigMenu", true, {{"2", kConfigPrompt}}},
        EndOfInputCase{
            "PropertyPrompt",
            true,
            {{"2", kConfigPrompt}, {"2", kConfigPortQuestion}, {"3", kPropertyQuestion}}},
        EndOfInputCase{
            "OutputLevel",
            true,
            {{"6", kOutputPortQuestion}, {"1", kOutputBitQuestion}, {"1", kOutputLevelQuestion}}},
        EndOfInputCase{"EventId",
                       true,
                       {{"3", kEventPrompt},
                        {"1", "\nEnable/Disable byte event on which port?\n" + kPortPrompt},
                        {"1", kIdPrompt}}},
        EndOfInputCase{
            "DisplayMode", true, {{"3", kEventPrompt}, {"3", kDisplayIntro}, {"", kDisplayOn}}},
        EndOfInputCase{
            "WaitIds",
            true,
            {{"3", kEventPrompt}, {"4", kWaitQuestion + kNextIdPrompt}, {"3", kNextIdPrompt}}},
        EndOfInputCase{"WaitAgainQuestion",
                       true,
                       {{"3", kEventPrompt},
                        {"4", kWaitQuestion + kNextIdPrompt},
                        {"0", kWaitTimeoutQuestion},
                        {"1",
                         waiting_for("ANY") + "\nERROR waiting for events: " +
                             message(SER_TIMEOUT) + "\n\n" + kWaitAgain}}}),
    case_name<EndOfInputCase>);

}  // namespace
