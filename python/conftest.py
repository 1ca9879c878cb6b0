"""Fixtures for the package's tests.

Two kinds of run, each its own pytest process (libtxaudio.so holds one
process-wide state and is loaded once):
  --standin=DIR       the build tree's lib directory: libtxaudio.so beside the
                      stand-in PortAudio, scripted from here (tests/standin.py);
  --card-session      inside tools/virtual-card/virtual-card.sh, with
                      TXAUDIO_LIBRARY naming the deployed library (beside the
                      system's PortAudio).
Tests of the other kind are skipped.
"""

from __future__ import annotations

import os
import sys
from pathlib import Path
from typing import Iterator

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "tests"))  # standin, cardlog
sys.path.insert(0, str(HERE))  # the package, ahead of an installed copy

from standin import INFINITE_SPEED, Standin, device  # noqa: E402

import txaudio  # noqa: E402

CARD_NAME = "USB VODevar 8x8"


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addoption("--standin", metavar="DIR",
                     help="directory holding libtxaudio.so and the stand-in libportaudio.so")
    parser.addoption("--card-session", action="store_true",
                     help="run inside virtual-card.sh against the virtual card")


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line("markers", "standin: needs the stand-in PortAudio (--standin)")
    config.addinivalue_line("markers", "card: needs a virtual-card session (--card-session)")


def pytest_collection_modifyitems(config: pytest.Config, items: list) -> None:
    for item in items:
        if "standin" in item.keywords and not config.getoption("--standin"):
            item.add_marker(pytest.mark.skip(reason="needs --standin DIR"))
        if "card" in item.keywords and not config.getoption("--card-session"):
            item.add_marker(pytest.mark.skip(reason="needs --card-session"))


@pytest.fixture(scope="session")
def standin_dir(request: pytest.FixtureRequest) -> str:
    directory = request.config.getoption("--standin")
    if not directory:
        pytest.skip("needs --standin DIR")
    return os.path.abspath(directory)


@pytest.fixture(scope="session")
def standin_lib(standin_dir: str) -> Standin:
    return Standin(standin_dir)


@pytest.fixture
def standin(standin_lib: Standin) -> Iterator[Standin]:
    """A fresh stand-in machine with the card (8 in, 8 out) behind another
    device; callbacks run only when driven.  Any card left open is closed."""
    standin_lib.reset()
    standin_lib.set_devices([device("HDA Intel", 2, 2), device(CARD_NAME)])
    yield standin_lib
    card = txaudio.open_card()
    if card is not None:
        card.close()
    standin_lib.reset()


@pytest.fixture
def open_card(standin: Standin, standin_dir: str) -> Iterator[txaudio.Card]:
    """The stand-in card set up at 44100 Hz (the library keeps the last rate
    set, also across sessions)."""
    with txaudio.Card(rate=44100, library=standin_dir) as card:
        yield card


@pytest.fixture(autouse=True)
def _doctest_card(request: pytest.FixtureRequest) -> Iterator[None]:
    """Docstring examples run on the stand-in card, blocks back to back."""
    if not isinstance(request.node, pytest.DoctestItem):
        yield
        return
    directory = request.config.getoption("--standin")
    if not directory:
        if "Card(" in (request.node.dtest.docstring or ""):  # type: ignore[attr-defined]
            pytest.skip("the example needs a card: --standin DIR")
        yield
        return
    standin = request.getfixturevalue("standin")
    standin.use_threads(INFINITE_SPEED)
    previous = os.environ.get("TXAUDIO_LIBRARY")
    os.environ["TXAUDIO_LIBRARY"] = os.path.abspath(directory)
    try:
        yield
    finally:
        if previous is None:
            del os.environ["TXAUDIO_LIBRARY"]
        else:
            os.environ["TXAUDIO_LIBRARY"] = previous
