// A Pa_Terminate that closes its streams and then fails an assertion, as
// PortAudio's does when a JACK server died under streams of another host
// API: the process goes on, Finish returns at once, the take reads lost and
// Prepare refuses from then on without calling PortAudio.  Giving PortAudio
// up lasts for the process, so this executable holds this one test.
#include <atomic>
#include <chrono>
#include <csignal>
#include <vector>

#include "given_up_fixture.h"

using namespace device_test;

namespace {

using GivenUpByAbort = GivenUpTest;

std::atomic<int> hostAborts{0};
void countHostAbort(int) { ++hostAborts; }

TEST_F(GivenUpByAbort, FinishSurvivesTheAssertionAndPrepareRefuses) {
  ASSERT_NO_FATAL_FAILURE(startTakeOfOneBlock());

  // The host's own SIGABRT handler is there before and after, and never
  // sees PortAudio's abort.
  struct sigaction host {};
  host.sa_handler = countHostAbort;
  sigemptyset(&host.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGABRT, &host, &before), 0);

  standin_abort_terminate(1);
  const auto start = std::chrono::steady_clock::now();
  const auto [finished, output] = capturedStdout(Finish);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(finished, 0);
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_EQ(output, "ERROR: Pa_Terminate failed an assertion (its sound server is gone); "
                    "PortAudio is given up.\n");
  expectLost(kBlock);
  EXPECT_EQ(hostAborts.load(), 0);
  struct sigaction after {};
  ASSERT_EQ(sigaction(SIGABRT, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, countHostAbort);
  sigaction(SIGABRT, &before, nullptr);

  expectPrepareRefusesAndNothingChanges();
}

} // namespace
