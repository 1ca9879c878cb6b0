// One fixed buffer, so the pointer GetLastLoadError hands out always points
// at this library's memory and always ends in a terminating zero, whatever a
// later LoadLibrary writes into it.
#include "load_error.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "txaudio.h"

namespace txaudio {
namespace {

// A path of PATH_MAX characters with room for the reason after it.
char lastLoadError[PATH_MAX + 512] = "";

} // namespace

void setLastLoadError(std::string_view text) noexcept {
  const size_t length = std::min(text.size(), sizeof lastLoadError - 1);
  std::memcpy(lastLoadError, text.data(), length);
  lastLoadError[length] = '\0';
}

void clearLastLoadError() noexcept { lastLoadError[0] = '\0'; }

} // namespace txaudio

extern "C" TXAUDIO_API const char *GetLastLoadError(void) { return txaudio::lastLoadError; }
