"""Transfers in flight, and the rule that keeps their memory alive.

The library writes into (capture) or reads from (playback) the caller's
memory from its audio threads until the direction is stopped.  So every array
handed to the library is first put in a process-wide table (`_held`), and
taken out only after the direction's StopCapture/StopPlayback has returned,
which the library guarantees leaves no callback touching it.  Whatever
happens in between (KeyboardInterrupt at any bytecode, an exception, the
caller dropping every reference) the array stays referenced by the table:
the worst case is that it lives longer, never that it is freed early.

StopCapture/StopPlayback detach only a direction that was started; stopping
a transfer that armed ports but never started therefore starts and stops the
direction (a playback transfer's buffers are silenced first).  A transfer
leaves the table only once the library's port records no longer point at
its buffers.
"""

from __future__ import annotations

import ctypes
import threading
import time
from dataclasses import dataclass
from typing import TYPE_CHECKING, Dict, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from ._native import Native, PortTotal, TxPortClock, TxStreamHealth
from .errors import PortBusyError, StreamStalledError, TxError

if TYPE_CHECKING:
    from .card import Card

CAPTURE = 0
PLAYBACK = 1
_DIRECTION_NAMES = {CAPTURE: "capture", PLAYBACK: "playback"}
POLL_SECONDS = 0.002

# Everything the library may be touching, per direction: the transfer and
# through it its arrays.  Guarded by _held_lock (re-entrant: a stop called
# while starting).
_held_lock = threading.RLock()
_held: Dict[int, Optional["Transfer"]] = {CAPTURE: None, PLAYBACK: None}


def held(direction: int) -> Optional["Transfer"]:
    """The transfer whose memory the library holds in `direction`, if any."""
    return _held[direction]


def abandon_blocking(direction: int) -> None:
    """Stops the transfer of a blocking call of this thread that is being
    unwound (an interrupt between its start and its wait)."""
    with _held_lock:
        transfer = _held[direction]
        if transfer is not None and transfer._blocking_thread == threading.get_ident():
            transfer.stop()


class Transfer:
    """One direction's ports moving samples through the caller's memory.

    Made by the Card's start_* methods; don't construct it yourself.  Use it
    as a context manager, or call wait() or stop(): until one of them
    returns, its buffers stay in use by the library.
    """

    def __init__(self, card: "Card", direction: int, ports: Sequence[int],
                 buffers: npt.NDArray[np.int32]) -> None:
        self._card = card
        self._native: Native = card._native
        self.direction = direction
        self.ports: Tuple[int, ...] = tuple(ports)
        # ports x frames, one C-contiguous row per port: what the library sees.
        self._buffers = buffers
        self._armed = False  # its buffers may be registered: a stop must detach them
        self._started = False
        self._stopped = False
        # The thread of a blocking call (record, play, playrec) that owns it.
        self._blocking_thread: Optional[int] = None
        self._positions: Optional[Tuple[int, ...]] = None
        self._clocks: Optional[Tuple[Optional[TxPortClock], ...]] = None

    # ---- life cycle ---------------------------------------------------------

    def _arm(self) -> None:
        """Registers every port's buffer; the transfer is held first, so an
        interrupt after any registration cannot orphan a buffer."""
        with _held_lock:
            previous = _held[self.direction]
            if previous is not None:
                # Arming and starting happen under the lock, so a held transfer
                # that never started was abandoned half-way (an interrupt).
                if previous._started and not previous._finished_moving():
                    raise PortBusyError(
                        f"{self.name} is busy with another transfer on ports "
                        f"{list(previous.ports)}: wait() or stop() it first")
                previous.stop()
            _held[self.direction] = self
            self._armed = True
            register = (self._native.SetCaptureBuffer if self.direction == CAPTURE
                        else self._native.SetPlayBuffer)
            nbytes = self._buffers.shape[1] * 4
            try:
                for row, port in enumerate(self.ports):
                    code = register(self._pointer(row), nbytes, port)
                    if code != 0:
                        raise TxError.from_code(code, f"registering {self.name} port {port}")
            except BaseException:
                self.stop()
                raise

    def _start(self) -> None:
        """Lets the callbacks move the armed ports' samples."""
        self._start_direction()
        self._started = True

    def _start_direction(self) -> None:
        (self._native.StartCapture if self.direction == CAPTURE else self._native.StartPlayback)()

    def _stop_direction(self) -> None:
        (self._native.StopCapture if self.direction == CAPTURE else self._native.StopPlayback)()

    def _library_holds_buffers(self) -> bool:
        table = self._table()
        return any(table.ports[port].buffer for port in self.ports)

    def _detach(self) -> None:
        """Stops the direction so that no port holds the buffers any more.
        A stop detaches only a started direction: ports armed by a transfer
        that never started (an interrupt between arming and starting) are
        detached by starting and stopping at once, with the playback
        buffers silenced first."""
        self._stop_direction()
        if self._library_holds_buffers():
            if self.direction == PLAYBACK:
                self._buffers.fill(0)
            self._start_direction()
            self._stop_direction()

    def stop(self) -> "Transfer":
        """Stops the direction now (also a transfer still running) and
        releases the buffers.  Idempotent.  Returns the transfer."""
        with _held_lock:
            if self._stopped:
                return self
            if self._armed:
                if self._clocks is None:
                    self._clocks = self._read_clocks()
                self._detach()
                self._positions = self._live_positions()
            else:  # never took the direction: nothing to detach
                self._positions = tuple(0 for _ in self.ports)
            self._stopped = True
            if _held[self.direction] is self:
                _held[self.direction] = None
        return self

    # ---- state --------------------------------------------------------------

    @property
    def name(self) -> str:
        return _DIRECTION_NAMES[self.direction]

    @property
    def frames(self) -> int:
        """Frames per port this transfer moves when it runs to the end."""
        return int(self._buffers.shape[1])

    @property
    def done(self) -> bool:
        """True once every port has moved all its samples, or after stop()."""
        return self._stopped or self._finished_moving()

    @property
    def stopped(self) -> bool:
        return self._stopped

    def _finished_moving(self) -> bool:
        running = (self._native.IsPortCaptureRunning if self.direction == CAPTURE
                   else self._native.IsPortPlaybackRunning)
        return self._started and not any(running(port) for port in self.ports)

    def _table(self) -> PortTotal:
        return self._native.inputPortTotal if self.direction == CAPTURE else self._native.outputPortTotal

    def _live_positions(self) -> Tuple[int, ...]:
        if self._positions is not None:
            return self._positions
        table = self._table()
        return tuple(int(table.ports[port].position) for port in self.ports)

    @property
    def moved(self) -> int:
        """Frames moved so far on the port that moved fewest."""
        return min(self._live_positions())

    def _pointer(self, row: int) -> "ctypes._Pointer[ctypes.c_int32]":
        return self._buffers[row].ctypes.data_as(ctypes.POINTER(ctypes.c_int32))

    def _read_clocks(self) -> Tuple[Optional[TxPortClock], ...]:
        if not self._native.has_health or not self._started:
            return tuple(None for _ in self.ports)
        clocks: List[Optional[TxPortClock]] = []
        for port in self.ports:
            clock = TxPortClock(size=_sizeof(TxPortClock))
            code = self._native.GetPortClock(self.direction, port, clock)
            clocks.append(clock if code == 0 else None)
        return tuple(clocks)

    # ---- waiting ------------------------------------------------------------

    def _wait_until_done(self, timeout: Optional[float]) -> None:
        """Polls until done.  On any exception, KeyboardInterrupt included,
        the transfer is stopped before the exception goes on."""
        deadline = None if timeout is None else time.monotonic() + timeout
        watchdog = _Watchdog(self, self._card.stall_timeout)
        try:
            while not self.done:
                if deadline is not None and time.monotonic() >= deadline:
                    raise TimeoutError(f"{self.name} still running after {timeout} s")
                watchdog.check()
                time.sleep(POLL_SECONDS)
            if self._clocks is None:
                self._clocks = self._read_clocks()
        except TimeoutError as error:
            if isinstance(error, StreamStalledError):
                self.stop()
            raise
        except BaseException:
            self.stop()
            raise

    def __enter__(self) -> "Transfer":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.stop()

    def __repr__(self) -> str:
        state = "stopped" if self._stopped else "done" if self.done else "running"
        return (f"<{type(self).__name__} {self.name} ports={list(self.ports)} "
                f"frames={self.frames} {state}>")


def _sizeof(structure: type) -> int:
    return ctypes.sizeof(structure)


class _Watchdog:
    """Notices a stream that stopped delivering: the library says so (health
    extension), or no port moved for `limit` seconds."""

    def __init__(self, transfer: Transfer, limit: float) -> None:
        self.transfer = transfer
        self.limit = limit
        self.last = transfer._live_positions()
        self.since = time.monotonic()

    def check(self) -> None:
        native = self.transfer._native
        now = time.monotonic()
        positions = self.transfer._live_positions()
        if positions != self.last:
            self.last, self.since = positions, now
            return
        stalled_by_library = (native.has_health and
                              native.IsStreamStalled(self.transfer.direction))
        if now - self.since >= self.limit or (stalled_by_library and now - self.since >= 0.1):
            raise StreamStalledError(
                f"the {self.transfer.name} stream stopped delivering: no sample moved for "
                f"{now - self.since:.1f} s (card or audio server gone?); transfer stopped")


class Recording(Transfer):
    """A capture in flight.  ``wait()`` returns the samples.

    >>> import txaudio
    >>> with txaudio.Card() as card:
    ...     recording = card.start_record(2.0, ports=[0, 1])
    ...     # ... do something else meanwhile ...
    ...     data = recording.wait()   # (frames, 2) int32
    """

    def wait(self, timeout: Optional[float] = None) -> npt.NDArray[np.int32]:
        """Waits until every port's buffer is full, stops capture and returns
        the samples (frames x ports, int32).  `timeout` seconds: TimeoutError,
        the capture goes on.  KeyboardInterrupt or another exception while
        waiting stops the capture first."""
        self._wait_until_done(timeout)
        self.stop()
        return self.data

    @property
    def data(self) -> npt.NDArray[np.int32]:
        """The samples (frames x ports, int32): after stop(), as many frames
        as the port that captured fewest; all of them after wait().  A view
        on the capture buffers, ports in columns; read it after the transfer
        stopped."""
        if not self._stopped:
            raise PortBusyError("the recording is still running: wait() or stop() it first")
        return self._buffers[:, :self.moved].T


class Playback(Transfer):
    """A playback in flight.

    >>> import numpy as np, txaudio
    >>> with txaudio.Card() as card:
    ...     playing = card.play(np.zeros(48000, np.int32), ports=3, wait=False)
    ...     playing.wait()
    """

    def wait(self, timeout: Optional[float] = None) -> None:
        """Waits until every port has played all its samples, then stops
        playback.  Like Recording.wait() for timeouts and interrupts."""
        self._wait_until_done(timeout)
        self.stop()


@dataclass(frozen=True)
class Alignment:
    """How a playrec result lines up with what was played.

    ``method`` is ``"frame-clock"`` (row k of the result was captured in the
    card frame in which played sample k went out) or ``"start-order"``
    (capture started first and row 0 is its first captured frame: the played
    signal starts in the same block or a later one, so it shows at the round
    trip plus an unknown whole number of blocks, up to
    ``uncertainty_frames``).  ``shifts`` are the captured samples dropped
    from the front, per input port.
    """

    method: str
    shifts: Tuple[int, ...]
    uncertainty_frames: int


class PlayRecording:
    """Playback and capture started together; ``wait()`` returns the
    captured samples aligned to the played ones (see :class:`Alignment`)."""

    MARGIN_FRAMES = 4 * 512  # room for playback starting a few blocks late

    def __init__(self, recording: Recording, playback: Playback, result_frames: int) -> None:
        self.recording = recording
        self.playback = playback
        self.result_frames = result_frames
        self.alignment: Optional[Alignment] = None

    @property
    def done(self) -> bool:
        return self.recording.done and self.playback.done

    def wait(self, timeout: Optional[float] = None) -> npt.NDArray[np.int32]:
        """Waits for both directions, stops them and returns the aligned
        capture (result_frames x input ports, int32)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        try:
            self.playback._wait_until_done(timeout)
            rest = None if deadline is None else max(0.0, deadline - time.monotonic())
            self.recording._wait_until_done(rest)
        except BaseException:
            self.stop()
            raise
        return self._aligned()

    def stop(self) -> "PlayRecording":
        self.playback.stop()
        self.recording.stop()
        return self

    def _aligned(self) -> npt.NDArray[np.int32]:
        self.stop()
        captured = self.recording._buffers
        shifts = self._frame_clock_shifts()
        if shifts is None:
            shifts = tuple(0 for _ in self.recording.ports)
            self.alignment = Alignment("start-order", shifts, self.MARGIN_FRAMES)
        else:
            self.alignment = Alignment("frame-clock", shifts, 0)
        result = np.zeros((self.result_frames, len(shifts)), dtype=np.int32)
        for column, shift in enumerate(shifts):
            source = captured[column, max(shift, 0):max(shift, 0) + self.result_frames]
            start = max(-shift, 0)
            stop = min(self.result_frames, start + len(source))
            result[start:stop, column] = source[:stop - start]
        return result

    def _frame_clock_shifts(self) -> Optional[Tuple[int, ...]]:
        """Per input port: how many captured samples precede the capture
        frame in which played sample 0 went out; None without frame clocks."""
        native = self.recording._native
        played = self.playback._clocks or ()
        captured = self.recording._clocks or ()
        if not native.has_health or not played or played[0] is None:
            return None
        if any(clock is None or clock.firstFrame < 0 for clock in captured):
            return None
        offset = _capture_minus_playback_frames(native)
        if offset is None:
            return None
        played_first = played[0].firstFrame
        return tuple(int(played_first + offset - clock.firstFrame) for clock in captured)  # type: ignore[union-attr]


def _capture_minus_playback_frames(native: Native, reads: int = 7) -> Optional[int]:
    """Capture frames minus playback frames: constant while both streams run
    off one clock.  A read can fall between the two directions' callbacks of
    one period, so several are taken and the most common difference wins."""
    differences: Dict[int, int] = {}
    for _ in range(reads):
        capture, playback = TxStreamHealth(size=_sizeof(TxStreamHealth)), TxStreamHealth(size=_sizeof(TxStreamHealth))
        if (native.GetStreamHealth(CAPTURE, capture) != 0
                or native.GetStreamHealth(PLAYBACK, playback) != 0):
            return None
        difference = int(capture.frames) - int(playback.frames)
        differences[difference] = differences.get(difference, 0) + 1
        time.sleep(0.0005)
    return max(differences, key=lambda d: differences[d])
