"""txaudio: record and play a multichannel sound card channel by channel,
with numpy arrays, through libtxaudio.so.

>>> import txaudio
>>> with txaudio.Card(rate=48000) as card:
...     data = card.record(1.0, ports=range(8))   # (48000, 8) int32
...     card.play(data[:, 0], ports=0)            # plays what input 0 heard
"""

from .card import Card, open_card
from .errors import (AlreadyAllocatedError, BackendInitError, CardNotFoundError,
                     DeviceCountError, InvalidArgumentError, LibraryNotFoundError, LoadError,
                     OutOfMemoryError, PortBusyError, SampleRateError, SampleTypeError,
                     SessionError, StreamError, StreamStalledError, TxError)
from .health import Health, PortClock, StreamHealth
from .transfers import Alignment, Playback, PlayRecording, Recording

__version__ = "0.1.0"

__all__ = [
    "Card", "open_card", "Recording", "Playback", "PlayRecording", "Alignment",
    "Health", "StreamHealth", "PortClock",
    "TxError", "BackendInitError", "DeviceCountError", "SampleRateError", "OutOfMemoryError",
    "StreamError", "InvalidArgumentError", "SampleTypeError", "PortBusyError", "LoadError",
    "AlreadyAllocatedError", "LibraryNotFoundError", "CardNotFoundError", "SessionError",
    "StreamStalledError",
]
