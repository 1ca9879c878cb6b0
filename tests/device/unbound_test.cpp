// Card set-up before PortAudio is bound.  A process of its own: no test here
// calls LoadLibrary, so the entry table is still empty.
#include <gtest/gtest.h>

#include <algorithm>

#include "device_test_support.h"

using namespace device_test;

namespace {

TEST(Unbound, PrepareSaysSoInOneLineAndCallsNothing) {
  standin_reset();
  setDevices({device("USB VODevar 8x8", 8, 8)});
  // With the entry table empty, every PortAudio entry is null, so Prepare must fail before
  // reaching any of them.
  ASSERT_EQ(TX_Pa_Initialize, nullptr);

  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto [result, text] = capturedStdout(Prepare);
    EXPECT_EQ(result, ErrLoad);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_EQ(text.back(), '\n') << text;
  }
  EXPECT_EQ(standin_total_calls(), 0);
  EXPECT_EQ(GetInputChannelCount(), 0);
  EXPECT_EQ(streamRecord, nullptr);
}

TEST(Unbound, FinishThenResetsTheLibraryWithoutPortAudio) {
  standin_reset();
  std::vector<int32_t> buffer(64);
  // 64 samples are passed as 256 bytes.
  ASSERT_EQ(SetCaptureBuffer(buffer.data(), 64 * 4, 3), 0);
  int32_t *owned = nullptr;
  int32_t samples = 0;
  ASSERT_EQ(SetCaptureBufferInDll(7, &owned, &samples, 0.1f), 0);
  StartCapture();
  capturedStdout(Prepare);

  const auto [result, text] = capturedStdout(Finish);

  EXPECT_EQ(result, 0);
  EXPECT_EQ(text, "");
  EXPECT_EQ(standin_total_calls(), 0);
  EXPECT_FALSE(InnerIsCaptureRunning());
  // Every port, not only ports 3 and 7, must end detached and idle.
  for (int port = 0; port < PortCount; ++port) {
    EXPECT_FALSE(IsPortCaptureRunning(port)) << port;
    EXPECT_EQ(pBufferInDll[port], nullptr) << port;
  }
}

} // namespace
