/**
 * @file
 * ser_vela.h - host library for the VELA serial digital and analog I/O board.
 * Every call, type and code is described in its family, under @ref libser_vela.
 */

/**
 * @defgroup libser_vela Host library for the VELA serial digital and analog I/O board
 *
 * The library opens a VELA board on a serial device, runs a reader thread
 * that parses every line the board sends, and offers blocking calls to
 * configure ports, read and write bytes and bits, read analog channels, and
 * register hardware events that the caller waits for or receives through a
 * callback on the library's event thread. Include <ser_vela.h> and link with
 * -lser_vela (pkg-config ser_vela, or the CMake package ser_vela).
 *
 * Families, in the order of use:
 *   - status codes and messages      (SER_*, ser_vela_error_string,
 *                                     ser_vela_error_detail)
 *   - board handle                   (ser_vela_open, ser_vela_close, ...)
 *   - port configuration             (ser_vela_get_portmode, ser_vela_set_portmode)
 *   - digital and analog I/O         (ser_vela_output_*, ser_vela_input_*)
 *   - hardware events                (ser_vela_register_event, ...)
 *   - the link to the board          (ser_vela_set_reconnect, ser_vela_link_state,
 *                                     ser_vela_set_link_handler)
 *
 * Exported for tests and advanced use, under the board calls:
 *   - serial line                    (ser_serial_*)
 *   - threads layer                  (ser_thread_create, ser_event_*, ser_mutex_*)
 *   - library internals              (reader and event threads; exported for
 *                                     tests and tools, not for applications)
 *
 * Conventions:
 *   - Every board call returns an int status: SER_SUCCESS (0) or a negative
 *     SER_* code. Values come back through an int whose address the caller
 *     passes; it is written only on success.
 *   - Time-outs are counts of milliseconds. Where a time-out is passed by
 *     address, the int is read as unsigned (so -1 means 4,294,967,295 ms) and
 *     a null address means "no limit". Board time-outs of 0 mean "no limit".
 *     Deadlines are taken from the monotonic clock: changing the wall clock
 *     neither stretches nor cuts a wait.
 *   - Ports are numbered 1 to 3, bits 0 to 7, analog channels 0 to 7.
 *   - Every call may be made from any thread, except where its comment says
 *     otherwise. No call may run on a board, or begin, once ser_vela_close has
 *     started on it.
 *   - Configuration calls (reset, time-out, port mode, event registration,
 *     handler) wait for the board's configuration lock. Made from the event
 *     callback while the handler is being removed or the board closed, they
 *     return SER_THREAD_ERROR at once, changing nothing, instead of waiting
 *     (the remover holds that lock until the callback has returned); a call
 *     already waiting when the removal begins is woken to return the same.
 *   - Signals: the library's threads block every signal (the event thread
 *     all but SIGCHLD) on top of the mask of the thread that created them,
 *     and never unblock one that thread had blocked. Signal handlers
 *     installed without SA_RESTART make no call fail: interrupted waits go
 *     on, and an interrupted write to the line is made again.
 *   - Requests and their answers are matched by target alone (the line
 *     carries no sequence number): an answer that arrives after its request
 *     timed out can satisfy the next request for the same target, if that
 *     request was already sent when the late answer came.
 *
 * The header compiles as C11 and as C++.
 */
#ifndef SER_VELA_H
#define SER_VELA_H

#include <pthread.h>
#include <termios.h>

#ifdef __cplusplus
extern "C" {
#endif

/** @cond */
#if defined(SER_VELA_BUILDING) && defined(__GNUC__)
#define SER_API __attribute__((visibility("default")))
#else
#define SER_API
#endif
/** @endcond */

/**
 * @defgroup ser_vela_status Status codes and their messages
 * @ingroup libser_vela
 * @{
 */

/**
 * @name Status codes
 * SER_SUCCESS (0) or a negative code; ser_vela_error_string() gives each
 * code's message.
 * @{
 */
#define SER_SUCCESS 0           /**< no error */
#define SER_GENERAL_ERROR (-1)  /**< a miscellaneous error (for example a null result address) */
#define SER_SERIAL_ERROR (-10)  /**< the serial device cannot be opened, set up, read or written */
#define SER_THREAD_ERROR (-11)  /**< a lock, condition or thread call failed */
#define SER_NOT_SUPPORTED (-12) /**< the board or library does not support this function */
#define SER_PIPE_ERROR (-13)    /**< the event pipe cannot be created */
#define SER_READTHREAD_ERROR (-14)     /**< the reader thread cannot be started */
#define SER_EVENTTHREAD_ERROR (-15)    /**< the event thread cannot be started */
#define SER_MALLOC_ERROR (-16)         /**< out of memory */
#define SER_WINDOWS_ERROR (-17)        /**< in the table of messages; no call returns it */
#define SER_INVALID_HANDLE (-101)      /**< null board handle */
#define SER_INVALID_MODEL (-102)       /**< in the table of messages; no call returns it */
#define SER_INVALID_BAUD (-103)        /**< speed code not one of B1200 to B38400 */
#define SER_INVALID_PORT (-104)        /**< port not 1 to 3 */
#define SER_INVALID_PORTMODE (-105)    /**< port setting value not allowed */
#define SER_INVALID_PORTVALUE (-106)   /**< output value not 0 to 255 */
#define SER_INVALID_EVENTID (-107)     /**< event ID out of range */
#define SER_INVALID_EVENTTYPE (-108)   /**< unknown event handler type */
#define SER_INVALID_BIT (-109)         /**< bit not 0 to 7 */
#define SER_INVALID_PROPERTY (-110)    /**< port property not 0 to 2 */
#define SER_INVALID_CHANNEL (-111)     /**< analog channel not 0 to 7 */
#define SER_SERIALPORT_CONFLICT (-114) /**< the device is already open */
#define SER_DEVICE_NOTFOUND (-115)     /**< the board did not answer the connection check */
#define SER_WRONG_PORTMODE (-150)      /**< the port is not in the mode that the call needs */
#define SER_EVENT_CONFLICT (-151)      /**< a bit event on a port that has a byte event */
#define SER_TIMEOUT (-201)             /**< no answer, or lock not obtained, within the time-out */
/** @} */

/**
 * Returns the message of a status code, such as
 * "SER_TIMEOUT: Timeout occurred.  This could be due to ...", or
 * "Unknown error code." for any value that is not a listed code.
 *
 * The text lives in a 300-byte buffer that belongs to the calling thread:
 * every call from one thread returns the same address and overwrites the
 * previous text; calls from different threads never disturb each other.
 * Copy the text to keep it past the thread's next call. Never fails, never
 * returns null.
 */
SER_API const char *ser_vela_error_string(int code);

/**
 * Returns a one-line text about the last call on the calling thread that
 * returned an error: what it was acting on and the reason from the system
 * or the peer, for example "/dev/ttyUSB0: Permission denied",
 * "/tmp: not a terminal device",
 * "tcp://127.0.0.1:3999: connect: Connection refused",
 * "tcp://nosuch.invalid:3000: Name or service not known",
 * "rfc2217://127.0.0.1:3001: the server refused: Port's device already in use"
 * or "/dev/ttyS0: no answer to the connection check within 1000 ms".
 * A call refused for its arguments gives the argument's rule
 * ("port not 1 to 3").
 *
 * The text belongs to the calling thread and stays valid until the next
 * failing call on that thread; a call that succeeds leaves it as it was.
 * It is "" before any call on the thread has failed. Status codes are not
 * changed by it: test the code, show the detail. Never fails, never
 * returns null.
 */
SER_API const char *ser_vela_error_detail(void);

/** @} */

/**
 * @defgroup ser_vela_handle Board handle: open, close, check, reset and time-out
 * @ingroup libser_vela
 * @{
 */

/** An open board. Opaque: the library allocates and frees it. */
typedef struct ser_vela_board ser_vela_board;

/**
 * Opens the board on the terminal device `path` (for example "/dev/ttyS0"),
 * or on a board served over the network at `tcp://HOST:PORT` or
 * `rfc2217://HOST:PORT`, or by a board server at `unix://PATH` (see
 * ser_serial_open), at the termios speed code
 * `baud` (B1200 ... B38400), resets it, starts the reader thread and checks
 * the connection within 1000 ms. On a network line, a connection that closes
 * or fails later is a hang-up, as an unplugged board: writes fail with
 * SER_SERIAL_ERROR and waiting requests end in SER_TIMEOUT.
 * Returns the board handle, or null on failure. When `status` is not null it
 * receives SER_SUCCESS or the failure code:
 *   SER_MALLOC_ERROR, SER_THREAD_ERROR, SER_INVALID_BAUD, SER_SERIAL_ERROR,
 *   SER_SERIALPORT_CONFLICT (the device is already open, or a server turned
 *   the client away because its device is in use: over `tcp://` such a
 *   refusal is a line of text followed by the close of the connection),
 *   SER_READTHREAD_ERROR, SER_DEVICE_NOTFOUND (the board did not answer the
 *   connection check). ser_vela_error_detail() tells the reason, quoting a
 *   server's refusal.
 * A failed open leaves no thread, descriptor or memory behind. Input that was
 * waiting on the device before the open is discarded.
 * A new handle has a request time-out of 1000 ms, all ports buffered digital
 * inputs, no event registrations and no event handler.
 */
SER_API ser_vela_board *ser_vela_open(const char *path, int baud, int *status);

/**
 * Removes the event handler (delivering the events already queued), ends
 * the link handler's thread (a link handler already running there, and the
 * changes already queued for it, are waited for; no change is told after
 * that, and none that close itself causes), stops the reader thread (within
 * one read period, 1.5 s, even when the board is silent or unplugged),
 * restores the line's settings, closes it and frees the handle, which is
 * dead afterwards.
 * Returns SER_SUCCESS for every handle; SER_INVALID_HANDLE for null;
 * SER_THREAD_ERROR, closing nothing, when called from the board's own event
 * callback (it would wait for itself).
 * No other call may run on the board once close has begun.
 */
SER_API int ser_vela_close(ser_vela_board *board);

/**
 * Sends the connection check and waits, within the board's time-out, for the
 * board's answer. Returns SER_SUCCESS, SER_INVALID_HANDLE, SER_SERIAL_ERROR,
 * SER_TIMEOUT or SER_THREAD_ERROR. A late answer to a timed-out check is
 * absorbed, unless the next check has already been sent when it arrives:
 * that check then takes it as its own answer (nothing on the line tells the
 * two apart).
 */
SER_API int ser_vela_verify_connection(ser_vela_board *board);

/**
 * Forgets the recorded port modes and event registrations (all ports back to
 * buffered digital inputs, no event IDs) and sends the reset command; does
 * not wait for the board. Stored input values, the time-out and the event
 * handler stay as they are. The command is written under the configuration
 * lock, so the board and the record change together: when it cannot be
 * written, the record (and the outputs that a reconnect re-drives) stays as
 * it was.
 * Returns SER_SUCCESS, SER_INVALID_HANDLE, SER_TIMEOUT (configuration lock
 * busy for longer than the time-out), SER_THREAD_ERROR or SER_SERIAL_ERROR.
 */
SER_API int ser_vela_reset_board(ser_vela_board *board);

/**
 * Sets the time-out, in milliseconds (read as unsigned; 0 = no limit), of
 * every later request and configuration call on the board; calls already
 * waiting keep the time-out they started with. Waits without limit for the
 * configuration lock, except from the event callback while its handler is
 * being removed (SER_THREAD_ERROR at once, see the conventions above).
 * Returns SER_SUCCESS, SER_INVALID_HANDLE or SER_THREAD_ERROR.
 */
SER_API int ser_vela_set_timeout(ser_vela_board *board, int timeout_ms);

/** @} */

/**
 * @defgroup ser_vela_link The link to the board, and surviving its loss
 * @ingroup libser_vela
 *
 * The link goes down when the line hangs up (a USB adapter unplugged, the
 * board's server gone), when a read fails, when a write fails with an
 * error that means the device is gone, or when only part of a command went
 * out (the rest would be glued to the next command). Requests already
 * waiting then end in SER_TIMEOUT at their time-out, and event waits keep
 * waiting.
 *
 * With reconnection on, the library closes the line at once (so that a
 * device that comes back can take its old name) and the reader thread tries
 * to reopen the same path, 100 ms after the loss and then at doubling
 * intervals of at most 2 s. Each try opens the line (with the same
 * exclusive lock as ser_vela_open), drops stale input, sends an empty line
 * (which ends a command cut short on the lost line) and the reset,
 * checks the connection within the board's time-out (1000 ms when that is
 * 0), and restores under the configuration lock: port settings that differ
 * from the reset state (buffer disabled, output, analog), then every
 * registered byte and bit event, then in mode 2 the output values last
 * written to ports recorded as outputs, bytes and bits in the order they
 * were written. Only then is the link up again. A try that fails anywhere
 * closes what it opened and the tries go on. While the link is down, every
 * call that would send a command (requests, outputs, port settings, event
 * registrations, reset) returns SER_SERIAL_ERROR at once, right after its
 * handle and port checks, and changes nothing. ser_vela_close ends the
 * tries and returns within one read period (1.5 s).
 * A device that comes back under another name is not found.
 * @{
 */

/**
 * Turns reconnection off (`mode` 0, the default: the handle stays down once
 * the line is lost), on with the port settings and event registrations
 * restored (1), or on with the outputs re-driven as well (2). Takes effect
 * at once, also during an outage (0 then ends the tries).
 * Returns SER_SUCCESS, SER_INVALID_HANDLE, or SER_NOT_SUPPORTED for any
 * other mode (nothing changes).
 */
SER_API int ser_vela_set_reconnect(ser_vela_board *board, int mode);

/**
 * Returns 1 while the link is up, 0 while it is down (with reconnection on:
 * until the board is back and restored), or SER_INVALID_HANDLE.
 */
SER_API int ser_vela_link_state(ser_vela_board *board);

/**
 * Called once when the link goes down (`up` 0) and once when it is back and
 * restored (`up` 1), with the `data` given to ser_vela_set_link_handler.
 * While an event callback is installed it runs on the event thread, in
 * order with the event callbacks; otherwise on a thread that the library
 * starts for it at the first change and ends in ser_vela_close, which waits
 * for a call already running before it closes the line. Never on the
 * reader thread. It may call any library function on the board except
 * ser_vela_close and ser_vela_set_event_handler (close answers
 * SER_THREAD_ERROR there).
 */
typedef void (*ser_vela_link_callback)(ser_vela_board *board, int up, void *data);

/**
 * Sets the link handler, or removes it when `callback` is null. Works in
 * every reconnection mode. Changes that happen while no handler is set are
 * not told later. A change already being told may still reach the previous
 * handler after this call returns. `data` stays the caller's; the library
 * only hands it back.
 * Returns SER_SUCCESS or SER_INVALID_HANDLE.
 */
SER_API int ser_vela_set_link_handler(ser_vela_board *board,
                                      ser_vela_link_callback callback,
                                      void *data);
/** @} */

/**
 * @defgroup ser_vela_ports Port configuration: buffer, direction and type of each port
 * @ingroup libser_vela
 *
 * Properties and values:
 *   - property 0, tri-state buffer: 0 enabled, 1 disabled
 *   - property 1, direction:        0 input,   1 output
 *   - property 2, type:             0 digital, 1 analog (port 1 only)
 * @{
 */

/**
 * @name Port properties
 * The `property` numbers of ser_vela_get_portmode() and ser_vela_set_portmode().
 * @{
 */
#define SER_PROPERTY_BUFFER 0    /**< tri-state buffer: 0 enabled, 1 disabled */
#define SER_PROPERTY_DIRECTION 1 /**< direction: 0 input, 1 output */
#define SER_PROPERTY_TYPE 2      /**< type: 0 digital, 1 analog (port 1 only) */
/** @} */

/**
 * Returns the recorded value (0 or 1) of `property` of `port`, from the
 * library's record alone (the board is not asked), or SER_INVALID_HANDLE,
 * SER_INVALID_PORT, SER_INVALID_PROPERTY (tested in that order).
 */
SER_API int ser_vela_get_portmode(ser_vela_board *board, int port, int property);

/**
 * Records and sends one property of one port. The command is sent even when
 * the value is unchanged. Record and command change under the configuration
 * lock, so racing callers leave the board in the state that the library
 * records. Switching port 1 to analog forgets port 1's event
 * registrations; asking for digital on port 2 or 3 succeeds and sends
 * nothing.
 * Returns SER_SUCCESS; SER_INVALID_HANDLE; SER_INVALID_PORT; then, under the
 * configuration lock: SER_TIMEOUT or SER_THREAD_ERROR (lock not obtained,
 * whatever the property and value), SER_INVALID_PROPERTY,
 * SER_INVALID_PORTMODE (value not 0 or 1, or analog on port 2 or 3);
 * SER_SERIAL_ERROR when the command cannot be written. A call that returns
 * anything but SER_SUCCESS leaves the record (and port 1's event
 * registrations) as it was, so a reconnect's restore never carries it out.
 */
SER_API int ser_vela_set_portmode(ser_vela_board *board, int port, int property, int value);

/** @} */

/**
 * @defgroup ser_vela_io Digital and analog I/O: bytes, bits and analog channels
 * @ingroup libser_vela
 * @{
 */

/**
 * Writes `value` (0 to 255) to `port`; no answer is awaited, and no lock
 * that a request or a configuration call holds is taken. The call blocks
 * only while the line takes the command, after the commands that other
 * threads are writing: on a device, as long as the line needs to drain
 * them; on a network line whose peer stops taking bytes, at most 1.5 s per
 * command, after which the command fails (and if part of it went out, the
 * link goes down). The same holds for ser_vela_output_bit.
 * Returns SER_SUCCESS, SER_INVALID_HANDLE, SER_INVALID_PORT,
 * SER_INVALID_PORTVALUE or SER_SERIAL_ERROR.
 */
SER_API int ser_vela_output_byte(ser_vela_board *board, int port, int value);

/**
 * Turns `bit` of `port` off (value 0) or on (any other value).
 * Returns SER_SUCCESS, SER_INVALID_HANDLE, SER_INVALID_PORT, SER_INVALID_BIT
 * or SER_SERIAL_ERROR.
 */
SER_API int ser_vela_output_bit(ser_vela_board *board, int port, int bit, int value);

/**
 * Reads the byte of `port` (0 to 255) into `*value`, waiting at most the
 * board's time-out. `*value` is written only on success.
 * Returns SER_SUCCESS, SER_INVALID_HANDLE, SER_INVALID_PORT,
 * SER_SERIAL_ERROR, SER_TIMEOUT or SER_THREAD_ERROR.
 * Several threads may read different ports, bits and channels at once; two
 * reads of the same target share one answer, and one of them may end in
 * SER_TIMEOUT (never with another target's value).
 * The line carries no sequence number: an answer that arrives after its
 * read timed out can satisfy the next read of the same target (when that
 * read has already been sent), which then returns the earlier value. The
 * same holds for ser_vela_input_bit and ser_vela_input_analog.
 * The three input calls answer a null `value` with SER_GENERAL_ERROR, after
 * their other argument checks and before anything is sent.
 */
SER_API int ser_vela_input_byte(ser_vela_board *board, int port, int *value);

/**
 * Reads `bit` of `port` into `*value` (1 on, 0 off), as ser_vela_input_byte.
 * Returns SER_SUCCESS, SER_INVALID_HANDLE, SER_INVALID_PORT, SER_INVALID_BIT,
 * SER_SERIAL_ERROR, SER_TIMEOUT or SER_THREAD_ERROR.
 */
SER_API int ser_vela_input_bit(ser_vela_board *board, int port, int bit, int *value);

/**
 * Reads analog `channel` (0 to 7; values 0 to 4095) into `*value`, as
 * ser_vela_input_byte. Port 1 must be recorded as analog.
 * Returns SER_SUCCESS, SER_INVALID_HANDLE, SER_INVALID_CHANNEL,
 * SER_WRONG_PORTMODE, SER_SERIAL_ERROR, SER_TIMEOUT or SER_THREAD_ERROR.
 */
SER_API int ser_vela_input_analog(ser_vela_board *board, int channel, int *value);

/** @} */

/**
 * @defgroup ser_vela_events Hardware events: reports of changed ports and bits
 * @ingroup libser_vela
 * @{
 */

/**
 * Called on the board's event thread, one event at a time, in order, with no
 * library lock held. It gets only events dispatched while its installation
 * was current, always with that installation's data, and is never called
 * again once the removal of its handler has returned.
 */
typedef void (*ser_event_callback)(int event_id, int value, void *callback_data);

/**
 * @name Handler types
 * The `type` of a ser_event_handler: no handler, or a callback.
 * @{
 */
#define SER_HANDLER_NONE 0     /**< no handler: remove the callback */
#define SER_HANDLER_CALLBACK 1 /**< call `callback` on the event thread */
/** @} */

/**
 * Handler description passed to ser_vela_set_event_handler. The library
 * copies `callback` and `callback_data` during the call; the record stays
 * the caller's.
 */
typedef struct ser_event_handler {
    int type;                    /**< 0 none, 1 callback; 2 and 3 not supported */
    ser_event_callback callback; /**< used when type is 1 */
    int reserved1;               /**< never read */
    int reserved2;               /**< never read */
    void *callback_data;         /**< handed back unchanged to the callback */
} ser_event_handler;

/**
 * Watches `port` as a whole byte (bit -1) or one `bit` (0 to 7) under the
 * caller's `event_id` (> 0), or stops watching it (event_id 0). A byte event
 * replaces the port's bit events.
 * Returns SER_SUCCESS; SER_INVALID_HANDLE, SER_INVALID_PORT, SER_INVALID_BIT,
 * SER_INVALID_EVENTID (negative ID), then under the configuration lock:
 * SER_TIMEOUT, SER_THREAD_ERROR, SER_WRONG_PORTMODE (port 1 is analog),
 * SER_EVENT_CONFLICT (bit event on a port with a byte event),
 * SER_SERIAL_ERROR (the command cannot be written). A call that returns
 * anything but SER_SUCCESS changes no registration, so a reconnect's
 * restore never carries it out.
 */
SER_API int ser_vela_register_event(ser_vela_board *board, int port, int bit, int event_id);

/**
 * Installs (type 1) or removes (type 0, or a null `handler`) the event
 * callback. A call with the type already installed changes nothing (to
 * replace a callback, remove it first); of two threads installing at once,
 * one installs and the other changes nothing. Removing delivers every event
 * already queued before it returns; afterwards the removed callback is never
 * called and its data never touched.
 * Returns SER_SUCCESS; SER_INVALID_HANDLE; SER_THREAD_ERROR at once, changing
 * nothing, when called from the board's own event callback (it would wait for
 * itself); SER_TIMEOUT or SER_THREAD_ERROR from the configuration lock;
 * SER_PIPE_ERROR or SER_EVENTTHREAD_ERROR (no handler installed);
 * SER_NOT_SUPPORTED for types 2 and 3 and SER_INVALID_EVENTTYPE for any other
 * type (in both cases the previous handler has been removed).
 * While a callback is slow, events beyond the pipe's capacity are dropped for
 * the callback (never for ser_vela_wait_event). The pipe is asked for room
 * for 16,384 events (256 KiB on 64-bit targets), so that a burst of 10,000
 * reports reaches a callback of 20 us each whole; where the system refuses
 * that size (its per-user pipe limits), the pipe keeps its default size.
 */
SER_API int ser_vela_set_event_handler(ser_vela_board *board, const ser_event_handler *handler);

/**
 * Waits for the next event dispatched after the call began: any event when
 * `count` is 0, else one whose ID is among the first `count` entries of
 * `ids` (entries of 0 never match). `timeout_ms` bounds the whole wait
 * (0 = no limit). When `value` is not null it receives the event's value.
 * Returns the event's ID (> 0), or SER_INVALID_HANDLE, SER_INVALID_EVENTID
 * (a null `ids` with a `count` above 0), SER_TIMEOUT or SER_THREAD_ERROR. When events come faster
 * than a waiter wakes, it sees the latest one.
 */
SER_API int ser_vela_wait_event(
    ser_vela_board *board, const int *ids, unsigned count, int timeout_ms, int *value);

/** @} */

/**
 * @defgroup ser_vela_layers Exported for tests and advanced use: lower layers and internals
 * @ingroup libser_vela
 *
 * The layers under the board calls, and the entry points of the library's
 * threads. An application needs none of them.
 */

/**
 * @defgroup ser_serial Serial line: a raw 8N1 line on a terminal device or a network address
 * @ingroup ser_vela_layers
 *
 * A raw 8N1 line to the board: a terminal device, or a board served over the
 * network or by a board server on this machine ("tcp://", "rfc2217://" and
 * "unix://" addresses, see ser_serial_open). One
 * thread may read while others write; ser_serial_close must not overlap any
 * other call on the line.
 * @{
 */

/** State of a line to a remote board; private to the library. */
struct ser_serial_remote;

/**
 * The serial-line record; the caller owns its storage. On a remote line
 * `fd` is the connected socket, `settings` describes the line as configured
 * (speed, 8N1, VTIME) and `saved_settings` is all zero.
 */
typedef struct ser_serial_line {
    int fd;                           /**< valid only after a successful open */
    struct termios settings;          /**< settings in force */
    struct termios saved_settings;    /**< settings found at open, restored at close */
    struct ser_serial_remote *remote; /**< null on a terminal device; allocated by
                                           open, freed by close */
} ser_serial_line;

/**
 * Opens the line at `path` raw (8 data bits, no parity, 1 stop bit, no
 * flow control, VMIN 0, VTIME 15) at the termios speed code `speed`:
 * B1200, B2400, B4800, B9600, B19200 or B38400; every other code is refused.
 * `path` is one of:
 *   - a terminal device (`/dev/ttyS0`). It is opened without waiting for
 *     carrier and run with the modem lines ignored (CLOCAL); its settings are
 *     saved for close. It is locked (flock) for exclusive use while open; the
 *     lock dies with its holder.
 *   - `tcp://HOST:PORT`, a raw TCP stream to a serial-over-network server;
 *     the server fixes the line settings, `speed` is only checked.
 *   - `rfc2217://HOST:PORT`, telnet with the COM-PORT option of RFC 2217;
 *     open sets `speed`, 8N1 and no flow control on the server's port and
 *     waits for the server to confirm each. 0xFF is escaped both ways; other
 *     telnet options are refused.
 *   - `unix://PATH`, a raw stream on the unix-domain stream socket at the
 *     absolute PATH (at most 107 bytes), such as a board server's; it
 *     behaves as `tcp://` in every other way.
 *
 * HOST is a name, an IPv4 address or a bracketed IPv6 address (`[::1]`);
 * a name is tried at each address it resolves to. Connecting and the
 * telnet set-up together take at most 1000 ms.
 *
 * Returns SER_SUCCESS; SER_INVALID_BAUD for a refused speed (nothing is
 * touched); SER_SERIALPORT_CONFLICT when another open line holds the device,
 * or another program holds it in the terminal's exclusive mode, or an
 * `rfc2217://` server still turns the client away at the end of the
 * 1000 ms saying that its device is in use (its telnet offers, a line of
 * text, then the close; open asks again meanwhile, since a server may do
 * so for a moment after a client left; ser_vela_error_detail quotes the
 * text);
 * SER_SERIAL_ERROR when the device cannot be opened or is not a terminal
 * or refuses the settings, for an address with another scheme or a missing
 * or bad port, a `unix://` path that is relative or too long, a name that
 * does not resolve, a refused connection (no socket at the path), a server
 * that does not answer within the 1000 ms or refuses the COM-PORT option;
 * SER_MALLOC_ERROR when memory runs out. A failed open leaves no descriptor
 * open and nothing allocated. Open blocks for at most 1000 ms on a network
 * address (plus the time of the name's look-up).
 */
SER_API int ser_serial_open(ser_serial_line *line, const char *path, unsigned speed);

/**
 * Sets the inter-byte read time-out to `ms` / 100 tenths of a second
 * (99 ms gives 0: reads return at once). 25,500 ms is the longest that the
 * line can express; longer time-outs are clamped to it. The change applies
 * after pending output has been sent. On a network line it bounds the wait
 * for each byte in the same way.
 * Returns 0, or SER_SERIAL_ERROR when the driver refuses (the record keeps
 * the new value).
 */
SER_API int ser_serial_timeout(ser_serial_line *line, unsigned ms);

/**
 * Writes `count` bytes with one write call; a short write is not retried.
 * A write interrupted by a signal before any byte went out is repeated. On a
 * network line the bytes go out whole, as one sequence, and never raise
 * SIGPIPE; once the connection is gone every write fails. A network write
 * that the peer does not take within 1.5 s fails; if part of it went out by
 * then, the connection counts as gone (errno EPIPE) and is shut down, so
 * that nothing is ever sent after the part.
 * Returns the number of bytes written (> 0), or -1 when `count` is 0 or less,
 * or when the write failed or wrote nothing.
 */
SER_API int ser_serial_write(ser_serial_line *line, const void *data, int count);

/**
 * Reads one line, a byte per read, until CR or LF (not stored), until
 * `size` - 1 bytes are stored, until a read brings nothing within the
 * time-out, or until a read fails. The text is NUL-terminated and its length
 * stored at `*length`.
 * Returns 0 for a line (possibly empty: a CR or LF as the first byte, or a
 * full buffer, or bytes followed by a read error); 1 for a time-out or end
 * of input (with the bytes stored so far, possibly none; with none the
 * buffer is left untouched); -1 for a read error before any byte.
 * A `size` of 1 or less reads nothing and returns 1 with length 0.
 * On a network line, a closed or failed connection is the end of input; the
 * telnet protocol's own bytes never reach the buffer.
 */
SER_API int ser_serial_readline(ser_serial_line *line, char *buffer, int size, int *length);

/**
 * Restores the settings found at open (after pending output has drained),
 * releases the exclusive lock and closes the device; on a network line,
 * closes the connection and frees its state. The descriptor is closed
 * in every case. Returns 0, or -1 when restoring or closing failed.
 */
SER_API int ser_serial_close(ser_serial_line *line);

/** @} */

/**
 * @defgroup ser_threads Threads layer: threads, signal events and timed locks
 * @ingroup ser_vela_layers
 *
 * Results: 0 success, 1 time-out (the two wait calls only), -1 failure.
 * Time-outs are passed by address as described at the top of this header.
 * @{
 */

/** Starts `routine(arg)` on a new detached thread. Returns 0 or -1. */
SER_API int ser_thread_create(void *(*routine)(void *), void *arg);

/**
 * The signal event: a mutex and a condition. The condition that waiters
 * wait for is the caller's own data, guarded by `mutex`. Waiter: prewait;
 * while the condition does not hold, wait; release. Signaller: prewait;
 * change the state; broadcast; release.
 */
typedef struct ser_event {
    pthread_mutex_t mutex; /**< guards the waiters' condition */
    pthread_cond_t cond;   /**< uses the monotonic clock */
} ser_event;

/** Initialises the event. Returns 0 or -1 (nothing is left initialised). */
SER_API int ser_event_init(ser_event *event);
/** Locks the event's mutex. Returns 0 or -1. */
SER_API int ser_event_prewait(ser_event *event);
/**
 * One wait on the condition; the caller holds the mutex, and holds it again
 * on every return. With a time-out address, the wait ends at the deadline
 * now + *timeout_ms; after a wake-up the milliseconds still left are written
 * back (0 once the deadline has passed), so that a loop of waits keeps to one
 * deadline. A wake-up only says that something may have changed: loop on
 * your own condition.
 * Returns 0 when woken, 1 on time-out (the time-out is not changed), -1 on
 * failure.
 */
SER_API int ser_event_wait(ser_event *event, int *timeout_ms);
/** Wakes every waiter; call it with the mutex held. Returns 0 or -1. */
SER_API int ser_event_broadcast(ser_event *event);
/** Unlocks the event's mutex. Returns 0 or -1. */
SER_API int ser_event_release(ser_event *event);
/** Destroys the condition, then (only if that worked) the mutex. 0 or -1. */
SER_API int ser_event_destroy(ser_event *event);

/**
 * The timed lock: a lock whose acquisition can give up after a number of
 * milliseconds. It records no owner: any thread may release it, and a
 * thread that asks for a lock it already holds waits like any other.
 */
typedef struct ser_mutex {
    pthread_mutex_t mutex; /**< guards busy; never held while the lock is held */
    pthread_cond_t cond;   /**< signalled when busy returns to 0 */
    int busy;              /**< 0 free, 1 held */
} ser_mutex;

/** Initialises a free lock. Returns 0 or -1 (nothing is left initialised). */
SER_API int ser_mutex_init(ser_mutex *lock);
/**
 * Acquires the lock, giving up at the deadline now + *timeout_ms (null: no
 * limit). On success the milliseconds left are written back.
 * Returns 0 acquired, 1 timed out (the time-out is not changed), -1 failed.
 * After 1 or -1 the caller does not hold the lock.
 */
SER_API int ser_mutex_wait(ser_mutex *lock, int *timeout_ms);
/** Frees the lock and wakes one waiter. Returns 0 or -1. */
SER_API int ser_mutex_release(ser_mutex *lock);
/** Destroys the mutex, then (only if that worked) the condition. 0 or -1. */
SER_API int ser_mutex_destroy(ser_mutex *lock);

/** @} */

/**
 * @defgroup ser_vela_internals Library internals: reader and event threads, the record's reset
 * @ingroup ser_vela_layers
 * Exported so that tests and tools can reach them.
 * Applications do not call these; none of them tests its handle.
 * @{
 */

/** Reader thread body; `board` is the handle. Returns null. */
SER_API void *ser_vela_readthread(void *board);
/** Parses one board line (without its end) and acts on it; reader thread only. */
SER_API void ser_vela_process_input(ser_vela_board *board, const char *line);
/** Hands an event to waiters and, when a callback is installed, to the event thread. */
SER_API void ser_vela_dispatch_event(ser_vela_board *board, int event_id, int value);
/** Event thread body; `board` is the handle. Returns null. */
SER_API void *ser_vela_eventthread(void *board);
/** Creates the event pipe and thread for the callback and data that the board
 *  holds (none once a handler was removed), publishing the pipe only after
 *  the thread runs. SER_SUCCESS, SER_PIPE_ERROR or SER_EVENTTHREAD_ERROR. */
SER_API int ser_vela_create_eventthread(ser_vela_board *board);
/** Stops the event thread; waits for its end unless `no_wait` is nonzero.
 *  From then on the callback's configuration calls fail instead of waiting. */
SER_API void ser_vela_close_eventthread(ser_vela_board *board, int no_wait);

/**
 * Library internal: clears the port modes and event tables. Takes no lock,
 * sends nothing and does not test the handle. Returns SER_SUCCESS.
 */
SER_API int ser_vela_reset_board_data(ser_vela_board *board);

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* SER_VELA_H */
