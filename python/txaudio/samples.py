"""Turning what a caller hands to ``play`` into the card's 32-bit samples.

>>> import numpy as np
>>> from txaudio.samples import to_card_samples
>>> to_card_samples(np.array([0.0, 0.5, -1.0, 3.0]))[:, 0].tolist()
[0, 1073741824, -2147483647, 2147483647]
>>> to_card_samples(np.array([[1, 2], [3, 4]], dtype=np.int32)).shape
(2, 2)
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from .errors import InvalidArgumentError, SampleTypeError

FULL_SCALE = 2147483647.0
# One port's buffer is at most 2**31 - 1 bytes: the library takes its size in
# bytes as a 32-bit int.
MAX_FRAMES = (2**31 - 1) // 4


def to_card_samples(data: npt.ArrayLike) -> npt.NDArray[np.int32]:
    """`data` as a new frames x channels int32 array the library can play.

    int32 samples are copied as they are.  Floats are taken as -1.0..1.0 full
    scale: they are clipped to that range and scaled by 2**31 - 1, rounding
    to the nearest sample (so +1.0 and -1.0 give +-2147483647).  NaN and
    infinity are refused; so is every other dtype (convert int16 or int64
    yourself, e.g. ``(x.astype(np.int32) << 16)``).  A 1-D array is one
    channel; arrays of more than two dimensions or with no frames are refused.
    """
    array = np.asarray(data)
    if array.dtype.kind == "f":
        if not np.all(np.isfinite(array)):
            raise InvalidArgumentError("the samples contain NaN or infinity")
    elif array.dtype != np.int32:
        raise SampleTypeError(
            f"samples must be int32, or float in -1..1, not {array.dtype}")
    if array.ndim == 1:
        array = array[:, np.newaxis]
    if array.ndim != 2:
        raise InvalidArgumentError(
            f"samples must be 1-D or frames x channels, not of shape {array.shape}")
    if array.shape[0] == 0 or array.shape[1] == 0:
        raise InvalidArgumentError(f"no samples to play (shape {array.shape})")
    if array.shape[0] > MAX_FRAMES:
        raise InvalidArgumentError(
            f"{array.shape[0]} frames is more than one port takes ({MAX_FRAMES})")
    if array.dtype.kind == "f":
        scaled = np.clip(array, -1.0, 1.0, dtype=np.float64) * FULL_SCALE
        return np.rint(scaled).astype(np.int32)
    return np.array(array, dtype=np.int32, copy=True)
