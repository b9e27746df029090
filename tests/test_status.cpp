// Status codes and their messages: the exact text of every code, the text
// of values that are no code, and the per-thread message buffer.
#include <gtest/gtest.h>

#include <climits>
#include <latch>
#include <string>
#include <thread>

#include "ser_vela.h"

namespace {

struct CodeMessage {
    int code;
    const char *message;
};

// The full table, written out independently of the library's own.
constexpr CodeMessage kCodeMessages[] = {
    {SER_SUCCESS, "SER_SUCCESS: No error occurred."},
    {SER_GENERAL_ERROR, "SER_GENERAL_ERROR: A miscellaneous error has occurred."},
    {SER_SERIAL_ERROR,
     "SER_SERIAL_ERROR: An error occurred either opening, reading, or writing to the serial port."},
    {SER_THREAD_ERROR, "SER_THREAD_ERROR: Internal error occurred in the threads library."},
    {SER_NOT_SUPPORTED, "SER_NOT_SUPPORTED: Device does not support this function."},
    {SER_PIPE_ERROR, "SER_PIPE_ERROR: Internal error creating pipe."},
    {SER_READTHREAD_ERROR, "SER_READTHREAD_ERROR: Internal error creating the reading thread."},
    {SER_EVENTTHREAD_ERROR, "SER_EVENTTHREAD_ERROR: Internal error creating the event thread."},
    {SER_MALLOC_ERROR, "SER_MALLOC_ERROR: Error allocating memory."},
    {SER_WINDOWS_ERROR, "SER_WINDOWS_ERROR: Error creating a window."},
    {SER_INVALID_HANDLE,
     "SER_INVALID_HANDLE: Handle specified is invalid.  No device is open with that handle."},
    {SER_INVALID_MODEL, "SER_INVALID_MODEL: Invalid model specified."},
    {SER_INVALID_BAUD, "SER_INVALID_BAUD: Invalid baud rate constant specified."},
    {SER_INVALID_PORT, "SER_INVALID_PORT: The port specified does not exist."},
    {SER_INVALID_PORTMODE,
     "SER_INVALID_PORTMODE: The mode specified is either unknown or unavaible on this port."},
    {SER_INVALID_PORTVALUE,
     "SER_INVALID_PORTVALUE: Output value specified for port is out of the valid range."},
    {SER_INVALID_EVENTID, "SER_INVALID_EVENTID: Event ID specified is out of valid range."},
    {SER_INVALID_EVENTTYPE, "SER_INVALID_EVENTTYPE: Event type specified is invalid."},
    {SER_INVALID_BIT, "SER_INVALID_BIT: Bit number specified is out of valid range."},
    {SER_INVALID_PROPERTY, "SER_INVALID_PROPERTY: Property specified is not valid for this port."},
    {SER_INVALID_CHANNEL, "SER_INVALID_CHANNEL: Analog channel number specified is invalid."},
    {SER_SERIALPORT_CONFLICT, "SER_SERIALPORT_CONFLICT: Serial port is already in use."},
    {SER_DEVICE_NOTFOUND,
     "SER_DEVICE_NOTFOUND: Device is not present on the serial port, or is not powered on."},
    {SER_WRONG_PORTMODE,
     "SER_WRONG_PORTMODE: The action requested can't be performed while the port is in it's current mode."},
    {SER_EVENT_CONFLICT,
     "SER_EVENT_CONFLICT: Bit events on a port cannot be registered when a byte event exists on that port."},
    {SER_TIMEOUT,
     "SER_TIMEOUT: Timeout occurred.  This could be due to a communication problem with the serial board."},
};

constexpr const char *kUnknown = "Unknown error code.";
constexpr const CodeMessage &kSuccessEntry = kCodeMessages[0];
constexpr const CodeMessage &kTimeoutEntry = kCodeMessages[25];
static_assert(kSuccessEntry.code == SER_SUCCESS && kTimeoutEntry.code == SER_TIMEOUT);

// The numeric values are part of the interface: callers and the console
// compare and print them.
TEST(StatusCodes, HaveTheirPublishedValues) {
    const std::pair<int, int> values[] = {
        {SER_SUCCESS, 0},
        {SER_GENERAL_ERROR, -1},
        {SER_SERIAL_ERROR, -10},
        {SER_THREAD_ERROR, -11},
        {SER_NOT_SUPPORTED, -12},
        {SER_PIPE_ERROR, -13},
        {SER_READTHREAD_ERROR, -14},
        {SER_EVENTTHREAD_ERROR, -15},
        {SER_MALLOC_ERROR, -16},
        {SER_WINDOWS_ERROR, -17},
        {SER_INVALID_HANDLE, -101},
        {SER_INVALID_MODEL, -102},
        {SER_INVALID_BAUD, -103},
        {SER_INVALID_PORT, -104},
        {SER_INVALID_PORTMODE, -105},
        {SER_INVALID_PORTVALUE, -106},
        {SER_INVALID_EVENTID, -107},
        {SER_INVALID_EVENTTYPE, -108},
        {SER_INVALID_BIT, -109},
        {SER_INVALID_PROPERTY, -110},
        {SER_INVALID_CHANNEL, -111},
        {SER_SERIALPORT_CONFLICT, -114},
        {SER_DEVICE_NOTFOUND, -115},
        {SER_WRONG_PORTMODE, -150},
        {SER_EVENT_CONFLICT, -151},
        {SER_TIMEOUT, -201},
    };
    for (const auto &[macro, value] : values) EXPECT_EQ(macro, value);
}

void PrintTo(const CodeMessage &entry, std::ostream *os) { *os << entry.code; }

class KnownCode : public ::testing::TestWithParam<CodeMessage> {};

TEST_P(KnownCode, YieldsExactlyItsMessage) {
    const CodeMessage &entry = GetParam();
    const char *text = ser_vela_error_string(entry.code);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, entry.message);
    // Every message fits the 300-byte buffer with room to spare.
    EXPECT_LT(std::string(text).size(), 300u);
}

// Names each case after its code, the part of the message before the colon.
std::string CodeName(const ::testing::TestParamInfo<CodeMessage> &case_info) {
    std::string message = case_info.param.message;
    return message.substr(0, message.find(':'));
}

INSTANTIATE_TEST_SUITE_P(AllCodes, KnownCode, ::testing::ValuesIn(kCodeMessages), CodeName);

class UnknownCode : public ::testing::TestWithParam<int> {};

TEST_P(UnknownCode, YieldsTheUnknownMessage) {
    const char *text = ser_vela_error_string(GetParam());
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, kUnknown);
}

// Gaps between the listed codes, positive values and the extremes.
INSTANTIATE_TEST_SUITE_P(
    NotCodes,
    UnknownCode,
    ::testing::Values(
        -112, -113, -2, -200, 1, 201, -9, -18, -100, -116, -149, -152, -202, INT_MIN, INT_MAX),
    [](const ::testing::TestParamInfo<int> &case_info) {
        const std::string digits = std::to_string(case_info.param);
        return case_info.param < 0 ? "Minus" + digits.substr(1) : "Plus" + digits;
    });

TEST(ErrorString, ReturnsTheSameAddressAndTheLatestText) {
    const char *first = ser_vela_error_string(SER_TIMEOUT);
    const char *second = ser_vela_error_string(SER_SUCCESS);
    EXPECT_EQ(first, second);
    // The short text replaces the long one whole, terminator included.
    EXPECT_STREQ(second, "SER_SUCCESS: No error occurred.");
    EXPECT_EQ(ser_vela_error_string(-112), first);
    EXPECT_STREQ(first, kUnknown);
}

// Each thread's text is its own: two threads that call at the same time
// never see each other's message. A shared buffer would show up here as a
// wrong text, and under the thread sanitizer as a data race.
TEST(ErrorString, ConcurrentCallersDoNotDisturbEachOther) {
    constexpr int kCalls = 20000;
    std::latch start(2);
    struct Outcome {
        const char *address = nullptr;
        int mismatches = 0;
    };
    auto caller = [&start](int code, const char *expected, Outcome *outcome) {
        start.arrive_and_wait();
        outcome->address = ser_vela_error_string(code);
        for (int i = 0; i < kCalls; ++i) {
            const char *text = ser_vela_error_string(code);
            if (text != outcome->address || std::string(text) != expected) ++outcome->mismatches;
        }
    };
    Outcome timeout_caller;
    Outcome success_caller;
    std::thread a(caller, SER_TIMEOUT, kTimeoutEntry.message, &timeout_caller);
    std::thread b(caller, SER_SUCCESS, kSuccessEntry.message, &success_caller);
    a.join();
    b.join();

    EXPECT_EQ(timeout_caller.mismatches, 0);
    EXPECT_EQ(success_caller.mismatches, 0);
    EXPECT_NE(timeout_caller.address, success_caller.address);
}

}  // namespace
