// The exported health queries: argument checks and the copy into the
// caller's struct, of which the caller may know an earlier, shorter version.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "health_control.h"
#include "shared_access.h"

namespace txaudio {
namespace {

Direction *directionFor(int32_t direction) noexcept {
  if (direction == TxCapture) return &capture();
  if (direction == TxPlayback) return &playback();
  return nullptr;
}

// The caller's struct starts with its own size; at least the size and the
// first 32-bit field must fit.
constexpr uint32_t kSmallestStruct = 8;

template <typename Struct> bool acceptable(const Struct *out) noexcept {
  return out != nullptr && aligned(out) && out->size >= kSmallestStruct;
}

// Copies the whole fields that fit in the caller's size and says how many
// bytes that is.  Every field past the first two is 8 bytes long.
template <typename Struct> void deliver(Struct full, Struct *out) noexcept {
  const uint32_t filled = std::min<uint32_t>(sizeof(Struct), out->size & ~7u);
  full.size = filled;
  std::memcpy(out, &full, filled);
}

} // namespace
} // namespace txaudio

using namespace txaudio;

extern "C" {

TXAUDIO_API int32_t GetStreamHealth(int32_t direction, TxStreamHealth *health) {
  Direction *dir = directionFor(direction);
  if (dir == nullptr || !acceptable(health)) return ErrInvalidArgument;
  deliver(readStreamHealth(*dir), health);
  return 0;
}

TXAUDIO_API int32_t GetPortClock(int32_t direction, int32_t port, TxPortClock *clock) {
  Direction *dir = directionFor(direction);
  if (dir == nullptr || !validPort(port) || !acceptable(clock)) return ErrInvalidArgument;
  deliver(readPortClock(*dir, port), clock);
  return 0;
}

TXAUDIO_API bool IsStreamStalled(int32_t direction) {
  Direction *dir = directionFor(direction);
  return dir != nullptr && isStreamStalled(*dir);
}

} // extern "C"
