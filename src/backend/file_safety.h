// Whether a file could have been put in place by someone other than root or
// the user this process runs as: code loaded from it would run with this
// process's rights.
#pragma once

#include <optional>
#include <string>

namespace txaudio {

// Follows `path` (absolute) from the root directory the way the kernel
// resolves it, symbolic links included, and looks at every directory passed
// through and at the file reached.  Returns why another user could replace
// the file, naming the file or directory at fault, or nothing when no one
// but root and this process's user can.  A path that does not resolve to
// an existing file is not judged here: opening it fails anyway, and says
// why.
//
// Safe:
//  - every directory and the file owned by root or this process's user
//    (its effective uid);
//  - none of them writable by others, nor by a group with any member other
//    than its owner (so a user's private group, or root's, written to under
//    umask 002, is fine);
//  - a directory that others may write to only when it is sticky and the
//    entry taken from it (the next directory, link or the file) belongs to
//    root or this process's user, as in /tmp.
//
// Reads the user and group databases when a group may write; call it with
// the lifecycle lock held, as getpwent() keeps one process-wide position.
std::optional<std::string> whyReplaceable(const std::string &path);

} // namespace txaudio
