"""Card set-up and tear-down against the stand-in PortAudio: each failure
becomes its exception and leaves no card session behind, the card's
description, and the set-up text kept off the caller's standard output."""

from __future__ import annotations

import json
import logging
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from standin import (FAIL_GET_DEVICE_COUNT, FAIL_INITIALIZE, FAIL_OPEN_PLAY, FAIL_OPEN_RECORD,
                     FAIL_START_PLAY, FAIL_START_RECORD, device)

import txaudio

pytestmark = pytest.mark.standin

PACKAGE_ROOT = Path(txaudio.__file__).resolve().parents[1]
TESTS = Path(__file__).resolve().parent
PA_INTERNAL_ERROR = -9986  # any PortAudio error will do


@pytest.mark.parametrize("script, kind, written", [
    pytest.param(lambda s: s.set_devices([]), txaudio.CardNotFoundError,
                 "Totoal number of audio devices in this computer is 0.", id="no-devices"),
    pytest.param(lambda s: s.set_devices([device("txaudio vodevar 8x8")]), txaudio.CardNotFoundError,
                 "None Tavrix Card in this computer.", id="name-in-lower-case"),
    pytest.param(lambda s: s.fail(FAIL_INITIALIZE, PA_INTERNAL_ERROR), txaudio.BackendInitError,
                 "ERROR: TX_Pa_Initialize returned 0x", id="initialise-fails"),
    pytest.param(lambda s: s.fail(FAIL_GET_DEVICE_COUNT, PA_INTERNAL_ERROR), txaudio.DeviceCountError,
                 "ERROR: TX_Pa_GetDeviceCount returned 0x", id="device-count-fails"),
    pytest.param(lambda s: s.fail(FAIL_OPEN_RECORD, PA_INTERNAL_ERROR), txaudio.StreamError,
                 "TX_Pa_OpenStream Record error.", id="capture-open-fails"),
    pytest.param(lambda s: s.fail(FAIL_START_RECORD, PA_INTERNAL_ERROR), txaudio.StreamError,
                 "TX_Pa_StartStream Record error", id="capture-start-fails"),
    pytest.param(lambda s: s.fail(FAIL_OPEN_PLAY, PA_INTERNAL_ERROR), txaudio.StreamError,
                 "TX_Pa_OpenStream Play error.", id="playback-open-fails"),
    pytest.param(lambda s: s.fail(FAIL_START_PLAY, PA_INTERNAL_ERROR), txaudio.StreamError,
                 "TX_Pa_StartStream Play error.", id="playback-start-fails"),
])
def test_a_failed_setup_raises_its_error_and_tears_down(standin, standin_dir, script, kind, written):
    script(standin)
    card = txaudio.Card(library=standin_dir)
    with pytest.raises(kind) as caught:
        card.open()
    assert type(caught.value) is kind
    assert caught.value.code == kind.code
    assert written in card.setup_log
    assert not card.is_open and txaudio.open_card() is None
    assert standin.initialize_depth() == 0, "PortAudio left initialised"

    standin.reset()
    standin.set_devices([device("USB VODevar 8x8")])
    with txaudio.Card(library=standin_dir) as again:
        assert again.input_channels == 8


def test_card_not_found_keeps_the_setup_text(standin, standin_dir):
    standin.set_devices([device("HDA Intel")])
    with pytest.raises(txaudio.CardNotFoundError) as caught:
        txaudio.Card(library=standin_dir).open()
    assert "None Tavrix Card in this computer." in caught.value.setup_log
    assert "*VODevar*" in str(caught.value)


@pytest.mark.parametrize("rate, kind", [
    (22050, txaudio.SampleRateError),
    (0.0, txaudio.SampleRateError),
    (44100.000001, txaudio.SampleRateError),
    ("48000", txaudio.InvalidArgumentError),
    (True, txaudio.InvalidArgumentError),
])
def test_a_bad_rate_is_refused_before_the_card_is_set_up(standin, standin_dir, rate, kind):
    with txaudio.Card(rate=48000, library=standin_dir):
        pass
    with pytest.raises(kind):
        txaudio.Card(rate=rate, library=standin_dir).open()
    assert standin.initialize_depth() == 0
    assert txaudio.open_card() is None
    assert txaudio._native.loaded().GetCurrentSampleRate() == 48000, \
        "a refused rate changed the library's rate"


@pytest.mark.parametrize("card_default, expected", [
    (96000.0, 96000),
    (22050.0, 48000),  # not a rate the library takes: it keeps its own
])
def test_without_a_rate_the_card_runs_at_its_default_rate(standin, standin_dir, card_default,
                                                         expected):
    with txaudio.Card(rate=48000, library=standin_dir):
        pass
    card = device("USB VODevar 8x8")
    card.defaultSampleRate = card_default
    standin.set_devices([device("HDA Intel"), card])
    with txaudio.Card(library=standin_dir) as opened:
        assert opened.rate == expected
    assert standin.initialize_depth() == 0


def test_the_card_is_described_from_what_portaudio_reports(standin, standin_dir):
    standin.set_devices([device("HDA Intel", 2, 2), device("TX4820 Pro", 6, 4, host_api="JACK Audio Connection Kit")])
    with txaudio.Card(rate=96000, library=standin_dir) as card:
        assert (card.name, card.device_index, card.host_api) == \
            ("TX4820 Pro", 1, "JACK Audio Connection Kit")
        assert (card.input_channels, card.output_channels, card.rate) == (6, 4, 96000)
        assert (card.input_latency, card.output_latency) == (0.0087, 0.0058)
        assert card.portaudio_version == "PortAudio V19.6.0-standin"
        assert card.library_path == os.path.join(standin_dir, "libtxaudio.so")
        assert repr(card) == "<txaudio.Card 'TX4820 Pro' 6 in, 4 out, 96000 Hz>"


def test_one_card_session_at_a_time_and_none_after_close(standin, standin_dir):
    card = txaudio.Card(library=standin_dir).open()
    with pytest.raises(txaudio.SessionError):
        txaudio.Card(library=standin_dir).open()
    card.close()
    card.close()
    with pytest.raises(txaudio.SessionError):
        card.record(0.1)
    assert standin.initialize_depth() == 0


def test_an_exception_in_the_block_tears_the_card_down(standin, standin_dir):
    with pytest.raises(RuntimeError):
        with txaudio.Card(library=standin_dir) as card:
            card.start_record(1.0)
            raise RuntimeError("the host program failed")
    assert txaudio.open_card() is None
    assert standin.initialize_depth() == 0


def run_child(script: str, *arguments: str, env: dict = None) -> subprocess.CompletedProcess:
    """A Python process of its own, as a host program runs: its C stdout
    buffered (PYTHONUNBUFFERED would make it unbuffered and hide mistakes)."""
    environment = {k: v for k, v in os.environ.items()
                   if k not in ("TXAUDIO_LIBRARY", "PYTHONUNBUFFERED")}
    environment["PYTHONPATH"] = os.pathsep.join([str(PACKAGE_ROOT), str(TESTS)])
    environment.update(env or {})
    child = subprocess.run([sys.executable, *script.split(), *arguments], capture_output=True,
                           env=environment, timeout=60)
    # Decoded by hand: text mode would turn the library's "\r\n" into "\n".
    child.stdout, child.stderr = child.stdout.decode(), child.stderr.decode()
    return child


@pytest.mark.parametrize("verbose", [False, True])
def test_setup_text_is_kept_off_the_callers_output(standin_dir, verbose):
    child = run_child(str(TESTS / "setup_log_child.py"), standin_dir, *(["verbose"] if verbose else []))
    assert child.returncode == 0, child.stderr
    setup_log = json.loads(child.stderr)["setup_log"]
    assert "Find Tavrix Card.\n" in setup_log
    assert "Tavrix Card Name:                          USB VODevar 8x8\n" in setup_log
    assert setup_log.rstrip().endswith("maxOutputChannels is 8.")
    # The caller's own text, Python's and C's, buffered before the set-up,
    # stays the caller's and in order; nothing of the library's follows it.
    assert "before" not in setup_log
    shown = setup_log if verbose else ""
    assert child.stdout == "Python before, C before|" + shown + "Python after, C after\n"


def test_setup_text_goes_to_logging_at_info(open_card, caplog):
    with caplog.at_level(logging.INFO, logger="txaudio"):
        open_card.close()
        with txaudio.Card(library=open_card.library_path) as card:
            pass
    logged = [record.getMessage() for record in caplog.records if record.name == "txaudio"]
    assert "Tavrix Card Name:                          USB VODevar 8x8" in logged
    assert "maxInputChannels is 8." in logged
    assert len(logged) == len([line for line in card.setup_log.splitlines() if line.strip()])
    assert all(record.levelno == logging.INFO for record in caplog.records)


def run_info(*arguments: str, env: dict = None) -> subprocess.CompletedProcess:
    return run_child("-m txaudio info", *arguments, env=env)


def test_no_library_names_what_was_tried(tmp_path, standin_dir):
    missing = tmp_path / "nowhere"
    empty = tmp_path / "empty"
    empty.mkdir()
    cases = [
        (["--library", str(missing)], {}, f"tried: {missing} (not found)"),
        ([], {"TXAUDIO_LIBRARY": str(empty)}, f"tried: {empty}/libtxaudio.so (not found)"),
        (["--library", os.path.join(standin_dir, "libportaudio.so")], {}, "(not libtxaudio"),
        # An explicit place wins, and a wrong one is not silently replaced.
        (["--library", str(missing)], {"TXAUDIO_LIBRARY": standin_dir},
         f"tried: {missing} (not found). "),
    ]
    for arguments, env, expected in cases:
        result = run_info(*arguments, env=env)
        assert result.returncode == 1, result
        assert result.stdout == ""
        assert result.stderr.startswith("txaudio: cannot load libtxaudio.so; tried: "), result.stderr
        assert expected in result.stderr


def test_library_without_portaudio_beside_it_is_a_load_error(tmp_path, standin_dir):
    shutil.copy(os.path.join(standin_dir, "libtxaudio.so"), tmp_path)
    result = run_info("--library", str(tmp_path))
    assert result.returncode == 1
    assert result.stderr.startswith("txaudio: LoadLibrary: ErrLoad (-9968)"), result.stderr
    assert result.stdout == "", "the library's text leaked onto standard output"
    if "GetLastLoadError" in txaudio._native.load(standin_dir).optional:
        # The library's own reason follows: here dlopen's.
        assert f"{tmp_path}/libportaudio.so" in result.stderr.splitlines()[-1], result.stderr


def test_info_without_a_card_says_so(standin_dir):
    result = run_info("--library", standin_dir)  # a fresh stand-in lists no devices
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == ("txaudio: no card found: no audio device is named "
                             "*VODevar* or *TX4820*\n")
