// Which libportaudio.so LoadLibrary agrees to load, and what it says when it
// does not: the place is fixed when the library is loaded, a file that
// another user could have replaced is refused, and every failure leaves its
// reason for GetLastLoadError.  Cases that hand files to another user need
// root; they are skipped, saying so, without it.
#include <elf.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "loader_test_support.h"

namespace {

using namespace loader_test;

// An unprivileged user that owns nothing else here.
constexpr uid_t kOtherUser = 4242;

#if defined(__aarch64__)
constexpr const char *kOwnMachine = "aarch64";
#else
constexpr const char *kOwnMachine = "x86-64";
#endif

void setMode(const fs::path &path, fs::perms mode) {
  fs::permissions(path, mode, fs::perm_options::replace);
}

void giveTo(const fs::path &path, uid_t user, gid_t group) {
  if (lchown(path.c_str(), user, group) != 0) throw fs::filesystem_error("lchown", path, {});
}

// A group with a member other than this process's user, if the system has
// one (Debian's "daemon", for one).
std::optional<gid_t> groupWithOtherMember() {
  std::optional<gid_t> found;
  setpwent();
  while (const passwd *user = getpwent()) {
    if (user->pw_uid != geteuid() && user->pw_gid != getegid()) {
      found = user->pw_gid;
      break;
    }
  }
  endpwent();
  return found;
}

std::string groupName(gid_t gid) {
  const group *entry = getgrgid(gid);
  return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

// Whether this process's primary group has no member but its user, as
// root's has and as a user private group has.
bool primaryGroupIsPrivate() {
  const passwd *self = getpwuid(geteuid());
  const group *primary = getgrgid(getegid());
  if (self == nullptr || primary == nullptr) return false;
  for (char **member = primary->gr_mem; *member != nullptr; ++member)
    if (std::string(*member) != self->pw_name) return false;
  bool alone = true;
  setpwent();
  while (const passwd *user = getpwent())
    if (user->pw_gid == getegid() && user->pw_uid != geteuid()) alone = false;
  endpwent();
  return alone;
}

void writeFile(const fs::path &path, const std::string &content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The complete stand-in, its ELF header saying it is for another machine.
void writeForeignMachine(const fs::path &path) {
  fs::copy_file(kComplete, path);
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  const uint16_t riscv = EM_RISCV;
  file.seekp(offsetof(Elf64_Ehdr, e_machine));
  file.write(reinterpret_cast<const char *>(&riscv), sizeof riscv);
}

std::string openFailed(const Layout &l, const std::string &reason) {
  return notFound(l.backend) + lastError(l.backend.string() + ": " + reason);
}

std::string notOurs(const fs::path &path) {
  return path.string() + " is owned by uid " + std::to_string(kOtherUser) +
         ", neither root nor this process's user";
}

struct SafetyCase {
  const char *name;
  bool needsRoot;
  std::function<Layout(const fs::path &root)> place;
  std::function<std::string(const Layout &)> expected;
  // "{root}" stands for the case's directory.
  std::vector<std::string> steps = {"open", "load", "error"};
};

void PrintTo(const SafetyCase &c, std::ostream *os) { *os << c.name; }

class LoadSafety : public TemporaryRoot, public ::testing::WithParamInterface<SafetyCase> {};

TEST_P(LoadSafety, LoadsOrRefusesSayingWhy) {
  const SafetyCase &c = GetParam();
  if (c.needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  const Layout layout = c.place(root_);
  if (layout.library.empty()) GTEST_SKIP() << "this system has no group for the case";
  std::vector<std::string> steps;
  for (std::string step : c.steps) {
    if (const size_t at = step.find("{root}"); at != std::string::npos)
      step.replace(at, 6, root_.string());
    steps.push_back(step);
  }
  expectOutput(layout, steps, c.expected(layout));
}

const SafetyCase kSafetyCases[] = {
    // ---- Where the library looks ----
    // The host loads ./libtxaudio.so and later changes directory, to one with
    // a PortAudio of its own: the library still loads the one beside itself,
    // and says where that is in full.
    {"RelativeLoadThenChdir",
     false,
     [](const fs::path &root) {
       beside(root / "app", kComplete);
       beside(root / "elsewhere", kWithoutVersionInfo);
       return Layout{"./libtxaudio.so", fs::canonical(root / "app") / "libportaudio.so"};
     },
     [](const Layout &l) { return loaded(l.backend) + lastError(""); },
     {"cd:{root}/app", "open", "cd:{root}/elsewhere", "load", "error"}},

    // ---- Who could have replaced the file ----
    {"WorldWritableDirectory", false,
     [](const fs::path &root) {
       const Layout l = beside(root / "shared", kComplete);
       setMode(root / "shared", fs::perms::all);
       return l;
     },
     [](const Layout &l) {
       return refused(l.backend,
                      l.backend.parent_path().string() + " is writable by others (mode 0777)");
     }},
    // Whoever may rename a directory higher up can swap the whole tree.
    {"WorldWritableDirectoryHigherUp", false,
     [](const fs::path &root) {
       const Layout l = beside(root / "open/app", kComplete);
       setMode(root / "open", fs::perms::all);
       return l;
     },
     [](const Layout &l) {
       return refused(l.backend, (l.backend.parent_path().parent_path()).string() +
                                     " is writable by others (mode 0777)");
     }},
    // Like /tmp: others may write, but only an entry's owner may replace it.
    {"StickyWorldWritableDirectoryOwnFile", false,
     [](const fs::path &root) {
       const Layout l = beside(root / "sticky", kComplete);
       setMode(root / "sticky", fs::perms::all | fs::perms::sticky_bit);
       return l;
     },
     [](const Layout &l) { return loaded(l.backend) + lastError(""); }},
    {"StickyWorldWritableDirectoryForeignFile", true,
     [](const fs::path &root) {
       const Layout l = beside(root / "sticky", kComplete);
       setMode(root / "sticky", fs::perms::all | fs::perms::sticky_bit);
       giveTo(l.backend, kOtherUser, kOtherUser);
       return l;
     },
     [](const Layout &l) {
       return refused(l.backend, notOurs(l.backend) + ", in the sticky directory " +
                                     l.backend.parent_path().string() + " writable by others");
     }},
    {"GroupWritableFile", true,
     [](const fs::path &root) {
       const std::optional<gid_t> group = groupWithOtherMember();
       if (!group) return Layout{};
       const Layout l = beside(root, kComplete);
       giveTo(l.backend, geteuid(), *group);
       setMode(l.backend, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_write |
                              fs::perms::others_read);
       return l;
     },
     [](const Layout &l) {
       struct stat status {};
       stat(l.backend.c_str(), &status);
       return refused(l.backend, l.backend.string() + " is writable by group " +
                                     groupName(status.st_gid) + " (mode 0764)");
     }},
    // What umask 002 makes: writable by a group that only its owner is in.
    {"WritableByTheOwnersPrivateGroup", false,
     [](const fs::path &root) {
       if (!primaryGroupIsPrivate()) return Layout{};
       const Layout l = beside(root / "app", kComplete);
       setMode(root / "app", fs::perms::owner_all | fs::perms::group_all);
       setMode(l.backend, fs::perms::owner_all | fs::perms::group_all);
       return l;
     },
     [](const Layout &l) { return loaded(l.backend) + lastError(""); }},
    {"ForeignOwnedFile", true,
     [](const fs::path &root) {
       const Layout l = beside(root, kComplete);
       giveTo(l.backend, kOtherUser, kOtherUser);
       return l;
     },
     [](const Layout &l) { return refused(l.backend, notOurs(l.backend)); }},
    // Its owner may rename what is in it, however its modes read.
    {"ForeignOwnedDirectory", true,
     [](const fs::path &root) {
       const Layout l = beside(root / "theirs", kComplete);
       giveTo(root / "theirs", kOtherUser, kOtherUser);
       return l;
     },
     [](const Layout &l) { return refused(l.backend, notOurs(l.backend.parent_path())); }},
    {"SymlinkToSafeTarget", false,
     [](const fs::path &root) {
       beside(root / "real", kComplete);
       const Layout l = beside(root / "app", {});
       fs::create_symlink("../real/libportaudio.so", l.backend);
       return l;
     },
     [](const Layout &l) { return loaded(l.backend) + lastError(""); }},
    // The link sits in a safe directory; what it leads to does not.
    {"SymlinkToUnsafeTarget", false,
     [](const fs::path &root) {
       beside(root / "shared", kComplete);
       setMode(root / "shared", fs::perms::all);
       const Layout l = beside(root / "app", {});
       fs::create_symlink(root / "shared/libportaudio.so", l.backend);
       return l;
     },
     [](const Layout &l) {
       return refused(l.backend, (l.backend.parent_path().parent_path() / "shared").string() +
                                     " is writable by others (mode 0777)");
     }},

    // ---- Files that cannot be opened: the loader's reason ----
    {"Missing", false, [](const fs::path &root) { return beside(root, {}); },
     [](const Layout &l) {
       return openFailed(l, "cannot open shared object file: No such file or directory");
     }},
    {"Empty", false,
     [](const fs::path &root) {
       const Layout l = beside(root, {});
       writeFile(l.backend, "");
       return l;
     },
     [](const Layout &l) { return openFailed(l, "file too short"); }},
    // The development package's linker script, copied in by mistake.
    {"LinkerScript", false,
     [](const fs::path &root) {
       const Layout l = beside(root, {});
       writeFile(l.backend,
                 "/* GNU ld script */\nGROUP ( libportaudio.so.2 AS_NEEDED ( libm.so.6 ) )\n");
       return l;
     },
     [](const Layout &l) { return openFailed(l, "invalid ELF header"); }},
    // The loader only says the file is not there; the remark says why.
    {"WrongArchitecture", false,
     [](const fs::path &root) {
       const Layout l = beside(root, {});
       writeForeignMachine(l.backend);
       return l;
     },
     [](const Layout &l) {
       return openFailed(l, std::string("cannot open shared object file: No such file or "
                                        "directory (built for risc-v, this library for ") +
                                kOwnMachine + ")");
     }},
    {"Directory", false,
     [](const fs::path &root) {
       const Layout l = beside(root, {});
       fs::create_directory(l.backend);
       return l;
     },
     [](const Layout &l) { return openFailed(l, "cannot read file data: Is a directory"); }},
    {"DanglingSymlink", false,
     [](const fs::path &root) {
       const Layout l = beside(root, {});
       fs::create_symlink("libportaudio.so.2", l.backend);
       return l;
     },
     [](const Layout &l) {
       return openFailed(l, "cannot open shared object file: No such file or directory (a "
                            "symbolic link to libportaudio.so.2, which does not exist)");
     }},
};

INSTANTIATE_TEST_SUITE_P(Loader, LoadSafety, ::testing::ValuesIn(kSafetyCases),
                         [](const auto &param) { return std::string(param.param.name); });

} // namespace
