// LoadLibrary as a host meets it: a copy of libtxaudio.so placed in a fresh
// directory, next to (or without) a stand-in libportaudio.so, is loaded by
// loader_probe in a child process, and everything the child writes to
// standard output is compared byte for byte with what the library must say.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

extern char **environ;

namespace fs = std::filesystem;

namespace {

const fs::path kLibrary = TXAUDIO_LIBRARY_FILE;
const fs::path kComplete = STANDIN_COMPLETE;
const fs::path kWithoutVersionInfo = STANDIN_WITHOUT_VERSION_INFO;
const fs::path kOtherTest = OTHER_TEST_EXPORT;
const fs::path kProbe = LOADER_PROBE;

constexpr const char *kEntryNames[] = {
    "Pa_GetDeviceCount", "Pa_GetDeviceInfo", "Pa_GetHostApiInfo",    "Pa_GetVersion",
    "Pa_GetVersionInfo", "Pa_Initialize",    "Pa_IsFormatSupported", "Pa_OpenStream",
    "Pa_StartStream",    "Pa_Terminate"};

// ---- What the child must print ---------------------------------------------

const std::string kAsterisks = std::string(45, '*') + "\r\n";

std::string banner(const fs::path &backend) {
  return kAsterisks + "\r\n\r\n\r\n path is " + backend.string() + "\r\n\r\n\r\n " + kAsterisks;
}

const std::string kDlopenFailed = kAsterisks + "dlopen failed\n";

std::string missing(const std::string &name) { return "TX_" + name + " load error.\r\n"; }

// The probe's report after LoadLibrary: the result, then every entry pointer,
// bound to the stand-in except the named null ones.
std::string report(int result, const std::set<std::string> &nulls = {}) {
  std::string text = "LoadLibrary: " + std::to_string(result) + "\n";
  for (const char *name : kEntryNames)
    text += "TX_" + std::string(name) + (nulls.contains(name) ? ": null\n" : ": backend\n");
  return text;
}

std::set<std::string> allEntries() { return {std::begin(kEntryNames), std::end(kEntryNames)}; }

std::string loaded(const fs::path &backend) { return banner(backend) + report(0); }
std::string notFound(const fs::path &backend) {
  return banner(backend) + kDlopenFailed + report(-9968, allEntries());
}
std::string incomplete(const fs::path &backend) {
  return banner(backend) + missing("Pa_GetVersionInfo") + report(-9968, {"Pa_GetVersionInfo"});
}

const std::string kPrepareRefused = "PortAudio is not loaded: call LoadLibrary first.\n"
                                    "Prepare: -9968\n"
                                    "PortAudio calls: 0\n";

// ---- Running the child -----------------------------------------------------

struct ChildResult {
  std::string out;
  int status = -1;
};

// The emulator's command line first, in a cross build.
std::vector<std::string> probeCommand() {
  std::vector<std::string> command;
  const std::string launcher = PROBE_LAUNCHER;
  for (size_t start = 0; start < launcher.size();) {
    const size_t end = std::min(launcher.find('|', start), launcher.size());
    command.push_back(launcher.substr(start, end - start));
    start = end + 1;
  }
  command.push_back(kProbe.string());
  return command;
}

ChildResult runProbe(const std::vector<std::string> &args) {
  std::vector<std::string> command = probeCommand();
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (const std::string &arg : command)
    argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);

  ChildResult result;
  char chunk[4096];
  ssize_t got = 0;
  while ((got = read(pipeFds[0], chunk, sizeof chunk)) > 0)
    result.out.append(chunk, static_cast<size_t>(got));
  close(pipeFds[0]);
  if (spawned != 0) return result;
  waitpid(pid, &result.status, 0);
  return result;
}

// ---- Placing the files -----------------------------------------------------

// Where a case put things: the copy of the library the probe opens and the
// file the library must bind.
struct Layout {
  fs::path library;
  fs::path backend;
};

// A directory below root whose path is exactly `length` characters long.
fs::path directoryOfLength(const fs::path &root, size_t length) {
  fs::path dir = root;
  while (dir.string().size() < length) {
    const size_t left = length - dir.string().size() - 1; // one for the separator
    const size_t component = std::min<size_t>(left > 120 ? 100 : left, 200);
    dir /= std::string(component, 'd');
  }
  fs::create_directories(dir);
  return dir;
}

Layout beside(const fs::path &dir, const fs::path &standin, const char *name = "libtxaudio.so") {
  fs::create_directories(dir);
  fs::copy_file(kLibrary, dir / name);
  if (!standin.empty()) fs::copy_file(standin, dir / "libportaudio.so");
  return {dir / name, dir / "libportaudio.so"};
}

class TemporaryRoot : public ::testing::Test {
protected:
  void SetUp() override {
    const char *base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/txaudio-loader-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Runs the probe on a layout and checks output and exit status.
  void expectOutput(const Layout &layout, const std::vector<std::string> &steps,
                    const std::string &expected) {
    std::vector<std::string> args{layout.library.string(), layout.backend.string()};
    args.insert(args.end(), steps.begin(), steps.end());
    const ChildResult child = runProbe(args);
    EXPECT_EQ(child.out, expected);
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0)
        << "probe status " << child.status;
  }

  fs::path root_;
};

// ---- One LoadLibrary, the files placed in different ways --------------------

struct PlacementCase {
  const char *name;
  std::function<Layout(const fs::path &root)> place;
  std::vector<std::string> steps;
  std::function<std::string(const Layout &)> expected;
};

void PrintTo(const PlacementCase &c, std::ostream *os) { *os << c.name; }

class LoaderPlacement : public TemporaryRoot,
                        public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(LoaderPlacement, PrintsAndBindsExactly) {
  const PlacementCase &c = GetParam();
  const Layout layout = c.place(root_);
  expectOutput(layout, c.steps, c.expected(layout));
}

const PlacementCase kPlacements[] = {
    {"Complete",
     [](const fs::path &root) { return beside(root, kComplete); },
     {"open", "load"},
     [](const Layout &l) { return loaded(l.backend); }},
    {"NoBackendFile",
     [](const fs::path &root) { return beside(root, {}); },
     {"open", "load"},
     [](const Layout &l) { return notFound(l.backend); }},
    {"BackendWithoutGetVersionInfo",
     [](const fs::path &root) { return beside(root, kWithoutVersionInfo); },
     {"open", "load"},
     [](const Layout &l) { return incomplete(l.backend); }},
    // The scheme that strips a fixed-length file name from a 200-byte buffer
    // breaks on both of these.
    {"DirectoryOver200Characters",
     [](const fs::path &root) { return beside(directoryOfLength(root, 210), kComplete); },
     {"open", "load"},
     [](const Layout &l) { return loaded(l.backend); }},
    {"LibraryPathOf300Characters",
     [](const fs::path &root) { return beside(directoryOfLength(root, 300 - 1 - 13), kComplete); },
     {"open", "load"},
     [](const Layout &l) {
       EXPECT_EQ(l.library.string().size(), 300u);
       return loaded(l.backend);
     }},
    {"RenamedByAPackager",
     [](const fs::path &root) { return beside(root, kComplete, "libtxaudio-1.2.so"); },
     {"open", "load"},
     [](const Layout &l) { return loaded(l.backend); }},
    // glibc's dladdr names a library by the path it was opened with, the
    // symlink's, not the file it resolves to: PortAudio is looked for beside
    // the link.
    {"ReachedThroughSymlinkInAnotherDirectory",
     [](const fs::path &root) {
       const Layout real = beside(root / "real", {}, "libtxaudio-1.2.0.so");
       fs::create_directories(root / "link");
       fs::create_symlink(real.library, root / "link/libtxaudio.so.1");
       fs::copy_file(kComplete, root / "link/libportaudio.so");
       return Layout{root / "link/libtxaudio.so.1", root / "link/libportaudio.so"};
     },
     {"open", "dladdr", "load"},
     [](const Layout &l) { return "dladdr: " + l.library.string() + "\n" + loaded(l.backend); }},
    // Another `test`, in the global scope first, must not be the one asked
    // about: its directory has no PortAudio.
    {"OtherLibraryExportsTestFirst",
     [](const fs::path &root) { return beside(root, kComplete); },
     {"preload:" + kOtherTest.string(), "open", "load"},
     [](const Layout &l) { return loaded(l.backend); }},
};

INSTANTIATE_TEST_SUITE_P(Loader, LoaderPlacement, ::testing::ValuesIn(kPlacements),
                         [](const auto &param) { return std::string(param.param.name); });

// ---- Several calls in one process ------------------------------------------

// The library keeps PortAudio loaded; "unload" drops it behind the library's
// back so that the file beside it can be swapped or removed between calls.
struct SequenceCase {
  const char *name;
  fs::path standin; // beside the library at the start
  fs::path spare;   // placed as root/spare.so, for rename:
  std::vector<std::string> steps;
  std::function<std::string(const fs::path &backend)> expected;
};

void PrintTo(const SequenceCase &c, std::ostream *os) { *os << c.name; }

class LoaderSequence : public TemporaryRoot, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(LoaderSequence, PrintsAndBindsExactly) {
  const SequenceCase &c = GetParam();
  const Layout layout = beside(root_, c.standin);
  std::vector<std::string> steps;
  for (const std::string &step : c.steps)
    steps.push_back(step == "rename" ? "rename:" + (root_ / "spare.so").string() : step);
  if (!c.spare.empty()) fs::copy_file(c.spare, root_ / "spare.so");
  expectOutput(layout, steps, c.expected(layout.backend));
}

const SequenceCase kSequences[] = {
    // Shows that the refusal below is LoadLibrary's doing: bound, Prepare
    // reaches PortAudio (whose stand-in fails Pa_Initialize).
    {"PrepareAfterSuccessCallsPortAudio",
     kComplete,
     {},
     {"open", "load", "prepare"},
     [](const fs::path &backend) {
       return loaded(backend) + "ERROR: TX_Pa_Initialize returned 0xffffd8f0\n"
                                "Prepare: -10000\n"
                                "PortAudio calls: 1\n";
     }},
    // Nine pointers are set again, yet Prepare must not call through them.
    {"IncompleteAfterSuccessLeavesPrepareRefusing",
     kComplete,
     kWithoutVersionInfo,
     {"open", "load", "unload", "rename", "load", "prepare"},
     [](const fs::path &backend) {
       return loaded(backend) + incomplete(backend) + kPrepareRefused;
     }},
    {"MissingAfterSuccessLeavesPrepareRefusing",
     kComplete,
     {},
     {"open", "load", "unload", "unlink", "load", "prepare"},
     [](const fs::path &backend) { return loaded(backend) + notFound(backend) + kPrepareRefused; }},
    // Without its own path the library cannot know where PortAudio is.
    {"OwnPathUnknownFailsTheLoad",
     kComplete,
     {},
     {"open", "dladdr-fails", "load", "prepare"},
     [](const fs::path &) {
       return "dladdr failed: cannot find the library's own file\n" + report(-9968, allEntries()) +
              kPrepareRefused;
     }},
    {"NeverLoadedPrepareRefuses",
     kComplete,
     {},
     {"open", "prepare"},
     [](const fs::path &) { return kPrepareRefused; }},
    {"SuccessAfterFailureBindsAll",
     kWithoutVersionInfo,
     kComplete,
     {"open", "load", "unload", "rename", "load"},
     [](const fs::path &backend) { return incomplete(backend) + loaded(backend); }},
    // With the table cleared in between, only a fresh lookup sets it again.
    {"SecondSuccessResolvesAgain",
     kComplete,
     {},
     {"open", "load", "clear", "load"},
     [](const fs::path &backend) { return loaded(backend) + loaded(backend); }},
};

INSTANTIATE_TEST_SUITE_P(Loader, LoaderSequence, ::testing::ValuesIn(kSequences),
                         [](const auto &param) { return std::string(param.param.name); });

} // namespace
