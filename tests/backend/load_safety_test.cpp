// Which libportaudio.so LoadLibrary loads: the place is fixed when the
// library itself is loaded.
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "loader_test_support.h"

namespace {

using namespace loader_test;

struct SafetyCase {
  const char *name;
  std::function<Layout(const fs::path &root)> place;
  std::function<std::string(const Layout &)> expected;
  // "{root}" stands for the case's directory.
  std::vector<std::string> steps = {"open", "load"};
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
     [](const Layout &l) { return loaded(l.backend); },
     {"cd:{root}/app", "open", "cd:{root}/elsewhere", "load"}},
};

INSTANTIATE_TEST_SUITE_P(Loader, LoadSafety, ::testing::ValuesIn(kSafetyCases),
                         [](const auto &param) { return std::string(param.param.name); });

} // namespace
