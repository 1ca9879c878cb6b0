// The sample rate: five rates accepted by exact comparison, anything else
// refused with the rate kept.
#include <cmath>
#include <limits>
#include <vector>

#include "engine_test_support.h"

namespace txaudio::test {
namespace {

// A rate is accepted only when it compares equal to one of these.
constexpr double kAccepted[] = {44100.0, 48000.0, 88200.0, 96000.0, 192000.0};

class SampleRate : public testing::Test {
protected:
  void SetUp() override { resetEngine(0, 0); }
  // Puts back the 44100 Hz rate found at load, so tests that run later in this process see it.
  void TearDown() override { SetSampleRate(44100.0); }
};

TEST_F(SampleRate, AcceptsExactlyTheFiveRates) {
  for (double rate : kAccepted) {
    SCOPED_TRACE(rate);
    EXPECT_EQ(0, SetSampleRate(rate));
    EXPECT_EQ(rate, GetCurrentSampleRate());
    EXPECT_EQ(rate, sampleRate);
    EXPECT_EQ(static_cast<int32_t>(rate), GetCurrentSampleRateInt());
  }
}

// Each refusal is checked with two different rates already set, so the test can show that a
// refused call keeps whatever rate is set, not a fixed default.
TEST_F(SampleRate, RefusesEveryOtherValueAndKeepsTheRate) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> refused = {
      22050.0, 8000.0, 0.0, -0.0, -44100.0,
      44100.5, 1e300,  inf, -inf, std::numeric_limits<double>::quiet_NaN()};
  // The nearest doubles on either side of every accepted rate.
  for (double rate : kAccepted) {
    refused.push_back(std::nextafter(rate, 0.0));
    refused.push_back(std::nextafter(rate, inf));
  }
  for (double kept : {48000.0, 192000.0}) {
    ASSERT_EQ(0, SetSampleRate(kept));
    for (double rate : refused) {
      // Hexfloat prints a neighbour of an accepted rate exactly, where a decimal print may show
      // the same digits as the rate itself.
      SCOPED_TRACE(testing::Message() << std::hexfloat << rate << " with " << kept << " set");
      EXPECT_EQ(ErrSampleRate, SetSampleRate(rate));
      EXPECT_EQ(kept, GetCurrentSampleRate());
      EXPECT_EQ(static_cast<int32_t>(kept), GetCurrentSampleRateInt());
    }
  }
}

} // namespace
} // namespace txaudio::test
