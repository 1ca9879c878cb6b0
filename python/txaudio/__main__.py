"""``python -m txaudio info``: set the card up and describe it.

    python3 -m txaudio info [--rate HZ] [--library PATH] [--verbose]

Exit status 0 with the card's description; 1 with one line on stderr when
the library, PortAudio or the card is missing.
"""

from __future__ import annotations

import argparse
import sys
from typing import List, Optional

from . import __version__
from .card import Card
from .errors import TxError


def _info(arguments: argparse.Namespace) -> int:
    with Card(rate=arguments.rate, library=arguments.library, verbose=arguments.verbose) as card:
        rows = [
            ("card", f"{card.name} (device {card.device_index})"),
            ("host API", card.host_api),
            ("inputs", str(card.input_channels)),
            ("outputs", str(card.output_channels)),
            ("rate", f"{card.rate} Hz"),
            ("latency", f"{card.input_latency * 1000:.1f} ms in, "
                        f"{card.output_latency * 1000:.1f} ms out"),
            ("PortAudio", card.portaudio_version),
            ("library", card.library_path),
            ("health", "yes" if card.has_health else "no"),
        ]
    for label, value in rows:
        print(f"{label + ':':<11}{value}")
    return 0


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m txaudio",
                                     description="The txaudio sound card from Python.")
    parser.add_argument("--version", action="version", version=f"txaudio {__version__}")
    commands = parser.add_subparsers(dest="command", required=True)
    info = commands.add_parser("info", help="set the card up and describe it")
    info.add_argument("--rate", type=float, help="44100, 48000, 88200, 96000 or 192000")
    info.add_argument("--library", help="libtxaudio.so or its directory")
    info.add_argument("--verbose", action="store_true", help="show the library's set-up text")
    arguments = parser.parse_args(argv)
    try:
        return _info(arguments)
    except TxError as error:
        print(f"txaudio: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
