"""The card session: :class:`Card`."""

from __future__ import annotations

import atexit
import ctypes
import logging
import math
import threading
from typing import Callable, List, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _native, health as _health, transfers
from ._stdout import capture_fd1
from .errors import (CardNotFoundError, InvalidArgumentError, LoadError, SessionError,
                     TxError)
from .ports import Ports, select_ports
from .samples import MAX_FRAMES, to_card_samples
from .transfers import CAPTURE, PLAYBACK, Alignment, PlayRecording, Playback, Recording

log = logging.getLogger("txaudio")

NO_CARD_LINE = "None Tavrix Card in this computer."
# The library takes the first device whose name contains one of these.
CARD_NAME_PATTERNS = (b"VODevar", b"TX4820")

# The library has one card session per process.
_open_lock = threading.Lock()
_open_card: Optional["Card"] = None


class Card:
    """A session on the sound card, from set-up to tear-down.

    Entering loads libtxaudio.so (see `library`), sets the sample rate if
    one is given, and sets the card up (both streams start); leaving stops
    every transfer and tears the card down, also on an exception or Ctrl-C.
    One Card may be open per process at a time.

    `library`: libtxaudio.so or its directory; else $TXAUDIO_LIBRARY, else
    the installed location.  `rate`: 44100, 48000, 88200, 96000 or 192000;
    by default the card's own default rate as PortAudio reports it, where
    the library accepts it (else the library's current rate, 44100 at
    first).  `verbose`: also
    let the library's set-up text through to standard output (it is always
    kept in ``setup_log`` and logged to the "txaudio" logger at INFO).
    `stall_timeout`: seconds without a moving sample after which a waiting
    transfer gives up with StreamStalledError.

    >>> import txaudio
    >>> with txaudio.Card(rate=48000) as card:
    ...     print(card.name, card.input_channels, card.output_channels, card.rate)
    USB VODevar 8x8 8 8 48000
    """

    def __init__(self, rate: Optional[float] = None, *, library: Optional[_native.PathLike] = None,
                 verbose: bool = False, stall_timeout: float = 2.0) -> None:
        self._requested_rate = rate
        self._library = library
        self.verbose = verbose
        self.stall_timeout = stall_timeout
        self._native: _native.Native = None  # type: ignore[assignment]
        self._open = False
        self.setup_log = ""
        self.name = ""
        self.host_api = ""
        self.device_index = -1
        self.input_channels = 0
        self.output_channels = 0
        self.rate: Union[int, float] = 0
        self.input_latency = 0.0
        self.output_latency = 0.0

    # ---- session ------------------------------------------------------------

    def __enter__(self) -> "Card":
        self.open()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def open(self) -> "Card":
        """Sets the card up (what entering the ``with`` block does)."""
        global _open_card
        with _open_lock:
            if _open_card is not None:
                raise SessionError("a Card is already open in this process; close it first")
            native = _native.load(self._library)
            self.setup_log = ""
            prepared = False
            try:
                self._native = native
                self._run_captured("LoadLibrary", native.LoadLibrary, LoadError)
                if self._requested_rate is None:
                    default, text = capture_fd1(lambda: _card_default_rate(native),
                                                echo=self.verbose)
                    self.setup_log += text
                    if default is not None:
                        native.SetSampleRate(default)  # kept as it was if not accepted
                else:
                    rate = self._requested_rate
                    if isinstance(rate, bool) or not isinstance(rate, (int, float)):
                        raise InvalidArgumentError(f"rate must be a number, not {rate!r}")
                    code = native.SetSampleRate(float(rate))
                    if code != 0:
                        raise TxError.from_code(code, f"SetSampleRate({rate})")
                rate = native.GetCurrentSampleRate()
                prepared = True
                self._run_captured("Prepare", native.Prepare)
                if NO_CARD_LINE in self.setup_log:
                    raise CardNotFoundError(setup_log=self.setup_log)
                self._describe(rate)
            except BaseException:
                if prepared:
                    capture_fd1(native.Finish, echo=self.verbose)
                raise
            self._open = True
            _open_card = self
        return self

    def close(self) -> None:
        """Stops every transfer and tears the card down.  Idempotent."""
        global _open_card
        with _open_lock:
            if not self._open:
                return
            try:
                for direction in (PLAYBACK, CAPTURE):
                    transfer = transfers.held(direction)
                    if transfer is not None:
                        transfer.stop()
            finally:
                # Finish detaches every port whatever happened above.
                capture_fd1(self._native.Finish, echo=self.verbose)
                with transfers._held_lock:
                    transfers._held[CAPTURE] = transfers._held[PLAYBACK] = None
                self._open = False
                _open_card = None

    @property
    def is_open(self) -> bool:
        return self._open

    def _run_captured(self, name: str, call: Callable[[], int],
                      error_kind: Optional[type] = None) -> None:
        code, text = capture_fd1(call, echo=self.verbose)
        self.setup_log += text
        for line in text.splitlines():
            line = line.strip("\r")
            if line.strip():
                log.info("%s", line)
        if code != 0:
            error = TxError.from_code(code, name)
            if error_kind is LoadError:
                reason = self._native.last_load_error()
                if reason:
                    error = LoadError(f"{error}: {reason}")
            raise error

    def _describe(self, rate: float) -> None:
        native = self._native
        self.input_channels = int(native.GetInputChannelCount())
        self.output_channels = int(native.GetOutputChannelCount())
        self.rate = int(rate) if float(rate).is_integer() else rate
        self.device_index = int(native.idTavrixCard.value)
        info = native.deviceInfo.contents if native.deviceInfo else None
        if info is not None:
            self.name = (info.name or b"").decode(errors="replace")
            self.input_latency = float(info.defaultLowInputLatency)
            self.output_latency = float(info.defaultLowOutputLatency)
            get_host_api = native.entry("TX_Pa_GetHostApiInfo",
                                        ctypes.POINTER(_native.PaHostApiInfo), ctypes.c_int)
            api = get_host_api(info.hostApi) if get_host_api is not None else None
            if api:
                self.host_api = (api.contents.name or b"").decode(errors="replace")

    def _require_open(self) -> _native.Native:
        if not self._open:
            raise SessionError("the card is not open: use `with Card() as card:` or card.open()")
        return self._native

    @property
    def library_path(self) -> str:
        """The libtxaudio.so this card runs on."""
        return self._native.path if self._native is not None else ""

    @property
    def portaudio_version(self) -> str:
        """PortAudio's version text, as the set-up reported it."""
        for line in self.setup_log.splitlines():
            if line.startswith("Version text: '"):
                return line[len("Version text: '"):].rstrip("'\r")
        return ""

    def __repr__(self) -> str:
        if not self._open:
            return "<txaudio.Card closed>"
        return (f"<txaudio.Card {self.name!r} {self.input_channels} in, "
                f"{self.output_channels} out, {self.rate} Hz>")

    # ---- capture ------------------------------------------------------------

    def _frames(self, seconds: Optional[float], frames: Optional[int]) -> int:
        if (seconds is None) == (frames is None):
            raise InvalidArgumentError("give either seconds or frames")
        if frames is None:
            if isinstance(seconds, bool) or not isinstance(seconds, (int, float)) \
                    or not math.isfinite(seconds):
                raise InvalidArgumentError(f"seconds must be a finite number, not {seconds!r}")
            frames = round(seconds * self.rate)
        if isinstance(frames, bool) or not isinstance(frames, (int, np.integer)) \
                or not 1 <= frames <= MAX_FRAMES:
            raise InvalidArgumentError(
                f"a transfer needs 1..{MAX_FRAMES} frames, not {frames!r}")
        return int(frames)

    def _launch(self, *started: transfers.Transfer, blocking: bool) -> None:
        """Arms the transfers, then starts them in the order given, as one
        step for other threads.  Any exception on the way (KeyboardInterrupt
        too) stops every one of them before it goes on.  A blocking call's
        transfers are marked as its thread's, so that an interrupt before its
        wait begins stops them too (transfers.abandon_blocking)."""
        with transfers._held_lock:
            try:
                for transfer in started:
                    if blocking:
                        transfer._blocking_thread = threading.get_ident()
                    transfer._arm()
                for transfer in started:
                    transfer._start()
            except BaseException:
                for transfer in reversed(started):
                    transfer.stop()
                raise

    def start_record(self, seconds: Optional[float] = None, ports: Ports = None, *,
                     frames: Optional[int] = None) -> Recording:
        """Starts capturing `seconds` (or exactly `frames`) on `ports` (None:
        every input; an int, a range, or a list of ints and ranges) and
        returns at once.  ``.wait()`` returns the samples; ``.stop()`` ends
        early.  Until then the direction is busy.

        >>> with Card(rate=48000) as card:
        ...     recording = card.start_record(0.5, ports=range(4))
        ...     data = recording.wait()
        >>> data.shape
        (24000, 4)
        """
        return self._start_record(seconds, ports, frames, blocking=False)

    def _start_record(self, seconds: Optional[float], ports: Ports, frames: Optional[int],
                      blocking: bool) -> Recording:
        self._require_open()
        selected = select_ports(ports, self.input_channels, "capture")
        count = self._frames(seconds, frames)
        buffers = np.zeros((len(selected), count), dtype=np.int32)
        recording = Recording(self, CAPTURE, selected, buffers)
        self._launch(recording, blocking=blocking)
        return recording

    def record(self, seconds: Optional[float] = None, ports: Ports = None, *,
               frames: Optional[int] = None) -> npt.NDArray[np.int32]:
        """Records `seconds` (or exactly `frames`) from `ports` (default:
        every input) and returns them as int32, frames x ports (a view with
        the ports in columns).  All ports start on the same frame.  Ctrl-C
        stops the capture before KeyboardInterrupt goes on.

        >>> with Card(rate=48000) as card:
        ...     data = card.record(0.5, ports=[0, 3])
        >>> data.shape, data.dtype
        ((24000, 2), dtype('int32'))
        """
        try:
            return self._start_record(seconds, ports, frames, blocking=True).wait()
        except BaseException:
            transfers.abandon_blocking(CAPTURE)
            raise

    # ---- playback -----------------------------------------------------------

    def _prepare_play(self, data: npt.ArrayLike, ports: Ports) -> Tuple[List[int], npt.NDArray[np.int32]]:
        samples = to_card_samples(data)
        columns = samples.shape[1]
        if ports is None:
            ports = range(columns)
        selected = select_ports(ports, self.output_channels, "playback")
        if len(selected) != columns:
            raise InvalidArgumentError(
                f"{columns} channel(s) of samples for {len(selected)} port(s) {selected}")
        return selected, np.ascontiguousarray(samples.T)

    def start_play(self, data: npt.ArrayLike, ports: Ports = None) -> Playback:
        """Like ``play(data, ports, wait=False)``."""
        return self._start_play(data, ports, blocking=False)

    def _start_play(self, data: npt.ArrayLike, ports: Ports, blocking: bool) -> Playback:
        self._require_open()
        selected, buffers = self._prepare_play(data, ports)
        playback = Playback(self, PLAYBACK, selected, buffers)
        self._launch(playback, blocking=blocking)
        return playback

    def play(self, data: npt.ArrayLike, ports: Ports = None, wait: bool = True) -> Optional[Playback]:
        """Plays `data` on `ports`; every other output plays silence.

        `data`: 1-D (one port) or frames x ports; int32 samples as they are,
        or floats in -1.0..1.0, which are clipped to that range and scaled by
        2**31 - 1.  Other dtypes are refused (SampleTypeError).  `ports`:
        default 0..columns-1.  The samples are copied, so `data` may change
        afterwards.  With ``wait=False`` returns the :class:`Playback` at
        once (``.wait()``, ``.stop()``); else returns None when every port
        has played all its samples.

        >>> import numpy as np
        >>> tone = 0.5 * np.sin(2 * np.pi * 1000 * np.arange(48000) / 48000)
        >>> with Card(rate=48000) as card:
        ...     card.play(tone, ports=2)
        """
        if not wait:
            return self.start_play(data, ports)
        try:
            self._start_play(data, ports, blocking=True).wait()
        except BaseException:
            transfers.abandon_blocking(PLAYBACK)
            raise
        return None

    # ---- both ---------------------------------------------------------------

    def start_playrec(self, data: npt.ArrayLike, out_ports: Ports = None, in_ports: Ports = None,
                      extra_seconds: float = 0.5) -> PlayRecording:
        """Starts playing `data` on `out_ports` and recording `in_ports`
        (default: every input) together; see :meth:`playrec`."""
        return self._start_playrec(data, out_ports, in_ports, extra_seconds, blocking=False)

    def _start_playrec(self, data: npt.ArrayLike, out_ports: Ports, in_ports: Ports,
                       extra_seconds: float, blocking: bool) -> PlayRecording:
        self._require_open()
        selected_out, play_buffers = self._prepare_play(data, out_ports)
        selected_in = select_ports(in_ports, self.input_channels, "capture")
        if isinstance(extra_seconds, bool) or not isinstance(extra_seconds, (int, float)) \
                or not 0 <= extra_seconds <= 100:
            raise InvalidArgumentError(f"extra_seconds must be 0..100, not {extra_seconds!r}")
        result_frames = play_buffers.shape[1] + round(extra_seconds * self.rate)
        record_frames = self._frames(None, result_frames + PlayRecording.MARGIN_FRAMES)
        record_buffers = np.zeros((len(selected_in), record_frames), dtype=np.int32)
        recording = Recording(self, CAPTURE, selected_in, record_buffers)
        playback = Playback(self, PLAYBACK, selected_out, play_buffers)
        # Capture first: its first frame is at or before playback's.
        self._launch(recording, playback, blocking=blocking)
        return PlayRecording(recording, playback, result_frames)

    def playrec(self, data: npt.ArrayLike, out_ports: Ports = None, in_ports: Ports = None,
                extra_seconds: float = 0.5) -> npt.NDArray[np.int32]:
        """Plays `data` on `out_ports` while recording `in_ports`; returns
        the recording, frames x in_ports int32, as long as `data` plus
        `extra_seconds`.

        Where the library has frame clocks (``card.has_health``), row k is
        the input captured in the card frame in which played sample k went
        out, so a signal fed straight back shows at the path's own round-trip
        latency, the same every time.  Without them, row 0 is the first frame
        captured; capture starts just before playback, in the same block or
        an earlier one, so the played signal shows at the round trip plus
        0..4 blocks (whole 512-frame blocks) that vary from call to call.
        ``card.last_alignment`` says which applied.

        >>> import numpy as np
        >>> pulse = np.zeros(4800, np.int32); pulse[0] = 1 << 24
        >>> with Card(rate=48000) as card:  # doctest: +SKIP
        ...     back = card.playrec(pulse, out_ports=0, in_ports=0, extra_seconds=0.1)
        ...     print(int(np.argmax(np.abs(back[:, 0]))), card.last_alignment.method)
        1024 frame-clock
        """
        try:
            pair = self._start_playrec(data, out_ports, in_ports, extra_seconds, blocking=True)
            result = pair.wait()
            self.last_alignment = pair.alignment
            return result
        except BaseException:
            transfers.abandon_blocking(PLAYBACK)
            transfers.abandon_blocking(CAPTURE)
            raise

    last_alignment: Optional[Alignment] = None

    # ---- health -------------------------------------------------------------

    @property
    def has_health(self) -> bool:
        """Whether the library has health figures and frame clocks."""
        return self._native is not None and self._native.has_health

    @property
    def health(self) -> _health.Health:
        """Both streams' health figures (a TxError where the library has
        none)."""
        native = self._require_open()
        return _health.Health(_health.stream_health(native, CAPTURE),
                              _health.stream_health(native, PLAYBACK))

    def port_clock(self, direction: str, port: int) -> _health.PortClock:
        """A port's frame clock; `direction` is "capture" or "playback"."""
        native = self._require_open()
        return _health.port_clock(native, _direction(direction), port)

    def stalled(self, direction: str) -> bool:
        """True while the direction's stream is open but delivers no blocks."""
        native = self._require_open()
        _health.require_health(native)
        return bool(native.IsStreamStalled(_direction(direction)))


def _card_default_rate(native: _native.Native) -> Optional[float]:
    """The card's default rate, asked of PortAudio (through the library's
    bound entry points) in a PortAudio session of its own before set-up;
    None where there is no card or PortAudio fails."""
    initialize = native.entry("TX_Pa_Initialize", ctypes.c_int)
    terminate = native.entry("TX_Pa_Terminate", ctypes.c_int)
    count = native.entry("TX_Pa_GetDeviceCount", ctypes.c_int)
    device = native.entry("TX_Pa_GetDeviceInfo", ctypes.POINTER(_native.PaDeviceInfo),
                          ctypes.c_int)
    if initialize is None or terminate is None or count is None or device is None:
        return None
    if initialize() != 0:
        return None
    try:
        for index in range(max(count(), 0)):
            info = device(index)
            name = info.contents.name if info else None
            if name and any(pattern in name for pattern in CARD_NAME_PATTERNS):
                return float(info.contents.defaultSampleRate)
        return None
    finally:
        terminate()


def _direction(name: str) -> int:
    directions = {"capture": CAPTURE, "playback": PLAYBACK}
    if name not in directions:
        raise InvalidArgumentError(f"direction is 'capture' or 'playback', not {name!r}")
    return directions[name]


def open_card() -> Optional[Card]:
    """The Card open in this process, if any."""
    return _open_card


@atexit.register
def _close_at_exit() -> None:
    # The audio threads must stop before the interpreter frees the arrays.
    card = _open_card
    if card is not None:
        card.close()

