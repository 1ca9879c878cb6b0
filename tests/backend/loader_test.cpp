// LoadLibrary's path, banner, binding and messages, with the files placed in
// different ways and over several calls in one process.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "loader_test_support.h"

namespace {

using namespace loader_test;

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
    // A file name without a directory is relative to the working directory
    // of the moment the library is loaded, where PortAudio is then looked
    // for (by its absolute path), not on the system's library path (where
    // the system's own PortAudio would be found).
    {"BareFileNameMeansTheWorkingDirectory",
     [](const fs::path &root) { return beside(root, kComplete); },
     {"chdir", "dladdr-bare", "open", "load"},
     [](const Layout &l) { return loaded(l.backend); }},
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
    // Without its own path the library cannot know where PortAudio is.  It
    // asks for it while it is itself being loaded.
    {"OwnPathUnknownFailsTheLoad",
     kComplete,
     {},
     {"dladdr-fails", "open", "load", "error", "prepare"},
     [](const fs::path &) {
       return "dladdr failed: cannot find the library's own file\n" + report(-9968, allEntries()) +
              lastError("dladdr failed: cannot find the library's own file") + kPrepareRefused;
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
    // The reason names what was missing, and a success leaves no reason.
    {"ReasonOfEachLoadReplacesTheLast",
     {},
     kWithoutVersionInfo,
     {"open", "error", "load", "error", "rename", "load", "error"},
     [](const fs::path &backend) {
       return lastError("") + notFound(backend) +
              lastError(backend.string() +
                        ": cannot open shared object file: No such file or directory") +
              incomplete(backend) +
              lastError(backend.string() + ": undefined symbol: Pa_GetVersionInfo");
     }},
    {"SuccessClearsTheReason",
     {},
     kComplete,
     {"open", "load", "rename", "load", "error"},
     [](const fs::path &backend) { return notFound(backend) + loaded(backend) + lastError(""); }},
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
