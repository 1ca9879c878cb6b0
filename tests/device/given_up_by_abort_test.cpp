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
  constexpr unsigned long kBlock = 512;
  setDevices({device("USB VODevar 8x8", 8, 8)});
  ASSERT_EQ(prepare().first, 0);
  const int record = standin_find_stream(STANDIN_RECORD);
  const int play = standin_find_stream(STANDIN_PLAY);
  std::vector<int32_t> captured(16 * kBlock);
  std::vector<int32_t> played(16 * kBlock, 0x1234500);
  ASSERT_EQ(SetCaptureBuffer(captured.data(), static_cast<int32_t>(captured.size() * 4), 0), 0);
  ASSERT_EQ(SetPlayBuffer(played.data(), static_cast<int32_t>(played.size() * 4), 1), 0);
  StartCapture();
  StartPlayback();
  ASSERT_EQ(standin_run_capture(record, 1, kBlock), paNoError);
  ASSERT_EQ(standin_run_playback(play, 1, kBlock), paNoError);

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

  const int initializes = standin_calls(STANDIN_PA_INITIALIZE);
  const auto [prepared, refusal] = prepare();
  EXPECT_EQ(prepared, ErrBackendInit);
  EXPECT_EQ(refusal,
            "ERROR: PortAudio did not shut down after the card or its sound server vanished and "
            "cannot be used again in this process: restart the program.\n");
  EXPECT_EQ(standin_calls(STANDIN_PA_INITIALIZE), initializes);
  expectLost(kBlock);
  EXPECT_EQ(quietly(Finish), 0);
}

} // namespace
