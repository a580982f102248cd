#!/usr/bin/env python3
"""The card I/O library from Python, through ctypes, in its error-return mode.

Lists the readers; given a reader, opens it and prints the card's protocol and ATR; given a
command header too (four hex bytes, then any data bytes), sends it and prints the status word
and the answer. A failure is printed with its code and the library's line, and ends the run
with exit code 1: in the error-return mode no C++ exception reaches Python.

usage: cardio_ctypes.py [--library PATH] [READER [CLA INS P1 P2 [DATA...]]]
  --library  the library file (default: libcardio.so.1 on Linux, cardio.dll on Windows)
"""
import ctypes
import sys

CIO_ERRORS_RETURN = 1
CIO_PROTOCOL_ANY = 0x0003
CIO_SHARE_SHARED = 0x0002
# The library's sink: (context, text, message type, flags).
LogSink = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_uint32, ctypes.c_char_p, ctypes.c_uint32,
                           ctypes.c_uint32)


class CardError(Exception):
    """A failed call: its name, the code CIOGetLastError gave and the line the library logged."""

    def __init__(self, call, code, message):
        super().__init__(f"{call}: {code & 0xFFFFFFFF:08X}: {message}")


def load(path):
    library = ctypes.CDLL(path)
    session = ctypes.c_void_p
    signatures = {
        "CIOSetErrorMode": (ctypes.c_int32, [ctypes.c_int32]),
        "CIOGetLastError": (ctypes.c_int32, []),
        "CIOOpenA": (ctypes.c_int32, [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_uint32,
                                      ctypes.c_uint32, ctypes.POINTER(ctypes.c_uint32),
                                      ctypes.POINTER(session)]),
        "CIOClose": (ctypes.c_int32, [session]),
        "CIOEnumReadersA": (ctypes.c_char_p, [session, ctypes.c_int32]),
        "CIOGetCurrentProtocol": (ctypes.c_uint32, [session]),
        "CIOCmd": (ctypes.c_int32, [session, ctypes.c_char_p, ctypes.c_uint16, ctypes.c_char_p,
                                    ctypes.c_uint16, ctypes.c_int32]),
        "CIOGetAnswer": (ctypes.POINTER(ctypes.c_uint8), [session]),
        "CIOGetAnswerSize": (ctypes.c_uint32, [session]),
        "CIOGetStatusWord": (ctypes.c_uint16, [session]),
        "CIOGetMessageA": (ctypes.c_char_p, [session]),
        "CIOSetLogA": (None, [LogSink, ctypes.c_uint32]),
    }
    for name, (result, arguments) in signatures.items():
        function = getattr(library, name)
        function.restype = result
        function.argtypes = arguments
    # Failures come back as results, for every thread of this process.
    library.CIOSetErrorMode(CIO_ERRORS_RETURN)
    # The default sink writes each line to standard output; this one keeps them off it, and
    # CIOGetMessageA still gives the last one. The callback must live as long as the library
    # may call it.
    library.quiet_sink = LogSink(lambda context, text, message_type, flags: 0)
    library.CIOSetLogA(library.quiet_sink, 3)
    return library


def failure(library, call, session=None):
    # The library's lines are Windows-1251 text.
    message = (library.CIOGetMessageA(session) or b"").decode("cp1251").strip()
    return CardError(call, library.CIOGetLastError(), message)


def readers(library):
    session = ctypes.c_void_p()
    if library.CIOOpenA(None, None, CIO_PROTOCOL_ANY, CIO_SHARE_SHARED, None,
                        ctypes.byref(session)) != 0:
        raise failure(library, "CIOOpenA(no reader)")
    try:
        names = []
        name = library.CIOEnumReadersA(session, 1)
        while name is not None:
            names.append(name.decode("cp1251"))
            name = library.CIOEnumReadersA(session, 0)
        # Null with code 0 is the end of the list; with a code, the list could not be had.
        if library.CIOGetLastError() != 0:
            raise failure(library, "CIOEnumReadersA", session)
        return names
    finally:
        library.CIOClose(session)


def read(library, reader, command):
    session = ctypes.c_void_p()
    atr = (ctypes.c_uint8 * 32)()
    atr_length = ctypes.c_uint32(len(atr))
    if library.CIOOpenA(reader.encode("cp1251"), atr, CIO_PROTOCOL_ANY, CIO_SHARE_SHARED,
                        ctypes.byref(atr_length), ctypes.byref(session)) != 0:
        # A failed open logs its line with no session.
        raise failure(library, f'CIOOpenA("{reader}")')
    try:
        print(f"protocol: {library.CIOGetCurrentProtocol(session)} "
              f"atr: {bytes(atr[:atr_length.value]).hex(' ').upper()}")
        if command:
            header, data = bytes(command[:4]), bytes(command[4:])
            if library.CIOCmd(session, header, len(data), data or None, 0, 0) != 0:
                raise failure(library, "CIOCmd", session)
            answer = library.CIOGetAnswer(session)
            size = library.CIOGetAnswerSize(session)
            print(f"sw: {library.CIOGetStatusWord(session):04X} "
                  f"answer: {bytes(answer[:size]).hex(' ').upper()}".rstrip())
    finally:
        if library.CIOClose(session) != 0:
            raise failure(library, "CIOClose", session)


def main(arguments):
    path = "cardio.dll" if sys.platform == "win32" else "libcardio.so.1"
    if arguments[:1] == ["--library"] and len(arguments) >= 2:
        path, arguments = arguments[1], arguments[2:]
    if arguments[:1] and arguments[0].startswith("-") or 1 < len(arguments) < 5:
        print(__doc__.split("\n\n")[-1], file=sys.stderr)
        return 2
    library = load(path)
    try:
        for name in readers(library):
            print(f"reader: {name}")
        if arguments:
            read(library, arguments[0], [int(byte, 16) for byte in arguments[1:]])
    except CardError as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
