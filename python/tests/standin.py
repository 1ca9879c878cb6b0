"""The stand-in PortAudio (tests/support/standin_portaudio.h) from Python.

It is built as libportaudio.so beside the build tree's libtxaudio.so.  Loading
that same file here gives the one copy the library itself opens, so scripting
it through ctypes changes what the library sees.
"""

from __future__ import annotations

import ctypes
import math
import os
from typing import Iterable, List, Optional

import numpy as np

RECORD, PLAY = 0, 1
FAIL_INITIALIZE, FAIL_GET_DEVICE_COUNT, FAIL_OPEN_RECORD, FAIL_OPEN_PLAY, \
    FAIL_START_RECORD, FAIL_START_PLAY = range(6)
POISON = 0x5A5A5A5A
# PortAudio's stream callback flags.
INPUT_UNDERFLOW, INPUT_OVERFLOW, OUTPUT_UNDERFLOW, OUTPUT_OVERFLOW, PRIMING_OUTPUT = \
    0x1, 0x2, 0x4, 0x8, 0x10


class _Device(ctypes.Structure):
    _fields_ = [
        ("name", ctypes.c_char_p),
        ("hostApiName", ctypes.c_char_p),
        ("structVersion", ctypes.c_int),
        ("maxInputChannels", ctypes.c_int),
        ("maxOutputChannels", ctypes.c_int),
        ("defaultLowInputLatency", ctypes.c_double),
        ("defaultLowOutputLatency", ctypes.c_double),
        ("defaultHighInputLatency", ctypes.c_double),
        ("defaultHighOutputLatency", ctypes.c_double),
        ("defaultSampleRate", ctypes.c_double),
    ]


def device(name: str, inputs: int = 8, outputs: int = 8, host_api: str = "ALSA") -> _Device:
    """A device as a typical driver reports it."""
    return _Device(name.encode(), host_api.encode(), 2, inputs, outputs,
                   0.0087, 0.0058, 0.0348, 0.0464, 44100.0)


def signal(channel: int, frames: Iterable[int]) -> np.ndarray:
    """What the stand-in captures on `channel` at those stream frames."""
    frame = np.asarray(list(frames) if not isinstance(frames, (range, np.ndarray)) else frames,
                       dtype=np.int64)
    return ((channel << 24) | (frame & 0x00FFFFFF)).astype(np.uint32).view(np.int32)


class Standin:
    def __init__(self, directory: str) -> None:
        self.directory = directory
        self.lib = ctypes.CDLL(os.path.join(directory, "libportaudio.so"))
        lib = self.lib
        lib.standin_set_devices.argtypes = [ctypes.POINTER(_Device), ctypes.c_int]
        lib.standin_use_threads.argtypes = [ctypes.c_double]
        lib.standin_run_capture.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
        lib.standin_run_playback.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
        lib.standin_keep_playback.argtypes = [ctypes.c_ulong]
        lib.standin_played_frames.restype = ctypes.c_ulong
        lib.standin_played.argtypes = [ctypes.c_int, ctypes.c_int,
                                       ctypes.POINTER(ctypes.c_int32), ctypes.c_ulong]
        lib.standin_played.restype = ctypes.c_ulong
        lib.standin_fail.argtypes = [ctypes.c_int, ctypes.c_int]

    def reset(self) -> None:
        self.lib.standin_reset()

    def set_devices(self, devices: List[_Device]) -> None:
        array = (_Device * max(len(devices), 1))(*devices)
        self.lib.standin_set_devices(array, len(devices))

    def use_threads(self, speed: float) -> None:
        """Blocks from a thread per stream, `speed` times the card's rate
        (math.inf: back to back); 0: only when driven."""
        self.lib.standin_use_threads(speed)

    def fail(self, point: int, error: int) -> None:
        self.lib.standin_fail(point, error)

    def keep_playback(self, frames: int) -> None:
        self.lib.standin_keep_playback(frames)

    def stream(self, direction: int) -> int:
        index = self.lib.standin_find_stream(direction)
        assert index >= 0, "no open stream of that direction"
        return index

    def run_capture(self, blocks: int, frames: int = 512) -> None:
        assert self.lib.standin_run_capture(self.stream(RECORD), blocks, frames) == 0

    def run_playback(self, blocks: int, frames: int = 512) -> None:
        assert self.lib.standin_run_playback(self.stream(PLAY), blocks, frames) == 0

    def played(self, channel: int, frames: Optional[int] = None) -> np.ndarray:
        """What the playback callback produced on `channel`, as kept."""
        stream = self.stream(PLAY)
        kept = self.lib.standin_played_frames(stream) if frames is None else frames
        out = np.zeros(kept, dtype=np.int32)
        got = self.lib.standin_played(stream, channel,
                                      out.ctypes.data_as(ctypes.POINTER(ctypes.c_int32)), kept)
        return out[:got]

    def inject_flags(self, direction: int, block: int, flags: int) -> None:
        """PortAudio's status `flags` on the stream's block number `block`."""
        assert self.lib.standin_inject_flags(self.stream(direction), ctypes.c_uint64(block),
                                             ctypes.c_ulong(flags)) == 0

    def stall(self, direction: int, stalled: bool = True) -> None:
        """The stream stops (or resumes) calling its callback."""
        assert self.lib.standin_stall(self.stream(direction), int(stalled)) == 0

    def initialize_depth(self) -> int:
        return int(self.lib.standin_initialize_depth())

    def running_threads(self) -> int:
        return int(self.lib.standin_running_threads())


INFINITE_SPEED = math.inf
