#include "ArtModules/CalibrationKernels.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace zorv::detail;

namespace {

  bool same_bits(float a, float b)
  {
    return std::memcmp(&a, &b, sizeof a) == 0;
  }

  // Every 16-bit value, in order.
  std::vector<adc_value> all_values()
  {
    std::vector<adc_value> raw(65536);
    for (std::size_t x = 0; x < raw.size(); ++x)
      raw[x] = static_cast<adc_value>(x);
    return raw;
  }

} // namespace

// Whichever way a divisor is divided, by division or through its checked reciprocal (in one
// fused step or corrected once), every 16-bit value calibrates to raw / divisor - baseline bit
// for bit; divisors whose reciprocal cannot be used (not normal, or the divisor not finite) fall
// back to the division, and a divisor for which the single step misses a value is corrected.
TEST(CalibrationKernels, EveryValueCalibratesAsTheDivision)
{
  std::vector<adc_value> const raw = all_values();
  struct Case
  {
    float divisor;
    float baseline;
    bool reciprocal_usable; // where the processor has fused multiply-add
    int split = -1;         // 1: the single step is exact; 0: it misses a value; -1: either
  };
  Case const cases[] = {
    { -47.3125f, -81.05f, true },
    { -112.77f, 0.f, true },
    { -1.f, 3.5f, true, 1 },
    { -0x1.b98ab6p+5f, 1.25f, true, 0 }, // -55.19273: x / d misses a value in the single step
    { -0.0173f, -1.f, true },
    { -3.0e38f, 0.f, false },  // reciprocal below the normal range
    { -1.0e-39f, 0.f, false }, // reciprocal infinite
    { -std::numeric_limits<float>::infinity(), 0.f, false },
  };
  std::mt19937 gen{ 3 };
  std::uniform_real_distribution<float> gains{ 20.f, 200.f };
  std::vector<Case> all{ std::begin(cases), std::end(cases) };
  for (int i = 0; i < 40; ++i)
    all.push_back({ -gains(gen), gains(gen) / -50.f, true });

  for (Case const& c : all) {
    SCOPED_TRACE(c.divisor);
    for (bool allow : { true, false }) {
      AdcDivisor const d = adc_divisor(c.divisor, allow);
      bool const fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
      EXPECT_EQ(d.by_reciprocal, allow && c.reciprocal_usable && fma);
      EXPECT_TRUE(d.by_reciprocal || !d.split);
      if (d.by_reciprocal && c.split >= 0) {
        EXPECT_EQ(d.split, c.split == 1);
      }

      std::vector<float> out{ 1.f, 2.f }; // appended to, not overwritten
      calibrate(raw.data(), d, c.baseline, raw.size(), out);
      std::vector<float> divided(raw.size());
      divide(raw.data(), d, divided.data(), raw.size());
      ASSERT_EQ(out.size(), raw.size() + 2);
      std::size_t wrong = 0;
      for (std::size_t x = 0; x < raw.size(); ++x) {
        float const q = static_cast<float>(raw[x]) / c.divisor;
        wrong += !same_bits(out[x + 2], q - c.baseline) + !same_bits(divided[x], q);
      }
      EXPECT_EQ(wrong, 0u) << (allow ? "through the reciprocal" : "by division");
    }
  }
}

// The sum of channel blocks starts at +0 and adds the channels in their order, for any count
// of channels and of samples (vector steps and the remainder), whether in one call or a few
// channels at a time onto the sum so far.
TEST(CalibrationKernels, ChannelsAddInTheirOrder)
{
  std::mt19937 gen{ 11 };
  std::uniform_real_distribution<float> value{ -1e3f, 1e3f };
  for (std::size_t count : { 0u, 1u, 5u, 38u })
    for (std::size_t n : { 0u, 31u, 32u, 1000u }) {
      std::vector<std::vector<float>> channels(count, std::vector<float>(n));
      std::vector<float const*> v;
      for (auto& ch : channels) {
        for (float& x : ch)
          x = std::ldexp(value(gen), static_cast<int>(gen() % 40) - 20);
        v.push_back(ch.data());
      }
      if (count > 0 && n > 0) channels[0][0] = -0.f;
      // In one call, and taken up to eight channels at a time onto the sum so far.
      std::vector<float> out(n, 7.f), in_parts(n, 7.f);
      add_channels(v.data(), count, n, out.data());
      std::size_t first = 0;
      do {
        std::size_t const part = std::min<std::size_t>(count - first, 3 + first % 6);
        add_channels(v.data() + first, part, n, in_parts.data(), first > 0);
        first += part;
      } while (first < count);
      for (std::size_t k = 0; k < n; ++k) {
        float want = 0.f;
        for (auto const& ch : channels)
          want += ch[k];
        ASSERT_TRUE(same_bits(out[k], want)) << "channels " << count << ", sample " << k;
        ASSERT_TRUE(same_bits(in_parts[k], want)) << "in parts: " << count << ", sample " << k;
      }
    }
}

// A window's quotients summed in any order equal their sum in order bit for bit wherever the
// kernel takes them so; where it cannot show that (large values over a long window, divisors
// whose smallest quotient is not a normal float), it declines and the caller adds in order.
TEST(CalibrationKernels, QuotientsSumInAnyOrderOnlyWhereExact)
{
  bool const fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  struct Case
  {
    float divisor;
    int level; // raw values around it, 3 either side
    std::size_t n;
    bool any_order;
  };
  Case const cases[] = {
    { -47.3125f, 3800, 1200, true },  { -112.77f, 3800, 22000, true },
    { -0.0173f, 4000, 60001, true },  { -61.f, 0, 37, true }, // zeros and ones only
    { -61.f, 65000, 20000, false },   { -3.0e38f, 3800, 1000, false },
    { -1.0e-39f, 3800, 1000, false }, { -47.3125f, 3800, 0, true },
  };
  std::mt19937 gen{ 5 };
  for (Case const& c : cases)
    for (bool allow : { true, false }) {
      SCOPED_TRACE(testing::Message() << c.divisor << " x " << c.n << " values of " << c.level);
      std::vector<adc_value> raw(c.n);
      for (auto& x : raw)
        x = static_cast<adc_value>(std::max(0, c.level + static_cast<int>(gen() % 7) - 3));
      AdcDivisor const d = adc_divisor(c.divisor, allow);
      double in_order = 0.;
      for (adc_value x : raw)
        in_order += static_cast<double>(static_cast<float>(x) / c.divisor);
      double sum = 12.5;
      bool const taken = sum_quotients_any_order(raw.data(), d, raw.size(), sum);
      EXPECT_EQ(taken, c.any_order && fma);
      if (taken)
        EXPECT_EQ(sum, in_order);
      else
        EXPECT_EQ(sum, 12.5);
    }
}
