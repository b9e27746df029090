"""Loads libser_vela.so.1 and declares the C calls that the package makes."""

from __future__ import annotations

import ctypes

LIBRARY_NAME = "libser_vela.so.1"


def _load() -> ctypes.CDLL:
    # The dynamic loader's own search (LD_LIBRARY_PATH, ld.so.cache, the
    # system directories) decides, exactly as for a C program.
    try:
        return ctypes.CDLL(LIBRARY_NAME)
    except OSError as exc:
        raise ImportError(
            f"vela: cannot load {LIBRARY_NAME} ({exc}). Install the library "
            f"(cmake --install, then ldconfig) or add the directory that holds "
            f"it to LD_LIBRARY_PATH."
        ) from exc


#: The event callback: (event ID, new value, callback data).
EVENT_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_int, ctypes.c_void_p)

HANDLER_CALLBACK = 1

#: The link handler: (board handle, 1 up or 0 down, callback data).
LINK_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p)


class EventHandler(ctypes.Structure):
    """The library's handler record (its two reserved words keep their place)."""

    _fields_ = [
        ("type", ctypes.c_int),
        ("callback", EVENT_CALLBACK),
        ("reserved1", ctypes.c_int),
        ("reserved2", ctypes.c_int),
        ("callback_data", ctypes.c_void_p),
    ]


_int = ctypes.c_int
_handle = ctypes.c_void_p  # 64 bits on x86_64: never passed through an int
_int_p = ctypes.POINTER(ctypes.c_int)

# name: (result type, argument types). ctypes.CDLL releases the interpreter
# lock for the duration of every one of these calls.
_PROTOTYPES = {
    "ser_vela_error_string": (ctypes.c_char_p, [_int]),
    "ser_vela_error_detail": (ctypes.c_char_p, []),
    "ser_vela_set_reconnect": (_int, [_handle, _int]),
    "ser_vela_link_state": (_int, [_handle]),
    "ser_vela_set_link_handler": (_int, [_handle, LINK_CALLBACK, ctypes.c_void_p]),
    "ser_vela_open": (_handle, [ctypes.c_char_p, _int, _int_p]),
    "ser_vela_close": (_int, [_handle]),
    "ser_vela_verify_connection": (_int, [_handle]),
    "ser_vela_reset_board": (_int, [_handle]),
    "ser_vela_set_timeout": (_int, [_handle, _int]),
    "ser_vela_get_portmode": (_int, [_handle, _int, _int]),
    "ser_vela_set_portmode": (_int, [_handle, _int, _int, _int]),
    "ser_vela_output_byte": (_int, [_handle, _int, _int]),
    "ser_vela_output_bit": (_int, [_handle, _int, _int, _int]),
    "ser_vela_input_byte": (_int, [_handle, _int, _int_p]),
    "ser_vela_input_bit": (_int, [_handle, _int, _int, _int_p]),
    "ser_vela_input_analog": (_int, [_handle, _int, _int_p]),
    "ser_vela_register_event": (_int, [_handle, _int, _int, _int]),
    "ser_vela_set_event_handler": (_int, [_handle, ctypes.POINTER(EventHandler)]),
}


def _declare(library: ctypes.CDLL) -> ctypes.CDLL:
    for name, (restype, argtypes) in _PROTOTYPES.items():
        function = getattr(library, name)
        function.restype = restype
        function.argtypes = argtypes
    return library


lib = _declare(_load())

# Status codes that the package treats specially; the library's own table
# (ser_vela_error_string) supplies every name and message.
SER_SUCCESS = 0
SER_GENERAL_ERROR = -1
SER_THREAD_ERROR = -11
SER_INVALID_HANDLE = -101
SER_SERIALPORT_CONFLICT = -114
SER_DEVICE_NOTFOUND = -115
SER_EVENT_CONFLICT = -151
SER_TIMEOUT = -201

PROPERTY_BUFFER = 0
PROPERTY_DIRECTION = 1
PROPERTY_TYPE = 2


def error_text(code: int) -> str:
    """The library's message for `code` (a copy: the C buffer is reused)."""
    return lib.ser_vela_error_string(code).decode("ascii", "replace")




def error_detail() -> str:
    """The library's detail of the last failed call on this thread (a copy)."""
    return lib.ser_vela_error_detail().decode("utf-8", "replace")
