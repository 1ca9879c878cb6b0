"""Capturing what the library prints on file descriptor 1.

The library writes its set-up text with C stdio (printf, puts) to standard
output.  C stdio buffers it in the process's `stdout` FILE, which Python
never sees: it must be flushed with the C library's fflush before file
descriptor 1 points back at the real standard output, or the text would come
out there later.  Python's own sys.stdout is flushed first, so that nothing
Python printed earlier is captured.

While a capture runs, anything another thread writes to file descriptor 1
lands in the capture too; the captures themselves are serialised.
"""

from __future__ import annotations

import ctypes
import os
import sys
import tempfile
import threading
from typing import Callable, Tuple, TypeVar

T = TypeVar("T")

_libc = ctypes.CDLL(None)
_libc.fflush.argtypes = [ctypes.c_void_p]
_libc.fflush.restype = ctypes.c_int
_lock = threading.Lock()


def _flush_all() -> None:
    for stream in (sys.stdout, sys.stderr):
        try:
            if stream is not None:
                stream.flush()
        except (OSError, ValueError):
            pass
    _libc.fflush(None)  # every C output stream, stdout among them


def capture_fd1(call: Callable[[], T], echo: bool = False) -> Tuple[T, str]:
    """Runs `call` with file descriptor 1 sent to a temporary file; returns
    its result and the text written, decoded as UTF-8 (undecodable bytes
    replaced).  With `echo` the text is also written to the real file
    descriptor 1 afterwards.  Restores descriptor 1 also when `call` raises.

    >>> import ctypes
    >>> libc = ctypes.CDLL(None)
    >>> result, text = capture_fd1(lambda: libc.puts(b"from C"))
    >>> text
    'from C\\n'
    """
    with _lock:
        _flush_all()
        saved = os.dup(1)
        try:
            with tempfile.TemporaryFile() as sink:
                os.dup2(sink.fileno(), 1)
                try:
                    result = call()
                finally:
                    _libc.fflush(None)
                    os.dup2(saved, 1)
                sink.seek(0)
                data = sink.read()
        finally:
            os.close(saved)
        if echo:
            rest = memoryview(data)
            while rest:
                rest = rest[os.write(1, rest):]
    return result, data.decode("utf-8", errors="replace")
