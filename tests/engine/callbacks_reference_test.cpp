// Both callbacks against a plain port-by-port, frame-by-frame copy of their
// rules, for every card width from 1 to 40 channels (the copy kernels differ
// by stride, by the channels past the last group of four and past the
// tables) and frame counts around every grouping the kernels use (4-frame
// squares, 64-frame tiles, odd counts).  Each port's buffer sits in a larger
// storage filled with noise, so a store anywhere outside the port's samples
// shows up, and the playback block is guarded the same way.
#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine_test_support.h"

namespace txaudio::test {
namespace {

constexpr size_t kGuard = 8;

const unsigned long kFrameCounts[] = {0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   11,  15,
                                      16,  17,  31,  33,  63,  64,  65,  66,  67,  68,  127, 128,
                                      129, 130, 255, 256, 257, 383, 511, 512, 513, 599, 600};

// How a case arms the 32 ports of the table.
enum class Arrangement {
  Running, // every port armed with more samples than the block: the unchecked squares
  Ending,  // every port armed, most ending within the block
  Mixed,   // armed, detached, finished, bufferless and out-of-range records side by side
};

struct Case {
  Arrangement arrangement;
  bool nullInput; // capture only: the block arrives as a null pointer
};

const Case kCases[] = {
    {Arrangement::Running, false},
    {Arrangement::Ending, false},
    {Arrangement::Mixed, false},
    {Arrangement::Ending, true},
};

// One port's storage: guard, the samples the record may reach, guard.  The
// library's run and the reference run each get their own copy.
struct PortSetup {
  std::vector<int32_t> actual, expected;
  size_t offset = 0; // of the record's buffer within the storage
  PortRecord record{};
};

class Ports {
public:
  Ports(Arrangement arrangement, unsigned long frames, std::mt19937 &random) {
    const auto f = static_cast<int32_t>(frames);
    auto pick = [&random](int32_t low, int32_t high) {
      return std::uniform_int_distribution<int32_t>(low, high)(random);
    };
    for (PortSetup &port : ports_) {
      int32_t kind = arrangement == Arrangement::Mixed ? pick(0, 9) : 0;
      // 0-5 armed, 6 detached, 7 finished with its buffer, 8 no buffer,
      // 9 position outside the buffer.
      int32_t position = pick(0, 5); // moves the buffer's alignment too
      int32_t remaining = 0;
      if (arrangement == Arrangement::Running) {
        remaining = f + pick(1, 9);
      } else {
        const int32_t near[] = {0, 1, 2, 3, 4, 5, f - 1, f, f + 1, pick(0, 2 * f + 8)};
        remaining = std::max(0, near[pick(0, 9)]);
      }
      int32_t length = position + remaining;
      if (kind == 9) {
        if (pick(0, 1) == 0)
          position = length + pick(1, 3);
        else
          position = -pick(1, 3);
      }
      const size_t span = static_cast<size_t>(std::max(length, position) + 8);
      port.actual.resize(span + 2 * kGuard);
      for (int32_t &sample : port.actual)
        sample = static_cast<int32_t>(random());
      port.expected = port.actual;
      port.offset = kGuard;
      const bool finished = kind == 6 || kind == 7;
      port.record = {kind == 6 || kind == 8 ? nullptr : port.actual.data() + port.offset, position,
                     length, finished};
    }
  }

  // Writes the records into the library's table, as a host writing it
  // directly would.
  void install(PortTotal &table) const {
    for (size_t p = 0; p < PortCount; ++p)
      table.ports[p] = ports_[p].record;
  }

  // The same records, their buffers in the reference's storage.
  PortTotal referenceTable(int32_t channels) {
    PortTotal table{};
    table.count = channels;
    for (size_t p = 0; p < PortCount; ++p) {
      table.ports[p] = ports_[p].record;
      if (table.ports[p].buffer != nullptr)
        table.ports[p].buffer = ports_[p].expected.data() + ports_[p].offset;
    }
    return table;
  }

  // The first difference between the library's run and the reference's, or "".
  std::string firstDifference(const PortTotal &library, const PortTotal &reference) const {
    std::ostringstream out;
    for (size_t p = 0; p < PortCount; ++p) {
      const PortRecord &a = library.ports[p], &b = reference.ports[p];
      if (a.position != b.position || a.finished != b.finished || a.length != b.length ||
          (a.buffer == nullptr) != (b.buffer == nullptr)) {
        out << "port " << p << ": position " << a.position << " finished " << a.finished
            << ", expected position " << b.position << " finished " << b.finished;
        return out.str();
      }
      const auto &actual = ports_[p].actual, &expected = ports_[p].expected;
      const auto [x, y] = std::mismatch(actual.begin(), actual.end(), expected.begin());
      if (x != actual.end()) {
        out << "port " << p << " (position " << ports_[p].record.position << ", length "
            << ports_[p].record.length << "): storage element " << (x - actual.begin())
            << " (buffer index " << (x - actual.begin() - static_cast<long>(ports_[p].offset))
            << ") is " << *x << ", expected " << *y;
        return out.str();
      }
    }
    return "";
  }

private:
  PortSetup ports_[PortCount];
};

bool usable(const PortRecord &record) {
  return !record.finished && record.buffer != nullptr && record.position >= 0 &&
         record.position <= record.length;
}

// The capture rules, port by port: a port takes what its buffer has room
// for, and the block that fills the buffer ends it.
void referenceCapture(PortTotal &table, const int32_t *input, unsigned long frames) {
  const auto stride = static_cast<size_t>(table.count);
  for (size_t channel = 0; channel < std::min<size_t>(stride, PortCount); ++channel) {
    PortRecord &record = table.ports[channel];
    if (!usable(record)) continue;
    const auto remaining = static_cast<unsigned long>(record.length - record.position);
    const unsigned long taken = std::min(remaining, frames);
    for (unsigned long j = 0; j < taken; ++j)
      record.buffer[record.position + static_cast<int32_t>(j)] =
          input == nullptr ? 0 : input[j * stride + channel];
    record.position += static_cast<int32_t>(taken);
    if (remaining <= frames) record.finished = true;
  }
}

// The playback rules: silence everywhere, then each port's samples while it
// has them; only a block that needs more than remain ends the buffer.
void referencePlayback(PortTotal &table, int32_t *output, unsigned long frames) {
  const auto stride = static_cast<size_t>(table.count);
  std::fill(output, output + stride * frames, 0);
  for (size_t channel = 0; channel < std::min<size_t>(stride, PortCount); ++channel) {
    PortRecord &record = table.ports[channel];
    if (!usable(record)) continue;
    const auto remaining = static_cast<unsigned long>(record.length - record.position);
    const unsigned long taken = std::min(remaining, frames);
    for (unsigned long j = 0; j < taken; ++j)
      output[j * stride + channel] = record.buffer[record.position + static_cast<int32_t>(j)];
    record.position += static_cast<int32_t>(taken);
    if (frames > remaining) record.finished = true;
  }
}

std::string caseName(int32_t channels, unsigned long frames, size_t caseIndex) {
  return std::to_string(channels) + " channels, " + std::to_string(frames) + " frames, case " +
         std::to_string(caseIndex);
}

class CallbacksAgainstReference : public testing::Test {
protected:
  void TearDown() override { Finish(); }
};

TEST_F(CallbacksAgainstReference, CaptureStoresWhatTheFrameByFrameCopyStores) {
  for (int32_t channels = 1; channels <= 40; ++channels)
    for (unsigned long frames : kFrameCounts)
      for (size_t k = 0; k < std::size(kCases); ++k) {
        SCOPED_TRACE(caseName(channels, frames, k));
        std::mt19937 random(static_cast<uint32_t>(channels * 100003 + frames * 17 + k));
        resetEngine(channels, channels);
        StartCapture();
        Ports ports(kCases[k].arrangement, frames, random);
        ports.install(inputPortTotal);
        PortTotal reference = ports.referenceTable(channels);

        std::vector<int32_t> block(static_cast<size_t>(channels) * frames);
        for (int32_t &sample : block)
          sample = static_cast<int32_t>(random());
        const int32_t *input = kCases[k].nullInput ? nullptr : block.data();
        ASSERT_EQ(paContinue, recordCallback(input, nullptr, frames, nullptr, 0, &inputPortTotal));
        referenceCapture(reference, input, frames);

        const std::string difference = ports.firstDifference(inputPortTotal, reference);
        ASSERT_EQ("", difference);
      }
}

TEST_F(CallbacksAgainstReference, PlaybackPutsOutWhatTheFrameByFrameCopyPutsOut) {
  for (int32_t channels = 1; channels <= 40; ++channels)
    for (unsigned long frames : kFrameCounts)
      for (size_t k = 0; k < std::size(kCases); ++k) {
        if (kCases[k].nullInput) continue;
        SCOPED_TRACE(caseName(channels, frames, k));
        std::mt19937 random(static_cast<uint32_t>(channels * 100003 + frames * 17 + k));
        resetEngine(channels, channels);
        StartPlayback();
        Ports ports(kCases[k].arrangement, frames, random);
        ports.install(outputPortTotal);
        PortTotal reference = ports.referenceTable(channels);

        const size_t samples = static_cast<size_t>(channels) * frames;
        std::vector<int32_t> output(samples + 2 * kGuard);
        for (int32_t &sample : output)
          sample = static_cast<int32_t>(random());
        std::vector<int32_t> expected = output;
        ASSERT_EQ(paContinue, playCallback(nullptr, output.data() + kGuard, frames, nullptr, 0,
                                           &outputPortTotal));
        referencePlayback(reference, expected.data() + kGuard, frames);

        ASSERT_EQ("", ports.firstDifference(outputPortTotal, reference));
        const auto [x, y] = std::mismatch(output.begin(), output.end(), expected.begin());
        ASSERT_TRUE(x == output.end())
            << "block element " << (x - output.begin() - static_cast<long>(kGuard)) << " (frame "
            << (x - output.begin() - static_cast<long>(kGuard)) / channels << ", channel "
            << (x - output.begin() - static_cast<long>(kGuard)) % channels << ") is " << *x
            << ", expected " << *y;
      }
}

} // namespace
} // namespace txaudio::test
