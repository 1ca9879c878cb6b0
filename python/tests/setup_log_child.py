"""Run by test_card_session.py in a process of its own, whose C stdout is
buffered as a host program's is (no PYTHONUNBUFFERED): sets the stand-in card
up between two lots of the caller's own output and reports the set-up text on
stderr.  Usage: setup_log_child.py STANDIN_DIR [verbose]"""

import ctypes
import json
import sys

from standin import Standin, device

import txaudio


def main() -> None:
    standin = Standin(sys.argv[1])
    standin.set_devices([device("USB VODevar 8x8")])
    libc = ctypes.CDLL(None)
    print("Python before, ", end="")
    libc.printf(b"C before|")
    with txaudio.Card(library=sys.argv[1], verbose=len(sys.argv) > 2) as card:
        pass
    print("Python after, ", end="")
    libc.printf(b"C after\n")
    json.dump({"setup_log": card.setup_log}, sys.stderr)


if __name__ == "__main__":
    main()
