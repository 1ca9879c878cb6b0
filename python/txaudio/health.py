"""The streams' health figures and the ports' frame clocks, where the loaded
libtxaudio.so has them (GetStreamHealth, GetPortClock, IsStreamStalled).

>>> import txaudio
>>> with txaudio.Card() as card:
...     health = card.health
>>> health.capture.state, health.playback.xruns
('running', 0)
"""

from __future__ import annotations

import ctypes
from dataclasses import dataclass

from ._native import Native, TxPortClock, TxStreamHealth
from .errors import InvalidArgumentError, TxError

STREAM_STATES = {0: "closed", 1: "running", 2: "stalled", 3: "lost"}
PORT_ENDS = {0: "idle", 1: "active", 2: "completed", 3: "stopped", 4: "finished", 5: "lost"}


@dataclass(frozen=True)
class StreamHealth:
    """One direction's stream: its state ("closed", "running", "stalled",
    "lost"), callbacks and frames since the card session began, and how
    often PortAudio flagged each kind of trouble."""

    state: str
    blocks: int
    frames: int
    input_overflows: int
    input_underflows: int
    output_underflows: int
    output_overflows: int
    priming_outputs: int
    stall_seconds: float

    @property
    def xruns(self) -> int:
        """Every overflow and underflow of the direction."""
        return (self.input_overflows + self.input_underflows +
                self.output_underflows + self.output_overflows)


@dataclass(frozen=True)
class Health:
    """Both directions' :class:`StreamHealth`, read one after the other."""

    capture: StreamHealth
    playback: StreamHealth


@dataclass(frozen=True)
class PortClock:
    """A port's latest transfer on the direction's frame clock: sample k moved
    at frame first_frame + k; end_frame is one past its last once it ended
    (-1 while it runs or before it moved)."""

    end: str
    first_frame: int
    end_frame: int
    samples: int


def require_health(native: Native) -> None:
    if not native.has_health:
        raise TxError(f"{native.path} has no health figures (GetStreamHealth, GetPortClock, "
                      "IsStreamStalled); a newer libtxaudio.so has them")


def stream_health(native: Native, direction: int) -> StreamHealth:
    require_health(native)
    raw = TxStreamHealth(size=ctypes.sizeof(TxStreamHealth))
    code = native.GetStreamHealth(direction, raw)
    if code != 0:
        raise TxError.from_code(code, f"GetStreamHealth({direction})")
    return StreamHealth(
        state=STREAM_STATES.get(raw.state, str(raw.state)),
        blocks=raw.blocks, frames=raw.frames,
        input_overflows=raw.inputOverflows, input_underflows=raw.inputUnderflows,
        output_underflows=raw.outputUnderflows, output_overflows=raw.outputOverflows,
        priming_outputs=raw.primingOutputs, stall_seconds=raw.stallMicroseconds / 1e6)


def port_clock(native: Native, direction: int, port: int) -> PortClock:
    require_health(native)
    if not 0 <= port < 32:
        raise InvalidArgumentError(f"port {port} is outside 0..31")
    raw = TxPortClock(size=ctypes.sizeof(TxPortClock))
    code = native.GetPortClock(direction, port, raw)
    if code != 0:
        raise TxError.from_code(code, f"GetPortClock({direction}, {port})")
    return PortClock(PORT_ENDS.get(raw.end, str(raw.end)), raw.firstFrame, raw.endFrame,
                     raw.samples)
