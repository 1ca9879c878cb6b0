// A Pa_Terminate that never returns, as PortAudio's once its JACK server is
// gone: Finish returns within the teardown limit, the streams PortAudio left
// open never reach a port again, and Prepare refuses from then on without
// calling PortAudio.  Giving PortAudio up lasts for the process, so this
// executable holds this one test.
#include <chrono>
#include <vector>

#include "backend/bounded_terminate.h"
#include "given_up_fixture.h"

using namespace device_test;

namespace {

using Clock = std::chrono::steady_clock;

using GivenUp = GivenUpTest;

TEST_F(GivenUp, FinishIsBoundedTheStreamsAreSealedAndPrepareRefuses) {
  standin_keep_playback(8 * kBlock);
  ASSERT_NO_FATAL_FAILURE(startTakeOfOneBlock());

  standin_hang_terminate(1);
  const auto start = Clock::now();
  const auto [finished, output] = capturedStdout(Finish);
  const auto took = Clock::now() - start;
  EXPECT_EQ(finished, 0);
  EXPECT_GE(took, txaudio::kTerminateLimit);
  EXPECT_LT(took, txaudio::kTerminateLimit + txaudio::kCancelLimit + std::chrono::seconds(1));
  EXPECT_EQ(output, "ERROR: Pa_Terminate did not return in time; PortAudio is given up.\n");
  expectLost(kBlock);

  // A host that goes on registering and starting: PortAudio's streams are
  // still open and still call back, and touch none of it.
  std::vector<int32_t> later(4 * kBlock);
  ASSERT_EQ(SetCaptureBuffer(later.data(), static_cast<int32_t>(later.size() * 4), 2), 0);
  std::fill(later.begin(), later.end(), -7);
  std::vector<int32_t> again(4 * kBlock, 0x2345600);
  ASSERT_EQ(SetPlayBuffer(again.data(), static_cast<int32_t>(again.size() * 4), 3), 0);
  StartCapture();
  StartPlayback();
  EXPECT_EQ(standin_run_capture(record_, 4, kBlock), paNoError);
  EXPECT_EQ(standin_run_playback(play_, 4, kBlock), paNoError);
  EXPECT_EQ(later, std::vector<int32_t>(4 * kBlock, -7));
  EXPECT_EQ(inputPortTotal.ports[2].position, 0);
  EXPECT_EQ(outputPortTotal.ports[3].position, 0);
  std::vector<int32_t> channel(8 * kBlock, -1);
  const unsigned long kept = standin_played(play_, 3, channel.data(), channel.size());
  ASSERT_GE(kept, 2 * kBlock);
  for (unsigned long k = kBlock; k < kept; ++k)
    ASSERT_EQ(channel[k], 0) << "frame " << k << " played after the streams were sealed";
  StopCapture();
  StopPlayback();

  expectPrepareRefusesAndNothingChanges();
}

} // namespace
