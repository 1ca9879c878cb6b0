// The state a host finds right after loading the library, before any card
// set-up.  Nothing here changes it, so the tests may run in any order within
// this process.
#include "engine_test_support.h"

namespace txaudio::test {
namespace {

TEST(LoadState, TablesFlagsAndCountsStartAllZero) {
  for (const PortTotal *table : {&inputPortTotal, &outputPortTotal}) {
    EXPECT_EQ(0, table->count);
    for (int32_t port = 0; port < PortCount; ++port) {
      SCOPED_TRACE("port " + std::to_string(port));
      EXPECT_EQ(nullptr, table->ports[port].buffer);
      EXPECT_EQ(0, table->ports[port].position);
      EXPECT_EQ(0, table->ports[port].length);
      EXPECT_FALSE(table->ports[port].finished);
    }
  }
  EXPECT_FALSE(isCaptureRunning);
  EXPECT_FALSE(isPlaybackRunning);
  EXPECT_EQ(0, maxInputChannels);
  EXPECT_EQ(0, maxOutputChannels);
  for (int32_t port = 0; port < PortCount; ++port)
    EXPECT_EQ(nullptr, pBufferInDll[port]) << "port " << port;
  EXPECT_EQ(44100.0, sampleRate);
  EXPECT_EQ(44100, GetCurrentSampleRateInt());
}

// Every port reads as active, yet no direction reads as running: the channel
// count is 0 and the flags are clear.
TEST(LoadState, EveryPortReadsRunningButNoDirectionDoes) {
  for (int32_t port = 0; port < PortCount; ++port) {
    EXPECT_TRUE(IsPortCaptureRunning(port)) << "port " << port;
    EXPECT_TRUE(IsPortPlaybackRunning(port)) << "port " << port;
  }
  EXPECT_FALSE(IsPortCaptureRunning(-1));
  EXPECT_FALSE(IsPortPlaybackRunning(32));
  EXPECT_FALSE(IsCaptureRunning());
  EXPECT_FALSE(IsPlaybackRunning());
  EXPECT_FALSE(InnerIsCaptureRunning());
  EXPECT_FALSE(InnerIsPlaybackRunning());
}

TEST(LoadState, ReleasingAnOwnedBlockReportsTheBusyPort) {
  for (int32_t port = 0; port < PortCount; ++port)
    EXPECT_EQ(ErrPortBusy, ReleaseCaptureBufferInDll(port)) << "port " << port;
}

// While the flag is clear the callbacks leave the all-zero tables alone,
// and with a count of 0 there is no channel to write.
TEST(LoadState, CallbacksBeforeSetUpTouchNothing) {
  int32_t block[4] = {1, 2, 3, 4};
  EXPECT_EQ(paContinue, recordCallback(block, nullptr, 4, nullptr, 0, &inputPortTotal));
  EXPECT_EQ(paContinue, playCallback(nullptr, block, 4, nullptr, 0, &outputPortTotal));
  EXPECT_EQ(1, block[0]);
  EXPECT_EQ(4, block[3]);
  for (int32_t port = 0; port < PortCount; ++port) {
    EXPECT_EQ(0, inputPortTotal.ports[port].position);
    EXPECT_FALSE(inputPortTotal.ports[port].finished);
  }
}

} // namespace
} // namespace txaudio::test
