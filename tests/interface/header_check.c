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
