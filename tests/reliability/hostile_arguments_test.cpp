// What the exported calls answer to arguments no well-behaved host passes:
// each is refused with its result code and changes nothing.  The same
// inputs, in any order and mixed with set-up and tear-down, are what the
// call-sequence fuzzer (fuzz/) throws at the library.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "reliability_support.h"

namespace {

using reliability::quietly;

// Each test starts from FreshLibrary's set-up with a scripted 8-in, 8-out card and a Prepare that
// must return 0, so every refusal is checked against a live session rather than an unprepared
// library.
class HostileArguments : public reliability::FreshLibrary {
protected:
  void SetUp() override {
    FreshLibrary::SetUp();
    const StandinDevice card = reliability::device("USB VODevar 8x8", 8, 8);
    standin_set_devices(&card, 1);
    ASSERT_EQ(quietly(Prepare), 0);
  }
};

TEST_F(HostileArguments, BuffersAndSizesAreRefusedWithoutTouchingThePort) {
  // The 8-byte alignment makes bytes + 1..3 misaligned for int32_t. The 16 samples are 64 bytes,
  // so the port cases pass size 64 and only the port is at fault.
  alignas(8) int32_t storage[16] = {};
  char *bytes = reinterpret_cast<char *>(storage);
  struct Case {
    const char *label;
    int32_t *buffer;
    int32_t size;
    int32_t port;
  };
  const Case cases[] = {
      {"null buffer, huge size", nullptr, INT_MAX, 0},
      {"misaligned by 1", reinterpret_cast<int32_t *>(bytes + 1), 32, 0},
      {"misaligned by 2", reinterpret_cast<int32_t *>(bytes + 2), 32, 0},
      {"misaligned by 3", reinterpret_cast<int32_t *>(bytes + 3), 32, 0},
      {"size 0", storage, 0, 0},
      {"size 3", storage, 3, 0},
      {"size -4", storage, -4, 0},
      {"size INT_MIN", storage, INT_MIN, 0},
      {"port -1", storage, 64, -1},
      {"port 32", storage, 64, 32},
      {"port INT_MIN", storage, 64, INT_MIN},
      {"port INT_MAX", storage, 64, INT_MAX},
  };
  for (const Case &c : cases) {
    for (auto registration : {SetCaptureBuffer, SetPlayBuffer}) {
      // Refilling before every call lets the loop below tell whether this call, not an earlier
      // one, wrote the buffer.
      std::memset(storage, 0x5A, sizeof storage);
      EXPECT_EQ(registration(c.buffer, c.size, c.port), ErrInvalidArgument) << c.label;
      EXPECT_FALSE(IsPortCaptureRunning(0) || IsPortPlaybackRunning(0)) << c.label;
      // A refused registration must leave port 0's tables with no buffer in either direction.
      EXPECT_EQ(inputPortTotal.ports[0].buffer, nullptr) << c.label;
      EXPECT_EQ(outputPortTotal.ports[0].buffer, nullptr) << c.label;
      for (int32_t sample : storage)
        ASSERT_EQ(sample, 0x5A5A5A5A) << c.label << ": the buffer was written";
    }
  }
}

// The accepted cases imply 44100 samples per second: 0.1 s gives 4410 samples and 100 s gives
// 4410000. The range is closed at both ends, and one ulp outside either end is refused.
TEST_F(HostileArguments, OwnedBufferDurationsAndPlaces) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char *label;
    float seconds;
    int32_t result;
    int32_t samples;
  };
  const Case cases[] = {
      {"NaN", nan, ErrInvalidArgument, 0},
      {"+inf", inf, ErrInvalidArgument, 0},
      {"-inf", -inf, ErrInvalidArgument, 0},
      {"denormal", std::numeric_limits<float>::denorm_min(), ErrInvalidArgument, 0},
      {"-0", -0.0f, ErrInvalidArgument, 0},
      {"FLT_MAX", FLT_MAX, ErrInvalidArgument, 0},
      {"below 0.1f by 1 ulp", std::nextafter(0.1f, 0.0f), ErrInvalidArgument, 0},
      {"0.1f", 0.1f, 0, 4410},
      {"above 100 by 1 ulp", std::nextafter(100.0f, 200.0f), ErrInvalidArgument, 0},
      {"100", 100.0f, 0, 4410000},
      {"below 100 by 1 ulp", std::nextafter(100.0f, 0.0f), 0, 4409999},
  };
  for (const Case &c : cases) {
    int32_t *block = nullptr;
    int32_t samples = -1;
    EXPECT_EQ(SetCaptureBufferInDll(5, &block, &samples, c.seconds), c.result) << c.label;
    // A granted block is released each round, so the next case finds port 5 free instead of
    // getting an already-allocated result.
    if (c.result == 0) {
      EXPECT_EQ(samples, c.samples) << c.label;
      EXPECT_EQ(inputPortTotal.ports[5].length, c.samples) << c.label;
      StopCapture();
      StartCapture();
      StopCapture(); // detaches port 5, so its block may go
      EXPECT_EQ(ReleaseCaptureBufferInDll(5), 0) << c.label;
    } else {
      // A refusal must leave the caller's block pointer null and the library owning nothing on
      // port 5.
      EXPECT_EQ(block, nullptr) << c.label;
      EXPECT_EQ(pBufferInDll[5], nullptr) << c.label;
    }
  }

  // Offsets 1 to 7 misalign the place for the block pointer. The count place only needs int32_t
  // alignment, so offset 4, which lands on 20, is skipped for it.
  alignas(8) unsigned char places[32] = {};
  for (int offset = 1; offset < 8; ++offset) {
    auto **blockPlace = reinterpret_cast<int32_t **>(places + offset);
    int32_t samples = 0;
    EXPECT_EQ(SetCaptureBufferInDll(6, blockPlace, &samples, 0.5f), ErrInvalidArgument)
        << "block place misaligned by " << offset;
    if (offset % 4 != 0) {
      int32_t *block = nullptr;
      auto *samplesPlace = reinterpret_cast<int32_t *>(places + 16 + offset);
      EXPECT_EQ(SetCaptureBufferInDll(6, &block, samplesPlace, 0.5f), ErrInvalidArgument)
          << "count place misaligned by " << offset;
    }
    EXPECT_EQ(pBufferInDll[6], nullptr);
  }
  // These lie outside the ports the other tests use, 0 through 31.
  for (int32_t port : {INT_MIN, -1, 32, INT_MAX})
    EXPECT_EQ(ReleaseCaptureBufferInDll(port), ErrInvalidArgument) << "port " << port;
}

TEST_F(HostileArguments, RatesOneUlpAwayAreRefused) {
  // 48000 is set first so the last check can show that no refused rate replaced it.
  ASSERT_EQ(SetSampleRate(48000.0), 0);
  for (double rate : {44100.0, 48000.0, 88200.0, 96000.0, 192000.0}) {
    // The candidates are one ulp below, one ulp above, and the rate passed through float plus
    // 0.01f. The guard skips any candidate that came out equal to the rate itself.
    for (double off : {std::nextafter(rate, 0.0), std::nextafter(rate, 1e9),
                       static_cast<double>(static_cast<float>(rate) + 0.01f)}) {
      if (off == rate) continue;
      EXPECT_EQ(SetSampleRate(off), ErrSampleRate) << std::to_string(off);
    }
  }
  // Non-finite, zero, signed-zero, negative, huge and denormal rates are all refused with the same
  // code.
  for (double rate : {std::nan(""), HUGE_VAL, -HUGE_VAL, 0.0, -0.0, -44100.0, DBL_MAX,
                      std::numeric_limits<double>::denorm_min()})
    EXPECT_EQ(SetSampleRate(rate), ErrSampleRate) << std::to_string(rate);
  EXPECT_EQ(GetCurrentSampleRate(), 48000.0);
}

} // namespace
