/**
 * @file ser_vela/types.hpp
 * @brief Value types of the C++ interface: line speeds, port modes, the
 *        reconnection mode, events and time-outs.
 *
 * Part of ser_vela.hpp; include that header.
 */
#ifndef SER_VELA_TYPES_HPP
#define SER_VELA_TYPES_HPP

#include <chrono>
#include <cstdint>
#include <limits>

#include "ser_vela.h"

namespace vela {

/** @brief Line speeds that the board supports (8 data bits, no parity, 1 stop bit). */
enum class Baud : int {
    b1200 = B1200,    ///< 1200 baud.
    b2400 = B2400,    ///< 2400 baud.
    b4800 = B4800,    ///< 4800 baud.
    b9600 = B9600,    ///< 9600 baud.
    b19200 = B19200,  ///< 19,200 baud.
    b38400 = B38400,  ///< 38,400 baud.
};

/** @brief A port's tri-state output buffer. */
enum class Buffer : int {
    enabled = 0,   ///< Buffer enabled (the default).
    disabled = 1,  ///< Buffer disabled (outputs float).
};

/** @brief A port's direction. */
enum class Direction : int {
    input = 0,   ///< Input (the default).
    output = 1,  ///< Output.
};

/** @brief A port's type; only port 1 can be analog. */
enum class PortType : int {
    digital = 0,  ///< Digital (the default).
    analog = 1,   ///< Analog: port 1's pins become the eight analog channels.
};

/** @brief The three properties of one port, as the library records them. */
struct PortMode {
    Buffer buffer = Buffer::enabled;         ///< Tri-state buffer.
    Direction direction = Direction::input;  ///< Direction.
    PortType type = PortType::digital;       ///< Digital or analog.

    /// @brief Equal when all three properties are equal.
    friend bool operator==(const PortMode &a, const PortMode &b) noexcept {
        return a.buffer == b.buffer && a.direction == b.direction && a.type == b.type;
    }
    /// @brief Unequal when any property differs.
    friend bool operator!=(const PortMode &a, const PortMode &b) noexcept { return !(a == b); }
};

/** @brief What the library restores after a lost link comes back (Board::reconnect). */
enum class Reconnect : int {
    off = 0,      ///< No reconnection: the board stays down once the link is lost (the default).
    restore = 1,  ///< Reopen, then restore port settings and watched events.
    restore_outputs = 2,  ///< As restore, and drive the outputs last written again.
};

/** @brief One hardware event: the caller's ID and the new value. */
struct Event {
    int id = 0;     ///< The ID given to Board::watch (positive).
    int value = 0;  ///< The port byte (0 to 255) for a byte event, the bit's level for a bit event.
};

/** @brief Tag type of vela::no_limit. */
struct no_limit_t {
    explicit constexpr no_limit_t() = default;
};

/** @brief Passed as a time-out: wait without limit. */
inline constexpr no_limit_t no_limit{};

/**
 * @brief A time-out: a duration of 1 ms up to 4,294,967,295 ms, or no limit.
 *
 * Converts implicitly from any std::chrono::duration (rounded up to whole
 * milliseconds) and from vela::no_limit. A zero, negative or longer
 * duration is refused, with std::errc::invalid_argument, by the call that
 * gets it.
 */
class Timeout {
   public:
    /// @brief No limit.
    constexpr Timeout(no_limit_t) noexcept {}

    /// @brief A limit of `duration`, rounded up to whole milliseconds.
    /// @param duration The limit.
    template <class Rep, class Period>
    constexpr Timeout(std::chrono::duration<Rep, Period> duration) noexcept
        : limited_(true), ms_(to_ms(duration)) {}

    /// @brief Whether this is no limit.
    /// @return True for vela::no_limit.
    constexpr bool unlimited() const noexcept { return !limited_; }

    /// @brief Whether the library can express this time-out.
    /// @return True for no limit and for 1 ms to 4,294,967,295 ms.
    constexpr bool valid() const noexcept { return !limited_ || (ms_ >= 1 && ms_ <= kMaxMs); }

    /// @brief The form the C calls take: milliseconds read as unsigned, 0 for no limit.
    /// @return The C value; meaningful only when valid().
    constexpr int c_value() const noexcept {
        if (!limited_) return 0;
        return static_cast<int>(static_cast<std::uint32_t>(ms_));
    }

   private:
    static constexpr long long kMaxMs = std::numeric_limits<std::uint32_t>::max();

    template <class Rep, class Period>
    static constexpr long long to_ms(std::chrono::duration<Rep, Period> duration) noexcept {
        using Wide = std::chrono::duration<long double, std::milli>;
        const long double ms = std::chrono::duration_cast<Wide>(duration).count();
        // Far out of range stays out of range without overflowing the count.
        if (ms > static_cast<long double>(kMaxMs)) return kMaxMs + 1;
        if (!(ms > 0)) return ms < 0 ? -1 : 0;  // also NaN
        const auto whole = static_cast<long long>(ms);
        return static_cast<long double>(whole) < ms ? whole + 1 : whole;
    }

    bool limited_ = false;
    long long ms_ = 0;
};

}  // namespace vela

#endif  // SER_VELA_TYPES_HPP
