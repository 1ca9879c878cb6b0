"""record, play and playrec against the stand-in PortAudio, blocks driven
from the test so that every sample is known: contents exact, bad arguments
refused without touching the card, one transfer per direction."""

from __future__ import annotations

import numpy as np
import pytest
from standin import signal

import txaudio

pytestmark = pytest.mark.standin


def held_pointers(card: txaudio.Card) -> list:
    """Every port, of both directions, on which the library holds a buffer."""
    native = card._native
    return [(name, port) for name, table in (("capture", native.inputPortTotal),
                                             ("playback", native.outputPortTotal))
            for port in range(32) if table.ports[port].buffer]


@pytest.mark.parametrize("frames, ports, block", [
    (1000, [0, 3, 7], 512),      # ends inside a block
    (1536, range(8), 512),       # ends on a block boundary, every input
    (1, 5, 100),                 # one sample
    (777, [range(6, 8), 1], 64), # ranges and ints mixed, in the order given
])
def test_record_returns_each_ports_samples_in_its_column(open_card, standin, frames, ports, block):
    recording = open_card.start_record(ports=ports, frames=frames)
    standin.run_capture(-(-frames // block) + 1, block)
    data = recording.wait()
    expected_ports = txaudio.ports.select_ports(ports, 8)
    assert data.shape == (frames, len(expected_ports)) and data.dtype == np.int32
    for column, port in enumerate(expected_ports):
        np.testing.assert_array_equal(data[:, column], signal(port, range(frames)), f"port {port}")
    assert held_pointers(open_card) == []


def test_record_by_seconds_counts_frames_at_the_cards_rate(standin, standin_dir):
    with txaudio.Card(rate=48000, library=standin_dir) as card:
        recording = card.start_record(0.25, ports=0)
        assert recording.frames == 12000
        standin.run_capture(24)
        assert recording.wait().shape == (12000, 1)


def test_stopping_early_returns_what_was_captured(open_card, standin):
    recording = open_card.start_record(ports=[2, 4], frames=10000)
    standin.run_capture(2, 512)
    with pytest.raises(TimeoutError):
        recording.wait(timeout=0.05)
    assert not recording.stopped, "a wait that timed out stopped the capture"
    data = recording.stop().data
    assert data.shape == (1024, 2)
    np.testing.assert_array_equal(data[:, 1], signal(4, range(1024)))
    assert held_pointers(open_card) == []


def test_play_puts_each_column_on_its_port_and_silence_elsewhere(standin, standin_dir):
    standin.keep_playback(4096)
    data = np.stack([np.arange(1, 1301, dtype=np.int32) * 1000,
                     -np.arange(1, 1301, dtype=np.int32)], axis=1)
    with txaudio.Card(library=standin_dir) as card:
        playback = card.play(data, ports=[4, 1], wait=False)
        data[:] = 0  # the caller's array is copied: changing it now changes nothing
        standin.run_playback(4, 512)
        playback.wait()
        assert held_pointers(card) == []
        played = {channel: standin.played(channel) for channel in range(8)}
    np.testing.assert_array_equal(played[4][:1300], np.arange(1, 1301) * 1000)
    np.testing.assert_array_equal(played[1][:1300], -np.arange(1, 1301))
    for channel, samples in played.items():
        tail = samples if channel not in (1, 4) else samples[1300:]
        assert not tail.any(), f"channel {channel} was not silent"


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_play_scales_and_clips_floats(standin, standin_dir, dtype):
    standin.keep_playback(512)
    floats = np.array([-7.0, -1.0, -0.5, 0.0, 2**-31, 0.25, 1.0, 1.5], dtype=dtype)
    with txaudio.Card(library=standin_dir) as card:
        playback = card.play(floats, wait=False)
        standin.run_playback(1, 512)
        playback.wait()
        played = standin.played(0)[:len(floats)]
    full = 2**31 - 1
    assert played.tolist() == [-full, -full, round(-0.5 * full), 0, 1, round(0.25 * full),
                               full, full]


BAD_RECORDS = [
    (dict(ports=8), txaudio.InvalidArgumentError),          # past the card's 8 inputs
    (dict(ports=-1), txaudio.InvalidArgumentError),
    (dict(ports=[0, 0]), txaudio.InvalidArgumentError),
    (dict(ports=[]), txaudio.InvalidArgumentError),
    (dict(ports="0"), txaudio.InvalidArgumentError),
    (dict(ports=[1.0]), txaudio.InvalidArgumentError),
    (dict(seconds=0.0), txaudio.InvalidArgumentError),
    (dict(seconds=float("nan")), txaudio.InvalidArgumentError),
    (dict(seconds=-1.0), txaudio.InvalidArgumentError),
    (dict(frames=2**29), txaudio.InvalidArgumentError),      # more bytes than a port takes
    (dict(seconds=1.0, frames=10), txaudio.InvalidArgumentError),
]

BAD_PLAYS = [
    (dict(data=np.zeros(10, np.int16)), txaudio.SampleTypeError),
    (dict(data=np.zeros(10, np.int64)), txaudio.SampleTypeError),
    (dict(data=np.zeros(10, np.complex64)), txaudio.SampleTypeError),
    (dict(data=np.zeros(10, bool)), txaudio.SampleTypeError),
    (dict(data=[1, 2, 3]), txaudio.SampleTypeError),          # Python ints become int64
    (dict(data=np.zeros((10, 2, 2), np.int32)), txaudio.InvalidArgumentError),
    (dict(data=np.zeros(0, np.int32)), txaudio.InvalidArgumentError),
    (dict(data=np.zeros((10, 0), np.int32)), txaudio.InvalidArgumentError),
    (dict(data=np.array([0.0, np.nan])), txaudio.InvalidArgumentError),
    (dict(data=np.zeros((10, 2), np.int32), ports=3), txaudio.InvalidArgumentError),
    (dict(data=np.zeros((10, 9), np.int32)), txaudio.InvalidArgumentError),  # 9 columns, 8 outputs
    (dict(data=np.zeros(10, np.int32), ports=8), txaudio.InvalidArgumentError),
]


@pytest.mark.parametrize("call, arguments, kind", [
    *[("start_record", a, k) for a, k in BAD_RECORDS],
    *[("start_play", a, k) for a, k in BAD_PLAYS],
    *[("start_playrec", {"out_ports" if key == "ports" else key: value
                         for key, value in a.items()}, k) for a, k in BAD_PLAYS],
    ("start_playrec", dict(data=np.zeros(10, np.int32), in_ports=8), txaudio.InvalidArgumentError),
    ("start_playrec", dict(data=np.zeros(10, np.int32), extra_seconds=-1), txaudio.InvalidArgumentError),
])
def test_bad_arguments_are_refused_and_leave_both_directions_free(open_card, standin, call,
                                                                  arguments, kind):
    arguments = dict(arguments)
    if call == "start_record" and not {"seconds", "frames"} & arguments.keys():
        arguments["frames"] = 100
    with pytest.raises(kind) as caught:
        getattr(open_card, call)(**arguments)
    assert isinstance(caught.value, ValueError)
    assert held_pointers(open_card) == []
    recording = open_card.start_record(ports=0, frames=10)
    playback = open_card.start_play(np.ones(10, np.int32), ports=0)
    standin.run_capture(1)
    standin.run_playback(1)
    assert recording.wait().shape == (10, 1)
    playback.wait()


def test_one_transfer_per_direction(open_card, standin):
    first = open_card.start_record(ports=0, frames=2000)
    with pytest.raises(txaudio.PortBusyError):
        open_card.start_record(ports=1, frames=100)
    with pytest.raises(txaudio.PortBusyError):
        open_card.start_playrec(np.ones(10, np.int32))
    standin.run_capture(4)
    # Finished but never waited for: the next transfer takes its place.
    assert first.done and not first.stopped
    second = open_card.start_record(ports=1, frames=100)
    assert first.stopped
    np.testing.assert_array_equal(first.data[:, 0], signal(0, range(2000)))
    standin.run_capture(1)
    np.testing.assert_array_equal(second.wait()[:, 0], signal(1, range(2048, 2148)))


def test_a_stream_that_delivers_nothing_is_reported_and_stopped(standin, standin_dir):
    with txaudio.Card(library=standin_dir, stall_timeout=0.2) as card:  # nobody drives the blocks
        with pytest.raises(txaudio.StreamStalledError):
            card.record(frames=100)
        with pytest.raises(txaudio.StreamStalledError):
            card.play(np.ones(100, np.int32))
        assert held_pointers(card) == []


def start_capture_a_block_before_playback(card: txaudio.Card, standin, monkeypatch) -> None:
    """Makes one card period (a capture and a playback block) fall between
    StartCapture and StartPlayback, as it can on a real card."""
    start_playback = card._native.StartPlayback

    def late_start() -> None:
        standin.run_capture(1)
        standin.run_playback(1)
        start_playback()
    monkeypatch.setattr(card._native, "StartPlayback", late_start)


@pytest.mark.parametrize("late", [False, True], ids=["same-period", "period-between-starts"])
@pytest.mark.parametrize("clocks", [True, False], ids=["frame-clock", "start-order"])
def test_playrec_aligns_the_capture_to_the_played_samples(open_card, standin, monkeypatch, late,
                                                          clocks):
    if not clocks:  # as with a library without the health extension
        monkeypatch.setattr(open_card._native, "optional", set())
    # The card's periods before the transfer: capture is 3 blocks ahead.
    standin.run_capture(4)
    standin.run_playback(1)
    if late:
        start_capture_a_block_before_playback(open_card, standin, monkeypatch)
    pair = open_card.start_playrec(np.ones(1000, np.int32), out_ports=0, in_ports=[1, 6],
                                   extra_seconds=0.01)
    assert pair.result_frames == 1000 + 441
    while not pair.done:
        standin.run_capture(1)
        standin.run_playback(1)
    data = pair.wait()
    first_captured = 4 * 512
    if clocks:
        # Row k: the capture frame in which played sample k went out.
        shift = 512 if late else 0
        assert pair.alignment == txaudio.Alignment("frame-clock", (shift, shift), 0)
    else:
        # Row 0: the first frame captured, whenever playback began.
        shift = 0
        assert pair.alignment == txaudio.Alignment("start-order", (0, 0), 2048)
    for column, port in enumerate([1, 6]):
        expected = signal(port, range(first_captured + shift, first_captured + shift + 1441))
        np.testing.assert_array_equal(data[:, column], expected)
    assert held_pointers(open_card) == []


def test_a_transfer_is_a_context_manager_that_stops_it(open_card, standin):
    with open_card.start_record(ports=0, frames=5000) as recording:
        standin.run_capture(1)
    assert recording.stopped and recording.data.shape == (512, 1)
    assert held_pointers(open_card) == []
    assert repr(recording) == "<Recording capture ports=[0] frames=5000 stopped>"

