// Registration, start, stop and the status queries, for both directions.
#include <climits>
#include <cstring>
#include <vector>

#include "engine_test_support.h"

namespace txaudio::test {
namespace {

// Each direction gets this channel count in SetUp, so the callbacks serve ports 0 to 7 and leave
// ports 8 to 31 alone.
constexpr int32_t kChannels = 8;
// Buffers start filled with this pattern, which differs from 0, so a cleared sample or a stray
// write shows.
constexpr int32_t kPattern = 0x5A5A5A5A;

// Compares all four fields of a record, so a call that changed any part of any port shows up.
void expectSameRecord(const PortRecord &expected, const PortRecord &actual, int32_t port) {
  SCOPED_TRACE("port " + std::to_string(port));
  EXPECT_EQ(expected.buffer, actual.buffer);
  EXPECT_EQ(expected.position, actual.position);
  EXPECT_EQ(expected.length, actual.length);
  EXPECT_EQ(expected.finished, actual.finished);
}

// Each test runs once per direction; the parameter bundles that direction's table, running flag,
// channel count and entry points, so one body covers capture and playback.
class PortTransport : public testing::TestWithParam<DirectionUnderTest> {
protected:
  void SetUp() override { resetEngine(kChannels, kChannels); }
  void TearDown() override { Finish(); }

  const DirectionUnderTest &dir = GetParam();
  PortRecord &record(int32_t port) { return dir.table->ports[port]; }
};

INSTANTIATE_TEST_SUITE_P(Directions, PortTransport,
                         testing::Values(captureDirection(), playbackDirection()), directionName);

// The size is in bytes, and nullBuffer picks between a null pointer and a valid 4-element buffer.
struct BadRegistration {
  const char *what;
  bool nullBuffer;
  int32_t size;
  int32_t port;
};

// A null buffer, a size under 4 bytes or a port outside 0 to 31 must each return
// ErrInvalidArgument before anything is written.
TEST_P(PortTransport, RejectsBadRegistrationWithoutTouchingAnything) {
  const BadRegistration cases[] = {
      {"null buffer", true, 16, 5},
      {"size 0", false, 0, 5},
      {"size 1", false, 1, 5},
      {"size 2", false, 2, 5},
      {"size 3", false, 3, 5},
      {"size -4", false, -4, 5},
      {"size -1", false, -1, 5},
      {"size INT_MIN", false, INT_MIN, 5},
      {"port -1", false, 16, -1},
      {"port 32", false, 16, 32},
      {"port INT_MIN", false, 16, INT_MIN},
      {"port INT_MAX", false, 16, INT_MAX},
      {"everything wrong", true, 0, -1},
  };
  // Port 5 already holds a buffer, so that a rejected call that still wrote
  // part of the record shows.
  std::vector<int32_t> attached(10, kPattern);
  // 40 bytes arm 10 samples on port 5.
  ASSERT_EQ(0, dir.registerBuffer(attached.data(), 40, 5));
  const std::vector<int32_t> attachedContents = attached;
  for (const BadRegistration &bad : cases) {
    SCOPED_TRACE(bad.what);
    // A copy of the whole table is taken before each case, so a partial write to any port, not
    // just the one named, is caught.
    const PortTotal before = *dir.table;
    std::vector<int32_t> offered(4, kPattern);
    EXPECT_EQ(ErrInvalidArgument,
              dir.registerBuffer(bad.nullBuffer ? nullptr : offered.data(), bad.size, bad.port));
    EXPECT_EQ(before.count, dir.table->count);
    for (int32_t port = 0; port < PortCount; ++port)
      expectSameRecord(before.ports[port], record(port), port);
    EXPECT_EQ(std::vector<int32_t>(4, kPattern), offered) << "a rejected buffer was written";
    EXPECT_EQ(attachedContents, attached);
  }
}

// The length is the byte size divided by 4 and rounded down: 7 bytes give 1 sample and 403 give
// 100.
TEST_P(PortTransport, RegistrationArmsWholeSamplesAtPositionZero) {
  struct Case {
    int32_t size;
    int32_t samples;
  };
  const Case cases[] = {{4, 1}, {7, 1}, {8, 2}, {403, 100}, {4 * 128, 128}};
  for (int32_t port : {0, 17, 31}) {
    for (const Case &c : cases) {
      SCOPED_TRACE("port " + std::to_string(port) + ", size " + std::to_string(c.size));
      // Holds 132 elements, 4 more than the largest case, so any write past the registered samples
      // would change a kPattern element.
      std::vector<int32_t> buffer(128 + 4, kPattern);
      ASSERT_EQ(0, dir.registerBuffer(buffer.data(), c.size, port));
      EXPECT_EQ(buffer.data(), record(port).buffer);
      EXPECT_EQ(0, record(port).position);
      EXPECT_EQ(c.samples, record(port).length);
      EXPECT_FALSE(record(port).finished);
      EXPECT_TRUE(dir.isPortRunning(port));
      // Capture clears exactly the registered samples; playback keeps them.
      const int32_t registered = dir.clearsOnRegistration ? 0 : kPattern;
      for (size_t i = 0; i < buffer.size(); ++i)
        ASSERT_EQ(i < static_cast<size_t>(c.samples) ? registered : kPattern, buffer[i])
            << "element " << i;
    }
  }
}

// Re-registering port 1 while it runs puts its position back to 0 and its length to 50 (200
// bytes); the next 30-frame block then moves it to 30, so the callback now uses the new buffer.
TEST_P(PortTransport, RegisteringAnActivePortRestartsItOnTheNewBuffer) {
  std::vector<int32_t> first(100), second(50);
  ASSERT_EQ(0, dir.registerBuffer(first.data(), 400, 1));
  dir.start();
  runOneBlock(dir, 30);
  ASSERT_EQ(30, record(1).position);

  ASSERT_EQ(0, dir.registerBuffer(second.data(), 200, 1));
  EXPECT_EQ(second.data(), record(1).buffer);
  EXPECT_EQ(0, record(1).position);
  EXPECT_EQ(50, record(1).length);
  EXPECT_FALSE(record(1).finished);
  runOneBlock(dir, 30);
  EXPECT_EQ(30, record(1).position);
  EXPECT_TRUE(dir.isPortRunning(1));
}

// Start changes only the running flag: every record matches the copy taken before, and it does not
// arm port 2, which was never registered after the reset.
TEST_P(PortTransport, StartOnlyRaisesTheFlag) {
  std::vector<int32_t> buffer(16);
  ASSERT_EQ(0, dir.registerBuffer(buffer.data(), 64, 1));
  const PortTotal before = *dir.table;
  dir.start();
  EXPECT_TRUE(*dir.running);
  for (int32_t port = 0; port < PortCount; ++port)
    expectSameRecord(before.ports[port], record(port), port);
  EXPECT_FALSE(dir.isPortRunning(2)) << "start must not arm a port nobody registered";
}

// A stop while the flag is already clear detaches nothing: port 3 keeps its buffer and its 16
// samples (64 bytes), whether capture never started or already went through one start and stop.
TEST_P(PortTransport, StopWhileStoppedLeavesArmedPortsArmed) {
  std::vector<int32_t> buffer(16);
  for (bool afterAStartStopCycle : {false, true}) {
    SCOPED_TRACE(afterAStartStopCycle ? "after start and stop" : "never started");
    if (afterAStartStopCycle) {
      dir.start();
      dir.stop();
    }
    ASSERT_EQ(0, dir.registerBuffer(buffer.data(), 64, 3));
    dir.stop();
    EXPECT_FALSE(*dir.running);
    EXPECT_TRUE(dir.isPortRunning(3));
    EXPECT_EQ(buffer.data(), record(3).buffer);
    EXPECT_EQ(16, record(3).length);
  }
}

// A stop after a start detaches all 32 ports, setting each buffer to null and marking each port
// finished, but keeps position and length: port 2 stays at 100 of 1000, and port 20, above the
// count of 8, stays at 0 of 40.
TEST_P(PortTransport, StopDetachesEveryPortAndKeepsPositions) {
  std::vector<int32_t> served(1000), unserved(40);
  ASSERT_EQ(0, dir.registerBuffer(served.data(), 4000, 2));
  ASSERT_EQ(0, dir.registerBuffer(unserved.data(), 160, 20));
  dir.start();
  runOneBlock(dir, 100);
  ASSERT_EQ(100, record(2).position);

  dir.stop();
  EXPECT_FALSE(*dir.running);
  for (int32_t port = 0; port < PortCount; ++port) {
    SCOPED_TRACE("port " + std::to_string(port));
    EXPECT_EQ(nullptr, record(port).buffer);
    EXPECT_TRUE(record(port).finished);
    EXPECT_FALSE(dir.isPortRunning(port));
  }
  EXPECT_EQ(100, record(2).position);
  EXPECT_EQ(1000, record(2).length);
  EXPECT_EQ(0, record(20).position);
  EXPECT_EQ(40, record(20).length);
  EXPECT_FALSE(dir.isRunning());
  EXPECT_FALSE(dir.innerIsRunning());
}

// The per-port query reads only the record's finished field, so the running flag does not affect
// it, and any port outside 0 to 31 reads false.
TEST_P(PortTransport, PortStatusFollowsFinishedAloneAndRejectsBadPorts) {
  std::vector<int32_t> buffer(4);
  for (int32_t port = 0; port < PortCount; ++port)
    ASSERT_EQ(0, dir.registerBuffer(buffer.data(), 16, port));
  for (bool started : {false, true}) {
    SCOPED_TRACE(started ? "started" : "stopped");
    if (started) dir.start();
    for (int32_t port = 0; port < PortCount; ++port)
      EXPECT_TRUE(dir.isPortRunning(port)) << "port " << port;
    for (int32_t port : {-1, 32, 33, INT_MIN, INT_MAX})
      EXPECT_FALSE(dir.isPortRunning(port)) << "port " << port;
  }
  // Setting the field by hand turns port 9 off with nothing else changed.
  record(9).finished = true;
  EXPECT_FALSE(dir.isPortRunning(9));
}

// The direction query looks only at armed ports below the channel count: with 8 channels, an armed
// port 8 does not count; a count of 0 or -1 counts no port; a count of 40 or INT_MAX still stops
// at port 31.
TEST_P(PortTransport, DirectionStatusConsultsOnlyTheServedPorts) {
  struct Case {
    int32_t channels;
    int32_t armedPort; // -1: none
    bool running;
  };
  const Case cases[] = {
      {8, 0, true},   {8, 7, true},    {8, 8, false},       {8, 31, false},       {8, -1, false},
      {0, 0, false},  {-1, 0, false},  {1, 0, true},        {1, 1, false},        {32, 31, true},
      {40, 31, true}, {40, -1, false}, {INT_MAX, 31, true}, {INT_MAX, -1, false},
  };
  std::vector<int32_t> buffer(4);
  for (const Case &c : cases) {
    SCOPED_TRACE("channels " + std::to_string(c.channels) + ", armed " +
                 std::to_string(c.armedPort));
    resetEngine(kChannels, kChannels);
    *dir.channels = c.channels;
    if (c.armedPort >= 0) {
      ASSERT_EQ(0, dir.registerBuffer(buffer.data(), 16, c.armedPort));
    }
    EXPECT_EQ(c.running, dir.isRunning());
    // The flag-qualified query looks at all 32 ports, whatever the count.
    EXPECT_FALSE(dir.innerIsRunning());
    dir.start();
    EXPECT_EQ(c.running, dir.isRunning());
    EXPECT_EQ(c.armedPort >= 0, dir.innerIsRunning());
  }
}

// With 4 channels, a 16-frame block fills port 0 to its length of 10, and port 4 stays at 0 and
// armed. The count-limited query then reads false while the flag-qualified one reads true, until a
// stop detaches port 4.
TEST_P(PortTransport, PortsAtOrAboveTheChannelCountStayArmedButUnserved) {
  resetEngine(4, 4);
  std::vector<int32_t> served(10), unserved(10);
  ASSERT_EQ(0, dir.registerBuffer(served.data(), 40, 0));
  ASSERT_EQ(0, dir.registerBuffer(unserved.data(), 40, 4));
  dir.start();
  runOneBlock(dir, 16); // more frames than either buffer: both directions end it
  EXPECT_FALSE(dir.isPortRunning(0));
  EXPECT_EQ(10, record(0).position);

  EXPECT_EQ(0, record(4).position);
  EXPECT_TRUE(dir.isPortRunning(4));
  EXPECT_FALSE(dir.isRunning());
  EXPECT_TRUE(dir.innerIsRunning());

  dir.stop();
  EXPECT_FALSE(dir.isPortRunning(4));
  EXPECT_FALSE(dir.innerIsRunning());
}

} // namespace
} // namespace txaudio::test
