// Capture buffers that the library allocates for a host, sized in seconds at
// the current sample rate, and frees on request or at tear-down.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "owned_capture_buffers.h"
#include "port_control.h"
#include "shared_access.h"

extern "C" {
TXAUDIO_API int32_t *pBufferInDll[PortCount] = {};
}

namespace txaudio {
namespace {

// Where each port's block starts within a page.  A block of a second of
// audio comes straight from mmap, so blocks from plain mallocs would all
// start at the same offset within their pages, and a callback that visits
// every port in turn would make their lines compete for the same cache
// sets.  Port p's block starts p * 128 bytes into a page instead (the 32
// ports cover the page once); the start stays 16-byte aligned.
constexpr uintptr_t kPageBytes = 4096;
constexpr uintptr_t kStaggerBytes = kPageBytes / PortCount;
static_assert(kStaggerBytes % 16 == 0);

// What malloc returned for each port's block, for free.
void *allocations[PortCount] = {};

int32_t *allocateStaggered(int32_t port, size_t bytes) noexcept {
  if (bytes > SIZE_MAX - kPageBytes) return nullptr;
  void *allocation = std::malloc(bytes + kPageBytes);
  if (allocation == nullptr) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(allocation);
  const uintptr_t wanted = static_cast<uintptr_t>(port) * kStaggerBytes;
  const uintptr_t shift = (wanted - start) % kPageBytes;
  allocations[port] = allocation;
  return reinterpret_cast<int32_t *>(static_cast<char *>(allocation) + shift);
}

} // namespace

int32_t releaseOwnedCaptureBufferLocked(int32_t port) noexcept {
  if (!validPort(port)) return ErrInvalidArgument;
  if (IsPortCaptureRunning(port)) return ErrPortBusy;
  int32_t *block = pBufferInDll[port];
  if (block == nullptr) return 0;
  // The port is finished, so no callback uses its record; detach it so that
  // no exported pointer is left aiming at freed memory.
  int32_t *expected = block;
  shared(inputPortTotal.ports[port].buffer)
      .compare_exchange_strong(expected, nullptr, std::memory_order_relaxed);
  pBufferInDll[port] = nullptr;
  std::free(allocations[port]);
  allocations[port] = nullptr;
  return 0;
}

} // namespace txaudio

using namespace txaudio;

extern "C" {

TXAUDIO_API int32_t SetCaptureBufferInDll(int32_t port, int32_t **buffer, int32_t *samples,
                                          float seconds) {
  if (!validPort(port)) return ErrInvalidArgument;
  if (buffer == nullptr || samples == nullptr || !aligned(buffer) || !aligned(samples))
    return ErrInvalidArgument;
  if (!std::isfinite(seconds)) return ErrInvalidArgument;
  if (static_cast<double>(seconds) < 0.1 || seconds > 100.0f) return ErrInvalidArgument;

  const auto rate = static_cast<float>(static_cast<int32_t>(GetCurrentSampleRate()));
  const auto count = static_cast<int32_t>(rate * seconds);

  std::lock_guard lock(capture().hostMutex);
  if (pBufferInDll[port] != nullptr) return ErrAlreadyAllocated;
  int32_t *block = allocateStaggered(port, static_cast<size_t>(count) * 4);
  pBufferInDll[port] = block;
  if (block == nullptr) {
    *buffer = nullptr;
    return ErrOutOfMemory;
  }
  const int32_t registered = registerBufferLocked(capture(), block, count * 4, port);
  if (registered != 0) return registered;
  *buffer = block;
  *samples = count;
  return 0;
}

TXAUDIO_API int32_t ReleaseCaptureBufferInDll(int32_t port) {
  std::lock_guard lock(capture().hostMutex);
  return releaseOwnedCaptureBufferLocked(port);
}

} // extern "C"
