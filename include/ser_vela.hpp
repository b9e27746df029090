/**
 * @file ser_vela.hpp
 * @brief C++ interface to the VELA serial I/O board: a header-only RAII layer
 *        over the C calls of ser_vela.h.
 *
 * Everything lives in namespace @c vela. A vela::Board owns one open board
 * and closes it when it goes out of scope. Every call comes in two forms,
 * in the manner of std::filesystem:
 *   - the throwing form reports a failure as a vela::error (a
 *     std::system_error);
 *   - the overload that takes a trailing `std::error_code&` never throws:
 *     it sets the code (cleared on success) and returns a value-initialised
 *     result on failure.
 *
 * Status codes of the library become std::error_code values of
 * vela::category(), whose messages are the library's own texts. Arguments
 * that only this layer can refuse (a time-out the library cannot express,
 * more event IDs than it takes) give std::errc::invalid_argument.
 *
 * The interface is header-only on purpose: it adds no symbols and no ABI of
 * its own, so it works unchanged with the shared and the static library.
 * It compiles as C++17 and C++20 (C++20 adds std::span overloads).
 *
 * This header is the one to include; it gathers the parts, by concern:
 *   - ser_vela/error.hpp: vela::errc, vela::category() and vela::error;
 *   - ser_vela/types.hpp: the value types (Baud, PortMode, Event, ...) and
 *     vela::Timeout;
 *   - ser_vela/board.hpp: vela::Board;
 *   - ser_vela/detail/callbacks.hpp: the state behind Board's callbacks
 *     (internal).
 *
 * Threads: every member of Board may be called from any thread at the same
 * time, except the constructors, assignments, close() and the destructor,
 * which must not overlap any other call on the same Board.
 */
#ifndef SER_VELA_HPP
#define SER_VELA_HPP

#include "ser_vela/board.hpp"
#include "ser_vela/error.hpp"
#include "ser_vela/types.hpp"

#endif  // SER_VELA_HPP
