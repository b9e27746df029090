/**
 * @file ser_vela/error.hpp
 * @brief Errors of the C++ interface: the library's codes as std::error_code
 *        values (vela::errc, vela::category()) and the exception vela::error.
 *
 * Part of ser_vela.hpp; include that header.
 */
#ifndef SER_VELA_ERROR_HPP
#define SER_VELA_ERROR_HPP

#include <string>
#include <system_error>
#include <type_traits>

#include "ser_vela.h"

/** @brief The C++ interface of the VELA board library. */
namespace vela {

/**
 * @brief The library's status codes, usable as std::error_code values.
 *
 * `ec == vela::errc::timeout` compares an error code with one of them.
 */
enum class errc : int {
    general_error = SER_GENERAL_ERROR,           ///< Unspecified failure.
    serial_error = SER_SERIAL_ERROR,             ///< The line to the board failed.
    thread_error = SER_THREAD_ERROR,             ///< A lock, wait or thread failed.
    not_supported = SER_NOT_SUPPORTED,           ///< Not supported on this platform.
    pipe_error = SER_PIPE_ERROR,                 ///< The event pipe could not be made.
    readthread_error = SER_READTHREAD_ERROR,     ///< The reader thread could not start.
    eventthread_error = SER_EVENTTHREAD_ERROR,   ///< The event thread could not start.
    malloc_error = SER_MALLOC_ERROR,             ///< Out of memory.
    windows_error = SER_WINDOWS_ERROR,           ///< Not used on this platform.
    invalid_handle = SER_INVALID_HANDLE,         ///< No open board (closed or moved from).
    invalid_model = SER_INVALID_MODEL,           ///< Not used by this board.
    invalid_baud = SER_INVALID_BAUD,             ///< Unsupported line speed.
    invalid_port = SER_INVALID_PORT,             ///< Port not 1 to 3.
    invalid_port_mode = SER_INVALID_PORTMODE,    ///< Mode value refused (e.g. analog on port 2).
    invalid_port_value = SER_INVALID_PORTVALUE,  ///< Port value not 0 to 255.
    invalid_event_id = SER_INVALID_EVENTID,      ///< Event ID not positive.
    invalid_event_type = SER_INVALID_EVENTTYPE,  ///< Unknown handler type.
    invalid_bit = SER_INVALID_BIT,               ///< Bit not 0 to 7.
    invalid_property = SER_INVALID_PROPERTY,     ///< Unknown port property.
    invalid_channel = SER_INVALID_CHANNEL,       ///< Analog channel not 0 to 7.
    serial_port_conflict = SER_SERIALPORT_CONFLICT,  ///< The device is in use (already open).
    device_not_found = SER_DEVICE_NOTFOUND,          ///< No board answered on the line.
    wrong_port_mode = SER_WRONG_PORTMODE,            ///< Port 1 is not in the mode the call needs.
    event_conflict = SER_EVENT_CONFLICT,             ///< Bit event on a port watched as a byte.
    timeout = SER_TIMEOUT,                           ///< No answer or lock within the time-out.
};

/// @cond INTERNAL
namespace detail {

// The category's implementation; use vela::category().
class Category final : public std::error_category {
   public:
    const char *name() const noexcept override { return "ser_vela"; }

    // ser_vela_error_string answers in a buffer of the calling thread:
    // copy it at once.
    std::string message(int code) const override { return ser_vela_error_string(code); }

    // Lets codes compare equal to the portable conditions they stand for,
    // e.g. ec == std::errc::timed_out.
    std::error_condition default_error_condition(int code) const noexcept override {
        switch (code) {
            case SER_TIMEOUT:
                return std::errc::timed_out;
            case SER_MALLOC_ERROR:
                return std::errc::not_enough_memory;
            case SER_NOT_SUPPORTED:
                return std::errc::not_supported;
            case SER_SERIALPORT_CONFLICT:
                return std::errc::device_or_resource_busy;
            case SER_DEVICE_NOTFOUND:
                return std::errc::no_such_device;
            case SER_INVALID_HANDLE:
                return std::errc::bad_file_descriptor;
            case SER_INVALID_BAUD:
            case SER_INVALID_PORT:
            case SER_INVALID_PORTMODE:
            case SER_INVALID_PORTVALUE:
            case SER_INVALID_EVENTID:
            case SER_INVALID_EVENTTYPE:
            case SER_INVALID_BIT:
            case SER_INVALID_PROPERTY:
            case SER_INVALID_CHANNEL:
                return std::errc::invalid_argument;
            default:
                return {code, *this};
        }
    }
};

}  // namespace detail
/// @endcond

/**
 * @brief The error category of the library's status codes.
 *
 * Its name is "ser_vela"; message() gives the library's text for a code
 * (ser_vela_error_string). Codes that have a portable meaning compare equal
 * to the matching std::errc condition (SER_TIMEOUT to
 * std::errc::timed_out, the SER_INVALID_ argument codes to
 * std::errc::invalid_argument, and so on).
 * @return The one category object of the program.
 */
inline const std::error_category &category() noexcept {
    static const detail::Category instance;
    return instance;
}

/**
 * @brief Makes an error code of vela::category().
 * @param code One of the library's codes.
 * @return The code with vela::category().
 */
inline std::error_code make_error_code(errc code) noexcept {
    return {static_cast<int>(code), category()};
}

/**
 * @brief The exception thrown by the throwing forms of every call.
 *
 * code() holds the failure; what() names the call, gives the library's
 * detail of the failure (ser_vela_error_detail(), such as
 * "/dev/ttyUSB0: Permission denied") when there is one, and the message.
 */
class error : public std::system_error {
   public:
    /**
     * @brief Makes the exception.
     * @param code The failure.
     * @param what The call that failed, for example "vela::Board::read".
     */
    error(std::error_code code, const std::string &what) : std::system_error(code, what) {}
};

/// @cond INTERNAL
namespace detail {

// The library's detail (ser_vela_error_detail) of the last library failure
// that set_status recorded on this thread; the throwing forms clear it
// first, so that a failure of this layer's own carries none.
inline std::string &last_detail() noexcept {
    thread_local std::string text;
    return text;
}

inline void set_status(std::error_code &ec, int status) noexcept {
    if (status >= 0) {
        ec.clear();
        return;
    }
    ec.assign(status, category());
    try {
        last_detail() = ser_vela_error_detail();
    } catch (...) {
        last_detail().clear();  // out of memory: the message alone
    }
}

// Throws the failure, its what() naming the call and the library's detail.
inline void throw_if(const std::error_code &ec, const char *call) {
    if (!ec) return;
    std::string what = call;
    if (!last_detail().empty()) what += ": " + last_detail();
    throw error(ec, what);
}

}  // namespace detail
/// @endcond

}  // namespace vela

/// @cond INTERNAL
// Makes vela::errc convertible to std::error_code.
namespace std {
template <>
struct is_error_code_enum<vela::errc> : true_type {};
}  // namespace std
/// @endcond

#endif  // SER_VELA_ERROR_HPP
