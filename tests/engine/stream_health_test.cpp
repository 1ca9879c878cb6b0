// Stream health and port frame clocks as the callbacks keep them, driven
// directly with synthetic blocks and status flags, and read through the
// exported queries.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <deque>
#include <ostream>
#include <vector>

#include "engine/health_control.h"
#include "engine_test_support.h"

namespace txaudio::test {
namespace {

constexpr unsigned long kBlock = 512;
constexpr int32_t kChannels = 4;

int32_t directionIndex(const DirectionUnderTest &dir) {
  return dir.table == &inputPortTotal ? TxCapture : TxPlayback;
}

Direction &engineDirection(const DirectionUnderTest &dir) {
  return dir.table == &inputPortTotal ? capture() : playback();
}

// One call of the direction's callback, as PortAudio makes it.
void runBlock(const DirectionUnderTest &dir, unsigned long frames,
              PaStreamCallbackFlags flags = 0) {
  std::vector<int32_t> block(static_cast<size_t>(kChannels) * std::max(frames, 1ul), 1);
  if (dir.table == &inputPortTotal)
    ASSERT_EQ(paContinue, recordCallback(block.data(), nullptr, frames, nullptr, flags, dir.table));
  else
    ASSERT_EQ(paContinue, playCallback(nullptr, block.data(), frames, nullptr, flags, dir.table));
}

TxStreamHealth healthOf(const DirectionUnderTest &dir) {
  TxStreamHealth health{};
  health.size = sizeof health;
  EXPECT_EQ(0, GetStreamHealth(directionIndex(dir), &health));
  return health;
}

TxPortClock clockOf(const DirectionUnderTest &dir, int32_t port) {
  TxPortClock clock{};
  clock.size = sizeof clock;
  EXPECT_EQ(0, GetPortClock(directionIndex(dir), port, &clock));
  return clock;
}

// A port clock as one line, for readable failures.
struct Clock {
  int32_t end;
  int64_t firstFrame, endFrame, samples;
  bool operator==(const Clock &) const = default;
};
Clock portClock(int32_t end, int64_t firstFrame, int64_t endFrame, int64_t samples) {
  return {end, firstFrame, endFrame, samples};
}
void PrintTo(const Clock &c, std::ostream *out) {
  *out << "{end " << c.end << ", first " << c.firstFrame << ", end frame " << c.endFrame
       << ", samples " << c.samples << "}";
}
Clock clockNow(const DirectionUnderTest &dir, int32_t port) {
  const TxPortClock c = clockOf(dir, port);
  return {c.end, c.firstFrame, c.endFrame, c.samples};
}

// A fresh session's health: counters 0, every port idle, the stream closed
// (no PortAudio here: nothing opens one).
void resetSession() {
  resetEngine(kChannels, kChannels);
  for (Direction *engine : {&capture(), &playback()}) {
    forgetEndedTransfers(*engine);
    resetStreamHealth(*engine);
  }
}

class StreamHealthTest : public testing::TestWithParam<DirectionUnderTest> {
protected:
  void SetUp() override { resetSession(); }
  void TearDown() override { Finish(); }

  // Registers `samples` samples on `port` and starts the direction.
  std::vector<int32_t> &arm(int32_t port, size_t samples) {
    buffers_.emplace_back(samples, 7);
    EXPECT_EQ(
        0, dir().registerBuffer(buffers_.back().data(), static_cast<int32_t>(samples * 4), port));
    dir().start();
    return buffers_.back();
  }

  const DirectionUnderTest &dir() const { return GetParam(); }

  std::deque<std::vector<int32_t>> buffers_;
};

INSTANTIATE_TEST_SUITE_P(Directions, StreamHealthTest,
                         testing::Values(captureDirection(), playbackDirection()), directionName);

TEST_P(StreamHealthTest, CountsEveryCallAndItsFramesWhateverThePortsDo) {
  // Stopped direction, no port, then an active port, then frame counts a
  // driver may use; a null table or output block is a call too.
  runBlock(dir(), kBlock);
  arm(0, 100000);
  for (unsigned long frames : {kBlock, 1ul, 511ul, 513ul, 0ul, 4096ul})
    runBlock(dir(), frames);
  if (dir().table == &inputPortTotal)
    recordCallback(nullptr, nullptr, 64, nullptr, 0, nullptr);
  else
    playCallback(nullptr, nullptr, 64, nullptr, 0, &outputPortTotal);

  const TxStreamHealth health = healthOf(dir());
  EXPECT_EQ(8u, health.blocks);
  EXPECT_EQ(kBlock + kBlock + 1 + 511 + 513 + 0 + 4096 + 64, health.frames);
  EXPECT_EQ(sizeof(TxStreamHealth), health.size);
  EXPECT_EQ(TxStreamClosed, health.state) << "no stream was opened";
}

// Each flag is counted on the blocks that carry it, alone or with others,
// and by no other counter.
TEST_P(StreamHealthTest, CountsEachStatusFlagOnTheBlocksThatCarryIt) {
  struct Counter {
    PaStreamCallbackFlags flag;
    uint64_t TxStreamHealth::*count;
  };
  const Counter counters[] = {{paInputOverflow, &TxStreamHealth::inputOverflows},
                              {paInputUnderflow, &TxStreamHealth::inputUnderflows},
                              {paOutputUnderflow, &TxStreamHealth::outputUnderflows},
                              {paOutputOverflow, &TxStreamHealth::outputOverflows},
                              {paPrimingOutput, &TxStreamHealth::primingOutputs}};
  for (const Counter &counted : counters) {
    SCOPED_TRACE(counted.flag);
    resetStreamHealth(engineDirection(dir()));
    // Blocks 1 and 3 carry the flag, block 3 with every other flag too.
    PaStreamCallbackFlags all = 0;
    for (const Counter &c : counters)
      all |= c.flag;
    const PaStreamCallbackFlags blocks[] = {0, counted.flag, 0, all, 0};
    for (PaStreamCallbackFlags flags : blocks)
      runBlock(dir(), kBlock, flags);
    const TxStreamHealth health = healthOf(dir());
    EXPECT_EQ(5u, health.blocks);
    for (const Counter &c : counters)
      EXPECT_EQ(c.flag == counted.flag ? 2u : 1u, health.*c.count) << "flag " << c.flag;
  }
}

TEST_P(StreamHealthTest, PortStartedMidStreamCountsFromItsFirstBlock) {
  for (int b = 0; b < 3; ++b)
    runBlock(dir(), kBlock);
  arm(2, 1000);
  EXPECT_EQ(portClock(TxPortActive, -1, -1, 0), clockNow(dir(), 2)) << "armed, nothing moved";
  runBlock(dir(), kBlock);
  EXPECT_EQ(portClock(TxPortActive, 3 * kBlock, -1, kBlock), clockNow(dir(), 2));
  runBlock(dir(), kBlock); // the last 488 samples
  EXPECT_EQ(portClock(TxPortCompleted, 3 * kBlock, 3 * kBlock + 1000, 1000), clockNow(dir(), 2));
  EXPECT_FALSE(dir().isPortRunning(2));
  runBlock(dir(), kBlock);
  EXPECT_EQ(portClock(TxPortCompleted, 3 * kBlock, 3 * kBlock + 1000, 1000), clockNow(dir(), 2))
      << "a completed transfer's clock stays as it ended";
  EXPECT_EQ(portClock(TxPortIdle, -1, -1, 0), clockNow(dir(), 3)) << "never armed";
}

// A buffer that ends exactly with a block: its end frame is the block's end
// whether the port finishes in that block (capture) or in the next one,
// which finds nothing left to play (playback).
TEST_P(StreamHealthTest, TransferEndingAtABlockBoundaryEndsThere) {
  runBlock(dir(), 100);
  arm(1, 2 * kBlock);
  for (int b = 0; b < 3; ++b)
    runBlock(dir(), kBlock);
  EXPECT_EQ(portClock(TxPortCompleted, 100, 100 + 2 * kBlock, 2 * kBlock), clockNow(dir(), 1));
}

TEST_P(StreamHealthTest, ReRegistrationStartsANewTransferAtTheNextBlock) {
  arm(0, 4 * kBlock);
  runBlock(dir(), kBlock);
  runBlock(dir(), kBlock);
  arm(0, 4 * kBlock);
  EXPECT_EQ(portClock(TxPortActive, -1, -1, 0), clockNow(dir(), 0));
  runBlock(dir(), 300);
  EXPECT_EQ(portClock(TxPortActive, 2 * kBlock, -1, 300), clockNow(dir(), 0));
}

TEST_P(StreamHealthTest, StopEndsActiveTransfersAndKeepsCompletedOnes) {
  arm(0, 3 * kBlock); // stopped after two blocks
  arm(1, 100);        // completed in the first block
  arm(2, kBlock);
  dir().stop();
  EXPECT_EQ(portClock(TxPortStopped, -1, -1, 0), clockNow(dir(), 2)) << "stopped before any sample";

  arm(0, 3 * kBlock);
  arm(1, 100);
  runBlock(dir(), kBlock);
  runBlock(dir(), kBlock);
  dir().stop();
  EXPECT_EQ(portClock(TxPortStopped, 0, 2 * kBlock, 2 * kBlock), clockNow(dir(), 0));
  EXPECT_EQ(portClock(TxPortCompleted, 0, 100, 100), clockNow(dir(), 1));
}

TEST_P(StreamHealthTest, FinishEndsActiveTransfersAndKeepsTheCounts) {
  arm(0, 3 * kBlock);
  arm(1, 100);
  runBlock(dir(), kBlock, paInputOverflow | paOutputUnderflow);
  Finish();
  EXPECT_EQ(portClock(TxPortFinished, 0, kBlock, kBlock), clockNow(dir(), 0));
  EXPECT_EQ(portClock(TxPortCompleted, 0, 100, 100), clockNow(dir(), 1));
  const TxStreamHealth health = healthOf(dir());
  EXPECT_EQ(1u, health.blocks);
  EXPECT_EQ(kBlock, health.frames);
  EXPECT_EQ(1u, health.inputOverflows);
  EXPECT_EQ(1u, health.outputUnderflows);
  EXPECT_EQ(TxStreamClosed, health.state);
}

// A host that arms ports by writing the exported table, as the table's
// layout allows, still gets a clock for each new transfer.
TEST_P(StreamHealthTest, PortArmedThroughTheTableGetsANewClock) {
  arm(0, 100);
  runBlock(dir(), kBlock); // completes
  PortRecord &record = dir().table->ports[0];
  std::atomic_ref(record.position).store(0, std::memory_order_relaxed);
  std::atomic_ref(record.finished).store(false, std::memory_order_release);
  runBlock(dir(), kBlock);
  EXPECT_EQ(portClock(TxPortCompleted, kBlock, kBlock + 100, 100), clockNow(dir(), 0));
}

TEST_P(StreamHealthTest, LostStreamEndsActiveTransfersAsLostUntilTheNextSession) {
  arm(0, 3 * kBlock);
  arm(1, 100);
  runBlock(dir(), kBlock);
  markStreamRunning(engineDirection(dir()), 44100.0, kBlock);
  markStreamLost(engineDirection(dir()));
  EXPECT_EQ(portClock(TxPortLost, 0, kBlock, kBlock), clockNow(dir(), 0));
  EXPECT_EQ(portClock(TxPortCompleted, 0, 100, 100), clockNow(dir(), 1));
  EXPECT_FALSE(dir().isPortRunning(0)) << "a host polling the port must not wait for ever";
  EXPECT_EQ(nullptr, dir().table->ports[0].buffer);
  EXPECT_FALSE(*dir().running);
  EXPECT_EQ(TxStreamLost, healthOf(dir()).state);
  EXPECT_FALSE(IsStreamStalled(directionIndex(dir())));
  Finish();
  EXPECT_EQ(TxStreamLost, healthOf(dir()).state) << "Finish keeps the reason the stream ended";
  resetStreamHealth(engineDirection(dir()));
  EXPECT_EQ(TxStreamClosed, healthOf(dir()).state);
}

// The other direction's counters and clocks are its own.
TEST_P(StreamHealthTest, DirectionsCountSeparately) {
  arm(0, 3 * kBlock);
  runBlock(dir(), kBlock, paInputOverflow);
  const DirectionUnderTest other =
      dir().table == &inputPortTotal ? playbackDirection() : captureDirection();
  const TxStreamHealth health = healthOf(other);
  EXPECT_EQ(0u, health.blocks);
  EXPECT_EQ(0u, health.inputOverflows);
  EXPECT_EQ(portClock(TxPortIdle, -1, -1, 0), clockNow(other, 0));
}

// ---- The exported queries' arguments --------------------------------------

class HealthQueries : public testing::Test {
protected:
  void SetUp() override { resetSession(); }
  void TearDown() override { Finish(); }
};

TEST_F(HealthQueries, RefuseBadArgumentsAndTouchNothing) {
  alignas(8) unsigned char bytes[sizeof(TxStreamHealth) + 8];
  std::memset(bytes, 0xA5, sizeof bytes);
  const std::vector<unsigned char> before(bytes, bytes + sizeof bytes);
  auto *health = reinterpret_cast<TxStreamHealth *>(bytes);
  auto *misaligned = reinterpret_cast<TxStreamHealth *>(bytes + 4);
  auto *clock = reinterpret_cast<TxPortClock *>(bytes);

  EXPECT_EQ(ErrInvalidArgument, GetStreamHealth(TxCapture, nullptr));
  EXPECT_EQ(ErrInvalidArgument, GetStreamHealth(TxCapture, misaligned));
  EXPECT_EQ(ErrInvalidArgument, GetPortClock(TxPlayback, 0, nullptr));
  for (uint32_t size : {0u, 1u, 7u}) {
    std::memcpy(bytes, &size, sizeof size);
    EXPECT_EQ(ErrInvalidArgument, GetStreamHealth(TxCapture, health)) << "size " << size;
    EXPECT_EQ(ErrInvalidArgument, GetPortClock(TxCapture, 0, clock)) << "size " << size;
    std::memcpy(bytes, before.data(), sizeof size);
  }
  for (int32_t direction : {-1, 2, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(ErrInvalidArgument, GetStreamHealth(direction, health)) << direction;
    EXPECT_EQ(ErrInvalidArgument, GetPortClock(direction, 0, clock)) << direction;
    EXPECT_FALSE(IsStreamStalled(direction)) << direction;
  }
  for (int32_t port : {-1, int32_t{PortCount}, INT32_MIN, INT32_MAX})
    EXPECT_EQ(ErrInvalidArgument, GetPortClock(TxCapture, port, clock)) << port;
  EXPECT_EQ(before, std::vector<unsigned char>(bytes, bytes + sizeof bytes));
}

// A caller built against a shorter struct gets the whole fields that fit and
// nothing past them; a longer one gets the library's struct and its size.
TEST_F(HealthQueries, FillOnlyTheFieldsTheCallersSizeHolds) {
  runBlock(captureDirection(), kBlock, paInputOverflow);
  struct Case {
    uint32_t size;
    uint32_t filled;
  };
  for (const Case c : {Case{8, 8}, Case{20, 16}, Case{32, 32}, Case{72, 72}, Case{200, 72}}) {
    SCOPED_TRACE(c.size);
    alignas(8) unsigned char bytes[256];
    std::memset(bytes, 0xA5, sizeof bytes);
    std::memcpy(bytes, &c.size, sizeof c.size);
    ASSERT_EQ(0, GetStreamHealth(TxCapture, reinterpret_cast<TxStreamHealth *>(bytes)));
    uint32_t filled;
    std::memcpy(&filled, bytes, sizeof filled);
    EXPECT_EQ(c.filled, filled);
    for (size_t k = c.filled; k < sizeof bytes; ++k)
      ASSERT_EQ(0xA5, bytes[k]) << "byte " << k << " written past the caller's size";
    if (c.filled >= 24) {
      uint64_t frames;
      std::memcpy(&frames, bytes + offsetof(TxStreamHealth, frames), sizeof frames);
      EXPECT_EQ(kBlock, frames);
    }
  }
  alignas(8) unsigned char bytes[64];
  std::memset(bytes, 0xA5, sizeof bytes);
  const uint32_t large = sizeof bytes;
  std::memcpy(bytes, &large, sizeof large);
  ASSERT_EQ(0, GetPortClock(TxCapture, 0, reinterpret_cast<TxPortClock *>(bytes)));
  EXPECT_EQ(sizeof(TxPortClock), reinterpret_cast<TxPortClock *>(bytes)->size);
  EXPECT_EQ(0xA5, bytes[sizeof(TxPortClock)]);
}

} // namespace
} // namespace txaudio::test
