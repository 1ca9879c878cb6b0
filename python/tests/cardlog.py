"""The virtual card's playback log (tools/virtual-card/playback_log.h),
mapped read-only: what reached each of the card's playback ports, and the
signal it plays on its capture ports in signal mode."""

from __future__ import annotations

import ctypes
import mmap
import os
import time

import numpy as np

LOG_MAGIC = 0x56434C47
MAX_PORTS = 32
KEPT_SAMPLES = 1 << 18
# JACK carries floats: PortAudio's capture conversion dithers, so captured
# samples come out a few units off the card's (playback is exact).
TOLERANCE = 4


# The layout, for its offsets.
class _PortLog(ctypes.Structure):
    _fields_ = [("sounding", ctypes.c_uint64), ("runs", ctypes.c_uint64),
                ("hash", ctypes.c_uint64), ("inexact", ctypes.c_uint64),
                ("kept", ctypes.c_int32 * KEPT_SAMPLES)]


class _PlaybackLog(ctypes.Structure):
    _fields_ = [("magic", ctypes.c_uint32), ("sampleRate", ctypes.c_uint32),
                ("capturePorts", ctypes.c_uint32), ("playbackPorts", ctypes.c_uint32),
                ("periods", ctypes.c_uint64), ("frames", ctypes.c_uint64),
                ("xruns", ctypes.c_uint64), ("ports", _PortLog * MAX_PORTS)]


class CardLog:
    """Live views on the log: each read sees what the card last stored."""

    def __init__(self, path: str) -> None:
        with open(path, "rb") as file:
            self._map = mmap.mmap(file.fileno(), ctypes.sizeof(_PlaybackLog), prot=mmap.PROT_READ)
        header = np.frombuffer(self._map, dtype=np.uint32, count=4)
        self.magic, self.rate, self.captures, self.playbacks = (int(v) for v in header)
        assert self.magic == LOG_MAGIC, f"{path} is not a virtual card's log"
        self._counters = np.frombuffer(self._map, dtype=np.uint64, count=3,
                                       offset=_PlaybackLog.periods.offset)

    @property
    def periods(self) -> int:
        return int(self._counters[0])

    def port(self, index: int) -> dict:
        """One playback port: samples that were not silence, silence-to-sound
        runs, their hash, inexact floats, and the first sounding samples."""
        offset = _PlaybackLog.ports.offset + index * ctypes.sizeof(_PortLog)
        counters = np.frombuffer(self._map, dtype=np.uint64, count=4, offset=offset)
        kept = np.frombuffer(self._map, dtype=np.int32, count=KEPT_SAMPLES,
                             offset=offset + _PortLog.kept.offset)
        sounding, runs, hash_, inexact = (int(v) for v in counters)
        return {"sounding": sounding, "runs": runs, "hash": hash_, "inexact": inexact,
                "kept": kept[:min(sounding, KEPT_SAMPLES)].copy()}

    def wait_periods(self, periods: int, limit: float = 5.0) -> None:
        """Waits until the card ran `periods` more process cycles, so that
        every block handed to JACK before the call has reached the log."""
        target = self.periods + periods
        deadline = time.monotonic() + limit
        while self.periods < target:
            assert time.monotonic() < deadline, "the card stopped running"
            time.sleep(0.002)


def open_log() -> CardLog:
    """The session's log ($TXAUDIO_CARD_LOG, set by virtual-card.sh)."""
    path = os.environ.get("TXAUDIO_CARD_LOG")
    assert path, "run inside tools/virtual-card/virtual-card.sh with a card"
    return CardLog(path)


def signal_sample(channel: int, frames) -> np.ndarray:
    """The card's captured signal in signal mode: a channel-tagged ramp."""
    frames = np.asarray(frames, dtype=np.int64)
    return ((((channel + 1) << 16) | (frames & 0xFFFF)) << 8).astype(np.int32)


def ramp_frame(sample: int) -> int:
    """The ramp frame a captured sample encodes."""
    return (((int(sample) + 128) & 0xFFFFFFFF) >> 8) & 0xFFFF

