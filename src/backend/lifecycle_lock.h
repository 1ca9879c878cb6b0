// LoadLibrary, Prepare and Finish change the entry table and the card session
// together; host threads that call them at once take turns on this mutex.
#pragma once

#include <mutex>

namespace txaudio {

inline std::mutex &lifecycleMutex() noexcept {
  static std::mutex mutex;
  return mutex;
}

} // namespace txaudio
