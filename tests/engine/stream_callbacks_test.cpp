// The stream callbacks fed with synthetic interleaved blocks, as PortAudio's
// audio threads would call them.
#include <algorithm>
#include <vector>

#include "engine_test_support.h"

namespace txaudio::test {
namespace {

// Guard bands, and output samples a callback leaves unwritten, keep this value, so a test detects
// a write by the value being gone.
constexpr int32_t kSentinel = 0x7EADBEEF;
// Number of guard samples on each side of a GuardedBuffer's payload; guardsIntact checks these 16
// on each end.
constexpr size_t kGuard = 16;

// A distinct value for every (block, frame, channel) of a capture run.
int32_t sampleAt(int block, unsigned long frame, uint32_t channel) {
  // Block 0 starts at 0x100000 rather than 0, so captured data never looks like silence. Values
  // stay distinct while channel < 64 and frame < 16384, which covers the 40 channels and 1000
  // frames used here. Example: block 1, frame 2, channel 1 gives 2 * 0x100000 + 128 + 1.
  return (block + 1) * 0x100000 + static_cast<int32_t>(frame) * 64 + static_cast<int32_t>(channel);
}

// Builds one interleaved input block: sample i of frame j sits at j * channels + i, the layout the
// capture callback strides through.
std::vector<int32_t> captureBlock(int block, unsigned long frames, int32_t channels) {
  std::vector<int32_t> samples(frames * static_cast<size_t>(channels));
  for (unsigned long j = 0; j < frames; ++j)
    for (int32_t i = 0; i < channels; ++i)
      samples[j * static_cast<size_t>(channels) + static_cast<size_t>(i)] =
          sampleAt(block, j, static_cast<uint32_t>(i));
  return samples;
}

// Samples with a guard band on either side that no callback may write.
class GuardedBuffer {
public:
  // Storage is payload plus 2 * kGuard samples, all kSentinel at first. Only the payload is then
  // set to `fill`, so the bands stay kSentinel whatever fill is chosen.
  explicit GuardedBuffer(size_t samples, int32_t fill = kSentinel)
      : storage_(samples + 2 * kGuard, kSentinel) {
    std::fill(data(), data() + samples, fill);
  }
  // Points past the leading guard band; this pointer, not storage_.data(), is what the engine
  // gets.
  int32_t *data() { return storage_.data() + kGuard; }
  // Payload index with no bounds check; i must be below the payload size.
  int32_t operator[](size_t i) const { return storage_[kGuard + i]; }
  // Payload size in bytes at 4 bytes a sample, the unit SetCaptureBuffer takes. Example: 600
  // samples give 2400.
  int32_t bytes() const { return static_cast<int32_t>((storage_.size() - 2 * kGuard) * 4); }
  bool guardsIntact() const {
    auto untouched = [](auto first, auto last) {
      return std::all_of(first, last, [](int32_t s) { return s == kSentinel; });
    };
    return untouched(storage_.begin(), storage_.begin() + kGuard) &&
           untouched(storage_.end() - kGuard, storage_.end());
  }

private:
  std::vector<int32_t> storage_;
};

// Fixture that drives the callbacks the way the audio threads would. channels_ is the interleave
// stride used by capture, play and channelOf.
class StreamCallbacks : public testing::Test {
protected:
  // Every test starts with two channels; tests needing another count call useChannels before
  // arming any port.
  void SetUp() override { useChannels(2); }
  // Finish runs after every test, including tests that stopped at a failed ASSERT.
  void TearDown() override { Finish(); }

  void useChannels(int32_t channels) {
    // Input and output get the same channel count, so one stride describes both callbacks' blocks.
    resetEngine(channels, channels);
    channels_ = channels;
  }

  void capture(const int32_t *block, unsigned long frames) {
    // A null output, null time info and zero status flags are passed, and the input port table is
    // the user data. The call must return paContinue.
    ASSERT_EQ(paContinue, recordCallback(block, nullptr, frames, nullptr, 0, &inputPortTotal));
  }
  void capture(int block, unsigned long frames) {
    // The temporary block lives until the end of this full expression, so the pointer stays valid
    // for the whole callback.
    capture(captureBlock(block, frames, channels_).data(), frames);
  }

  // One output block; whatever the callback leaves unwritten stays kSentinel.
  std::vector<int32_t> play(unsigned long frames) {
    // The output block starts filled with kSentinel. Any sample that still reads kSentinel
    // afterwards was never written, and silence must appear as 0.
    const size_t samples = frames * static_cast<size_t>(channels_);
    GuardedBuffer out(samples);
    EXPECT_EQ(paContinue, playCallback(nullptr, out.data(), frames, nullptr, 0, &outputPortTotal));
    // A write before or after the frames * channels samples shows up as a changed guard sample.
    EXPECT_TRUE(out.guardsIntact()) << "written outside the output block";
    return {out.data(), out.data() + samples};
  }

  // Channel `channel` of an interleaved block.
  std::vector<int32_t> channelOf(const std::vector<int32_t> &block, int32_t channel) const {
    std::vector<int32_t> samples;
    // Steps through the block by channels_, starting at `channel`. Example: with 4 channels,
    // channel 2 reads indices 2, 6, 10, and so on.
    for (size_t k = static_cast<size_t>(channel); k < block.size(); k += channels_)
      samples.push_back(block[k]);
    return samples;
  }

  int32_t channels_ = 0;
};

// Capture: the block that fills a buffer, even exactly, marks it finished.
TEST_F(StreamCallbacks, CaptureEndsTheBufferWithTheBlockThatFillsIt) {
  struct Case {
    int32_t length;
    std::vector<int32_t> positions; // after each 512-frame block
    std::vector<bool> finished;
  };
  // Blocks are 512 frames. The 600 case stops at 600 on its second block and ends there. The 512
  // and 1 cases end on their first block, because capture ends a buffer as soon as it is full.
  const Case cases[] = {
      {512 * 2, {512, 1024, 1024}, {false, true, true}},
      {600, {512, 600, 600}, {false, true, true}},
      {512, {512, 512}, {true, true}},
      {1, {1, 1}, {true, true}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length));
    // Setup runs again for each case, so no port state carries over from the previous case.
    useChannels(2);
    GuardedBuffer buffer(static_cast<size_t>(c.length));
    // Byte length is length * 4. The last argument is the port, which here is 1, so only channel 1
    // feeds this buffer.
    ASSERT_EQ(0, SetCaptureBuffer(buffer.data(), buffer.bytes(), 1));
    StartCapture();
    for (size_t block = 0; block < c.positions.size(); ++block) {
      capture(static_cast<int>(block), 512);
      EXPECT_EQ(c.positions[block], inputPortTotal.ports[1].position) << "block " << block;
      EXPECT_EQ(c.finished[block], inputPortTotal.ports[1].finished) << "block " << block;
      EXPECT_EQ(!c.finished[block], IsPortCaptureRunning(1));
    }
    // Buffer sample k came from block k / 512, frame k % 512, channel 1. Example: k = 599 in the
    // 600 case is block 1, frame 87.
    for (int32_t k = 0; k < c.length; ++k)
      ASSERT_EQ(sampleAt(k / 512, static_cast<unsigned long>(k % 512), 1), buffer[k])
          << "sample " << k;
    EXPECT_TRUE(buffer.guardsIntact());
  }
}

// Playback: only a block that needs more samples than remain ends a buffer,
// so a buffer ending exactly on a block boundary plays one more silent block.
TEST_F(StreamCallbacks, PlaybackEndsTheBufferWithTheBlockThatRunsShort) {
  struct Step {
    int32_t played; // samples taken from the buffer; silence after them
    int32_t position;
    bool finished;
  };
  struct Case {
    int32_t length;
    std::vector<Step> blocks;
  };
  // In the 1024 case, the third block finds nothing left and only then ends the port. In the 600
  // case, the second block plays 88 samples (600 - 512) and ends the port in that same block.
  const Case cases[] = {
      {512 * 2, {{512, 512, false}, {512, 1024, false}, {0, 1024, true}, {0, 1024, true}}},
      {600, {{512, 512, false}, {88, 600, true}, {0, 600, true}}},
      {512, {{512, 512, false}, {0, 512, true}}},
      {1, {{1, 1, true}, {0, 1, true}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length));
    useChannels(2);
    std::vector<int32_t> buffer(static_cast<size_t>(c.length));
    for (int32_t k = 0; k < c.length; ++k)
      buffer[static_cast<size_t>(k)] = 1000 + k;
    ASSERT_EQ(0, SetPlayBuffer(buffer.data(), c.length * 4, 1));
    StartPlayback();
    // Samples played before this block, so expected values continue from there. Example: block 1
    // of the 600 case expects 1512 through 1599.
    int32_t position = 0;
    for (size_t block = 0; block < c.blocks.size(); ++block) {
      SCOPED_TRACE("block " + std::to_string(block));
      const Step &step = c.blocks[block];
      const std::vector<int32_t> out = play(512);
      // After the played samples, the rest of the 512 must be 0. The kSentinel that play() starts
      // with would fail the check.
      std::vector<int32_t> expected(512, 0);
      for (int32_t j = 0; j < step.played; ++j)
        expected[static_cast<size_t>(j)] = 1000 + position + j;
      EXPECT_EQ(expected, channelOf(out, 1));
      // No port is armed on channel 0, so it must be silent even though its block started as
      // kSentinel.
      EXPECT_EQ(std::vector<int32_t>(512, 0), channelOf(out, 0)) << "idle channel";
      EXPECT_EQ(step.position, outputPortTotal.ports[1].position);
      EXPECT_EQ(step.finished, outputPortTotal.ports[1].finished);
      EXPECT_EQ(!step.finished, IsPortPlaybackRunning(1));
      position = step.position;
    }
  }
}

TEST_F(StreamCallbacks, CaptureTakesItsChannelAtTheStrideOfTheCount) {
  // Four channels with port 2 armed: the capture buffer's frame j must equal input sample 4j + 2.
  useChannels(4);
  GuardedBuffer buffer(300);
  ASSERT_EQ(0, SetCaptureBuffer(buffer.data(), buffer.bytes(), 2));
  StartCapture();
  const std::vector<int32_t> block = captureBlock(0, 300, 4);
  capture(block.data(), 300);
  for (size_t j = 0; j < 300; ++j)
    ASSERT_EQ(block[4 * j + 2], buffer[j]) << "frame " << j;
  EXPECT_TRUE(buffer.guardsIntact());
}

TEST_F(StreamCallbacks, PlaybackFillsItsChannelAndSilencesTheOthers) {
  useChannels(4);
  std::vector<int32_t> buffer(300);
  for (size_t k = 0; k < buffer.size(); ++k)
    buffer[k] = static_cast<int32_t>(k) + 1;
  // 1200 bytes is 300 samples of 4 bytes, one per frame of the single 300-frame block.
  ASSERT_EQ(0, SetPlayBuffer(buffer.data(), 1200, 2));
  StartPlayback();
  const std::vector<int32_t> out = play(300);
  EXPECT_EQ(buffer, channelOf(out, 2));
  for (int32_t idle : {0, 1, 3})
    EXPECT_EQ(std::vector<int32_t>(300, 0), channelOf(out, idle)) << "channel " << idle;
}

// StartCapture is never called here. The zeros expected below can only come from SetCaptureBuffer
// itself, since GuardedBuffer filled the payload with kSentinel.
TEST_F(StreamCallbacks, CaptureWithTheFlagClearChangesNothing) {
  GuardedBuffer buffer(100);
  ASSERT_EQ(0, SetCaptureBuffer(buffer.data(), buffer.bytes(), 0));
  for (int block = 0; block < 3; ++block)
    capture(block, 64);
  EXPECT_EQ(0, inputPortTotal.ports[0].position);
  EXPECT_FALSE(inputPortTotal.ports[0].finished);
  for (size_t k = 0; k < 100; ++k)
    ASSERT_EQ(0, buffer[k]) << "sample " << k;
  EXPECT_TRUE(buffer.guardsIntact());
}

TEST_F(StreamCallbacks, PlaybackWithTheFlagClearIsAllSilence) {
  // The counts include 40, more channels than the port tables serve, and every sample of every
  // channel must still come out 0.
  for (int32_t channels : {1, 2, 5, 32, 40}) {
    SCOPED_TRACE("channels " + std::to_string(channels));
    useChannels(channels);
    std::vector<int32_t> buffer(100, 7);
    ASSERT_EQ(0, SetPlayBuffer(buffer.data(), 400, 0));
    const std::vector<int32_t> out = play(64);
    EXPECT_EQ(std::vector<int32_t>(out.size(), 0), out);
    EXPECT_EQ(0, outputPortTotal.ports[0].position);
    EXPECT_FALSE(outputPortTotal.ports[0].finished);
  }
}

TEST_F(StreamCallbacks, NullCaptureInputIsStoredAsSilence) {
  GuardedBuffer buffer(600);
  ASSERT_EQ(0, SetCaptureBuffer(buffer.data(), buffer.bytes(), 0));
  // The payload is overwritten after registration, so the checks below tell the samples the
  // callback wrote from those it left alone.
  std::fill(buffer.data(), buffer.data() + 600, 0x1234); // the host's own scribbles
  StartCapture();
  capture(nullptr, 512);
  // A null input still advances the port: 512 zeros are stored and samples 512 to 599 keep 0x1234.
  EXPECT_EQ(512, inputPortTotal.ports[0].position);
  EXPECT_FALSE(inputPortTotal.ports[0].finished);
  for (size_t k = 0; k < 600; ++k)
    ASSERT_EQ(k < 512 ? 0 : 0x1234, buffer[k]) << "sample " << k;
  capture(nullptr, 512);
  // The second block needs only 88 more samples to fill 600; the port stops there and ends.
  EXPECT_EQ(600, inputPortTotal.ports[0].position);
  EXPECT_TRUE(inputPortTotal.ports[0].finished);
  for (size_t k = 0; k < 600; ++k)
    ASSERT_EQ(0, buffer[k]) << "sample " << k;
  EXPECT_TRUE(buffer.guardsIntact());
}

// Frame counts that are not multiples of anything the callbacks may group
// frames by, with buffers ending before, at and after block boundaries.
// After b blocks of f frames a port of length n stands at min(n, b * f);
// capture has ended it once n <= b * f, playback only once n < b * f.
class OddFrameCounts : public StreamCallbacks, public testing::WithParamInterface<unsigned long> {
protected:
  // Six armed ports with one channel beyond them left unarmed. There are three blocks per run, so
  // the frame totals reach f, 2f and 3f.
  static constexpr int32_t kPorts = 6;
  static constexpr int kBlocks = 3;
  std::vector<int32_t> lengths() const {
    const auto f = static_cast<int32_t>(GetParam());
    // The lengths fall before, on and just after block boundaries. Example: f = 511 gives 1022,
    // 1023, 511, 1, 1532 and 1533.
    return {2 * f, 2 * f + 1, f, 1, 3 * f - 1, 3 * f};
  }
  // `moved` is the frame total after the latest block. endsOnExactFill selects the capture rule
  // (ended once length <= moved) over the playback rule (length < moved).
  void expectPortStates(const PortTotal &table, long moved, bool endsOnExactFill) const {
    for (int32_t port = 0; port < kPorts; ++port) {
      const int32_t length = lengths()[port];
      SCOPED_TRACE("port " + std::to_string(port) + ", length " + std::to_string(length));
      // Example: f = 3 after two blocks, so moved = 6. The length-7 port stands at 6 and is
      // running. The length-6 port is ended under capture but not yet under playback.
      EXPECT_EQ(std::min<long>(length, moved), table.ports[port].position);
      EXPECT_EQ(endsOnExactFill ? length <= moved : length < moved, table.ports[port].finished);
    }
  }
};

// The values 1, 3, 511, 513 and 1000 frames match no power-of-two grouping a callback might use.
INSTANTIATE_TEST_SUITE_P(Frames, OddFrameCounts, testing::Values(1, 3, 511, 513, 1000));

TEST_P(OddFrameCounts, CaptureFollowsEveryPortToItsEnd) {
  const unsigned long frames = GetParam();
  useChannels(kPorts + 1); // the last channel has no port armed
  std::vector<GuardedBuffer> buffers;
  for (int32_t length : lengths())
    buffers.emplace_back(static_cast<size_t>(length));
  for (int32_t port = 0; port < kPorts; ++port)
    ASSERT_EQ(0, SetCaptureBuffer(buffers[port].data(), buffers[port].bytes(), port));
  StartCapture();
  for (int block = 0; block < kBlocks; ++block) {
    SCOPED_TRACE("block " + std::to_string(block));
    capture(block, frames);
    expectPortStates(inputPortTotal, static_cast<long>(frames) * (block + 1), true);
  }

  const long captured = static_cast<long>(frames) * kBlocks;
  for (int32_t port = 0; port < kPorts; ++port) {
    const int32_t length = lengths()[port];
    SCOPED_TRACE("port " + std::to_string(port) + ", length " + std::to_string(length));
    for (int32_t k = 0; k < length; ++k) {
      // Each port reads its own channel, so sample k is frame k % frames of block k / frames on
      // channel `port`.
      const int32_t expected = k < captured
                                   ? sampleAt(static_cast<int>(k / static_cast<long>(frames)),
                                              static_cast<unsigned long>(k) % frames, port)
                                   : 0;
      ASSERT_EQ(expected, buffers[port][k]) << "sample " << k;
    }
    EXPECT_TRUE(buffers[port].guardsIntact());
  }
}

TEST_P(OddFrameCounts, PlaybackFollowsEveryPortToItsEnd) {
  const unsigned long frames = GetParam();
  useChannels(kPorts + 1);
  std::vector<std::vector<int32_t>> buffers;
  for (int32_t port = 0; port < kPorts; ++port) {
    std::vector<int32_t> &buffer = buffers.emplace_back(lengths()[port]);
    for (size_t k = 0; k < buffer.size(); ++k)
      buffer[k] = (port + 1) * 0x100000 + static_cast<int32_t>(k);
    ASSERT_EQ(0, SetPlayBuffer(buffer.data(), static_cast<int32_t>(buffer.size() * 4), port));
  }
  StartPlayback();
  for (int block = 0; block < kBlocks; ++block) {
    SCOPED_TRACE("block " + std::to_string(block));
    const std::vector<int32_t> out = play(frames);
    // Frames already played by earlier blocks, which is the offset of this block's first sample in
    // every port buffer.
    const long first = static_cast<long>(frames) * block;
    for (int32_t port = 0; port < kPorts; ++port) {
      const std::vector<int32_t> &buffer = buffers[port];
      std::vector<int32_t> expected(frames, 0);
      // Copies until the port buffer runs out; the rest of the block is expected to be silence.
      for (unsigned long j = 0; j < frames && first + static_cast<long>(j) < ssize(buffer); ++j)
        expected[j] = buffer[static_cast<size_t>(first) + j];
      EXPECT_EQ(expected, channelOf(out, port)) << "port " << port;
    }
    EXPECT_EQ(std::vector<int32_t>(frames, 0), channelOf(out, kPorts)) << "idle channel";
    expectPortStates(outputPortTotal, first + static_cast<long>(frames), false);
  }
}

// Records the host can only produce by writing the exported tables: a
// detached port, an active port without a buffer, a complete port that
// still holds its buffer, and active ports whose position lies before or past
// their buffer.  The callbacks leave them all alone, and touch nothing around
// their buffers.
TEST_F(StreamCallbacks, CallbacksIgnoreInactiveAndBufferlessPorts) {
  useChannels(6);
  // Port 3 is left out because it is the control port and must be served.
  constexpr int32_t kLeftAlone[] = {0, 1, 2, 4, 5};
  for (PortTotal *table : {&inputPortTotal, &outputPortTotal}) {
    SCOPED_TRACE(table == &inputPortTotal ? "capture" : "playback");
    std::vector<int32_t> complete(10, 99), live(64, 5);
    GuardedBuffer before(16, 77), past(16, 77);
    // The records are set in the order buffer, position, length, finished: a detached port, an
    // active port with no buffer, a finished port still holding a buffer, and positions of -8 and
    // 20 against a length of 16.
    table->ports[0] = {nullptr, 0, 100, true};
    table->ports[1] = {nullptr, 0, 100, false};
    table->ports[2] = {complete.data(), 3, 10, true};
    table->ports[3] = {live.data(), 0, 64, false};
    table->ports[4] = {before.data(), -8, 16, false};
    table->ports[5] = {past.data(), 20, 16, false};
    // Copies the whole table, so any field a callback changes on a left-alone port shows up in the
    // comparison below.
    const PortTotal tableBefore = *table;

    if (table == &inputPortTotal) {
      StartCapture();
      capture(0, 32);
    } else {
      StartPlayback();
      const std::vector<int32_t> out = play(32);
      for (int32_t channel : kLeftAlone)
        EXPECT_EQ(std::vector<int32_t>(32, 0), channelOf(out, channel)) << "channel " << channel;
      // Port 3's buffer holds only 5s, so its channel must carry 32 of them while the other
      // channels stay silent.
      EXPECT_EQ(std::vector<int32_t>(32, 5), channelOf(out, 3));
    }
    for (int32_t port : kLeftAlone) {
      SCOPED_TRACE("port " + std::to_string(port));
      EXPECT_EQ(tableBefore.ports[port].buffer, table->ports[port].buffer);
      EXPECT_EQ(tableBefore.ports[port].position, table->ports[port].position);
      EXPECT_EQ(tableBefore.ports[port].length, table->ports[port].length);
      EXPECT_EQ(tableBefore.ports[port].finished, table->ports[port].finished);
    }
    EXPECT_EQ(std::vector<int32_t>(10, 99), complete);
    for (const GuardedBuffer *buffer : {&before, &past}) {
      EXPECT_TRUE(buffer->guardsIntact());
      for (size_t k = 0; k < 16; ++k)
        EXPECT_EQ(77, (*buffer)[k]) << "sample " << k;
    }
    // Position 32 proves the callback ran and served a port, so an untouched table cannot pass the
    // test by accident.
    EXPECT_EQ(32, table->ports[3].position) << "the control port was not served";
  }
}

// A card with more channels than the tables hold: ports 0..31 are served,
// the count stays the interleave stride, and nothing past a table is read.
TEST_F(StreamCallbacks, CountAboveThePortTablesKeepsTheStride) {
  useChannels(40);
  const unsigned long frames = 100;
  // Ports 0 and 31 are the ends of the range served, with 17 between them. Channels 32 to 39 have
  // no port.
  const int32_t ports[] = {0, 17, 31};

  std::vector<GuardedBuffer> captured;
  for (size_t p = 0; p < std::size(ports); ++p)
    captured.emplace_back(frames);
  for (size_t p = 0; p < std::size(ports); ++p)
    ASSERT_EQ(0, SetCaptureBuffer(captured[p].data(), captured[p].bytes(), ports[p]));
  StartCapture();
  const std::vector<int32_t> block = captureBlock(0, frames, 40);
  capture(block.data(), frames);
  for (size_t p = 0; p < std::size(ports); ++p) {
    SCOPED_TRACE("capture port " + std::to_string(ports[p]));
    for (size_t j = 0; j < frames; ++j)
      ASSERT_EQ(block[40 * j + static_cast<size_t>(ports[p])], captured[p][j]) << "frame " << j;
    // 100 frames fill the 100-sample buffer exactly, and capture ends a port on an exact fill.
    EXPECT_TRUE(inputPortTotal.ports[ports[p]].finished);
    EXPECT_TRUE(captured[p].guardsIntact());
  }

  std::vector<std::vector<int32_t>> played;
  for (int32_t port : ports) {
    std::vector<int32_t> &buffer = played.emplace_back(frames);
    for (size_t k = 0; k < frames; ++k)
      buffer[k] = (port + 1) * 1000 + static_cast<int32_t>(k);
    ASSERT_EQ(0, SetPlayBuffer(buffer.data(), static_cast<int32_t>(frames * 4), port));
  }
  StartPlayback();
  const std::vector<int32_t> out = play(frames);
  for (int32_t channel = 0; channel < 40; ++channel) {
    const auto armed = std::find(std::begin(ports), std::end(ports), channel);
    // A channel whose number matches an armed port expects that port's buffer; every other channel
    // expects silence.
    const std::vector<int32_t> expected =
        armed == std::end(ports) ? std::vector<int32_t>(frames, 0)
                                 : played[static_cast<size_t>(armed - std::begin(ports))];
    EXPECT_EQ(expected, channelOf(out, channel)) << "channel " << channel;
  }
  // The tables keep the card's count of 40 as the stride and do not cut it to the number of ports.
  EXPECT_EQ(40, inputPortTotal.count);
  EXPECT_EQ(40, outputPortTotal.count);
}

} // namespace
} // namespace txaudio::test
