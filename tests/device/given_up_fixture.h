// For the tests of PortAudio given up: once given up, it stays so for the
// rest of the process, so each such test has an executable of its own.
#pragma once

#include "device_test_support.h"

namespace device_test {

class GivenUpTest : public CardTest {
protected:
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
