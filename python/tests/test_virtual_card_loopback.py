"""On the virtual card in loopback mode (output i comes back on input i one
period later): playrec returns the played signal at a constant offset.  Run
inside virtual-card.sh --mode loopback with --card-session."""

from __future__ import annotations

import numpy as np
import pytest
from cardlog import TOLERANCE, open_log
from test_virtual_card_signal import play_samples

import txaudio

pytestmark = pytest.mark.card

PERIOD = 512


def test_playrec_returns_the_played_signal_at_a_constant_offset():
    log = open_log()
    played = play_samples(0, 2400)
    offsets = []
    with txaudio.Card(rate=log.rate) as card:
        for _ in range(4):
            back = card.playrec(played, out_ports=0, in_ports=[0, 1], extra_seconds=0.1)
            assert back.shape == (2400 + log.rate // 10, 2)
            assert np.abs(back[:, 1]).max() <= TOLERANCE, "input 1 heard output 0"
            heard = np.flatnonzero(np.abs(back[:, 0]) > TOLERANCE)
            assert heard.size, "nothing came back"
            offset = int(heard[0])
            assert offset + played.size <= back.shape[0], "the signal did not come back whole"
            error = np.abs(back[offset:offset + played.size, 0].astype(np.int64) - played)
            assert error.max() <= TOLERANCE, f"the signal came back changed (offset {offset})"
            assert np.abs(back[offset + played.size:, 0]).max() <= TOLERANCE
            offsets.append(offset)
        method = card.last_alignment.method
    print(f"playrec round trip: {offsets} frames, aligned by {method}")
    if method == "frame-clock":
        assert len(set(offsets)) == 1, f"the offset moved: {offsets}"
    else:
        # By the start order only: the offset may move by whole periods.
        assert {(offset - min(offsets)) % PERIOD for offset in offsets} == {0}, offsets
