// The backend entry table: every PortAudio function the library uses is
// reached through one of these pointers, bound by LoadLibrary.  Each is typed
// from PortAudio's own prototype, so a wrong signature does not compile.
#include "entry_table.h"

extern "C" {
TXAUDIO_API decltype(&Pa_GetDeviceCount) TX_Pa_GetDeviceCount = nullptr;
TXAUDIO_API decltype(&Pa_GetDeviceInfo) TX_Pa_GetDeviceInfo = nullptr;
TXAUDIO_API decltype(&Pa_GetHostApiInfo) TX_Pa_GetHostApiInfo = nullptr;
TXAUDIO_API decltype(&Pa_GetVersion) TX_Pa_GetVersion = nullptr;
TXAUDIO_API decltype(&Pa_GetVersionInfo) TX_Pa_GetVersionInfo = nullptr;
TXAUDIO_API decltype(&Pa_Initialize) TX_Pa_Initialize = nullptr;
TXAUDIO_API decltype(&Pa_IsFormatSupported) TX_Pa_IsFormatSupported = nullptr;
TXAUDIO_API decltype(&Pa_OpenStream) TX_Pa_OpenStream = nullptr;
TXAUDIO_API decltype(&Pa_StartStream) TX_Pa_StartStream = nullptr;
TXAUDIO_API decltype(&Pa_Terminate) TX_Pa_Terminate = nullptr;
}

namespace txaudio {

namespace {
bool bound = false;
}

template <typename Function> static EntrySlot slot(const char *name, Function &pointer) {
  return {name, reinterpret_cast<void **>(&pointer)};
}

const std::array<EntrySlot, kEntryCount> &entryTable() noexcept {
  static const std::array<EntrySlot, kEntryCount> table{
      slot("Pa_GetDeviceCount", TX_Pa_GetDeviceCount),
      slot("Pa_GetDeviceInfo", TX_Pa_GetDeviceInfo),
      slot("Pa_GetHostApiInfo", TX_Pa_GetHostApiInfo),
      slot("Pa_GetVersion", TX_Pa_GetVersion),
      slot("Pa_GetVersionInfo", TX_Pa_GetVersionInfo),
      slot("Pa_Initialize", TX_Pa_Initialize),
      slot("Pa_IsFormatSupported", TX_Pa_IsFormatSupported),
      slot("Pa_OpenStream", TX_Pa_OpenStream),
      slot("Pa_StartStream", TX_Pa_StartStream),
      slot("Pa_Terminate", TX_Pa_Terminate),
  };
  return table;
}

bool backendBound() noexcept { return bound; }
void setBackendBound(bool value) noexcept { bound = value; }

} // namespace txaudio
