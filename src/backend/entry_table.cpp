// The backend entry table: every PortAudio function the library uses is
// reached through one of these pointers, bound by LoadLibrary.  Each is typed
// from PortAudio's own prototype, so a wrong signature does not compile.
#include "entry_table.h"

#include <cstring>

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

// dlsym answers with an object pointer; its bits are the function's address
// (POSIX guarantees the conversion), copied into the typed pointer.
template <auto &Pointer> void storeEntry(void *address) {
  static_assert(sizeof(Pointer) == sizeof(address));
  std::memcpy(&Pointer, &address, sizeof address);
}

template <auto &Pointer> bool entrySet() { return Pointer != nullptr; }

#define TXAUDIO_ENTRY(name)                                                                        \
  EntrySlot { #name, storeEntry < TX_##name>, entrySet < TX_##name> }

const std::array<EntrySlot, kEntryCount> &entryTable() noexcept {
  static constexpr std::array<EntrySlot, kEntryCount> table{
      TXAUDIO_ENTRY(Pa_GetDeviceCount),    TXAUDIO_ENTRY(Pa_GetDeviceInfo),
      TXAUDIO_ENTRY(Pa_GetHostApiInfo),    TXAUDIO_ENTRY(Pa_GetVersion),
      TXAUDIO_ENTRY(Pa_GetVersionInfo),    TXAUDIO_ENTRY(Pa_Initialize),
      TXAUDIO_ENTRY(Pa_IsFormatSupported), TXAUDIO_ENTRY(Pa_OpenStream),
      TXAUDIO_ENTRY(Pa_StartStream),       TXAUDIO_ENTRY(Pa_Terminate),
  };
  return table;
}

#undef TXAUDIO_ENTRY

bool backendBound() noexcept { return bound; }
void setBackendBound(bool value) noexcept { bound = value; }

} // namespace txaudio
