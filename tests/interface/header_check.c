/* The public header as a C11 host sees it, built with every warning as an
 * error.  The layouts are those of 64-bit Linux, both targets: a C host and
 * the C++ library must agree on them byte for byte, since hosts read the
 * tables directly. */
#include "txaudio.h"

#include <stddef.h>

_Static_assert(sizeof(void *) == 8, "txaudio targets 64-bit Linux");

_Static_assert(sizeof(PortRecord) == 24, "PortRecord size");
_Static_assert(offsetof(PortRecord, buffer) == 0, "PortRecord.buffer");
_Static_assert(offsetof(PortRecord, position) == 8, "PortRecord.position");
_Static_assert(offsetof(PortRecord, length) == 12, "PortRecord.length");
_Static_assert(offsetof(PortRecord, finished) == 16, "PortRecord.finished");

_Static_assert(sizeof(PortTotal) == 776, "PortTotal size");
_Static_assert(offsetof(PortTotal, count) == 0, "PortTotal.count");
_Static_assert(offsetof(PortTotal, ports) == 8, "PortTotal.ports");
_Static_assert(sizeof(((PortTotal *)0)->ports) / sizeof(PortRecord) == PortCount,
               "one record per port");

_Static_assert(sizeof(pBufferInDll) / sizeof(pBufferInDll[0]) == PortCount,
               "one owned-buffer entry per capture port");

/* The health extension's structs: fixed layouts for ctypes and P/Invoke. */
_Static_assert(sizeof(TxStreamHealth) == 72, "TxStreamHealth size");
_Static_assert(offsetof(TxStreamHealth, size) == 0, "TxStreamHealth.size");
_Static_assert(offsetof(TxStreamHealth, state) == 4, "TxStreamHealth.state");
_Static_assert(offsetof(TxStreamHealth, blocks) == 8, "TxStreamHealth.blocks");
_Static_assert(offsetof(TxStreamHealth, frames) == 16, "TxStreamHealth.frames");
_Static_assert(offsetof(TxStreamHealth, inputOverflows) == 24, "TxStreamHealth.inputOverflows");
_Static_assert(offsetof(TxStreamHealth, inputUnderflows) == 32, "TxStreamHealth.inputUnderflows");
_Static_assert(offsetof(TxStreamHealth, outputUnderflows) == 40, "TxStreamHealth.outputUnderflows");
_Static_assert(offsetof(TxStreamHealth, outputOverflows) == 48, "TxStreamHealth.outputOverflows");
_Static_assert(offsetof(TxStreamHealth, primingOutputs) == 56, "TxStreamHealth.primingOutputs");
_Static_assert(offsetof(TxStreamHealth, stallMicroseconds) == 64,
               "TxStreamHealth.stallMicroseconds");
_Static_assert(sizeof(TxPortClock) == 32, "TxPortClock size");
_Static_assert(offsetof(TxPortClock, size) == 0, "TxPortClock.size");
_Static_assert(offsetof(TxPortClock, end) == 4, "TxPortClock.end");
_Static_assert(offsetof(TxPortClock, firstFrame) == 8, "TxPortClock.firstFrame");
_Static_assert(offsetof(TxPortClock, endFrame) == 16, "TxPortClock.endFrame");
_Static_assert(offsetof(TxPortClock, samples) == 24, "TxPortClock.samples");
