// Finds PortAudio beside this library's own file and binds the entry table.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "entry_table.h"
#include "lifecycle_lock.h"

namespace txaudio {
namespace {

constexpr const char *kAsteriskLine = "*********************************************\r";
constexpr const char *kBackendFile = "libportaudio.so";

// A hidden function of this library: dladdr on its address names this
// library's file even when the host or another library also defines a
// function called `test`.
__attribute__((visibility("hidden"), noinline)) void ownAddressAnchor() {}

// The directory of the file that holds this library, with its separator.
bool ownDirectory(std::string &directory) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&ownAddressAnchor), &info) == 0 ||
      info.dli_fname == nullptr || info.dli_fname[0] == '\0')
    return false;
  const char *path = info.dli_fname;
  const char *separator = std::strrchr(path, '/');
  // A bare file name is relative to the working directory; keep it so rather
  // than let dlopen search the system's library path.
  directory = separator == nullptr ? std::string("./") : std::string(path, separator + 1);
  return true;
}

} // namespace
} // namespace txaudio

using namespace txaudio;

extern "C" {

TXAUDIO_API void test(void) {}
TXAUDIO_API void FunSoPath(void) {}

TXAUDIO_API int32_t LoadLibrary(void) try {
  std::lock_guard lifecycle(lifecycleMutex());
  setBackendBound(false);
  for (const EntrySlot &entry : entryTable())
    entry.store(nullptr);

  std::string path;
  if (!ownDirectory(path)) {
    std::puts("dladdr failed: cannot find the library's own file");
    std::fflush(stdout);
    return ErrLoad;
  }
  path += kBackendFile;

  std::puts(kAsteriskLine);
  std::printf("\r\n\r\n\r\n path is %s\r\n\r\n\r\n ", path.c_str());
  std::puts(kAsteriskLine);

  void *handle = dlopen(path.c_str(), RTLD_LAZY);
  if (handle == nullptr) {
    std::puts(kAsteriskLine);
    std::puts("dlopen failed");
    std::fflush(stdout);
    return ErrLoad;
  }
  // The handle is deliberately not kept: PortAudio stays loaded for the life
  // of the process.
  for (const EntrySlot &entry : entryTable())
    entry.store(dlsym(handle, entry.name));
  for (const EntrySlot &entry : entryTable()) {
    if (!entry.isSet()) {
      std::printf("TX_%s load error.\r\n", entry.name);
      std::fflush(stdout);
      return ErrLoad;
    }
  }
  setBackendBound(true);
  std::fflush(stdout);
  return 0;
} catch (...) {
  // Only building the path can throw (out of memory); nothing is bound then.
  return ErrLoad;
}

} // extern "C"
