#pragma once

#include <cstdint>

namespace txaudio {

// ReleaseCaptureBufferInDll with the capture host mutex already held.
int32_t releaseOwnedCaptureBufferLocked(int32_t port) noexcept;

} // namespace txaudio
