// What a host sees of a capture port while the capture callback runs on
// another thread: the samples below a port's published position, and a
// finished port's whole buffer, are in place at the moment the host reads
// them, not one block later.
//
// Two hosts rely on that: a level meter that reads each port up to its
// position as it moves, and a host that polls IsPortCaptureRunning and reads
// the buffer the moment it turns false.  A position published without
// release shows up under the tsan preset as a data race (natively only where
// the stores may pass each other); an end mark published before the last
// position shows up as a finished port whose position is short of its
// length, within a few buffers under tsan, and natively once the two threads
// have run side by side on two cores for long enough.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_support.h"
#include "thread_failures.h"

namespace txaudio::test {
namespace {

using namespace std::chrono_literals;
using Failures = test_support::ThreadFailures;

constexpr int32_t kChannels = 8;
constexpr unsigned long kMaxFrames = 700;
constexpr int32_t kFrameSpan = 1 << 24; // frame numbers wrap here

// The sample the card delivers on `channel` in its frame `frame`: never 0, so
// a sample not yet stored (the buffer is cleared on registration) stands out.
int32_t cardSample(int64_t frame, int32_t channel) {
  return static_cast<int32_t>(((frame % kFrameSpan) + 1) << 6) | channel;
}
int32_t frameOf(int32_t sample) { return (sample >> 6) - 1; }
int32_t channelOf(int32_t sample) { return sample & 63; }

// Checks samples [from, to) of a capture buffer on `port`: each one the card's
// sample for the port's channel, each in the frame after the one before.
void checkSamples(const std::vector<int32_t> &buffer, int32_t port, int32_t from, int32_t to,
                  Failures &failures) {
  for (int32_t k = from; k < to; ++k) {
    const int32_t sample = buffer[static_cast<size_t>(k)];
    bool good = sample != 0 && channelOf(sample) == port;
    if (good && k > 0) {
      const int32_t previous = buffer[static_cast<size_t>(k - 1)];
      good = frameOf(sample) == (frameOf(previous) + 1) % kFrameSpan;
    }
    if (!good) {
      failures.add("port " + std::to_string(port) + ": sample " + std::to_string(k) + " of " +
                   std::to_string(to) + " is " + std::to_string(sample));
      return;
    }
  }
}

int32_t publishedPosition(int32_t port) {
  return std::atomic_ref<int32_t>(inputPortTotal.ports[port].position)
      .load(std::memory_order_acquire);
}

// The card: runs the capture callback back to back on blocks of changing
// size, frame after frame, until told to stop.
class CardThread {
public:
  CardThread() : thread_([this] { run(); }) {}
  ~CardThread() {
    stop_.store(true);
    thread_.join();
  }

private:
  void run() {
    std::vector<int32_t> block(kChannels * kMaxFrames);
    int64_t frame = 0;
    unsigned long frames = 1;
    while (!stop_.load(std::memory_order_relaxed)) {
      for (unsigned long j = 0; j < frames; ++j)
        for (int32_t channel = 0; channel < kChannels; ++channel)
          block[j * kChannels + static_cast<size_t>(channel)] = cardSample(frame + j, channel);
      recordCallback(block.data(), nullptr, frames, nullptr, 0, &inputPortTotal);
      frame += static_cast<int64_t>(frames);
      frames = (frames + 37) % kMaxFrames + 1;
    }
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class CapturePublication : public testing::Test {
protected:
  void SetUp() override { resetEngine(kChannels, kChannels); }
  void TearDown() override { Finish(); }

  Failures failures_{10};
};

// A level meter reads every port up to the position it finds, again and
// again, while the ports fill.
TEST_F(CapturePublication, LevelMeterReadsEverySampleBelowThePublishedPosition) {
  std::vector<std::vector<int32_t>> buffers(kChannels);
  std::minstd_rand random(7);
  long partialReads = 0;
  // At least a second of takes; on a loaded machine the two threads may
  // rarely overlap, so go on (for up to 20 s) until the meter has caught
  // ports half-filled often enough to mean something.
  const auto start = std::chrono::steady_clock::now();
  const auto keepGoing = [&] {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return elapsed < 1s || (partialReads < 100 && elapsed < 20s);
  };
  CardThread card;
  while (keepGoing() && failures_.count() == 0) {
    std::vector<int32_t> checked(kChannels, 0);
    for (int32_t port = 0; port < kChannels; ++port) {
      buffers[port].assign(20000 + random() % 20000, -1);
      ASSERT_EQ(0, SetCaptureBuffer(buffers[port].data(),
                                    static_cast<int32_t>(buffers[port].size() * 4), port));
    }
    StartCapture();
    for (bool filling = true; filling;) {
      filling = false;
      for (int32_t port = 0; port < kChannels; ++port) {
        const auto length = static_cast<int32_t>(buffers[port].size());
        const int32_t position = publishedPosition(port);
        if (position < checked[port] || position > length) {
          failures_.add("port " + std::to_string(port) + ": position went from " +
                        std::to_string(checked[port]) + " to " + std::to_string(position));
          break;
        }
        checkSamples(buffers[port], port, checked[port], position, failures_);
        checked[port] = position;
        if (position < length) {
          filling = true;
          if (position > 0) ++partialReads;
        }
      }
      if (failures_.count() != 0) break;
    }
    StopCapture();
  }
  EXPECT_EQ(0, failures_.count()) << failures_.text();
  EXPECT_GT(partialReads, 0) << "the meter never read a port while it filled";
}

// A host polls one port until it reads as not running and then, at once,
// takes its position and samples.
TEST_F(CapturePublication, PortThatReadsNotRunningHoldsItsWholeBuffer) {
  std::vector<int32_t> buffer;
  std::minstd_rand random(11);
  long rounds = 0;
  const auto until = std::chrono::steady_clock::now() + 1s;
  CardThread card;
  StartCapture();
  while (std::chrono::steady_clock::now() < until && failures_.count() == 0) {
    const auto port = static_cast<int32_t>(rounds % kChannels);
    buffer.assign(1 + random() % 100, -1);
    const auto length = static_cast<int32_t>(buffer.size());
    // The port is finished (or was never armed): no callback holds it, so the
    // buffer can be registered again without stopping the direction.
    ASSERT_EQ(0, SetCaptureBuffer(buffer.data(), length * 4, port));
    // Now and then the poll gives way, for a card thread that shares its core.
    for (int polls = 1; IsPortCaptureRunning(port); ++polls)
      if (polls % 1024 == 0) std::this_thread::yield();
    const int32_t position = publishedPosition(port);
    if (position != length)
      failures_.add("port " + std::to_string(port) + " reads not running at position " +
                    std::to_string(position) + " of " + std::to_string(length));
    checkSamples(buffer, port, 0, length, failures_);
    ++rounds;
  }
  StopCapture();
  EXPECT_EQ(0, failures_.count()) << failures_.text() << "after " << rounds << " buffers";
}

} // namespace
} // namespace txaudio::test
