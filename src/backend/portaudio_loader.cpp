// Finds PortAudio beside this library's own file and binds the entry table.
#include <dlfcn.h>

#include <cstdio>
#include <optional>
#include <string>

#include "entry_table.h"
#include "file_safety.h"
#include "lifecycle_lock.h"
#include "load_error.h"
#include "open_failure.h"
#include "own_directory.h"

namespace txaudio {
namespace {

constexpr const char *kAsteriskLine = "*********************************************\r";
constexpr const char *kBackendFile = "libportaudio.so";

// The reason for GetLastLoadError; whatever was printed goes out now.
void recordFailure(const std::string &reason) {
  setLastLoadError(reason);
  std::fflush(stdout);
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

  clearLastLoadError();

  const std::string *directory = ownDirectory();
  if (directory == nullptr) {
    constexpr const char *kNoOwnFile = "dladdr failed: cannot find the library's own file";
    std::puts(kNoOwnFile);
    recordFailure(kNoOwnFile);
    return ErrLoad;
  }
  const std::string path = *directory + kBackendFile;

  std::puts(kAsteriskLine);
  std::printf("\r\n\r\n\r\n path is %s\r\n\r\n\r\n ", path.c_str());
  std::puts(kAsteriskLine);

  // Loading runs the file's constructors with this process's rights: refuse
  // a file that someone else could have put there.
  if (const std::optional<std::string> reason = whyReplaceable(path)) {
    const std::string refusal = "refusing to load " + path + ": " + *reason;
    std::puts(refusal.c_str());
    recordFailure(refusal);
    return ErrLoad;
  }

  void *handle = dlopen(path.c_str(), RTLD_LAZY);
  if (handle == nullptr) {
    const char *loaderReason = dlerror();
    std::string reason = loaderReason != nullptr ? loaderReason : path + ": cannot be opened";
    std::puts(kAsteriskLine);
    std::puts("dlopen failed");
    recordFailure(reason + openFailureRemark(path));
    return ErrLoad;
  }
  // The handle is deliberately not kept: PortAudio stays loaded for the life
  // of the process.
  for (const EntrySlot &entry : entryTable())
    entry.store(dlsym(handle, entry.name));
  for (const EntrySlot &entry : entryTable()) {
    if (!entry.isSet()) {
      std::printf("TX_%s load error.\r\n", entry.name);
      recordFailure(path + ": undefined symbol: " + entry.name);
      return ErrLoad;
    }
  }
  setBackendBound(true);
  std::fflush(stdout);
  return 0;
} catch (...) {
  // Only building texts can throw (out of memory); nothing is bound then.
  setLastLoadError("out of memory");
  return ErrLoad;
}

} // extern "C"
