// For the tests of PortAudio given up: once given up, it stays so for the
// rest of the process, so each such test has an executable of its own.
#pragma once

#include <vector>

#include "device_test_support.h"

namespace device_test {

class GivenUpTest : public CardTest {
protected:
  static constexpr unsigned long kBlock = 512;

  // A session on an 8 x 8 card whose take has moved one block each way:
  // capture port 0, playback port 1.
  void startTakeOfOneBlock() {
    setDevices({device("USB VODevar 8x8", 8, 8)});
    ASSERT_EQ(prepare().first, 0);
    record_ = standin_find_stream(STANDIN_RECORD);
    play_ = standin_find_stream(STANDIN_PLAY);
    ASSERT_EQ(SetCaptureBuffer(captured_.data(), static_cast<int32_t>(captured_.size() * 4), 0), 0);
    ASSERT_EQ(SetPlayBuffer(played_.data(), static_cast<int32_t>(played_.size() * 4), 1), 0);
    StartCapture();
    StartPlayback();
    ASSERT_EQ(standin_run_capture(record_, 1, kBlock), paNoError);
    ASSERT_EQ(standin_run_playback(play_, 1, kBlock), paNoError);
    ASSERT_EQ(inputPortTotal.ports[0].position, static_cast<int32_t>(kBlock));
    ASSERT_EQ(outputPortTotal.ports[1].position, static_cast<int32_t>(kBlock));
  }

  // Once given up: Prepare refuses without calling PortAudio, the take stays
  // lost, and Finish still works.
  void expectPrepareRefusesAndNothingChanges() {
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

  int record_ = -1;
  int play_ = -1;
  std::vector<int32_t> captured_ = std::vector<int32_t>(16 * kBlock);
  std::vector<int32_t> played_ = std::vector<int32_t>(16 * kBlock, 0x1234500);

  // Both streams read lost, and so do the transfers they carried, each with
  // the samples it had moved.
  static void expectLost(unsigned long moved) {
    for (int32_t direction : {TxCapture, TxPlayback}) {
      SCOPED_TRACE(direction);
      TxStreamHealth health{};
      health.size = sizeof health;
      ASSERT_EQ(GetStreamHealth(direction, &health), 0);
      EXPECT_EQ(health.state, TxStreamLost);
      TxPortClock clock{};
      clock.size = sizeof clock;
      ASSERT_EQ(GetPortClock(direction, direction == TxCapture ? 0 : 1, &clock), 0);
      EXPECT_EQ(clock.end, TxPortLost);
      EXPECT_EQ(clock.samples, static_cast<int64_t>(moved));
    }
  }
};

} // namespace device_test
