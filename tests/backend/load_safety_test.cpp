// Which libportaudio.so LoadLibrary loads, and what it says when it cannot:
// the place is fixed when the library is loaded, and every failure leaves
// its reason for GetLastLoadError.
#include <elf.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "loader_test_support.h"

namespace {

using namespace loader_test;

#if defined(__aarch64__)
constexpr const char *kOwnMachine = "aarch64";
#else
constexpr const char *kOwnMachine = "x86-64";
#endif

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

struct SafetyCase {
  const char *name;
  std::function<Layout(const fs::path &root)> place;
  std::function<std::string(const Layout &)> expected;
  // "{root}" stands for the case's directory.
  std::vector<std::string> steps = {"open", "load", "error"};
};

void PrintTo(const SafetyCase &c, std::ostream *os) { *os << c.name; }

class LoadSafety : public TemporaryRoot, public ::testing::WithParamInterface<SafetyCase> {};

TEST_P(LoadSafety, LoadsOrRefusesSayingWhy) {
  const SafetyCase &c = GetParam();
  const Layout layout = c.place(root_);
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
     [](const fs::path &root) {
       beside(root / "app", kComplete);
       beside(root / "elsewhere", kWithoutVersionInfo);
       return Layout{"./libtxaudio.so", fs::canonical(root / "app") / "libportaudio.so"};
     },
     [](const Layout &l) { return loaded(l.backend) + lastError(""); },
     {"cd:{root}/app", "open", "cd:{root}/elsewhere", "load", "error"}},

    // ---- Files that cannot be opened: the loader's reason ----
    {"Missing", [](const fs::path &root) { return beside(root, {}); },
     [](const Layout &l) {
       return openFailed(l, "cannot open shared object file: No such file or directory");
     }},
    {"Empty",
     [](const fs::path &root) {
       const Layout l = beside(root, {});
       writeFile(l.backend, "");
       return l;
     },
     [](const Layout &l) { return openFailed(l, "file too short"); }},
    // The development package's linker script, copied in by mistake.
    {"LinkerScript",
     [](const fs::path &root) {
       const Layout l = beside(root, {});
       writeFile(l.backend,
                 "/* GNU ld script */\nGROUP ( libportaudio.so.2 AS_NEEDED ( libm.so.6 ) )\n");
       return l;
     },
     [](const Layout &l) { return openFailed(l, "invalid ELF header"); }},
    // The loader only says the file is not there; the remark says why.
    {"WrongArchitecture",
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
    {"Directory",
     [](const fs::path &root) {
       const Layout l = beside(root, {});
       fs::create_directory(l.backend);
       return l;
     },
     [](const Layout &l) { return openFailed(l, "cannot read file data: Is a directory"); }},
    {"DanglingSymlink",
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
