// What the dynamic loader's own reason leaves out when it cannot open a
// file.
#pragma once

#include <string>

namespace txaudio {

// glibc says "No such file or directory" both for a symbolic link to a
// missing file and for a library built for another machine.  Returns a
// remark that tells these apart (" (...)", to append to dlerror()'s text),
// or "" when there is nothing to add.
std::string openFailureRemark(const std::string &path);

} // namespace txaudio
