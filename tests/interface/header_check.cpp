// The public header as a C++ host sees it, built with every warning as an
// error; the same layouts as header_check.c, so that C and C++ hosts agree.
#include "txaudio.h"

#include <cstddef>
#include <type_traits>

// Each assertion fails compilation, not a test run, so any change to a layout in txaudio.h stops
// the C++ build.
static_assert(sizeof(void *) == 8, "txaudio targets 64-bit Linux");
// Standard layout makes offsetof well defined on these types in C++ and matches them to the C
// compiler's layout.
static_assert(std::is_standard_layout<PortRecord>::value, "PortRecord is a C struct");
static_assert(std::is_standard_layout<PortTotal>::value, "PortTotal is a C struct");

// The offsets mean buffer takes 8 bytes and position 4 bytes, with finished at 16 and the record
// rounded to 24 bytes.
static_assert(sizeof(PortRecord) == 24, "PortRecord size");
static_assert(offsetof(PortRecord, buffer) == 0, "PortRecord.buffer");
static_assert(offsetof(PortRecord, position) == 8, "PortRecord.position");
static_assert(offsetof(PortRecord, length) == 12, "PortRecord.length");
static_assert(offsetof(PortRecord, finished) == 16, "PortRecord.finished");

// With PortCount 32, this is 8 bytes for count and padding plus 32 × 24 bytes of records, which is
// 776.
static_assert(sizeof(PortTotal) == 776, "PortTotal size");
static_assert(offsetof(PortTotal, count) == 0, "PortTotal.count");
static_assert(offsetof(PortTotal, ports) == 8, "PortTotal.ports");
// std::extent gives the array's element count, the C++ form of the sizeof division in
// header_check.c.
static_assert(std::extent<decltype(PortTotal::ports)>::value == PortCount, "one record per port");

static_assert(std::extent<decltype(pBufferInDll)>::value == PortCount,
              "one owned-buffer entry per capture port");

// The health extension's structs: fixed layouts for ctypes and P/Invoke.
static_assert(sizeof(TxStreamHealth) == 72, "TxStreamHealth size");
// Callers store sizeof their struct in size, at offset 0 of both structs, before the call.
static_assert(offsetof(TxStreamHealth, size) == 0, "TxStreamHealth.size");
static_assert(offsetof(TxStreamHealth, state) == 4, "TxStreamHealth.state");
// After the 4-byte state, eight 8-byte fields run from offset 8 to 72.
static_assert(offsetof(TxStreamHealth, blocks) == 8, "TxStreamHealth.blocks");
static_assert(offsetof(TxStreamHealth, frames) == 16, "TxStreamHealth.frames");
static_assert(offsetof(TxStreamHealth, inputOverflows) == 24, "TxStreamHealth.inputOverflows");
static_assert(offsetof(TxStreamHealth, inputUnderflows) == 32, "TxStreamHealth.inputUnderflows");
static_assert(offsetof(TxStreamHealth, outputUnderflows) == 40, "TxStreamHealth.outputUnderflows");
static_assert(offsetof(TxStreamHealth, outputOverflows) == 48, "TxStreamHealth.outputOverflows");
static_assert(offsetof(TxStreamHealth, primingOutputs) == 56, "TxStreamHealth.primingOutputs");
static_assert(offsetof(TxStreamHealth, stallMicroseconds) == 64,
              "TxStreamHealth.stallMicroseconds");
static_assert(sizeof(TxPortClock) == 32, "TxPortClock size");
static_assert(offsetof(TxPortClock, size) == 0, "TxPortClock.size");
static_assert(offsetof(TxPortClock, end) == 4, "TxPortClock.end");
// The frame fields take 8 bytes each, at 8 and 16, and samples fills bytes 24 to 32.
static_assert(offsetof(TxPortClock, firstFrame) == 8, "TxPortClock.firstFrame");
static_assert(offsetof(TxPortClock, endFrame) == 16, "TxPortClock.endFrame");
static_assert(offsetof(TxPortClock, samples) == 24, "TxPortClock.samples");
