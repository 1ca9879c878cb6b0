// The two port tables, the running flags and the host's transport control:
// registration, start, stop and the status queries.
#include <cstring>

#include "health_control.h"
#include "port_control.h"
#include "shared_access.h"

extern "C" {
TXAUDIO_API PortTotal inputPortTotal{};
TXAUDIO_API PortTotal outputPortTotal{};
TXAUDIO_API bool isCaptureRunning = false;
TXAUDIO_API bool isPlaybackRunning = false;
TXAUDIO_API int32_t maxInputChannels = 0;
TXAUDIO_API int32_t maxOutputChannels = 0;
}

namespace txaudio {

namespace {
std::mutex captureHostMutex;
std::mutex playbackHostMutex;
Direction captureDirection{inputPortTotal,
                           isCaptureRunning,
                           maxInputChannels,
                           captureGate(),
                           captureHostMutex,
                           captureHealth(),
                           true};
Direction playbackDirection{outputPortTotal,
                            isPlaybackRunning,
                            maxOutputChannels,
                            playbackGate(),
                            playbackHostMutex,
                            playbackHealth(),
                            false};

bool portActive(const Direction &dir, int32_t port) noexcept {
  return shared(dir.table.ports[port].finished).load(std::memory_order_acquire) == 0;
}
} // namespace

Direction &capture() noexcept { return captureDirection; }
Direction &playback() noexcept { return playbackDirection; }

int32_t registerBufferLocked(Direction &dir, int32_t *buffer, int32_t size, int32_t port) noexcept {
  const int32_t samples = size / 4;
  if (buffer == nullptr || !aligned(buffer) || samples <= 0 || !validPort(port))
    return ErrInvalidArgument;

  PortRecord &record = dir.table.ports[port];
  auto finished = shared(record.finished);
  // A port that is active while its direction runs may be inside a callback
  // right now: take it out of service and let that callback finish before the
  // record changes, so that no callback mixes the old and new fields.
  if (finished.load(std::memory_order_seq_cst) == 0) {
    finished.store(true, std::memory_order_seq_cst);
    waitForCallbackToLeave(dir.gate);
    endTransferLocked(dir, port, TxPortStopped);
  }
  armPortClockLocked(dir, port);
  shared(record.buffer).store(buffer, std::memory_order_relaxed);
  if (dir.clearsOnRegistration) std::memset(buffer, 0, static_cast<size_t>(samples) * 4);
  shared(record.position).store(0, std::memory_order_relaxed);
  shared(record.length).store(samples, std::memory_order_relaxed);
  finished.store(false, std::memory_order_release); // arms the port
  return 0;
}

void detachAllLocked(Direction &dir, TxPortEnd reason) noexcept {
  // Clearing the flag is what keeps callbacks that enter from now on away
  // from the ports (see callback_gate.h); the detaching stores need no more
  // than release: a callback that later sees the flag set again by a start
  // sees them too.
  shared(dir.running).store(false, std::memory_order_seq_cst);
  for (PortRecord &record : dir.table.ports) {
    shared(record.buffer).store(nullptr, std::memory_order_relaxed);
    shared(record.finished).store(true, std::memory_order_release);
  }
  waitForCallbackToLeave(dir.gate);
  // A transfer its callback completed meanwhile keeps that end.
  for (int32_t port = 0; port < PortCount; ++port)
    endTransferLocked(dir, port, reason);
}

namespace {

int32_t registerBuffer(Direction &dir, int32_t *buffer, int32_t size, int32_t port) noexcept {
  std::lock_guard lock(dir.hostMutex);
  return registerBufferLocked(dir, buffer, size, port);
}

void start(Direction &dir) noexcept { shared(dir.running).store(true, std::memory_order_seq_cst); }

void stop(Direction &dir) noexcept {
  std::lock_guard lock(dir.hostMutex);
  if (!shared(dir.running).load(std::memory_order_seq_cst)) return;
  detachAllLocked(dir, TxPortStopped);
}

bool isPortRunning(const Direction &dir, int32_t port) noexcept {
  return validPort(port) && portActive(dir, port);
}

bool isAnyServedPortRunning(const Direction &dir) noexcept {
  const uint32_t served = servedPorts(shared(dir.channels).load(std::memory_order_relaxed));
  for (uint32_t port = 0; port < served; ++port)
    if (portActive(dir, static_cast<int32_t>(port))) return true;
  return false;
}

bool isDirectionRunning(const Direction &dir) noexcept {
  if (!shared(dir.running).load(std::memory_order_acquire)) return false;
  for (int32_t port = 0; port < PortCount; ++port)
    if (portActive(dir, port)) return true;
  return false;
}

} // namespace
} // namespace txaudio

using namespace txaudio;

extern "C" {

TXAUDIO_API int32_t SetCaptureBuffer(int32_t *buffer, int32_t size, int32_t port) {
  return registerBuffer(capture(), buffer, size, port);
}
TXAUDIO_API int32_t SetPlayBuffer(int32_t *buffer, int32_t size, int32_t port) {
  return registerBuffer(playback(), buffer, size, port);
}
TXAUDIO_API void StartCapture(void) { start(capture()); }
TXAUDIO_API void StartPlayback(void) { start(playback()); }
TXAUDIO_API void StopCapture(void) { stop(capture()); }
TXAUDIO_API void StopPlayback(void) { stop(playback()); }
TXAUDIO_API bool IsPortCaptureRunning(int32_t port) { return isPortRunning(capture(), port); }
TXAUDIO_API bool IsPortPlaybackRunning(int32_t port) { return isPortRunning(playback(), port); }
TXAUDIO_API bool IsCaptureRunning(void) { return isAnyServedPortRunning(capture()); }
TXAUDIO_API bool IsPlaybackRunning(void) { return isAnyServedPortRunning(playback()); }
TXAUDIO_API bool InnerIsCaptureRunning(void) { return isDirectionRunning(capture()); }
TXAUDIO_API bool InnerIsPlaybackRunning(void) { return isDirectionRunning(playback()); }

} // extern "C"
