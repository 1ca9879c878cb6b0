// The checks follow OpenSSH's StrictModes (its safe_path() and, for group
// write, Debian's user-group-modes rule), applied to every directory of the
// path up to the root: whoever can rename an entry of any of them can swap
// what the path leads to.
#include "file_safety.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <string_view>
#include <vector>

namespace txaudio {
namespace {

// Symbolic links followed before giving up; the kernel's own limit.
constexpr int kMaxLinks = 40;

bool trustedOwner(uid_t owner) { return owner == 0 || owner == geteuid(); }

std::string ownerText(uid_t owner) {
  return "is owned by uid " + std::to_string(owner) + ", neither root nor this process's user";
}

std::vector<char> lookupBuffer() {
  const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  const long groupSize = sysconf(_SC_GETGR_R_SIZE_MAX);
  return std::vector<char>(static_cast<size_t>(std::max({size, groupSize, 16384L})));
}

// True when no one but `owner` belongs to group `gid`, as a primary or a
// supplementary member; a group nobody belongs to, or one the databases do
// not know, does not count as private.
bool groupPrivateTo(gid_t gid, uid_t owner) {
  std::vector<char> buffer = lookupBuffer();
  group groupEntry{};
  group *found = nullptr;
  if (getgrgid_r(gid, &groupEntry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return false;
  std::vector<char> ownerBuffer = lookupBuffer();
  passwd ownerEntry{};
  passwd *ownerFound = nullptr;
  if (getpwuid_r(owner, &ownerEntry, ownerBuffer.data(), ownerBuffer.size(), &ownerFound) != 0 ||
      ownerFound == nullptr)
    return false;

  int members = 0;
  for (char **member = found->gr_mem; *member != nullptr; ++member) {
    if (std::string_view(*member) != ownerFound->pw_name) return false;
    ++members;
  }
  bool private_ = true;
  setpwent();
  std::vector<char> userBuffer = lookupBuffer();
  passwd userEntry{};
  passwd *user = nullptr;
  for (;;) {
    const int error = getpwent_r(&userEntry, userBuffer.data(), userBuffer.size(), &user);
    if (error == ENOENT) break;
    // An entry that could not be read might be another member.
    if (error != 0 || user == nullptr || (user->pw_gid == gid && user->pw_uid != owner)) {
      private_ = false;
      break;
    }
    if (user->pw_gid == gid) ++members;
  }
  endpwent();
  return private_ && members > 0;
}

std::string groupName(gid_t gid) {
  std::vector<char> buffer = lookupBuffer();
  group entry{};
  group *found = nullptr;
  if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return found->gr_name;
  return std::to_string(gid);
}

// Who other than the owner may write to it: nothing when no one may.
std::optional<std::string> otherWriters(const struct stat &status) {
  if ((status.st_mode & S_IWOTH) != 0) return "others";
  if ((status.st_mode & S_IWGRP) != 0 && !groupPrivateTo(status.st_gid, status.st_uid))
    return "group " + groupName(status.st_gid);
  return std::nullopt;
}

std::string modeText(const struct stat &status) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(status.st_mode & 07777));
  return std::string(" (mode ") + text + ")";
}

// `directory` holds `entry`: can anyone but root and this user replace it?
std::optional<std::string> holderProblem(const std::string &directoryPath,
                                         const struct stat &directory, const std::string &entryPath,
                                         const struct stat &entry) {
  if (!trustedOwner(directory.st_uid)) return directoryPath + " " + ownerText(directory.st_uid);
  const std::optional<std::string> writers = otherWriters(directory);
  if (!writers) return std::nullopt;
  if ((directory.st_mode & S_ISVTX) == 0)
    return directoryPath + " is writable by " + *writers + modeText(directory);
  // Sticky: only an entry's owner (besides root and the directory's owner)
  // may rename or remove it.
  if (trustedOwner(entry.st_uid)) return std::nullopt;
  return entryPath + " " + ownerText(entry.st_uid) + ", in the sticky directory " + directoryPath +
         " writable by " + *writers;
}

std::optional<std::string> fileProblem(const std::string &path, const struct stat &file) {
  if (!trustedOwner(file.st_uid)) return path + " " + ownerText(file.st_uid);
  if (const std::optional<std::string> writers = otherWriters(file))
    return path + " is writable by " + *writers + modeText(file);
  return std::nullopt;
}

std::deque<std::string> components(std::string_view path) {
  std::deque<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string join(const std::string &directory, const std::string &name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

} // namespace

std::optional<std::string> whyReplaceable(const std::string &path) {
  // `directory` is always a directory reached from the root through entries
  // already judged, with no link in it: its own parent was judged too.
  std::string directory = "/";
  struct stat directoryStatus {};
  if (lstat("/", &directoryStatus) != 0) return std::nullopt;
  std::deque<std::string> left = components(path);
  int links = 0;

  while (!left.empty()) {
    const std::string name = std::move(left.front());
    left.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      const size_t separator = directory.rfind('/');
      directory = separator == 0 ? "/" : directory.substr(0, separator);
      if (lstat(directory.c_str(), &directoryStatus) != 0) return std::nullopt;
      continue;
    }
    const std::string entryPath = join(directory, name);
    struct stat entry {};
    if (lstat(entryPath.c_str(), &entry) != 0) return std::nullopt;
    if (auto problem = holderProblem(directory, directoryStatus, entryPath, entry)) return problem;

    if (S_ISLNK(entry.st_mode)) {
      if (++links > kMaxLinks) return std::nullopt;
      std::vector<char> target(static_cast<size_t>(entry.st_size > 0 ? entry.st_size : 4096) + 1);
      const ssize_t length = readlink(entryPath.c_str(), target.data(), target.size());
      if (length < 0 || static_cast<size_t>(length) >= target.size()) return std::nullopt;
      const std::string_view targetPath(target.data(), static_cast<size_t>(length));
      std::deque<std::string> followed = components(targetPath);
      followed.insert(followed.end(), left.begin(), left.end());
      left = std::move(followed);
      if (targetPath.starts_with('/')) {
        directory = "/";
        if (lstat("/", &directoryStatus) != 0) return std::nullopt;
      }
      continue;
    }
    if (left.empty()) return fileProblem(entryPath, entry);
    if (!S_ISDIR(entry.st_mode)) return std::nullopt;
    directory = entryPath;
    directoryStatus = entry;
  }
  return std::nullopt;
}

} // namespace txaudio
