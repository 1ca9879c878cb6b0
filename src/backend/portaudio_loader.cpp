// Finds PortAudio beside this library's own file and binds the entry table.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "entry_table.h"
#include "lifecycle_lock.h"
#include "own_directory.h"

namespace txaudio {
namespace {

constexpr const char *kAsteriskLine = "*********************************************\r";
constexpr const char *kBackendFile = "libportaudio.so";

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

  const std::string *directory = ownDirectory();
  if (directory == nullptr) {
    std::puts("dladdr failed: cannot find the library's own file");
    std::fflush(stdout);
    return ErrLoad;
  }
  const std::string path = *directory + kBackendFile;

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
