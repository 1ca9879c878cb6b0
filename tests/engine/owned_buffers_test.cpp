// Capture buffers the library allocates, sized in seconds at the current
// rate, and releases.  The asan preset's LeakSanitizer checks at exit that
// every block handed out was freed.
#include <malloc.h>

#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "engine_test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace txaudio::test {
namespace {

int32_t *const kUntouchedPointer = reinterpret_cast<int32_t *>(0x1);
constexpr int32_t kUntouchedCount = -12345;

class OwnedBuffers : public testing::Test {
protected:
  void SetUp() override { resetEngine(8, 8); }
  void TearDown() override { Finish(); }

  int32_t allocate(int32_t port, float seconds) {
    block_ = kUntouchedPointer;
    samples_ = kUntouchedCount;
    return SetCaptureBufferInDll(port, &block_, &samples_, seconds);
  }

  // Runs capture until port `port` has filled its buffer.
  void fill(int32_t port) {
    StartCapture();
    const int32_t length = inputPortTotal.ports[port].length;
    std::vector<int32_t> block(static_cast<size_t>(inputPortTotal.count) * 512, 3);
    for (int32_t done = 0; done < length; done += 512)
      recordCallback(block.data(), nullptr, 512, nullptr, 0, &inputPortTotal);
    ASSERT_FALSE(IsPortCaptureRunning(port));
  }

  int32_t *block_ = nullptr;
  int32_t samples_ = 0;
};

TEST_F(OwnedBuffers, SizesTheBlockInSinglePrecisionAtTheCurrentRate) {
  struct Case {
    double rate;
    float seconds;
    int32_t samples;
  };
  const Case cases[] = {
      {44100, 1.0f, 44100},
      {48000, 0.1f, 4800},
      {44100, 0.1f, 4410},
      {44100, 100.0f, 4410000},
      {96000, 2.5f, 240000},
      {192000, 0.5f, 96000},
      {88200, 1.0f, 88200},
      // 0.7f and 0.9f lie just below 0.7 and 0.9: worked in double
      // precision these would come out one sample short.
      {44100, 0.7f, 30870},
      {48000, 0.9f, 43200},
      {192000, 2.3f, 441600},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.seconds) + " s");
    ASSERT_EQ(0, SetSampleRate(c.rate));
    ASSERT_EQ(0, allocate(3, c.seconds));
    EXPECT_EQ(c.samples, samples_);
    EXPECT_EQ(pBufferInDll[3], block_);
    // Registered as the port's capture buffer: cleared, armed, whole size.
    const PortRecord &record = inputPortTotal.ports[3];
    EXPECT_EQ(block_, record.buffer);
    EXPECT_EQ(samples_, record.length);
    EXPECT_EQ(0, record.position);
    EXPECT_TRUE(IsPortCaptureRunning(3));
    EXPECT_EQ(std::vector<int32_t>(static_cast<size_t>(samples_), 0),
              std::vector<int32_t>(block_, block_ + samples_));
    StartCapture();
    StopCapture();
    ASSERT_EQ(0, ReleaseCaptureBufferInDll(3));
  }
}

TEST_F(OwnedBuffers, AcceptsDurationsFromATenthToAHundredSeconds) {
  const float accepted[] = {0.1f, 100.0f, 1.0f, std::nextafter(0.1f, 1.0f),
                            std::nextafter(100.0f, 0.0f)};
  for (float seconds : accepted) {
    SCOPED_TRACE(seconds);
    ASSERT_EQ(0, allocate(0, seconds));
    EXPECT_NE(nullptr, block_);
    StartCapture();
    StopCapture();
    ASSERT_EQ(0, ReleaseCaptureBufferInDll(0));
  }
}

TEST_F(OwnedBuffers, RejectsBadArgumentsBeforeAllocating) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char *what;
    int32_t port;
    float seconds;
  };
  const Case cases[] = {
      {"just below 0.1", 0, std::nextafter(0.1f, 0.0f)},
      {"just above 100", 0, std::nextafter(100.0f, 200.0f)},
      {"0.09", 0, 0.09f},
      {"100.5", 0, 100.5f},
      {"0", 0, 0.0f},
      {"-0.5", 0, -0.5f},
      {"NaN", 0, nan},
      {"-NaN", 0, -nan},
      {"infinity", 0, inf},
      {"-infinity", 0, -inf},
      {"port -1", -1, 1.0f},
      {"port 32", 32, 1.0f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ErrInvalidArgument, allocate(c.port, c.seconds));
    EXPECT_EQ(kUntouchedPointer, block_);
    EXPECT_EQ(kUntouchedCount, samples_);
    for (int32_t port = 0; port < PortCount; ++port)
      ASSERT_EQ(nullptr, pBufferInDll[port]) << "port " << port;
    EXPECT_FALSE(IsPortCaptureRunning(0));
  }

  int32_t samples = kUntouchedCount;
  int32_t *block = kUntouchedPointer;
  EXPECT_EQ(ErrInvalidArgument, SetCaptureBufferInDll(0, nullptr, &samples, 1.0f));
  EXPECT_EQ(ErrInvalidArgument, SetCaptureBufferInDll(0, &block, nullptr, 1.0f));
  EXPECT_EQ(kUntouchedCount, samples);
  EXPECT_EQ(kUntouchedPointer, block);
  EXPECT_EQ(nullptr, pBufferInDll[0]);
  EXPECT_FALSE(IsPortCaptureRunning(0));
}

TEST_F(OwnedBuffers, SecondAllocationKeepsTheFirstBlockAsItWas) {
  ASSERT_EQ(0, allocate(2, 1.0f));
  int32_t *const first = block_;
  fill(2);
  const PortRecord before = inputPortTotal.ports[2];

  EXPECT_EQ(ErrAlreadyAllocated, allocate(2, 0.5f));
  EXPECT_EQ(kUntouchedPointer, block_);
  EXPECT_EQ(kUntouchedCount, samples_);
  EXPECT_EQ(first, pBufferInDll[2]);
  EXPECT_EQ(first, inputPortTotal.ports[2].buffer);
  EXPECT_EQ(before.position, inputPortTotal.ports[2].position);
  EXPECT_EQ(before.length, inputPortTotal.ports[2].length);
  EXPECT_FALSE(IsPortCaptureRunning(2)) << "the full port was re-armed";
  EXPECT_EQ(3, first[44099]) << "the captured samples were cleared";
}

TEST_F(OwnedBuffers, ReleaseWaitsUntilThePortNoLongerRuns) {
  ASSERT_EQ(0, allocate(4, 0.1f));
  EXPECT_EQ(ErrPortBusy, ReleaseCaptureBufferInDll(4)) << "armed, capture never started";
  StartCapture();
  EXPECT_EQ(ErrPortBusy, ReleaseCaptureBufferInDll(4)) << "armed and served";
  EXPECT_EQ(block_, pBufferInDll[4]);
  StopCapture();
  EXPECT_EQ(0, ReleaseCaptureBufferInDll(4));
  EXPECT_EQ(nullptr, pBufferInDll[4]);

  // A full port may be released while capture still runs.
  ASSERT_EQ(0, allocate(4, 0.1f));
  fill(4);
  EXPECT_EQ(0, ReleaseCaptureBufferInDll(4));

  // A port above the channel count is never served: only a stop ends it.
  ASSERT_EQ(0, allocate(20, 0.1f));
  std::vector<int32_t> block(static_cast<size_t>(inputPortTotal.count) * 512);
  for (int i = 0; i < 20; ++i)
    recordCallback(block.data(), nullptr, 512, nullptr, 0, &inputPortTotal);
  EXPECT_EQ(ErrPortBusy, ReleaseCaptureBufferInDll(20));
  StopCapture();
  EXPECT_EQ(0, ReleaseCaptureBufferInDll(20));
}

TEST_F(OwnedBuffers, ReleaseOfAPortWithoutABlockSucceeds) {
  for (int32_t port : {0, 7, 31})
    EXPECT_EQ(0, ReleaseCaptureBufferInDll(port)) << "port " << port;
  for (int32_t port : {-1, 32})
    EXPECT_EQ(ErrInvalidArgument, ReleaseCaptureBufferInDll(port)) << "port " << port;
}

TEST_F(OwnedBuffers, ReleaseFreesTheBlockAndDetachesTheRecord) {
  ASSERT_EQ(0, allocate(1, 0.5f));
  int32_t *const block = block_;
  fill(1);
  ASSERT_EQ(block, inputPortTotal.ports[1].buffer) << "a full port keeps its buffer";
  ASSERT_EQ(0, ReleaseCaptureBufferInDll(1));
  EXPECT_EQ(nullptr, pBufferInDll[1]);
  EXPECT_EQ(nullptr, inputPortTotal.ports[1].buffer) << "left pointing at the freed block";
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_TRUE(__asan_address_is_poisoned(block)) << "the block was not freed";
#endif
  // Released, the port can have a new block.
  ASSERT_EQ(0, allocate(1, 0.5f));
}

// Blocks from plain mallocs of this size would all start at one offset in
// their pages (glibc maps them, as it does in a fresh process; earlier frees
// raise that threshold, so it is pinned here), and compete for the same cache
// sets in a callback that visits every port.  Under ASan, registration's
// clearing of the whole block also shows that each block lies inside its
// allocation.
TEST_F(OwnedBuffers, BlocksOfDifferentPortsStartAtDifferentPlacesInAPage) {
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  std::set<uintptr_t> offsets;
  for (int32_t port = 0; port < PortCount; ++port) {
    ASSERT_EQ(0, allocate(port, 2.0f)) << "port " << port;
    const auto address = reinterpret_cast<uintptr_t>(block_);
    EXPECT_EQ(0u, address % 16) << "port " << port;
    offsets.insert(address % 4096);
  }
  EXPECT_EQ(static_cast<size_t>(PortCount), offsets.size());
}

TEST_F(OwnedBuffers, ReleaseLeavesAHostBufferOnTheSamePortAttached) {
  ASSERT_EQ(0, allocate(5, 0.1f));
  StartCapture();
  StopCapture();
  std::vector<int32_t> host(16);
  ASSERT_EQ(0, SetCaptureBuffer(host.data(), 64, 5));
  fill(5);
  ASSERT_EQ(0, ReleaseCaptureBufferInDll(5));
  EXPECT_EQ(nullptr, pBufferInDll[5]);
  EXPECT_EQ(host.data(), inputPortTotal.ports[5].buffer);
}

TEST_F(OwnedBuffers, ANewRateSizesTheNextBlockAtOnce) {
  ASSERT_EQ(0, SetSampleRate(48000.0));
  ASSERT_EQ(0, allocate(0, 1.0f));
  EXPECT_EQ(48000, samples_);
  ASSERT_EQ(0, SetSampleRate(96000.0));
  ASSERT_EQ(0, allocate(1, 1.0f));
  EXPECT_EQ(96000, samples_);
}

TEST_F(OwnedBuffers, CapturesIntoTheBlockEndToEnd) {
  ASSERT_EQ(0, allocate(6, 0.1f));
  ASSERT_EQ(4410, samples_);
  StartCapture();
  std::vector<int32_t> block(static_cast<size_t>(inputPortTotal.count) * 512);
  for (size_t k = 0; k < block.size(); ++k)
    block[k] = static_cast<int32_t>(k % 8) + 100;
  int blocks = 0;
  while (IsPortCaptureRunning(6)) {
    recordCallback(block.data(), nullptr, 512, nullptr, 0, &inputPortTotal);
    ASSERT_LE(++blocks, 9);
  }
  EXPECT_EQ(9, blocks); // 4410 = 8 * 512 + 314
  EXPECT_EQ(std::vector<int32_t>(4410, 106), std::vector<int32_t>(block_, block_ + 4410));
  StopCapture();
  EXPECT_EQ(0, ReleaseCaptureBufferInDll(6));
}

} // namespace
} // namespace txaudio::test
