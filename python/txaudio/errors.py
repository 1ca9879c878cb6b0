"""Exceptions: one class per result code of libtxaudio.so, plus the failures
that only the Python side can see (no library file, no card, a stalled
stream).

Every exception here derives from :class:`TxError`, so ``except TxError``
catches all of them; those that mean a bad argument also derive from
``ValueError`` or ``TypeError``, as Python code expects.

>>> from txaudio.errors import TxError, SampleRateError
>>> error = TxError.from_code(-9994, "SetSampleRate(22050)")
>>> isinstance(error, SampleRateError), isinstance(error, ValueError)
(True, True)
>>> error.code, error.code_name
(-9994, 'ErrSampleRate')
>>> str(error)
'SetSampleRate(22050): ErrSampleRate (-9994): not one of the accepted rates 44100, 48000, 88200, 96000, 192000'
"""

from __future__ import annotations

from typing import ClassVar, Dict, Optional, Type

__all__ = [
    "TxError",
    "BackendInitError",
    "DeviceCountError",
    "SampleRateError",
    "OutOfMemoryError",
    "StreamError",
    "InvalidArgumentError",
    "SampleTypeError",
    "PortBusyError",
    "LoadError",
    "AlreadyAllocatedError",
    "LibraryNotFoundError",
    "CardNotFoundError",
    "SessionError",
    "StreamStalledError",
]


class TxError(Exception):
    """A failure of the card or of a call into libtxaudio.so.

    ``code`` is the library's result code (a negative int), or ``None`` for
    failures that have no code of their own; ``code_name`` is the code's name
    in ``txaudio.h`` (``"ErrStream"``), or ``None``.
    """

    code: ClassVar[Optional[int]] = None
    code_name: ClassVar[Optional[str]] = None
    meaning: ClassVar[str] = "txaudio failed"

    _by_code: ClassVar[Dict[int, Type["TxError"]]] = {}

    def __init_subclass__(cls, **kwargs: object) -> None:
        super().__init_subclass__(**kwargs)
        if "code" in cls.__dict__ and cls.code is not None:
            TxError._by_code[cls.code] = cls

    def __init__(self, message: Optional[str] = None) -> None:
        super().__init__(message if message is not None else self.meaning)

    @classmethod
    def from_code(cls, code: int, call: str) -> "TxError":
        """The exception for a result code returned by `call` (any negative
        int; codes the library does not define give a plain TxError)."""
        kind = TxError._by_code.get(code)
        if kind is None:
            error = TxError(f"{call}: unknown result code {code}")
            error.code = code  # type: ignore[misc]
            return error
        return kind(f"{call}: {kind.code_name} ({code}): {kind.meaning}")


class BackendInitError(TxError):
    code = -10000
    code_name = "ErrBackendInit"
    meaning = "PortAudio failed to initialise"


class DeviceCountError(TxError):
    code = -9996
    code_name = "ErrDeviceCount"
    meaning = "PortAudio returned an error instead of a device count"


class SampleRateError(TxError, ValueError):
    code = -9994
    code_name = "ErrSampleRate"
    meaning = "not one of the accepted rates 44100, 48000, 88200, 96000, 192000"


class OutOfMemoryError(TxError, MemoryError):
    code = -9991
    code_name = "ErrOutOfMemory"
    meaning = "allocating a buffer failed"


class StreamError(TxError):
    code = -9986
    code_name = "ErrStream"
    meaning = "opening or starting a stream failed"


class InvalidArgumentError(TxError, ValueError):
    code = -9971
    code_name = "ErrInvalidArgument"
    meaning = "bad buffer, size, port or duration"


class SampleTypeError(InvalidArgumentError, TypeError):
    """Samples of a type the card cannot play (neither int32 nor float)."""


class PortBusyError(TxError):
    code = -9970
    code_name = "ErrPortBusy"
    meaning = "the port or direction is still running"


class LoadError(TxError, OSError):
    code = -9968
    code_name = "ErrLoad"
    meaning = "PortAudio could not be loaded from the library's directory"


class AlreadyAllocatedError(TxError):
    code = -9967
    code_name = "ErrAlreadyAllocated"
    meaning = "the port already has a library-owned buffer"


class LibraryNotFoundError(TxError, FileNotFoundError):
    """libtxaudio.so was not found, or could not be loaded, in any of the
    places tried; the message lists them."""


class CardNotFoundError(TxError):
    """PortAudio lists no device named like the card (*VODevar* or *TX4820*).

    The library reports this as success with no streams; the package makes it
    an error.  The set-up text is in ``setup_log``."""

    meaning = "no card found: no audio device is named *VODevar* or *TX4820*"

    def __init__(self, message: Optional[str] = None, setup_log: str = "") -> None:
        super().__init__(message)
        self.setup_log = setup_log


class SessionError(TxError):
    """A call out of order: no card session, or a second one at a time (the
    library has one card session per process)."""


class StreamStalledError(TxError, TimeoutError):
    """A transfer did not finish in time: the stream stopped delivering
    blocks (card or server gone).  The transfer has been stopped."""
