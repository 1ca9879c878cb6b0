"""On the virtual card in signal mode (a channel-tagged ramp on every input,
every output logged), through the system's PortAudio and JACK: run inside
virtual-card.sh --mode signal with --card-session."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from cardlog import TOLERANCE, open_log, ramp_frame, signal_sample

import txaudio

pytestmark = pytest.mark.card

REPOSITORY = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def log():
    return open_log()


@pytest.fixture
def card(log):
    with txaudio.Card(rate=log.rate) as card:
        yield card


def test_the_card_is_the_virtual_card(card, log):
    assert (card.name, card.host_api) == ("USB VODevar 8x8", "JACK Audio Connection Kit")
    assert (card.input_channels, card.output_channels, card.rate) == \
        (log.captures, log.playbacks, log.rate)
    assert card.portaudio_version.startswith("PortAudio V19")


def test_record_every_input_follows_its_channels_ramp(card, log):
    data = card.record(0.5)
    frames = log.rate // 2
    assert data.shape == (frames, log.captures) and data.dtype == np.int32
    first = ramp_frame(data[0, 0])  # every port starts on the same frame
    for channel in range(log.captures):
        expected = signal_sample(channel, range(first, first + frames))
        worst = int(np.abs(data[:, channel].astype(np.int64) - expected).max())
        assert worst <= TOLERANCE, f"input {channel} is off the ramp by {worst}"


def play_samples(port: int, count: int) -> np.ndarray:
    """Never silence, the port in the top bits, alternating signs: a lost,
    repeated or misplaced sample cannot pass for another."""
    index = np.arange(count, dtype=np.int64)
    magnitude = (((port + 1) << 18) | (index & 0x3FFFF)) << 6
    return np.where(index % 2 == 0, magnitude, -magnitude).astype(np.int32)


def test_the_card_receives_exactly_what_was_played_and_silence_elsewhere(card, log):
    before = {port: log.port(port) for port in range(log.playbacks)}
    ports = [2, 6]
    data = np.stack([play_samples(port, 24000) for port in ports], axis=1)
    card.play(data, ports=ports)
    log.wait_periods(4)
    for port in range(log.playbacks):
        now = log.port(port)
        assert now["inexact"] == before[port]["inexact"], port
        moved = now["sounding"] - before[port]["sounding"]
        if port not in ports:
            assert moved == 0, f"output {port} was not silent"
            continue
        assert before[port]["sounding"] == 0, "another test played on this port"
        assert (moved, now["runs"]) == (24000, 1), f"output {port} broke up or lost samples"
        np.testing.assert_array_equal(now["kept"], data[:, ports.index(port)])


def test_floats_reach_the_card_scaled_to_full_scale(card, log):
    floats = np.array([0.5, -0.5, 0.25, -0.25, 2**-8, -(2**-8)] * 100, np.float64)
    card.play(floats, ports=5)
    log.wait_periods(4)
    # Each of these is a whole sample of at most 24 significant bits, which
    # JACK's floats carry exactly.
    expected = np.rint(floats * (2**31 - 1)).astype(np.int32)
    np.testing.assert_array_equal(log.port(5)["kept"], expected)


def test_info_describes_the_card(log):
    result = subprocess.run([sys.executable, "-m", "txaudio", "info"], capture_output=True,
                            text=True, timeout=60,
                            env=dict(os.environ, PYTHONPATH=str(REPOSITORY / "python")))
    assert result.returncode == 0, result.stderr
    assert "card:      USB VODevar 8x8 (device " in result.stdout
    assert f"inputs:    {log.captures}\n" in result.stdout
    assert f"rate:      {log.rate} Hz\n" in result.stdout
    assert "Tavrix" not in result.stdout, "the set-up text leaked"


def readme_example() -> str:
    text = (REPOSITORY / "README.md").read_text()
    match = re.search(r"<!-- python-first-use -->\n```python\n(.*?)```", text, re.S)
    assert match, "README.md has no marked first-use example"
    return match.group(1)


def test_the_readme_first_use_runs_on_the_card():
    code = readme_example()
    assert len(code.strip().splitlines()) <= 10
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=60, env=dict(os.environ, PYTHONPATH=str(REPOSITORY / "python")))
    assert result.returncode == 0, result.stderr
    print(result.stdout)
    assert result.stdout.startswith("<txaudio.Card 'USB VODevar 8x8' 8 in, 8 out, 48000 Hz>\n")
