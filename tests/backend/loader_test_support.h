// Shared by the loader tests: LoadLibrary as a host meets it.  A copy of
// libtxaudio.so placed in a fresh directory, next to (or without) a stand-in
// libportaudio.so, is loaded by loader_probe in a child process, and
// everything the child writes to standard output is compared byte for byte
// with what the library must say.
#pragma once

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

namespace loader_test {

namespace fs = std::filesystem;

inline const fs::path kLibrary = TXAUDIO_LIBRARY_FILE;
inline const fs::path kComplete = STANDIN_COMPLETE;
inline const fs::path kWithoutVersionInfo = STANDIN_WITHOUT_VERSION_INFO;
inline const fs::path kOtherTest = OTHER_TEST_EXPORT;
inline const fs::path kProbe = LOADER_PROBE;

inline constexpr const char *kEntryNames[] = {
    "Pa_GetDeviceCount", "Pa_GetDeviceInfo", "Pa_GetHostApiInfo",    "Pa_GetVersion",
    "Pa_GetVersionInfo", "Pa_Initialize",    "Pa_IsFormatSupported", "Pa_OpenStream",
    "Pa_StartStream",    "Pa_Terminate"};

// ---- What the child must print ---------------------------------------------

inline const std::string kAsterisks = std::string(45, '*') + "\r\n";

inline std::string banner(const fs::path &backend) {
  return kAsterisks + "\r\n\r\n\r\n path is " + backend.string() + "\r\n\r\n\r\n " + kAsterisks;
}

inline const std::string kDlopenFailed = kAsterisks + "dlopen failed\n";

inline std::string missing(const std::string &name) { return "TX_" + name + " load error.\r\n"; }

// The probe's report after LoadLibrary: the result, then every entry pointer,
// bound to the stand-in except the named null ones.
inline std::string report(int result, const std::set<std::string> &nulls = {}) {
  std::string text = "LoadLibrary: " + std::to_string(result) + "\n";
  for (const char *name : kEntryNames)
    text += "TX_" + std::string(name) + (nulls.contains(name) ? ": null\n" : ": backend\n");
  return text;
}

inline std::set<std::string> allEntries() {
  return {std::begin(kEntryNames), std::end(kEntryNames)};
}

inline std::string loaded(const fs::path &backend) { return banner(backend) + report(0); }
inline std::string notFound(const fs::path &backend) {
  return banner(backend) + kDlopenFailed + report(-9968, allEntries());
}
inline std::string incomplete(const fs::path &backend) {
  return banner(backend) + missing("Pa_GetVersionInfo") + report(-9968, {"Pa_GetVersionInfo"});
}

// The probe's "error" step: what GetLastLoadError says.
inline std::string lastError(const std::string &text) { return "LastLoadError: " + text + "\n"; }

// The banner, then the refusal naming the file and the reason; nothing bound.
inline std::string refused(const fs::path &backend, const std::string &reason) {
  const std::string refusal = "refusing to load " + backend.string() + ": " + reason;
  return banner(backend) + refusal + "\n" + report(-9968, allEntries()) + lastError(refusal);
}

inline const std::string kPrepareRefused = "PortAudio is not loaded: call LoadLibrary first.\n"
                                           "Prepare: -9968\n"
                                           "PortAudio calls: 0\n";

// ---- Running the child -----------------------------------------------------

struct ChildResult {
  std::string out;
  int status = -1;
};

// The emulator's command line first, in a cross build.
inline std::vector<std::string> probeCommand() {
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

inline ChildResult runProbe(const std::vector<std::string> &args) {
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
inline fs::path directoryOfLength(const fs::path &root, size_t length) {
  fs::path dir = root;
  while (dir.string().size() < length) {
    const size_t left = length - dir.string().size() - 1; // one for the separator
    const size_t component = std::min<size_t>(left > 120 ? 100 : left, 200);
    dir /= std::string(component, 'd');
  }
  fs::create_directories(dir);
  return dir;
}

inline Layout beside(const fs::path &dir, const fs::path &standin,
                     const char *name = "libtxaudio.so") {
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
    // The library refuses a PortAudio that a group with other members may
    // write to; a umask like 002 must not make the cases' own files so.
    umask(022);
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

} // namespace loader_test
