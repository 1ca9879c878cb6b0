"""Port selections: which channels of a direction a transfer uses.

>>> from txaudio.ports import select_ports
>>> select_ports(None, 4)
[0, 1, 2, 3]
>>> select_ports(5, 8), select_ports(range(2, 5), 8), select_ports([0, range(6, 8)], 8)
([5], [2, 3, 4], [0, 6, 7])
"""

from __future__ import annotations

import numbers
from typing import Iterable, List, Union

from .errors import InvalidArgumentError

Ports = Union[int, range, Iterable[Union[int, range]], None]


def select_ports(ports: Ports, channels: int, direction: str = "capture") -> List[int]:
    """The port numbers a selection names, in the order given.

    `ports` is None (every channel of the direction), an int, a range, or an
    iterable of ints and ranges.  Every port must be a channel the card has
    (0..channels-1) and appear once; an empty selection is refused too.
    """
    if ports is None:
        selected = list(range(channels))
    else:
        selected = []
        items = [ports] if isinstance(ports, (numbers.Integral, range)) else ports
        try:
            iterator = iter(items)  # type: ignore[arg-type]
        except TypeError:
            raise InvalidArgumentError(
                f"ports must be an int, a range or a list of them, not {type(ports).__name__}"
            ) from None
        for item in iterator:
            if isinstance(item, range):
                selected.extend(item)
            elif isinstance(item, numbers.Integral) and not isinstance(item, bool):
                selected.append(int(item))
            else:
                raise InvalidArgumentError(f"a port must be an int or a range, not {item!r}")
    if channels <= 0:
        raise InvalidArgumentError(f"the card has no {direction} channels")
    if not selected:
        raise InvalidArgumentError(f"no {direction} port selected")
    for port in selected:
        if not 0 <= port < channels:
            raise InvalidArgumentError(
                f"{direction} port {port} does not exist: the card has {channels} "
                f"{direction} channels (ports 0..{channels - 1})")
    if len(set(selected)) != len(selected):
        raise InvalidArgumentError(f"a {direction} port appears twice in {selected}")
    return selected

