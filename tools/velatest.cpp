// velatest: interactive console for a VELA serial I/O board.
//
// A person (or a script on pipes) opens one board, then picks menu items that
// each call one ser_vela_* function with numbers typed at prompts and print
// the outcome. Every text below is fixed: tools and tests match it byte for
// byte. The program takes no arguments, reads only standard input, writes only
// standard output, and always ends with status 0 (end of input means "quit").
//
// Input rules chosen here:
//   - Numbers are parsed with strtol (leading blanks, optional sign, digits,
//     the rest of the line ignored). A number that does not fit in an int is
//     treated as no number at all: "Please enter a number." and the prompt
//     again.
//   - A line longer than its buffer is read in full: the part beyond the
//     buffer is discarded, never taken as the next answer.
//   - A device path line that holds no word asks "Enter serial port: " again.
//
// Output: standard output is flushed after every text, so prompts without a
// line break appear at once on pipes. The event callback prints on the
// library's event thread; each print holds the stdout lock for its text and
// the flush, so an event line never splits a prompt.

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <termios.h>

#include "ser_vela.h"

namespace {

// Buffer sizes of the console's input lines.
constexpr int kLineSize = 100;
constexpr int kPathLineSize = 300;
constexpr int kMaxWaitIds = 50;

struct console_state {
    ser_vela_board *handle = nullptr;
    // Written by the main thread, read by event_callback on the library's
    // event thread.
    std::atomic<int> display_events{0};
};

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------

__attribute__((format(printf, 1, 2))) void say(const char *format, ...) {
    flockfile(stdout);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
    funlockfile(stdout);
}

// ---------------------------------------------------------------------------
// Input helpers
// ---------------------------------------------------------------------------

[[noreturn]] void quit_program(console_state *state);

// Drops the rest of an over-long line, up to and including its line break.
void discard_rest_of_line() {
    int c = 0;
    do {
        c = std::getchar();
    } while (c != '\n' && c != EOF);
}

// Reads one whole line into `buffer` (truncated to fit); quits at end of input.
void read_line(console_state *state, char *buffer, int size) {
    // fgets writes the last byte only when it fills the buffer; testing it
    // (not strlen) stays right for lines that hold NUL bytes.
    buffer[size - 1] = '\x7f';
    if (std::fgets(buffer, size, stdin) == nullptr) {
        quit_program(state);
    }
    const bool buffer_filled = buffer[size - 1] == '\0' && buffer[size - 2] != '\n';
    if (buffer_filled) {
        discard_rest_of_line();
    }
}

// Parses a leading int as "%d" would, without its undefined behaviour on
// overflow: values outside int count as no number.
bool parse_int(const char *text, int *number) {
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        return false;
    }
    *number = static_cast<int>(value);
    return true;
}

int getnumber(console_state *state, const char *prompt) {
    for (;;) {
        say("%s", prompt);
        char line[kLineSize];
        read_line(state, line, sizeof line);
        int number = 0;
        if (parse_int(line, &number)) {
            return number;
        }
        say("\nPlease enter a number.\n");
    }
}

// Asks with the same prompt until the answer lies in [low, high].
int getnumber_in_range(console_state *state, const char *prompt, int low, int high) {
    for (;;) {
        const int number = getnumber(state, prompt);
        if (number >= low && number <= high) {
            return number;
        }
    }
}

void waitenter(console_state *state, int print_prompt) {
    if (print_prompt != 0) {
        say("Hit Enter to continue...\n");
    }
    char line[kLineSize];
    read_line(state, line, sizeof line);
}

int menu(console_state *state, const char *text, int low, int high) {
    for (;;) {
        say("%s", text);
        const int choice = getnumber(state, "Enter choice: ");
        if (choice >= low && choice <= high) {
            return choice;
        }
        say("\nInvalid menu choice.  Valid choices are between %d and %d\n", low, high);
        waitenter(state, 1);
    }
}

int handle_check(console_state *state) {
    if (state->handle != nullptr) {
        return 0;
    }
    say("\n**************************************\n"
        "You must first open a serial board    \n"
        "**************************************\n\n");
    waitenter(state, 1);
    return -1;
}

// Prints the message of a failed call inside the operation's error text.
void report(int result, const char *error_format, const char *success_text) {
    if (result != 0) {
        say(error_format, ser_vela_error_string(result));
    } else {
        say("%s", success_text);
    }
}

// ---------------------------------------------------------------------------
// Board: open, verify, quit, events
// ---------------------------------------------------------------------------

[[noreturn]] void quit_program(console_state *state) {
    say("\n\n");
    if (state->handle != nullptr) {
        ser_vela_close(state->handle);
        state->handle = nullptr;
    }
    std::exit(0);
}

void event_callback(int event_id, int value, void *callback_data) {
    const auto *state = static_cast<const console_state *>(callback_data);
    if (state->display_events.load() != 0) {
        say("\nEvent ID: %d\t New value: %d\n", event_id, value);
    }
}

// Reads the device path: the first word of the line. A line without a word
// asks again, so an unset path is never used.
void read_device_path(console_state *state, char *path, int size) {
    for (;;) {
        char line[kPathLineSize];
        read_line(state, line, sizeof line);
        const char *word = line;
        while (*word != '\0' && std::isspace(static_cast<unsigned char>(*word))) {
            ++word;
        }
        int length = 0;
        while (word[length] != '\0' && !std::isspace(static_cast<unsigned char>(word[length])) &&
               length < size - 1) {
            ++length;
        }
        if (length > 0) {
            std::memcpy(path, word, static_cast<size_t>(length));
            path[length] = '\0';
            return;
        }
        say("Enter serial port: ");
    }
}

// Termios speed code for a typed baud rate, or 0 when it is not offered.
speed_t baud_code(int baud) {
    switch (baud) {
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        default:
            return 0;
    }
}

speed_t ask_baud(console_state *state) {
    say("\n\nWhat baud rate is the serial board set to use?\n"
        "Valid choices are 2400, 4800, 9600, or 19200.\n");
    for (;;) {
        const speed_t code = baud_code(getnumber(state, "Enter baud rate: "));
        if (code != 0) {
            return code;
        }
        say("Invalid baud rate\n");
    }
}

void install_event_handler(console_state *state, ser_vela_board *board) {
    ser_event_handler handler{};
    handler.type = SER_HANDLER_CALLBACK;
    handler.callback = event_callback;
    handler.callback_data = state;
    const int result = ser_vela_set_event_handler(board, &handler);
    if (result != 0) {
        say("\nERROR setting up event handler: %s\n\n", ser_vela_error_string(result));
    } else {
        say("\nSerial board successfully opened.\n\n");
    }
}

void openboard(console_state *state) {
    say("\nWhat serial port is the board is attached to?\n"
        "On Microsoft Windows, enter something like COM1 or COM2\n"
        "On Linux, enter something like /dev/ttyS0 or /dev/ttyS1\n\n"
        "Enter serial port: ");
    char path[kPathLineSize];
    read_device_path(state, path, sizeof path);
    const speed_t speed = ask_baud(state);

    int status = 0;
    ser_vela_board *board = ser_vela_open(path, static_cast<int>(speed), &status);
    if (board == nullptr) {
        say("\nThis error occurred:\n%s\n\n", ser_vela_error_string(status));
    } else {
        install_event_handler(state, board);
        // The board counts as open even when no handler could be installed.
        state->handle = board;
    }
    waitenter(state, 1);
}

void verifyconn(console_state *state) {
    report(ser_vela_verify_connection(state->handle),
           "\nERROR verifying connection: %s\n\n",
           "\nConnection is good.\n\n");
    waitenter(state, 1);
}

void closeboard(console_state *state) {
    if (state->handle != nullptr) {
        ser_vela_close(state->handle);
        state->handle = nullptr;
        say("\nSerial board has been closed\n\n");
    } else {
        say("\nBoard is not open\n\n");
    }
    waitenter(state, 1);
}

// ---------------------------------------------------------------------------
// Prompts shared by the operations
// ---------------------------------------------------------------------------

int ask_port(console_state *state, const char *question) {
    say("%s", question);
    return getnumber_in_range(state, "Enter port number (1-3): ", 1, 3);
}

int ask_bit(console_state *state, const char *question) {
    say("%s", question);
    return getnumber_in_range(state, "Enter bit number (0-7): ", 0, 7);
}

constexpr const char *kTimeoutPrompt = "Enter timeout in milliseconds (0 for infinite): ";

// ---------------------------------------------------------------------------
// I/O operations
// ---------------------------------------------------------------------------

void inputport(console_state *state) {
    const int port = ask_port(state, "\nInput from which port?\n");
    int value = 0;
    const int result = ser_vela_input_byte(state->handle, port, &value);
    if (result != 0) {
        say("\nERROR reading value: %s\n\n", ser_vela_error_string(result));
    } else {
        say("\nPort value = %d\n", value);
    }
    waitenter(state, 1);
}

void inputbit(console_state *state) {
    const int port = ask_port(state, "\nInput from which port?\n");
    const int bit = ask_bit(state, "\nInput from which bit on the port?\n");
    int value = 0;
    const int result = ser_vela_input_bit(state->handle, port, bit, &value);
    if (result != 0) {
        say("\nERROR reading value: %s\n\n", ser_vela_error_string(result));
    } else {
        say("%s", value != 0 ? "\nBit is ON\n" : "\nBit is OFF\n");
    }
    waitenter(state, 1);
}

void inputanalog(console_state *state) {
    say("\nInput from which analog channel?\n");
    const int channel = getnumber_in_range(state, "Enter channel number (0-7): ", 0, 7);
    int value = 0;
    const int result = ser_vela_input_analog(state->handle, channel, &value);
    if (result != 0) {
        say("\nERROR reading channel: %s\n\n", ser_vela_error_string(result));
    } else {
        say("\nChannel value = %d\n", value);
    }
    waitenter(state, 1);
}

void outputport(console_state *state) {
    const int port = ask_port(state, "\nOutput to which port?\n");
    say("\nOutput which value?\n");
    const int value = getnumber_in_range(state, "Enter value (0-255): ", 0, 255);
    report(ser_vela_output_byte(state->handle, port, value),
           "\nERROR writing value: %s\n\n",
           "\nValue written successfully.\n\n");
    waitenter(state, 1);
}

void outputbit(console_state *state) {
    const int port = ask_port(state, "\nOutput to which port?\n");
    const int bit = ask_bit(state, "\nOutput to which bit on the port?\n");
    say("\nTurn the bit on or off?\n");
    const int value = getnumber(state, "0 - Turn bit off\nnonzero - Turn bit on\nEnter value: ");
    report(ser_vela_output_bit(state->handle, port, bit, value),
           "\nERROR writing value: %s\n\n",
           "\nValue written successfully.\n\n");
    waitenter(state, 1);
}

// ---------------------------------------------------------------------------
// Setup / configuration operations
// ---------------------------------------------------------------------------

void resetboard(console_state *state) {
    report(ser_vela_reset_board(state->handle),
           "\nERROR resetting board: %s\n\n",
           "\nBoard reset successfully.\n\n");
    waitenter(state, 1);
}

void settimeout(console_state *state) {
    say("\nHow long should input functions wait for a response\n"
        "before timing out?  Initial default is one second.\n");
    const int timeout = getnumber_in_range(state, kTimeoutPrompt, 0, INT_MAX);
    report(ser_vela_set_timeout(state->handle, timeout),
           "\nERROR setting timeout: %s\n",
           "\nTimeout set successfully.\n\n");
    waitenter(state, 1);
}

// The texts of one port property: how each of its values (0 and 1) is
// shown, and the question and choice prompt that configport asks.
struct property_texts {
    const char *value0;
    const char *value1;
    const char *question;
    const char *prompt;
};

constexpr property_texts kPropertyTexts[] = {
    {"Buffer: Enabled\n",
     "Buffer: Disabled\n",
     "\nEnable or Disable the buffer?\n",
     "\n1 - Buffer enabled\n2 - Buffer disabled\nEnter choice: "},
    {"Direction: Input\n",
     "Direction: Output\n",
     "\nPut port into Input or Output mode?\n",
     "\n1 - Input mode\n2 - Output mode\nEnter choice: "},
    {"Type: Digital\n",
     "Type: Analog\n",
     "\nPut port into Digital or Analog mode?\n",
     "\n1 - Digital mode\n2 - Analog mode\nEnter choice: "},
};

void displayport(console_state *state) {
    say("\nDisplay the properties of which port? (1-3)\n");
    const int port = getnumber_in_range(state, "Enter port number: ", 1, 3);
    say("\n\nPort %d:\n", port);
    for (int property = 0; property < 3; ++property) {
        const int mode = ser_vela_get_portmode(state->handle, port, property);
        // A failed query shows nothing for its property.
        if (mode == 0) {
            say("%s", kPropertyTexts[property].value0);
        } else if (mode == 1) {
            say("%s", kPropertyTexts[property].value1);
        }
    }
    waitenter(state, 1);
}

void configport(console_state *state) {
    say("\nWhich port do you want to configure? (1-3)\n");
    const int port = getnumber_in_range(state, "Enter port number: ", 1, 3);
    say("\nWhich property do you want to set?\n");
    const int property = getnumber_in_range(state,
                                            "Valid properties:\n"
                                            "1 - Tri-State Buffer: Enabled / Disabled\n"
                                            "2 - Port direction: Input / Output\n"
                                            "3 - Port type: Digital / Analog\n"
                                            "Enter property number: ",
                                            1,
                                            3) -
                         1;
    say("%s", kPropertyTexts[property].question);
    const int value = getnumber_in_range(state, kPropertyTexts[property].prompt, 1, 2) - 1;
    report(ser_vela_set_portmode(state->handle, port, property, value),
           "\nERROR setting portmode: %s\n",
           "\nPort mode set successfully.\n\n");
    waitenter(state, 1);
}

void config_menu(console_state *state) {
    static const char *const text =
        "-------------------------------------\n"
        "---   Setup / Configuration Menu ----\n"
        "-------------------------------------\n"
        "1 - Reset the serial board\n"
        "2 - Configure a port setting\n"
        "3 - Display a port's settings\n"
        "4 - Set timeout for inputs\n"
        "5 - Back to Main Menu\n"
        "-------------------------------------\n";
    for (;;) {
        switch (menu(state, text, 1, 5)) {
            case 1:
                resetboard(state);
                break;
            case 2:
                configport(state);
                break;
            case 3:
                displayport(state);
                break;
            case 4:
                settimeout(state);
                break;
            default:
                return;
        }
    }
}

// ---------------------------------------------------------------------------
// Hardware event operations
// ---------------------------------------------------------------------------

void report_registration(int result, int event_id, const char *enabled, const char *disabled) {
    if (result != 0) {
        say("\nERROR registering event: %s\n\n", ser_vela_error_string(result));
    } else {
        say("%s", event_id != 0 ? enabled : disabled);
    }
}

int ask_event_id(console_state *state) {
    say("Enter a positive ID for this event, or zero to turn it off.\n");
    // Any number goes to the library, which judges it.
    return getnumber(state, "ID: ");
}

void byteevent(console_state *state) {
    const int port = ask_port(state, "\nEnable/Disable byte event on which port?\n");
    const int event_id = ask_event_id(state);
    report_registration(ser_vela_register_event(state->handle, port, -1, event_id),
                        event_id,
                        "\nByte event successfully enabled\n",
                        "\nByte event successfully disabled\n");
    waitenter(state, 1);
}

void bitevent(console_state *state) {
    const int port = ask_port(state, "\nEnable/Disable bit event on which port?\n");
    const int bit = ask_bit(state, "\nWhich bit of the port?\n");
    const int event_id = ask_event_id(state);
    report_registration(ser_vela_register_event(state->handle, port, bit, event_id),
                        event_id,
                        "\nBit event successfully enabled\n",
                        "\nBit event successfully disabled\n");
    waitenter(state, 1);
}

void displayevents(console_state *state) {
    say("\nThe display of events is about to be enabled.\n"
        "After you hit ENTER, any events that come in\n"
        "will be displayed on the screen as they come in.\n"
        "When you are done viewing events, hit ENTER\n"
        "again to return to the menu.\n");
    waitenter(state, 1);
    state->display_events.store(1);
    say("\nEvents will now be displayed when they occur.\n"
        "Hit enter when you're ready to exit this mode\n");
    waitenter(state, 0);
    state->display_events.store(0);
    say("\nEvent display has been turned off.\n");
    waitenter(state, 1);
}

// Collects up to kMaxWaitIds positive IDs, ending at the first 0.
unsigned ask_event_ids(console_state *state, int *ids) {
    say("\nWhich event ID's would you like to wait for?\n"
        "Enter each event ID on a separate line, entering\n"
        "a zero when you are finished\n"
        "OR, enter a zero on the first line to wait for ANY event\n");
    unsigned count = 0;
    while (count < kMaxWaitIds) {
        const int event_id = getnumber(state, "Enter next event ID or 0 if you're done: ");
        if (event_id == 0) {
            break;
        }
        if (event_id < 0) {
            say("\nEvent ID's must be positive\n");
            continue;
        }
        ids[count++] = event_id;
    }
    return count;
}

void print_awaited_ids(const int *ids, unsigned count) {
    say("\nNow waiting for these events: ");
    if (count == 0) {
        say("ANY");
    }
    for (unsigned i = 0; i < count; ++i) {
        say("%d ", ids[i]);
    }
    say("\n\nWaiting for events...\n");
}

bool ask_wait_again(console_state *state) {
    say("Would you like to wait for these same events again? (y/n): ");
    char line[kLineSize];
    read_line(state, line, sizeof line);
    return line[0] == 'y' || line[0] == 'Y';
}

void waitevents(console_state *state) {
    int ids[kMaxWaitIds] = {};
    const unsigned count = ask_event_ids(state, ids);
    do {
        say("\nHow long should we wait for events before timing out?\n");
        const int timeout = getnumber_in_range(state, kTimeoutPrompt, 0, INT_MAX);
        print_awaited_ids(ids, count);
        int value = 0;
        const int result = ser_vela_wait_event(state->handle, ids, count, timeout, &value);
        if (result < 0) {
            say("\nERROR waiting for events: %s\n\n", ser_vela_error_string(result));
        } else {
            say("\nEvent %d occurred.  New value: %d\n\n", result, value);
        }
    } while (ask_wait_again(state));
}

void event_menu(console_state *state) {
    static const char *const text =
        "-------------------------------------\n"
        "---   Hardware Event Menu        ----\n"
        "-------------------------------------\n"
        "1 - Turn a byte event on or off\n"
        "2 - Turn a bit event on or off\n"
        "3 - Enable the displaying of events\n"
        "4 - Wait for specific event(s)\n"
        "5 - Back to Main Menu\n"
        "-------------------------------------\n";
    for (;;) {
        switch (menu(state, text, 1, 5)) {
            case 1:
                byteevent(state);
                break;
            case 2:
                bitevent(state);
                break;
            case 3:
                displayevents(state);
                break;
            case 4:
                waitevents(state);
                break;
            default:
                return;
        }
    }
}

// ---------------------------------------------------------------------------
// Main menu
// ---------------------------------------------------------------------------

constexpr const char *kMainMenu =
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

void choose_open(console_state *state) {
    if (state->handle != nullptr) {
        say("\n\n**************************************\n"
            "The serial board is already open.\n"
            "**************************************\n\n");
        waitenter(state, 1);
        return;
    }
    openboard(state);
}

// Operations of main menu items 2 to 9, which need an open board.
using operation = void (*)(console_state *);
constexpr operation kBoardOperations[] = {
    config_menu,
    event_menu,
    verifyconn,
    outputport,
    outputbit,
    inputport,
    inputbit,
    inputanalog,
};

void run_choice(console_state *state, int choice) {
    if (choice == 1) {
        choose_open(state);
    } else if (choice == 10) {
        closeboard(state);
    } else if (choice == 11) {
        quit_program(state);
    } else if (handle_check(state) == 0) {
        kBoardOperations[choice - 2](state);
    }
}

}  // namespace

int main(int argc, char **argv) {
    // The console takes no arguments but these two.
    if (argc > 1) {
        const std::string argument = argv[1];
        if (argument == "--version") {
            std::printf("velatest %s\n", SER_VELA_VERSION);
            return 0;
        }
        const bool help = argument == "--help";
        if (!help) std::fprintf(stderr, "velatest: unknown argument '%s'\n", argv[1]);
        std::fputs(
            "Usage: velatest [--version]\n"
            "The console asks for the board's device, for example /dev/ttyS0, or an\n"
            "address: tcp://HOST:PORT, rfc2217://HOST:PORT or unix://PATH; see velatest(1).\n",
            help ? stdout : stderr);
        return help ? 0 : 2;
    }
    // A reader that goes away must not turn the exit status into a signal:
    // writes then fail quietly and end of input still ends the program.
    std::signal(SIGPIPE, SIG_IGN);
    console_state state;
    for (;;) {
        run_choice(&state, menu(&state, kMainMenu, 1, 11));
    }
}
