// Runs libtxaudio.so the way a host does, in a process of its own: dlopen()s
// the copy it is given, calls its functions in the order the arguments say and
// prints what it sees, so that a test can compare the whole output, the
// library's own messages included, byte for byte.
//
//   loader_probe LIBRARY BACKEND STEP...
//
// BACKEND is where the test put the stand-in PortAudio the library should
// bind.  Steps:
//   preload:PATH  dlopen PATH with RTLD_GLOBAL (before `open`)
//   cd:PATH       change the working directory (LIBRARY may be relative)
//   open          dlopen LIBRARY
//   dladdr        print the path dladdr reports for the library's LoadLibrary
//   dladdr-fails  from now on dladdr answers nothing, for every caller
//   dladdr-bare   from now on dladdr names files without their directory, as
//                 it does for a library opened by a bare file name
//   chdir         make BACKEND's directory the working directory
//   load          call LoadLibrary; print its result and each entry pointer:
//                 null, backend (equal to dlsym of BACKEND) or other
//   error         print what GetLastLoadError says
//   clear         null every entry pointer, as if never bound
//   unload        drop BACKEND from the process (the library never closes it)
//   rename:PATH   move PATH to BACKEND
//   unlink        remove BACKEND
//   prepare       call Prepare; print its result and how often the stand-in
//                 PortAudio was called
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool dladdrFails = false;
bool dladdrBare = false;

} // namespace

// The probe's dladdr comes first in the process's global scope, so the
// library's calls reach it; it answers as the C library does until told to
// fail.
extern "C" int dladdr(const void *address, Dl_info *info) noexcept {
  using Dladdr = int (*)(const void *, Dl_info *);
  static const auto real = reinterpret_cast<Dladdr>(dlsym(RTLD_NEXT, "dladdr"));
  if (dladdrFails || real == nullptr) return 0;
  const int found = real(address, info);
  if (found != 0 && dladdrBare && info->dli_fname != nullptr) {
    if (const char *separator = std::strrchr(info->dli_fname, '/')) info->dli_fname = separator + 1;
  }
  return found;
}

namespace {

constexpr const char *kEntryNames[] = {
    "Pa_GetDeviceCount", "Pa_GetDeviceInfo", "Pa_GetHostApiInfo",    "Pa_GetVersion",
    "Pa_GetVersionInfo", "Pa_Initialize",    "Pa_IsFormatSupported", "Pa_OpenStream",
    "Pa_StartStream",    "Pa_Terminate"};

[[noreturn]] void fail(const std::string &what) {
  std::fflush(stdout);
  std::fprintf(stderr, "loader_probe: %s\n", what.c_str());
  std::exit(2);
}

void *symbol(void *handle, const std::string &name) {
  void *address = dlsym(handle, name.c_str());
  if (address == nullptr) fail("no symbol " + name);
  return address;
}

// The entry pointers are function pointers; read and write them as bytes.
void *readPointer(void *variable) {
  void *value = nullptr;
  std::memcpy(&value, variable, sizeof value);
  return value;
}

// The backend as the process has it now, or null when it is not loaded.
void *loadedBackend(const char *backend) { return dlopen(backend, RTLD_LAZY | RTLD_NOLOAD); }

void printEntries(void *library, const char *backend) {
  void *handle = loadedBackend(backend);
  for (const char *name : kEntryNames) {
    void *value = readPointer(symbol(library, std::string("TX_") + name));
    const char *state = "other";
    if (value == nullptr)
      state = "null";
    else if (handle != nullptr && value == dlsym(handle, name))
      state = "backend";
    std::printf("TX_%s: %s\n", name, state);
  }
  if (handle != nullptr) dlclose(handle);
}

int standinCalls(const char *backend) {
  void *handle = loadedBackend(backend);
  if (handle == nullptr) return 0;
  const int calls = *static_cast<int *>(symbol(handle, "standinCalls"));
  dlclose(handle);
  return calls;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3) fail("usage: loader_probe LIBRARY BACKEND STEP...");
  const char *libraryPath = argv[1];
  const char *backend = argv[2];
  void *library = nullptr;
  auto needLibrary = [&] {
    if (library == nullptr) fail("`open` must come first");
  };

  for (int i = 3; i < argc; ++i) {
    const std::string step = argv[i];
    if (step.starts_with("preload:")) {
      if (dlopen(step.c_str() + 8, RTLD_NOW | RTLD_GLOBAL) == nullptr) fail(dlerror());
    } else if (step.starts_with("cd:")) {
      if (chdir(step.c_str() + 3) != 0) fail("chdir failed");
    } else if (step == "open") {
      library = dlopen(libraryPath, RTLD_NOW | RTLD_LOCAL);
      if (library == nullptr) fail(dlerror());
    } else if (step == "dladdr") {
      needLibrary();
      Dl_info info{};
      if (dladdr(symbol(library, "LoadLibrary"), &info) == 0) fail("dladdr failed");
      std::printf("dladdr: %s\n", info.dli_fname);
    } else if (step == "dladdr-fails") {
      dladdrFails = true;
    } else if (step == "dladdr-bare") {
      dladdrBare = true;
    } else if (step == "chdir") {
      std::string directory = backend;
      directory.resize(directory.rfind('/') + 1);
      if (chdir(directory.c_str()) != 0) fail("chdir failed");
    } else if (step == "load") {
      needLibrary();
      auto loadLibrary = reinterpret_cast<int32_t (*)()>(symbol(library, "LoadLibrary"));
      const int32_t result = loadLibrary();
      std::printf("LoadLibrary: %d\n", result);
      printEntries(library, backend);
    } else if (step == "error") {
      needLibrary();
      auto lastLoadError = reinterpret_cast<const char *(*)()>(symbol(library, "GetLastLoadError"));
      std::printf("LastLoadError: %s\n", lastLoadError());
    } else if (step == "clear") {
      needLibrary();
      for (const char *name : kEntryNames) {
        void *null = nullptr;
        std::memcpy(symbol(library, std::string("TX_") + name), &null, sizeof null);
      }
    } else if (step == "unload") {
      // One reference is the probe's, one the library's.
      void *handle = loadedBackend(backend);
      if (handle == nullptr) fail("backend not loaded");
      dlclose(handle);
      dlclose(handle);
      if (void *still = loadedBackend(backend)) {
        dlclose(still);
        fail("backend still loaded after unload");
      }
    } else if (step.starts_with("rename:")) {
      if (std::rename(step.c_str() + 7, backend) != 0) fail("rename failed");
    } else if (step == "unlink") {
      if (unlink(backend) != 0) fail("unlink failed");
    } else if (step == "prepare") {
      needLibrary();
      const int before = standinCalls(backend);
      auto prepare = reinterpret_cast<int32_t (*)()>(symbol(library, "Prepare"));
      const int32_t result = prepare();
      std::printf("Prepare: %d\n", result);
      std::printf("PortAudio calls: %d\n", standinCalls(backend) - before);
    } else {
      fail("unknown step " + step);
    }
  }
  std::fflush(stdout);
  return 0;
}
