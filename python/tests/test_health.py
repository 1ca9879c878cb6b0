"""The streams' health figures and the ports' frame clocks through the
package, against the stand-in PortAudio."""

from __future__ import annotations

import numpy as np
import pytest
from standin import (INPUT_OVERFLOW, OUTPUT_UNDERFLOW, PLAY, PRIMING_OUTPUT, RECORD)

import txaudio

pytestmark = pytest.mark.standin


@pytest.fixture
def card(open_card):
    assert open_card.has_health
    return open_card


def test_a_library_without_health_figures_says_so(open_card, monkeypatch):
    monkeypatch.setattr(open_card._native, "optional", set())
    for read in (lambda: open_card.health, lambda: open_card.stalled("capture"),
                 lambda: open_card.port_clock("capture", 0)):
        with pytest.raises(txaudio.TxError, match="has no health figures"):
            read()


def test_health_counts_each_directions_blocks_frames_and_flags(card, standin):
    standin.inject_flags(RECORD, 1, INPUT_OVERFLOW)
    standin.inject_flags(PLAY, 0, PRIMING_OUTPUT | OUTPUT_UNDERFLOW)
    standin.run_capture(3, 512)
    standin.run_playback(2, 256)
    health = card.health
    assert health.capture == txaudio.StreamHealth(
        state="running", blocks=3, frames=1536, input_overflows=1, input_underflows=0,
        output_underflows=0, output_overflows=0, priming_outputs=0, stall_seconds=0.0)
    assert (health.playback.blocks, health.playback.frames) == (2, 512)
    assert (health.playback.output_underflows, health.playback.priming_outputs) == (1, 1)
    assert (health.capture.xruns, health.playback.xruns) == (1, 1)


def test_a_ports_frame_clock_places_its_samples(card, standin):
    standin.run_capture(2, 512)
    recording = card.start_record(ports=[3], frames=700)
    standin.run_capture(2, 512)
    recording.wait()
    clock = card.port_clock("capture", 3)
    assert (clock.first_frame, clock.end_frame, clock.samples) == (1024, 1724, 700)
    assert card.port_clock("capture", 4).end == "idle"
    with pytest.raises(txaudio.InvalidArgumentError):
        card.port_clock("sideways", 0)


def test_a_stalled_stream_is_noticed_by_the_library_well_before_the_timeout(standin, standin_dir):
    standin.use_threads(1.0)
    with txaudio.Card(rate=44100, library=standin_dir, stall_timeout=60.0) as card:
        standin.stall(RECORD)
        recording = card.start_record(10.0, ports=[0, 1])
        with pytest.raises(txaudio.StreamStalledError):
            recording.wait(timeout=5.0)
        assert recording.stopped
        assert card.stalled("capture") and not card.stalled("playback")
        assert card.health.capture.state == "stalled"
        playback = card.start_play(np.ones(4410, np.int32))
        playback.wait(timeout=5.0)
