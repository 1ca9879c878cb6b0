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
  constexpr unsigned long kBlock = 512;
  standin_keep_playback(8 * kBlock);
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
  ASSERT_EQ(inputPortTotal.ports[0].position, static_cast<int32_t>(kBlock));
  ASSERT_EQ(outputPortTotal.ports[1].position, static_cast<int32_t>(kBlock));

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
  EXPECT_EQ(standin_run_capture(record, 4, kBlock), paNoError);
  EXPECT_EQ(standin_run_playback(play, 4, kBlock), paNoError);
  EXPECT_EQ(later, std::vector<int32_t>(4 * kBlock, -7));
  EXPECT_EQ(inputPortTotal.ports[2].position, 0);
  EXPECT_EQ(outputPortTotal.ports[3].position, 0);
  std::vector<int32_t> channel(8 * kBlock, -1);
  const unsigned long kept = standin_played(play, 3, channel.data(), channel.size());
  ASSERT_GE(kept, 2 * kBlock);
  for (unsigned long k = kBlock; k < kept; ++k)
    ASSERT_EQ(channel[k], 0) << "frame " << k << " played after the streams were sealed";
  StopCapture();
  StopPlayback();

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
