// Where this library's own file is: the directory LoadLibrary looks in for
// PortAudio.
#pragma once

#include <string>

namespace txaudio {

// The directory of the file the host loaded this library from, absolute and
// ending in its separator.  Fixed once, while the library itself is being
// loaded: a relative name is resolved against the working directory of that
// moment, the one it referred to, so a later chdir() cannot move it.  An
// absolute name is kept as the host gave it (a symbolic link to the library
// stays the place to look).  Null when the loader could not name the file.
const std::string *ownDirectory() noexcept;

} // namespace txaudio
