// The errors of the C++ interface (ser_vela/error.hpp): the category of the
// library's codes, its messages and portable conditions, and the exception
// that the throwing forms raise. Also built as C++17 (see CMakeLists.txt).
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "cpp_fixture.h"
#include "ser_vela.hpp"

namespace {

// ---- error codes -------------------------------------------------------------

TEST(VelaErrors, CategoryGivesTheLibraryTextsAndPortableConditions) {
    struct Case {
        vela::errc code;
        std::errc portable;  // the condition the code stands for; io_error: none
    };
    const Case cases[] = {
        {vela::errc::timeout, std::errc::timed_out},
        {vela::errc::malloc_error, std::errc::not_enough_memory},
        {vela::errc::not_supported, std::errc::not_supported},
        {vela::errc::serial_port_conflict, std::errc::device_or_resource_busy},
        {vela::errc::device_not_found, std::errc::no_such_device},
        {vela::errc::invalid_handle, std::errc::bad_file_descriptor},
        {vela::errc::invalid_port, std::errc::invalid_argument},
        {vela::errc::invalid_bit, std::errc::invalid_argument},
        {vela::errc::invalid_channel, std::errc::invalid_argument},
        {vela::errc::invalid_event_id, std::errc::invalid_argument},
        {vela::errc::invalid_port_mode, std::errc::invalid_argument},
        {vela::errc::invalid_baud, std::errc::invalid_argument},
        {vela::errc::serial_error, std::errc::io_error},
        {vela::errc::thread_error, std::errc::io_error},
        {vela::errc::wrong_port_mode, std::errc::io_error},
        {vela::errc::event_conflict, std::errc::io_error},
        {vela::errc::general_error, std::errc::io_error},
    };
    // The category's name is the library's own, and every case below must land in this same
    // category.
    EXPECT_STREQ(vela::category().name(), "ser_vela");
    for (const auto &c : cases) {
        // The enum converts to a std::error_code without naming a category, and that code must be
        // in the library's category, which the next check compares by address.
        const std::error_code ec = c.code;
        SCOPED_TRACE(ec.value());
        EXPECT_EQ(&ec.category(), &vela::category());
        // The message must be the C library's text for the same integer, so each enum value must
        // equal its C status code.
        EXPECT_EQ(ec.message(), std::string(ser_vela_error_string(static_cast<int>(c.code))));
        EXPECT_NE(ec.message(), "Unknown error code.");
        // The codes that stand for no portable condition keep a default condition in the library's
        // category, so they must not compare equal to std::errc::io_error.
        if (c.portable == std::errc::io_error) {
            EXPECT_EQ(ec.default_error_condition().category(), vela::category());
            EXPECT_NE(ec, std::errc::io_error);
        } else {
            // This comparison goes through the category's mapping, so it checks the portable
            // condition that each code stands for.
            EXPECT_EQ(ec, c.portable);
        }
    }
    // A value with no text, such as 12345, falls back to "Unknown error code.".
    EXPECT_EQ(std::error_code(12345, vela::category()).message(), "Unknown error code.");
}

TEST(VelaErrors, ExceptionNamesTheCallAndCarriesTheCode) {
    // The second argument names the call that failed, and what() must contain it.
    const vela::error e(vela::errc::timeout, "vela::Board::read");
    EXPECT_EQ(e.code(), vela::errc::timeout);
    const std::string what = e.what();
    EXPECT_NE(what.find("vela::Board::read"), std::string::npos) << what;
    // what() must also carry the library's text for the code, next to the call's name.
    EXPECT_NE(what.find(ser_vela_error_string(SER_TIMEOUT)), std::string::npos) << what;
    // Binding a std::system_error reference shows that vela::error derives publicly from it, so
    // code that catches only the standard type also gets the library's category.
    const std::system_error &as_system_error = e;  // catchable as the standard type
    EXPECT_EQ(as_system_error.code().category(), vela::category());
}

}  // namespace
