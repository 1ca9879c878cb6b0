"""Finding and loading libtxaudio.so, and the ctypes declarations of its
exported functions and data.

The library keeps all its state in the process (one card session at a
time), so it is loaded once per process; later requests for the same file get
the same :class:`Native`, and a request for another file is refused.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import threading
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Set, Tuple, Union

from .errors import LibraryNotFoundError, SessionError

LIBRARY_FILE = "libtxaudio.so"
ENVIRONMENT_VARIABLE = "TXAUDIO_LIBRARY"
PORT_COUNT = 32

PathLike = Union[str, "os.PathLike[str]"]


class PortRecord(ctypes.Structure):
    _fields_ = [
        ("buffer", ctypes.POINTER(ctypes.c_int32)),
        ("position", ctypes.c_int32),
        ("length", ctypes.c_int32),
        ("finished", ctypes.c_bool),
    ]


class PortTotal(ctypes.Structure):
    _fields_ = [("count", ctypes.c_int32), ("ports", PortRecord * PORT_COUNT)]


class PaDeviceInfo(ctypes.Structure):
    _fields_ = [
        ("structVersion", ctypes.c_int),
        ("name", ctypes.c_char_p),
        ("hostApi", ctypes.c_int),
        ("maxInputChannels", ctypes.c_int),
        ("maxOutputChannels", ctypes.c_int),
        ("defaultLowInputLatency", ctypes.c_double),
        ("defaultLowOutputLatency", ctypes.c_double),
        ("defaultHighInputLatency", ctypes.c_double),
        ("defaultHighOutputLatency", ctypes.c_double),
        ("defaultSampleRate", ctypes.c_double),
    ]


class PaHostApiInfo(ctypes.Structure):
    _fields_ = [
        ("structVersion", ctypes.c_int),
        ("type", ctypes.c_int),
        ("name", ctypes.c_char_p),
        ("deviceCount", ctypes.c_int),
        ("defaultInputDevice", ctypes.c_int),
        ("defaultOutputDevice", ctypes.c_int),
    ]


class PaVersionInfo(ctypes.Structure):
    _fields_ = [
        ("versionMajor", ctypes.c_int),
        ("versionMinor", ctypes.c_int),
        ("versionSubMinor", ctypes.c_int),
        ("versionControlRevision", ctypes.c_char_p),
        ("versionText", ctypes.c_char_p),
    ]


# The health extension: counters per direction and a frame clock per port.
class TxStreamHealth(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("state", ctypes.c_int32),
        ("blocks", ctypes.c_uint64),
        ("frames", ctypes.c_uint64),
        ("inputOverflows", ctypes.c_uint64),
        ("inputUnderflows", ctypes.c_uint64),
        ("outputUnderflows", ctypes.c_uint64),
        ("outputOverflows", ctypes.c_uint64),
        ("primingOutputs", ctypes.c_uint64),
        ("stallMicroseconds", ctypes.c_uint64),
    ]


class TxPortClock(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("end", ctypes.c_int32),
        ("firstFrame", ctypes.c_int64),
        ("endFrame", ctypes.c_int64),
        ("samples", ctypes.c_int64),
    ]


_i32, _i64, _bool, _dbl, _flt = ctypes.c_int32, ctypes.c_int64, ctypes.c_bool, ctypes.c_double, ctypes.c_float
_p_i32 = ctypes.POINTER(ctypes.c_int32)

# name: (result type, argument types)
_FUNCTIONS: Dict[str, Tuple[Any, List[Any]]] = {
    "LoadLibrary": (_i32, []),
    "test": (None, []),
    "FunSoPath": (None, []),
    "SetSampleRate": (_i32, [_dbl]),
    "GetCurrentSampleRate": (_dbl, []),
    "GetCurrentSampleRateInt": (_i32, []),
    "Prepare": (_i32, []),
    "Finish": (_i32, []),
    "Initialize": (_i32, []),
    "IsTxcardInsert": (_i32, []),
    "GetInputChannelCount": (_i64, []),
    "GetOutputChannelCount": (_i64, []),
    "SetCaptureBuffer": (_i32, [_p_i32, _i32, _i32]),
    "SetPlayBuffer": (_i32, [_p_i32, _i32, _i32]),
    "StartCapture": (None, []),
    "StartPlayback": (None, []),
    "StopCapture": (None, []),
    "StopPlayback": (None, []),
    "IsPortCaptureRunning": (_bool, [_i32]),
    "IsPortPlaybackRunning": (_bool, [_i32]),
    "IsCaptureRunning": (_bool, []),
    "IsPlaybackRunning": (_bool, []),
    "InnerIsCaptureRunning": (_bool, []),
    "InnerIsPlaybackRunning": (_bool, []),
    "SetCaptureBufferInDll": (_i32, [_i32, ctypes.POINTER(_p_i32), _p_i32, _flt]),
    "ReleaseCaptureBufferInDll": (_i32, [_i32]),
}

# Present only in libraries that have the health extension.
_OPTIONAL_FUNCTIONS: Dict[str, Tuple[Any, List[Any]]] = {
    "GetStreamHealth": (_i32, [_i32, ctypes.POINTER(TxStreamHealth)]),
    "GetPortClock": (_i32, [_i32, _i32, ctypes.POINTER(TxPortClock)]),
    "IsStreamStalled": (_bool, [_i32]),
    "GetLastLoadError": (ctypes.c_char_p, []),
}


class Native:
    """One loaded libtxaudio.so: its functions (``native.Prepare()``) with
    their C types declared, and its exported data."""

    def __init__(self, path: str) -> None:
        self.path = path
        # RTLD_GLOBAL is not needed: the library finds PortAudio by itself.
        self.cdll = ctypes.CDLL(path)
        for name, (restype, argtypes) in _FUNCTIONS.items():
            function = getattr(self.cdll, name)
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, name, function)
        self.optional: Set[str] = set()
        for name, (restype, argtypes) in _OPTIONAL_FUNCTIONS.items():
            try:
                function = getattr(self.cdll, name)
            except AttributeError:
                continue
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, name, function)
            self.optional.add(name)
        self.inputPortTotal = PortTotal.in_dll(self.cdll, "inputPortTotal")
        self.outputPortTotal = PortTotal.in_dll(self.cdll, "outputPortTotal")
        self.deviceInfo = ctypes.POINTER(PaDeviceInfo).in_dll(self.cdll, "deviceInfo")
        self.idTavrixCard = ctypes.c_int32.in_dll(self.cdll, "idTavrixCard")

    @property
    def has_health(self) -> bool:
        return {"GetStreamHealth", "GetPortClock", "IsStreamStalled"} <= self.optional

    def __getattr__(self, name: str) -> Any:
        # The functions set in __init__ (their names are those of the C
        # interface); only reached for a name that is not there.
        raise AttributeError(f"{self.path} has no function {name}")

    def entry(self, name: str, restype: Any, *argtypes: Any) -> Optional[Callable[..., Any]]:
        """A bound PortAudio entry point (``TX_Pa_...``) as a callable, or None
        before LoadLibrary has bound it."""
        pointer = ctypes.c_void_p.in_dll(self.cdll, name)
        if not pointer.value:
            return None
        return ctypes.CFUNCTYPE(restype, *argtypes)(pointer.value)

    def last_load_error(self) -> str:
        """Why the last LoadLibrary failed, where the library can say."""
        if "GetLastLoadError" not in self.optional:
            return ""
        text = self.GetLastLoadError()
        return text.decode(errors="replace") if text else ""


def installed_directory() -> Optional[str]:
    """Where `cmake --install` put libtxaudio.so, if it installed this
    package too."""
    try:
        from ._installed import LIBRARY_DIRECTORY  # written by cmake --install
    except ImportError:
        return None
    return LIBRARY_DIRECTORY


def candidates(path: Optional[PathLike] = None) -> List[str]:
    """The files to try, in order: `path` (a file, or a directory holding
    libtxaudio.so), else $TXAUDIO_LIBRARY, else the installed location and the
    system's library path.  An explicit path or variable is the only
    candidate: a wrong one is an error, not a reason to load another copy."""
    def in_directory(place: str) -> str:
        # Absolute: the library loads PortAudio from the directory of the
        # name it was loaded by, also after the caller changes directory.
        place = os.path.abspath(place)
        return str(Path(place) / LIBRARY_FILE) if os.path.isdir(place) else place

    if path is not None:
        return [in_directory(os.fspath(path))]
    from_environment = os.environ.get(ENVIRONMENT_VARIABLE)
    if from_environment:
        return [in_directory(from_environment)]
    places = []
    installed = installed_directory()
    if installed:
        places.append(str(Path(installed) / LIBRARY_FILE))
    for directory in ("/usr/local/lib", f"/usr/lib/{_multiarch()}", "/usr/lib"):
        places.append(str(Path(directory) / LIBRARY_FILE))
    found = ctypes.util.find_library("txaudio")
    if found and found not in places:
        places.append(found)
    return list(dict.fromkeys(places))


def _multiarch() -> str:
    return getattr(sys.implementation, "_multiarch", "") or "x86_64-linux-gnu"


_lock = threading.Lock()
_loaded: Optional[Native] = None


def load(path: Optional[PathLike] = None) -> Native:
    """The process's libtxaudio.so, loaded from the first candidate that
    loads (see :func:`candidates`)."""
    global _loaded
    with _lock:
        places = candidates(path)
        if _loaded is not None:
            explicit = path is not None or bool(os.environ.get(ENVIRONMENT_VARIABLE))
            if not explicit or _same_file(places[0], _loaded.path):
                return _loaded
            raise SessionError(
                f"libtxaudio.so is already loaded from {_loaded.path}; a process "
                f"cannot load a second copy (from {places[0]})")
        tried: List[str] = []
        for candidate in places:
            try:
                _loaded = Native(candidate)
                return _loaded
            except OSError as error:
                tried.append(f"{candidate} ({_reason(error)})")
            except AttributeError as error:  # a shared object, but not this library
                tried.append(f"{candidate} (not libtxaudio: {error})")
        raise LibraryNotFoundError(
            "cannot load libtxaudio.so; tried: " + "; ".join(tried) +
            f". Pass the file or its directory as library=..., or set {ENVIRONMENT_VARIABLE}.")


def _same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return a == b


def _reason(error: OSError) -> str:
    text = str(error)
    return "not found" if "No such file" in text else text


def loaded() -> Optional[Native]:
    """The library if this process has loaded it, else None."""
    return _loaded

