"""The library writes into (capture) and reads from (playback) the arrays the
package hands it, from its audio threads, until the direction is stopped.
These tests interrupt transfers at their worst moments, drop every reference
and end the interpreter mid-transfer, and check that the library is left
holding no pointer into memory Python may free.  Run also under
AddressSanitizer (the asan build's python.memory test), where a callback
touching a freed array aborts the run."""

from __future__ import annotations

import ctypes
import gc
import os
import signal
import subprocess
import sys
import threading
import time
import weakref
from pathlib import Path

import numpy as np
import pytest
from standin import signal as standin_signal
from test_transfers import held_pointers

import txaudio
from txaudio import transfers

pytestmark = pytest.mark.standin


def interrupt_after(native, name: str, call: int, monkeypatch) -> None:
    """The `call`-th call of the library function `name` does its work, then
    KeyboardInterrupt arrives: the library has taken the buffer (or started)
    but the package has not yet seen the call return."""
    real = getattr(native, name)
    calls = [0]

    def interrupted(*arguments):
        result = real(*arguments)
        calls[0] += 1
        if calls[0] == call:
            raise KeyboardInterrupt
        return result
    monkeypatch.setattr(native, name, interrupted)


SAMPLES = np.arange(1, 2001, dtype=np.int32)

TRANSFERS = {
    "record": lambda card: card.record(frames=2000, ports=[0, 1, 2]),
    "play": lambda card: card.play(np.stack([SAMPLES] * 3, axis=1), ports=[0, 1, 2]),
    "playrec": lambda card: card.playrec(SAMPLES, out_ports=0, in_ports=[0, 1]),
}


@pytest.mark.parametrize("transfer, function, call", [
    ("record", "SetCaptureBuffer", 1),   # one of three ports registered
    ("record", "SetCaptureBuffer", 3),   # all registered, not started
    ("record", "StartCapture", 1),
    ("play", "SetPlayBuffer", 2),
    ("play", "StartPlayback", 1),
    ("playrec", "SetCaptureBuffer", 2),  # capture armed, playback not yet
    ("playrec", "SetPlayBuffer", 1),
    ("playrec", "StartCapture", 1),      # capture running, playback armed only
    ("playrec", "StartPlayback", 1),
])
def test_an_interrupt_at_any_step_leaves_the_library_holding_nothing(
        open_card, standin, monkeypatch, transfer, function, call):
    standin.keep_playback(0)
    interrupt_after(open_card._native, function, call, monkeypatch)
    with pytest.raises(KeyboardInterrupt):
        TRANSFERS[transfer](open_card)
    assert held_pointers(open_card) == []
    assert transfers.held(transfers.CAPTURE) is None and transfers.held(transfers.PLAYBACK) is None
    standin.run_capture(2)
    standin.run_playback(2)
    monkeypatch.undo()
    # Both directions are free again, and a port armed by the interrupted
    # transfer does not play or capture with the next one.
    recording = open_card.start_record(ports=4, frames=100)
    standin.run_capture(1)
    np.testing.assert_array_equal(recording.wait()[:, 0], standin_signal(4, range(1024, 1124)))


def test_an_interrupted_playback_that_never_started_plays_nothing(standin, standin_dir, monkeypatch):
    standin.keep_playback(2048)
    with txaudio.Card(rate=44100, library=standin_dir) as card:
        interrupt_after(card._native, "SetPlayBuffer", 2, monkeypatch)
        with pytest.raises(KeyboardInterrupt):
            card.play(np.stack([SAMPLES] * 3, axis=1), ports=[0, 1, 2])
        standin.run_playback(4)
        assert not any(standin.played(channel).any() for channel in range(8))


@pytest.fixture
def threaded_card(standin, standin_dir):
    """The stand-in's streams each on a thread, 20 times faster than the
    card: the callbacks write while the test's thread runs."""
    standin.use_threads(20.0)
    with txaudio.Card(rate=44100, library=standin_dir, stall_timeout=5.0) as card:
        yield card


def churn_memory(seconds: float) -> None:
    """Allocates and fills arrays while the callbacks run, and checks they
    keep their contents: a callback writing into freed memory that was reused
    shows here (and under AddressSanitizer, at the write itself)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        arrays = [np.full(size, 0x11223344, dtype=np.int32) for size in (100, 2000, 44100, 300000)]
        time.sleep(0.01)
        for array in arrays:
            assert (array == 0x11223344).all(), "memory changed under Python's feet"


@pytest.mark.parametrize("wait", [
    lambda card: card.record(60.0),
    lambda card: card.start_record(60.0, ports=[1, 2]).wait(),
    lambda card: card.play(np.ones((60 * 44100, 2), np.float32), ports=[1, 2]),
    lambda card: card.start_playrec(np.ones(60 * 44100, np.int32)).wait(),
], ids=["record", "start_record-wait", "play", "start_playrec-wait"])
def test_ctrl_c_while_waiting_stops_the_transfer_before_the_arrays_go(threaded_card, wait):
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            wait(threaded_card)
    finally:
        timer.cancel()
    assert held_pointers(threaded_card) == []
    gc.collect()
    churn_memory(0.5)
    assert threaded_card.record(0.1, ports=0).shape == (4410, 1)


@pytest.mark.parametrize("start", [
    lambda card: card.start_record(60.0, ports=[0, 5]),
    lambda card: card.start_play(np.ones((60 * 44100, 2), np.int32), ports=[3, 7]),
])
def test_an_array_handed_to_the_library_lives_until_its_direction_stops(threaded_card, start):
    transfer = start(threaded_card)
    buffers = weakref.ref(transfer._buffers)
    addresses = {transfer._buffers[row].ctypes.data for row in range(2)}
    del transfer
    gc.collect()
    assert buffers() is not None, "an array the library writes into was freed"
    held = {ctypes_address(pointer) for _, pointer in held_buffer_pointers(threaded_card)}
    assert held == addresses
    churn_memory(0.3)

    threaded_card.close()
    gc.collect()
    assert buffers() is None, "the array outlived the transfer"
    assert held_pointers(threaded_card) == []


def held_buffer_pointers(card):
    native = card._native
    return [(port, table.ports[port].buffer)
            for table in (native.inputPortTotal, native.outputPortTotal)
            for port in range(32) if table.ports[port].buffer]


def ctypes_address(pointer) -> int:
    return ctypes.cast(pointer, ctypes.c_void_p).value


EXIT_MID_TRANSFER = """
import sys, numpy as np
from standin import Standin, device
import txaudio
standin = Standin(sys.argv[1])
standin.set_devices([device("USB VODevar 8x8")])
standin.use_threads(20.0)
card = txaudio.Card(library=sys.argv[1]).open()
card.start_record(60.0)
card.start_play(np.ones(60 * 44100, np.int32))
print("leaving", flush=True)
"""


def test_the_interpreter_can_exit_in_the_middle_of_a_transfer(standin_dir):
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(Path(txaudio.__file__).resolve().parents[1]), str(Path(__file__).resolve().parent)]))
    child = subprocess.run([sys.executable, "-c", EXIT_MID_TRANSFER, standin_dir],
                           capture_output=True, env=environment, timeout=60)
    assert child.returncode == 0, child.stderr.decode()
    assert child.stdout.decode().endswith("leaving\n")
