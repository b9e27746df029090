/**
 * @file ser_vela/board.hpp
 * @brief vela::Board, an open board and every call on it.
 *
 * Part of ser_vela.hpp; include that header.
 */
#ifndef SER_VELA_BOARD_HPP
#define SER_VELA_BOARD_HPP

#include <climits>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <utility>
// C++20 adds std::span overloads of Board::wait.
#if __has_include(<version>)
#include <version>
#endif
#if defined(__cpp_lib_span) && __cpp_lib_span >= 202002L
#include <span>
#define SER_VELA_HPP_HAS_SPAN 1
#endif

#include "ser_vela.h"
#include "ser_vela/detail/callbacks.hpp"
#include "ser_vela/error.hpp"
#include "ser_vela/types.hpp"

namespace vela {

/**
 * @brief An open board, closed by the destructor.
 *
 * Move-only. A default-constructed, moved-from or closed Board holds no
 * board: its calls fail with vela::errc::invalid_handle.
 *
 * Numbering: ports 1 to 3, bits 0 to 7, analog channels 0 to 7.
 *
 * Time-outs: requests (check(), read(), read_bit(), analog()) wait for the
 * board's answer, and configuration calls (reset(), configure(), watch(),
 * unwatch(), on_event()) for the configuration lock, at most the board's
 * time-out (1000 ms after opening; see timeout()). Failing with
 * vela::errc::timeout leaves the board usable.
 */
class Board {
   public:
    /// @brief A Board that holds no board.
    Board() noexcept = default;

    /**
     * @brief Opens the board at `path`; see open().
     * @param path Where the board is: a terminal device such as "/dev/ttyS0",
     *        or an address `tcp://HOST:PORT`, `rfc2217://HOST:PORT` or
     *        `unix://PATH` (see open()).
     * @param baud Line speed.
     * @throws vela::error as open().
     */
    explicit Board(const std::string &path, Baud baud = Baud::b9600) : Board(open(path, baud)) {}

    /**
     * @brief Opens the board at `path`, resets it and checks within
     *        1000 ms that it answers.
     *
     * `path` is a terminal device (for example "/dev/ttyS0"), a board served
     * over the network at `tcp://HOST:PORT` (a raw stream) or
     * `rfc2217://HOST:PORT` (telnet with the COM-PORT option), or a board
     * server on this machine at `unix://PATH`; ser_vela_open and
     * ser_serial_open describe each kind. On a network line, a connection
     * that closes or fails later counts as an unplugged board.
     *
     * A new board has a time-out of 1000 ms, all ports buffered digital
     * inputs, nothing watched and no event callback.
     * @param path The terminal device or address.
     * @param baud Line speed.
     * @return The open board.
     * @throws vela::error with invalid_baud, serial_error (the device cannot
     *         be opened or is not a terminal, or the address is malformed or
     *         cannot be reached), serial_port_conflict (already open, or a
     *         server turned the client away because its device is in use),
     *         device_not_found (no board answered), thread_error,
     *         readthread_error or malloc_error.
     */
    static Board open(const std::string &path, Baud baud = Baud::b9600) {
        std::error_code ec;
        detail::last_detail().clear();
        Board board = open(path, baud, ec);
        detail::throw_if(ec, "vela::Board::open");
        return board;
    }

    /**
     * @brief Non-throwing open().
     * @param path The terminal device or address.
     * @param baud Line speed.
     * @param ec Set to the failure, cleared on success.
     * @return The open board, or a Board that holds none on failure.
     */
    static Board open(const std::string &path, Baud baud, std::error_code &ec) noexcept {
        Board board;
        auto state =
            std::unique_ptr<detail::CallbackState>(new (std::nothrow) detail::CallbackState);
        if (!state) {
            ec = make_error_code(errc::malloc_error);
            return board;
        }
        int status = SER_GENERAL_ERROR;
        board.handle_ = ser_vela_open(path.c_str(), static_cast<int>(baud), &status);
        detail::set_status(ec, board.handle_ != nullptr ? SER_SUCCESS : status);
        if (board.handle_ != nullptr) board.callbacks_ = std::move(state);
        return board;
    }

    /// @brief Moves the board; `other` holds none afterwards.
    /// @param other The Board to take the board from.
    Board(Board &&other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)), callbacks_(std::move(other.callbacks_)) {}

    /// @brief Closes this Board's board, then takes `other`'s.
    /// @param other The Board to take the board from.
    /// @return This Board.
    Board &operator=(Board &&other) noexcept {
        if (this != &other) {
            release();
            handle_ = std::exchange(other.handle_, nullptr);
            callbacks_ = std::move(other.callbacks_);
        }
        return *this;
    }

    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    /**
     * @brief Closes the board, as close(), ignoring failures.
     *
     * An event callback may still run while the destructor removes it (it
     * delivers the events already queued); the callback's state lives until
     * then. Destroying a Board from its own event callback is a programming
     * error: the board cannot close from there, and it and the callback are
     * then left open rather than freed under the running callback.
     */
    ~Board() { release(); }

    /**
     * @brief Removes the event callback, stops the library's threads and
     *        closes the line. The Board holds no board afterwards.
     *
     * Takes up to one read period (1.5 s) on a silent board.
     * @throws vela::error with invalid_handle (no board), or thread_error
     *         when called from the board's own event or link callback
     *         (nothing is closed).
     */
    void close() {
        std::error_code ec;
        detail::last_detail().clear();
        close(ec);
        detail::throw_if(ec, "vela::Board::close");
    }

    /// @brief Non-throwing close().
    /// @param ec Set to the failure, cleared on success.
    void close(std::error_code &ec) noexcept {
        detail::set_status(ec, ser_vela_close(handle_));
        if (ec) return;
        handle_ = nullptr;
        if (callbacks_) {
            // The library no longer calls them: free what they captured, but
            // keep an exception one threw for take_callback_exception().
            detail::EventState &events = callbacks_->events;
            std::lock_guard<std::mutex> events_guard(events.config);
            events.handler = nullptr;
            events.installed = false;
            detail::LinkState &links = callbacks_->links;
            std::lock_guard<std::mutex> links_guard(links.call);
            links.handler = nullptr;
        }
    }

    /// @brief Whether this Board holds an open board.
    /// @return True until close, move or failed open.
    bool is_open() const noexcept { return handle_ != nullptr; }

    /// @brief Same as is_open().
    explicit operator bool() const noexcept { return is_open(); }

    /**
     * @brief The C handle, for calls of ser_vela.h that have no C++ form.
     *
     * It stays owned by the Board: do not close it, and do not install an
     * event or link handler on it behind the Board's back.
     * @return The handle, or null when no board is held.
     */
    ser_vela_board *native_handle() const noexcept { return handle_; }

    /**
     * @brief Checks that the board answers, within the board's time-out.
     * @throws vela::error with invalid_handle, serial_error, timeout or
     *         thread_error.
     */
    void check() {
        call("vela::Board::check", [&](std::error_code &ec) { check(ec); });
    }
    /// @brief Non-throwing check().
    /// @param ec Set to the failure, cleared on success.
    void check(std::error_code &ec) noexcept {
        detail::set_status(ec, ser_vela_verify_connection(handle_));
    }

    /**
     * @brief Resets the board: all ports back to buffered digital inputs,
     *        nothing watched. Does not wait for the board. The time-out and
     *        the event callback stay.
     * @throws vela::error with invalid_handle, timeout, thread_error or
     *         serial_error.
     */
    void reset() {
        call("vela::Board::reset", [&](std::error_code &ec) { reset(ec); });
    }
    /// @brief Non-throwing reset().
    /// @param ec Set to the failure, cleared on success.
    void reset(std::error_code &ec) noexcept {
        detail::set_status(ec, ser_vela_reset_board(handle_));
    }

    /**
     * @brief Sets the time-out of later requests and configuration calls;
     *        calls already waiting keep theirs.
     * @param limit 1 ms to 4,294,967,295 ms, or vela::no_limit.
     * @throws vela::error with invalid_handle or thread_error;
     *         std::errc::invalid_argument for a duration outside that range.
     */
    void timeout(Timeout limit) {
        call("vela::Board::timeout", [&](std::error_code &ec) { timeout(limit, ec); });
    }
    /// @brief Non-throwing timeout().
    /// @param limit The new time-out.
    /// @param ec Set to the failure, cleared on success.
    void timeout(Timeout limit, std::error_code &ec) noexcept {
        if (!limit.valid()) {
            ec = std::make_error_code(std::errc::invalid_argument);
            return;
        }
        detail::set_status(ec, ser_vela_set_timeout(handle_, limit.c_value()));
    }

    /**
     * @brief The mode of `port` as the library records it (the board is not
     *        asked).
     * @param port 1 to 3.
     * @return The port's buffer, direction and type.
     * @throws vela::error with invalid_handle or invalid_port.
     */
    PortMode mode(int port) const {
        return call_result<PortMode>("vela::Board::mode",
                                     [&](std::error_code &ec) { return mode(port, ec); });
    }
    /// @brief Non-throwing mode().
    /// @param port 1 to 3.
    /// @param ec Set to the failure, cleared on success.
    /// @return The mode, or a default PortMode on failure.
    PortMode mode(int port, std::error_code &ec) const noexcept {
        int values[3] = {0, 0, 0};
        for (int property = 0; property < 3; ++property) {
            const int value = ser_vela_get_portmode(handle_, port, property);
            detail::set_status(ec, value);
            if (ec) return {};
            values[property] = value;
        }
        return PortMode{static_cast<Buffer>(values[SER_PROPERTY_BUFFER]),
                        static_cast<Direction>(values[SER_PROPERTY_DIRECTION]),
                        static_cast<PortType>(values[SER_PROPERTY_TYPE])};
    }

    /**
     * @brief Sets all three properties of `port` and sends them to the
     *        board: the type first, then the direction, then the buffer.
     *
     * Stops at the first failure; properties set before it stay set. Making
     * port 1 analog stops watching port 1.
     * @param port 1 to 3.
     * @param mode The new mode.
     * @throws vela::error with invalid_handle, invalid_port,
     *         invalid_port_mode (analog on port 2 or 3), timeout,
     *         thread_error or serial_error.
     */
    void configure(int port, const PortMode &mode) {
        call("vela::Board::configure", [&](std::error_code &ec) { configure(port, mode, ec); });
    }
    /// @brief Non-throwing configure() of a whole PortMode.
    /// @param port 1 to 3.
    /// @param mode The new mode.
    /// @param ec Set to the first failure, cleared on success.
    void configure(int port, const PortMode &mode, std::error_code &ec) noexcept {
        configure(port, mode.type, ec);
        if (!ec) configure(port, mode.direction, ec);
        if (!ec) configure(port, mode.buffer, ec);
    }

    /**
     * @brief Sets the buffer of `port` and sends it to the board.
     * @param port 1 to 3.
     * @param buffer The new setting.
     * @throws vela::error as configure(int, const PortMode&).
     */
    void configure(int port, Buffer buffer) {
        call("vela::Board::configure", [&](std::error_code &ec) { configure(port, buffer, ec); });
    }
    /// @brief Non-throwing configure() of the buffer.
    /// @param port 1 to 3.
    /// @param buffer The new setting.
    /// @param ec Set to the failure, cleared on success.
    void configure(int port, Buffer buffer, std::error_code &ec) noexcept {
        set_property(port, SER_PROPERTY_BUFFER, static_cast<int>(buffer), ec);
    }

    /**
     * @brief Sets the direction of `port` and sends it to the board.
     * @param port 1 to 3.
     * @param direction The new setting.
     * @throws vela::error as configure(int, const PortMode&).
     */
    void configure(int port, Direction direction) {
        call("vela::Board::configure",
             [&](std::error_code &ec) { configure(port, direction, ec); });
    }
    /// @brief Non-throwing configure() of the direction.
    /// @param port 1 to 3.
    /// @param direction The new setting.
    /// @param ec Set to the failure, cleared on success.
    void configure(int port, Direction direction, std::error_code &ec) noexcept {
        set_property(port, SER_PROPERTY_DIRECTION, static_cast<int>(direction), ec);
    }

    /**
     * @brief Sets the type of `port` and sends it to the board (digital on
     *        port 2 or 3 succeeds and sends nothing).
     * @param port 1 to 3; only port 1 can be analog.
     * @param type The new setting.
     * @throws vela::error as configure(int, const PortMode&).
     */
    void configure(int port, PortType type) {
        call("vela::Board::configure", [&](std::error_code &ec) { configure(port, type, ec); });
    }
    /// @brief Non-throwing configure() of the type.
    /// @param port 1 to 3.
    /// @param type The new setting.
    /// @param ec Set to the failure, cleared on success.
    void configure(int port, PortType type, std::error_code &ec) noexcept {
        set_property(port, SER_PROPERTY_TYPE, static_cast<int>(type), ec);
    }

    /**
     * @brief Reads the byte of `port` from the board.
     * @param port 1 to 3.
     * @return The port's value.
     * @throws vela::error with invalid_handle, invalid_port, serial_error,
     *         timeout or thread_error.
     */
    std::uint8_t read(int port) {
        return call_result<std::uint8_t>("vela::Board::read",
                                         [&](std::error_code &ec) { return read(port, ec); });
    }
    /// @brief Non-throwing read().
    /// @param port 1 to 3.
    /// @param ec Set to the failure, cleared on success.
    /// @return The port's value, or 0 on failure.
    std::uint8_t read(int port, std::error_code &ec) noexcept {
        int value = 0;
        detail::set_status(ec, ser_vela_input_byte(handle_, port, &value));
        return ec ? std::uint8_t{0} : static_cast<std::uint8_t>(value);
    }

    /**
     * @brief Reads one bit of `port` from the board.
     * @param port 1 to 3.
     * @param bit 0 to 7.
     * @return True when the bit is on.
     * @throws vela::error with invalid_handle, invalid_port, invalid_bit,
     *         serial_error, timeout or thread_error.
     */
    bool read_bit(int port, int bit) {
        return call_result<bool>("vela::Board::read_bit",
                                 [&](std::error_code &ec) { return read_bit(port, bit, ec); });
    }
    /// @brief Non-throwing read_bit().
    /// @param port 1 to 3.
    /// @param bit 0 to 7.
    /// @param ec Set to the failure, cleared on success.
    /// @return The bit, or false on failure.
    bool read_bit(int port, int bit, std::error_code &ec) noexcept {
        int value = 0;
        detail::set_status(ec, ser_vela_input_bit(handle_, port, bit, &value));
        return !ec && value != 0;
    }

    /**
     * @brief Reads an analog channel; port 1 must be configured analog.
     * @param channel 0 to 7.
     * @return The channel's value, 0 to 4095.
     * @throws vela::error with invalid_handle, invalid_channel,
     *         wrong_port_mode, serial_error, timeout or thread_error.
     */
    int analog(int channel) {
        return call_result<int>("vela::Board::analog",
                                [&](std::error_code &ec) { return analog(channel, ec); });
    }
    /// @brief Non-throwing analog().
    /// @param channel 0 to 7.
    /// @param ec Set to the failure, cleared on success.
    /// @return The value, or 0 on failure.
    int analog(int channel, std::error_code &ec) noexcept {
        int value = 0;
        detail::set_status(ec, ser_vela_input_analog(handle_, channel, &value));
        return ec ? 0 : value;
    }

    /**
     * @brief Writes `value` to `port`; waits for no answer.
     * @param port 1 to 3.
     * @param value The byte to write.
     * @throws vela::error with invalid_handle, invalid_port or serial_error.
     */
    void write(int port, std::uint8_t value) {
        call("vela::Board::write", [&](std::error_code &ec) { write(port, value, ec); });
    }
    /// @brief Non-throwing write().
    /// @param port 1 to 3.
    /// @param value The byte to write.
    /// @param ec Set to the failure, cleared on success.
    void write(int port, std::uint8_t value, std::error_code &ec) noexcept {
        detail::set_status(ec, ser_vela_output_byte(handle_, port, value));
    }

    /**
     * @brief Turns one bit of `port` on or off; waits for no answer.
     * @param port 1 to 3.
     * @param bit 0 to 7.
     * @param on The new level.
     * @throws vela::error with invalid_handle, invalid_port, invalid_bit or
     *         serial_error.
     */
    void write_bit(int port, int bit, bool on) {
        call("vela::Board::write_bit", [&](std::error_code &ec) { write_bit(port, bit, on, ec); });
    }
    /// @brief Non-throwing write_bit().
    /// @param port 1 to 3.
    /// @param bit 0 to 7.
    /// @param on The new level.
    /// @param ec Set to the failure, cleared on success.
    void write_bit(int port, int bit, bool on, std::error_code &ec) noexcept {
        detail::set_status(ec, ser_vela_output_bit(handle_, port, bit, on ? 1 : 0));
    }

    /**
     * @brief Watches the whole byte of `port`: every change becomes an
     *        event with `id`. Replaces the port's bit events.
     * @param port 1 to 3.
     * @param id The event ID, positive.
     * @throws vela::error with invalid_handle, invalid_port,
     *         invalid_event_id (not positive), timeout, thread_error,
     *         wrong_port_mode (port 1 is analog) or serial_error (the
     *         command cannot be written). A watch that fails changes no
     *         watch.
     */
    void watch(int port, int id) {
        call("vela::Board::watch", [&](std::error_code &ec) { watch(port, id, ec); });
    }
    /// @brief Non-throwing watch() of a byte.
    /// @param port 1 to 3.
    /// @param id The event ID, positive.
    /// @param ec Set to the failure, cleared on success.
    void watch(int port, int id, std::error_code &ec) noexcept { register_event(port, -1, id, ec); }

    /**
     * @brief Watches one bit of `port`: every change becomes an event with
     *        `id`.
     * @param port 1 to 3.
     * @param bit 0 to 7.
     * @param id The event ID, positive.
     * @throws vela::error as watch(int, int), and event_conflict when the
     *         port is watched as a byte, invalid_bit for a bad bit.
     */
    void watch(int port, int bit, int id) {
        call("vela::Board::watch", [&](std::error_code &ec) { watch(port, bit, id, ec); });
    }
    /// @brief Non-throwing watch() of a bit.
    /// @param port 1 to 3.
    /// @param bit 0 to 7.
    /// @param id The event ID, positive.
    /// @param ec Set to the failure, cleared on success.
    void watch(int port, int bit, int id, std::error_code &ec) noexcept {
        if (bit < 0) {  // -1 would silently watch the whole byte
            ec = make_error_code(errc::invalid_bit);
            return;
        }
        register_event(port, bit, id, ec);
    }

    /**
     * @brief Stops watching the byte of `port` (bit watches stay).
     * @param port 1 to 3.
     * @throws vela::error as watch(int, int).
     */
    void unwatch(int port) {
        call("vela::Board::unwatch", [&](std::error_code &ec) { unwatch(port, ec); });
    }
    /// @brief Non-throwing unwatch() of a byte.
    /// @param port 1 to 3.
    /// @param ec Set to the failure, cleared on success.
    void unwatch(int port, std::error_code &ec) noexcept {
        detail::set_status(ec, ser_vela_register_event(handle_, port, -1, 0));
    }

    /**
     * @brief Stops watching one bit of `port`.
     * @param port 1 to 3.
     * @param bit 0 to 7.
     * @throws vela::error as watch(int, int, int).
     */
    void unwatch(int port, int bit) {
        call("vela::Board::unwatch", [&](std::error_code &ec) { unwatch(port, bit, ec); });
    }
    /// @brief Non-throwing unwatch() of a bit.
    /// @param port 1 to 3.
    /// @param bit 0 to 7.
    /// @param ec Set to the failure, cleared on success.
    void unwatch(int port, int bit, std::error_code &ec) noexcept {
        if (bit < 0) {
            ec = make_error_code(errc::invalid_bit);
            return;
        }
        detail::set_status(ec, ser_vela_register_event(handle_, port, bit, 0));
    }

    /**
     * @brief Waits for the next event, after the call began, whose ID is
     *        one of `ids` (any event when `ids` is empty; IDs of 0 never
     *        match).
     *
     * Independent of on_event(): waiters see every event whether or not a
     * callback is installed. When events come faster than the waiter wakes,
     * it sees the latest.
     * @param ids The IDs to wait for.
     * @param limit The longest wait, or vela::no_limit.
     * @return The event.
     * @throws vela::error with invalid_handle, timeout or thread_error;
     *         std::errc::invalid_argument for a time-out outside its range.
     */
    Event wait(std::initializer_list<int> ids, Timeout limit) {
        return wait(ids.begin(), ids.size(), limit);
    }
    /// @brief Non-throwing wait() for a list of IDs.
    /// @param ids The IDs to wait for.
    /// @param limit The longest wait, or vela::no_limit.
    /// @param ec Set to the failure, cleared on success.
    /// @return The event, or an Event with ID 0 on failure.
    Event wait(std::initializer_list<int> ids, Timeout limit, std::error_code &ec) noexcept {
        return wait(ids.begin(), ids.size(), limit, ec);
    }

    /**
     * @brief wait() for the `count` IDs at `ids`.
     * @param ids The IDs; may be null only when `count` is 0.
     * @param count How many IDs; 0 for any event.
     * @param limit The longest wait, or vela::no_limit.
     * @return The event.
     * @throws vela::error as wait(std::initializer_list<int>, Timeout), and
     *         invalid_event_id for a null `ids` with a `count`;
     *         std::errc::invalid_argument for a count above UINT_MAX.
     */
    Event wait(const int *ids, std::size_t count, Timeout limit) {
        return call_result<Event>("vela::Board::wait",
                                  [&](std::error_code &ec) { return wait(ids, count, limit, ec); });
    }
    /// @brief Non-throwing wait() for `count` IDs at `ids`.
    /// @param ids The IDs; may be null only when `count` is 0.
    /// @param count How many IDs; 0 for any event.
    /// @param limit The longest wait, or vela::no_limit.
    /// @param ec Set to the failure, cleared on success.
    /// @return The event, or an Event with ID 0 on failure.
    Event wait(const int *ids, std::size_t count, Timeout limit, std::error_code &ec) noexcept {
        if (!limit.valid() || count > UINT_MAX) {
            ec = std::make_error_code(std::errc::invalid_argument);
            return {};
        }
        int value = 0;
        const int id = ser_vela_wait_event(
            handle_, ids, static_cast<unsigned>(count), limit.c_value(), &value);
        detail::set_status(ec, id);
        return ec ? Event{} : Event{id, value};
    }

    /**
     * @brief Waits for the next event of any ID.
     * @param limit The longest wait, or vela::no_limit.
     * @return The event.
     * @throws vela::error as wait(std::initializer_list<int>, Timeout).
     */
    Event wait(Timeout limit) { return wait(nullptr, 0, limit); }
    /// @brief Non-throwing wait() for any event.
    /// @param limit The longest wait, or vela::no_limit.
    /// @param ec Set to the failure, cleared on success.
    /// @return The event, or an Event with ID 0 on failure.
    Event wait(Timeout limit, std::error_code &ec) noexcept { return wait(nullptr, 0, limit, ec); }

#if defined(SER_VELA_HPP_HAS_SPAN) || defined(SER_VELA_DOXYGEN)
    /**
     * @brief wait() for the IDs of a span (C++20).
     * @param ids The IDs; empty for any event.
     * @param limit The longest wait, or vela::no_limit.
     * @return The event.
     * @throws vela::error as wait(const int*, std::size_t, Timeout).
     */
    Event wait(std::span<const int> ids, Timeout limit) {
        return wait(ids.data(), ids.size(), limit);
    }
    /// @brief Non-throwing wait() for the IDs of a span (C++20).
    /// @param ids The IDs; empty for any event.
    /// @param limit The longest wait, or vela::no_limit.
    /// @param ec Set to the failure, cleared on success.
    /// @return The event, or an Event with ID 0 on failure.
    Event wait(std::span<const int> ids, Timeout limit, std::error_code &ec) noexcept {
        return wait(ids.data(), ids.size(), limit, ec);
    }
#endif

    /**
     * @brief Installs `callback` for every event from now on, or removes the
     *        callback when `callback` is empty.
     *
     * The callback runs on the board's event thread, one event at a time, in
     * order; it may capture state, which the Board keeps alive (and at the
     * same address across moves) for as long as the callback can run. A
     * previous callback is removed first, after the events already queued
     * for it have been delivered. While a callback is slow, events beyond the
     * library's queue are dropped for it (never for wait()).
     *
     * A callback that throws does not stop the events: the exception is
     * caught on the event thread and kept, the first one until it is
     * collected with take_callback_exception() (also after close(), which
     * delivers the events already queued); later ones are dropped meanwhile.
     *
     * Not from inside the callback itself or the link callback
     * (thread_error). On failure after the old callback was removed, no
     * callback is installed.
     * @param callback The new callback, or an empty function.
     * @throws vela::error with invalid_handle, thread_error, timeout,
     *         pipe_error or eventthread_error.
     */
    void on_event(std::function<void(Event)> callback) {
        call("vela::Board::on_event",
             [&](std::error_code &ec) { on_event(std::move(callback), ec); });
    }
    /// @brief Non-throwing on_event().
    /// @param callback The new callback, or an empty function.
    /// @param ec Set to the failure, cleared on success.
    void on_event(std::function<void(Event)> callback, std::error_code &ec) noexcept {
        if (handle_ == nullptr || !callbacks_) {
            ec = make_error_code(errc::invalid_handle);
            return;
        }
        detail::EventState &state = callbacks_->events;
        // From the link callback too: it may run on the event thread.
        if (detail::EventState::running() == &state ||
            detail::LinkState::running() == &callbacks_->links) {
            ec = make_error_code(errc::thread_error);
            return;
        }
        std::lock_guard<std::mutex> guard(state.config);
        if (state.installed) {
            // Waits until the event thread has delivered what it holds and
            // ended: afterwards nothing reads the old handler.
            const ser_event_handler none{SER_HANDLER_NONE, nullptr, 0, 0, nullptr};
            detail::set_status(ec, ser_vela_set_event_handler(handle_, &none));
            if (ec) return;
            state.installed = false;
        }
        state.handler = std::move(callback);
        if (!state.handler) {
            ec.clear();
            return;
        }
        const ser_event_handler handler{
            SER_HANDLER_CALLBACK, &detail::CallbackState::on_event, 0, 0, callbacks_.get()};
        detail::set_status(ec, ser_vela_set_event_handler(handle_, &handler));
        if (ec)
            state.handler = nullptr;
        else
            state.installed = true;
    }

    /**
     * @brief Turns reconnection after a lost link on or off.
     *
     * With it on, the library reopens the same path or address after the
     * link is lost (100 ms after the loss, then at doubling intervals of at
     * most 2 s), resets and checks the board and restores what the Board had
     * set before the link comes up again. Takes effect at once, also during an
     * outage (Reconnect::off then ends the tries). While the link is down,
     * every call that would send a command fails at once with serial_error
     * and changes nothing. A device that comes back under another name is
     * not found.
     * @param mode What to restore; Reconnect::off (the default after
     *        opening) leaves the board down once the link is lost.
     * @throws vela::error with invalid_handle, or not_supported for a value
     *         that is not a Reconnect enumerator (nothing changes).
     */
    void reconnect(Reconnect mode) {
        call("vela::Board::reconnect", [&](std::error_code &ec) { reconnect(mode, ec); });
    }
    /// @brief Non-throwing reconnect().
    /// @param mode What to restore.
    /// @param ec Set to the failure, cleared on success.
    void reconnect(Reconnect mode, std::error_code &ec) noexcept {
        detail::set_status(ec, ser_vela_set_reconnect(handle_, static_cast<int>(mode)));
    }

    /**
     * @brief Whether the link to the board is up (the board is not asked).
     *
     * False from the loss of the link until, with reconnection on, the board
     * is back and restored.
     * @return True while the link is up.
     * @throws vela::error with invalid_handle.
     */
    bool link_up() const {
        return call_result<bool>("vela::Board::link_up",
                                 [&](std::error_code &ec) { return link_up(ec); });
    }
    /// @brief Non-throwing link_up().
    /// @param ec Set to the failure, cleared on success.
    /// @return True while the link is up; false when down or on failure.
    bool link_up(std::error_code &ec) const noexcept {
        const int state = ser_vela_link_state(handle_);
        detail::set_status(ec, state);
        return !ec && state == 1;
    }

    /**
     * @brief Installs `callback` for the changes of the link from now on, or
     *        removes it when `callback` is empty.
     *
     * The callback gets false once when the link goes down and true once
     * when it is back and restored (see reconnect()). While an event
     * callback is installed it runs on the event thread, in order with the
     * events; otherwise on a thread that the library starts at the first
     * change and ends at close. Changes while no callback is installed are
     * not told later. The Board keeps the callback's state alive, at the
     * same address across moves, for as long as it can run. Once on_link()
     * returns, the previous callback no longer runs: it waits for a call
     * already running to return.
     *
     * The callback may call the other members of the Board, but not
     * close(), on_event() or on_link() (thread_error), and must not destroy
     * the Board. An exception it throws is caught on the library's thread
     * and kept, with those of the event callback, for
     * take_callback_exception(); later changes are still told.
     * @param callback The new callback, or an empty function.
     * @throws vela::error with invalid_handle, or thread_error when called
     *         from the link callback.
     */
    void on_link(std::function<void(bool up)> callback) {
        call("vela::Board::on_link",
             [&](std::error_code &ec) { on_link(std::move(callback), ec); });
    }
    /// @brief Non-throwing on_link().
    /// @param callback The new callback, or an empty function.
    /// @param ec Set to the failure, cleared on success.
    void on_link(std::function<void(bool up)> callback, std::error_code &ec) noexcept {
        if (handle_ == nullptr || !callbacks_) {
            ec = make_error_code(errc::invalid_handle);
            return;
        }
        detail::LinkState &state = callbacks_->links;
        if (detail::LinkState::running() == &state) {
            ec = make_error_code(errc::thread_error);
            return;
        }
        if (!install_link_handler(ec)) return;
        std::function<void(bool)> previous;
        {
            std::lock_guard<std::mutex> guard(state.call);
            previous = std::exchange(state.handler, std::move(callback));
        }
        ec.clear();
        // `previous` and what it captured are freed here, outside the lock.
    }

    /**
     * @brief Takes the exception that the event or the link callback threw,
     *        if any.
     * @return The first exception not yet taken (null when none), which the
     *         caller may rethrow with std::rethrow_exception; it is cleared,
     *         so the next one can be kept.
     */
    std::exception_ptr take_callback_exception() noexcept {
        return callbacks_ ? callbacks_->errors.take() : nullptr;
    }

   private:
    // Closes without reporting; the destructor and move assignment use it.
    void release() noexcept {
        if (handle_ == nullptr) return;
        if (ser_vela_close(handle_) != SER_SUCCESS) {
            // Only possible from the board's own event thread: the callback
            // is still running and must not lose its state under it.
            static_cast<void>(callbacks_.release());
        }
        handle_ = nullptr;
        callbacks_.reset();
    }

    // Installs the C link handler at the first on_link(); it stays until
    // close, so that replacing the C++ callback needs no call into the
    // library.
    bool install_link_handler(std::error_code &ec) noexcept {
        detail::LinkState &state = callbacks_->links;
        std::lock_guard<std::mutex> guard(state.config);
        if (state.installed) return true;
        detail::set_status(
            ec,
            ser_vela_set_link_handler(handle_, &detail::CallbackState::on_link, callbacks_.get()));
        state.installed = !ec;
        return state.installed;
    }

    void set_property(int port, int property, int value, std::error_code &ec) noexcept {
        detail::set_status(ec, ser_vela_set_portmode(handle_, port, property, value));
    }

    void register_event(int port, int bit, int id, std::error_code &ec) noexcept {
        if (id == 0) {  // ID 0 would stop watching instead
            ec = make_error_code(errc::invalid_event_id);
            return;
        }
        detail::set_status(ec, ser_vela_register_event(handle_, port, bit, id));
    }

    // Runs the non-throwing form `body` and throws its failure.
    template <class Body>
    static void call(const char *name, Body &&body) {
        std::error_code ec;
        detail::last_detail().clear();
        body(ec);
        detail::throw_if(ec, name);
    }

    template <class Result, class Body>
    static Result call_result(const char *name, Body &&body) {
        std::error_code ec;
        detail::last_detail().clear();
        Result result = body(ec);
        detail::throw_if(ec, name);
        return result;
    }

    ser_vela_board *handle_ = nullptr;
    std::unique_ptr<detail::CallbackState> callbacks_;
};

}  // namespace vela

#endif  // SER_VELA_BOARD_HPP
