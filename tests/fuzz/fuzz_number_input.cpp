// Any text typed at the console's number prompts.
//
// The console reads every number through one parsing function and one
// prompt loop, both private to its module; this target compiles the module
// in (its main renamed) to reach them. Two checks per input:
//   - the parsing function agrees with a parser written here from the
//     console's rules (leading blanks, optional sign, decimal digits, the
//     rest ignored; no digits or a value outside int is no number);
//   - the prompt loop, reading the input from standard input followed by a
//     line holding an in-range number, returns a number in its range, and
//     the first line's number when that line fits the console's buffer and
//     holds one in range. Should the loop lose a line and so reach the end
//     of input, the console quits, which libFuzzer reports as a failure.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#define main velatest_main
#include "velatest.cpp"
#undef main

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The console's number rules, from scratch.
std::optional<int> number_in(std::string_view text) {
    size_t at = 0;
    while (at < text.size() && is_blank(text[at])) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    const size_t first_digit = at;
    long long magnitude = 0;
    bool too_big = false;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        magnitude = too_big ? magnitude : magnitude * 10 + (text[at] - '0');
        too_big = too_big || magnitude > 1LL << 31;
    }
    if (at == first_digit || too_big) return std::nullopt;
    const long long value = negative ? -magnitude : magnitude;
    if (value < INT_MIN || value > INT_MAX) return std::nullopt;
    return static_cast<int>(value);
}

std::string_view up_to_nul(std::string_view text) { return text.substr(0, text.find('\0')); }

void check_parser(const std::string &text) {
    int number = 0;
    const bool parsed = parse_int(text.c_str(), &number);
    const std::optional<int> expected = number_in(up_to_nul(text));
    if (parsed != expected.has_value() || (parsed && number != *expected)) {
        std::fprintf(stderr, "parse_int disagrees with the console's number rules\n");
        std::abort();
    }
}

// Runs the prompt loop on `input` as standard input.
int prompt_for_number(std::string input, int low, int high) {
    FILE *stream = ::fmemopen(input.data(), input.size(), "r");
    if (stream == nullptr) std::abort();
    FILE *saved = stdin;
    stdin = stream;
    console_state state;
    const int number = getnumber_in_range(&state, "", low, high);
    stdin = saved;
    std::fclose(stream);
    return number;
}

void check_prompt_loop(std::string_view text, int low, int high) {
    const int number =
        prompt_for_number(std::string(text) + "\n" + std::to_string(low) + "\n", low, high);
    if (number < low || number > high) {
        std::fprintf(stderr, "the prompt loop returned %d outside %d..%d\n", number, low, high);
        std::abort();
    }
    // A first line that fits the console's buffer with its line end; its
    // number is read up to a NUL byte, if it holds one.
    const std::string_view first = text.substr(0, text.find('\n'));
    if (first.size() + 2 > kLineSize) return;
    const std::optional<int> expected = number_in(up_to_nul(first));
    if (expected && *expected >= low && *expected <= high && number != *expected) {
        std::fprintf(
            stderr, "the prompt loop returned %d for a first line holding %d\n", number, *expected);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The prompts go nowhere; libFuzzer reports on standard error.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    // The first two bytes choose the range; 0 is always in it.
    const int low = -8 * data[0];
    const int high = 8 * data[1];
    const std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
    check_parser(text);
    check_prompt_loop(text, low, high);
    return 0;
}
