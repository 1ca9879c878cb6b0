#include "own_directory.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <optional>

namespace txaudio {
namespace {

// A hidden function of this library: dladdr on its address names this
// library's file even when the host or another library also defines a
// function called `test`.
__attribute__((visibility("hidden"), noinline)) void ownAddressAnchor() {}

std::optional<std::string> &fixedDirectory() noexcept {
  static std::optional<std::string> directory;
  return directory;
}

std::optional<std::string> findOwnDirectory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&ownAddressAnchor), &info) == 0 ||
      info.dli_fname == nullptr || info.dli_fname[0] == '\0')
    return std::nullopt;
  const std::string path = info.dli_fname;
  const size_t separator = path.rfind('/');
  if (path[0] == '/') return path.substr(0, separator + 1);
  // Relative (a bare name counts as "./"): resolve it now, while the
  // working directory is still the one it was relative to.
  const std::string relative = separator == std::string::npos ? "." : path.substr(0, separator);
  char resolved[PATH_MAX];
  if (realpath(relative.c_str(), resolved) == nullptr) return std::nullopt;
  std::string directory = resolved;
  if (directory.back() != '/') directory += '/';
  return directory;
}

// Runs when the dynamic loader maps the library, before the host can call
// anything (or change its working directory again).
__attribute__((constructor)) void fixOwnDirectory() noexcept {
  try {
    fixedDirectory() = findOwnDirectory();
  } catch (...) {
    // Out of memory while loading: LoadLibrary reports the directory unknown.
  }
}

} // namespace

const std::string *ownDirectory() noexcept {
  const std::optional<std::string> &directory = fixedDirectory();
  return directory ? &*directory : nullptr;
}

} // namespace txaudio
