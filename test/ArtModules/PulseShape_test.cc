#include "ArtModules/PulseShapeKernels.hh"

#include "test/common/ExpectCetException.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace zorv::detail;
using zorv::Online::Peak;

namespace {

  // Bitwise equality, so that the fast forms are held to the exact rounding (NaN equals NaN).
  ::testing::AssertionResult same_bits(float a, float b)
  {
    if (std::memcmp(&a, &b, sizeof a) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << a << " and " << b << " differ in their bits";
  }

  std::vector<float> noisy_pulse(std::size_t n, unsigned seed)
  {
    std::mt19937 gen{ seed };
    std::normal_distribution<float> noise{ 0.f, 0.3f };
    std::vector<float> v(n);
    for (std::size_t k = 0; k < n; ++k)
      v[k] = noise(gen) + 40.f * std::exp(-static_cast<float>(k) / 37.f) * (k > 10 ? 1.f : 0.f);
    return v;
  }

} // namespace

TEST(PulseShape, MovingAverageTable)
{
  struct Case
  {
    std::vector<float> v;
    std::size_t m;
    std::vector<float> expected;
  };
  Case const cases[] = {
    { { 1, 2, 3, 4, 5 }, 2, { 1.5f, 2.5f, 3.5f, 4.5f } },
    { { 1, 2, 3, 4, 5 }, 5, { 3.f } },
    { { 1, 2, 3, 4, 5 }, 1, { 1, 2, 3, 4, 5 } },
    // The first mean is summed in double (1e8 + 1 is not a float) and rounded once: 5e7.
    // Later values are a running sum in single precision, so the 1 that enters is lost against
    // 1e8 and the mean of (1, 1) comes out as 0 rather than 1.
    { { 1e8f, 1, 1 }, 2, { 5e7f, 0.f } },
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << "window " << c.m << " on " << c.v.size() << " values");
    auto const out = moving_avg(c.v.cbegin(), c.v.cend(), c.m);
    ASSERT_EQ(out.size(), c.expected.size());
    for (std::size_t i = 0; i < out.size(); ++i)
      EXPECT_TRUE(same_bits(out[i], c.expected[i])) << "at " << i;
  }
}

TEST(PulseShape, MovingAverageIsTheRecurrenceForEveryWindow)
{
  // The recurrence as written, for comparison with the faster path taken for windows that are
  // powers of two (and that must fall back where it would not be exact).
  auto const recurrence = [](std::vector<float> const& v, std::size_t m) {
    double first = 0.;
    for (std::size_t k = 0; k < m; ++k)
      first += v[k];
    std::vector<float> out{ static_cast<float>(first / static_cast<double>(m)) };
    for (std::size_t i = 1; i + m <= v.size(); ++i)
      out.push_back((out.back() * static_cast<float>(m) + v[m - 1 + i] - v[i - 1]) /
                    static_cast<float>(m));
    return out;
  };
  std::mt19937 gen{ 5 };
  std::normal_distribution<float> normal{ 0.f, 1.f };
  std::vector<std::vector<float>> inputs;
  for (float scale : { 1.f, 1e-3f, 3e4f }) {
    std::vector<float> v(3000);
    for (auto& x : v)
      x = scale * normal(gen) + (scale > 1.f ? 0.f : 0.3f);
    inputs.push_back(v);
  }
  std::vector<float> tiny(300, 0.f); // sums that become subnormal when divided by the window
  for (std::size_t k = 0; k < tiny.size(); ++k)
    tiny[k] = (gen() % 2 ? 1.f : -1.f) * std::numeric_limits<float>::min() * 1.37f;
  inputs.push_back(tiny);
  std::vector<float> huge(300, 3e38f); // the running sum overflows
  huge[100] = -3e38f;
  inputs.push_back(huge);
  std::vector<float> with_nan(300, 1.f);
  with_nan[150] = std::numeric_limits<float>::quiet_NaN();
  inputs.push_back(with_nan);
  for (std::size_t in = 0; in < inputs.size(); ++in)
    for (std::size_t m : { 1u, 2u, 3u, 8u, 10u, 16u, 25u, 32u, 64u }) {
      auto const want = recurrence(inputs[in], m);
      // In one call, and with its steps taken a few at a time beside other work (the division
      // by the window and the exactness check left to the end).
      auto const got = moving_avg(inputs[in].cbegin(), inputs[in].cend(), m);
      std::vector<float> stepped;
      MovingAverage<true> steps{ inputs[in].cbegin(), inputs[in].cend(), m, stepped };
      for (std::size_t k = 0; k < 50; ++k)
        steps.step(k % 5);
      steps.finish();
      // And settled piece by piece, as far as a search reads it: each piece final when settled;
      // also with steps deferred beside other work between the pieces, running ahead of them.
      std::vector<float> settled, ahead;
      MovingAverage<> pieces{ inputs[in].cbegin(), inputs[in].cend(), m, settled };
      MovingAverage<> deferring{ inputs[in].cbegin(), inputs[in].cend(), m, ahead };
      std::size_t differ = 0;
      for (std::size_t end = 1; end <= want.size() + 40; end += 1 + end / 3) {
        pieces.settle(end);
        for (std::size_t k = 0; k < end % 7; ++k)
          deferring.defer(k % 5);
        deferring.settle(end);
        for (std::size_t i = 0; i < end && i < want.size(); ++i)
          differ +=
            (same_bits(settled[i], want[i]) ? 0 : 1) + (same_bits(ahead[i], want[i]) ? 0 : 1);
      }
      ASSERT_EQ(got.size(), want.size());
      ASSERT_EQ(stepped.size(), want.size());
      for (std::size_t i = 0; i < got.size(); ++i)
        differ += (same_bits(got[i], want[i]) ? 0 : 1) + (same_bits(stepped[i], want[i]) ? 0 : 1);
      EXPECT_EQ(differ, 0u) << "input " << in << " window " << m;
    }
}

TEST(PulseShape, StairizeTable)
{
  struct Case
  {
    std::vector<float> v;
    std::size_t s;
    std::vector<float> expected;
  };
  Case const cases[] = {
    { { 1, 2, 3, 4, 5, 6, 7 }, 3, { 2.f, 5.f } },
    { { 1, 2, 3, 4, 5, 6, 7 }, 7, { 4.f } },
    { { 1, 2, 3, 4, 5, 6, 7 }, 1, { 1, 2, 3, 4, 5, 6, 7 } },
    // Block sums in double: 16777216 + 1 + 1 is exact there, lost in float.
    { { 16777216.f, 1, 1 }, 3, { static_cast<float>(16777218.0 / 3.0) } },
  };
  for (auto const& c : cases) {
    auto const out = stairize(c.v.cbegin(), c.v.cend(), c.s);
    ASSERT_EQ(out.size(), c.expected.size());
    for (std::size_t i = 0; i < out.size(); ++i)
      EXPECT_TRUE(same_bits(out[i], c.expected[i])) << "block " << c.s << " at " << i;
  }
  // Eight blocks side by side: the same sums, for any count of blocks and a partial last one.
  std::mt19937 gen{ 8 };
  std::normal_distribution<float> normal{ 0.f, 100.f };
  for (std::size_t n : { 5u, 32u, 33u, 300u, 1000u })
    for (std::size_t block : { 1u, 3u, 32u }) {
      if (block > n) continue;
      std::vector<float> v(n);
      for (auto& x : v)
        x = std::ldexp(normal(gen), static_cast<int>(gen() % 30));
      auto const want = stairize(v.cbegin(), v.cend(), block);
      std::vector<float> got{ 9.f };
      stairize_fast_into(v, block, got);
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(same_bits(got[i], want[i])) << n << " values, blocks of " << block;
    }
}

// The peak's position: the first of the largest values, as a scan that keeps a value only when
// it is larger than every one before it.
TEST(PulseShape, FirstLargestTable)
{
  float const nan = std::numeric_limits<float>::quiet_NaN();
  struct Case
  {
    std::vector<float> v;
    std::ptrdiff_t want;
  };
  std::vector<float> late(50, 1.f);
  late[47] = 2.f;
  std::vector<float> ties(50, 3.f);
  Case const cases[] = {
    { { 5.f }, 0 },
    { { 1.f, 4.f, 2.f, 4.f }, 1 },
    { { -0.f, 0.f, -1.f, -2.f, -3.f, -4.f }, 0 }, // 0 is not larger than -0
    { { -1.f, 0.f, -0.f, -2.f, -3.f, -4.f, -5.f }, 1 },
    { { nan, 7.f, 8.f, 9.f, 10.f, 11.f }, 0 }, // a NaN first stays
    { { 1.f, nan, 2.f, nan, nan, 2.f, nan, 0.f, 2.f }, 2 },
    { late, 47 },
    { ties, 0 },
  };
  for (auto const& c : cases) {
    auto const got = first_largest(c.v.data(), 0, static_cast<std::ptrdiff_t>(c.v.size()));
    EXPECT_EQ(got, c.want) << c.v.size() << " values";
    // The scan it stands for.
    std::ptrdiff_t scan = 0;
    for (std::size_t k = 1; k < c.v.size(); ++k)
      if (c.v[k] > c.v[static_cast<std::size_t>(scan)]) scan = static_cast<std::ptrdiff_t>(k);
    EXPECT_EQ(got, scan);
  }
  // Random ranges of every length up to 70 from several starts, with repeated values, signed
  // zeros and NaNs: the same position as the scan.
  std::mt19937 gen{ 11 };
  float const pool[] = { 1.f, 2.f, 2.f, 3.f, 0.f, -0.f, -1.f, nan, 3.f, -5.f };
  for (int trial = 0; trial < 400; ++trial) {
    std::vector<float> v(80);
    for (float& x : v)
      x = pool[gen() % std::size(pool)];
    std::ptrdiff_t const lo = static_cast<std::ptrdiff_t>(gen() % 8);
    std::ptrdiff_t const hi = lo + 1 + static_cast<std::ptrdiff_t>(gen() % 70);
    std::ptrdiff_t scan = lo;
    if (!std::isnan(v[static_cast<std::size_t>(lo)]))
      for (std::ptrdiff_t k = lo + 1; k < hi; ++k)
        if (v[static_cast<std::size_t>(k)] > v[static_cast<std::size_t>(scan)]) scan = k;
    ASSERT_EQ(first_largest(v.data(), lo, hi), scan) << "trial " << trial;
  }
}

TEST(PulseShape, SmoothingRejectsWindowsItCannotFill)
{
  std::vector<float> const v{ 1, 2, 3, 4, 5 };
  std::vector<float> const seven{ 1, 2, 3, 4, 5, 6, 7 };
  std::vector<float> const none;
  EXPECT_TRUE(throws_cet([&] { moving_avg(v.cbegin(), v.cend(), 6); }, "OnlineCluster",
                         "mowing avg larger than vector size"));
  EXPECT_TRUE(throws_cet([&] { moving_avg(none.cbegin(), none.cend(), 1); }, "OnlineCluster",
                         "mowing avg larger than vector size"));
  EXPECT_TRUE(throws_cet([&] { stairize(seven.cbegin(), seven.cend(), 8); }, "OnlineCluster",
                         "stairs larger than vector size"));
  // A window of 0 would divide by zero.
  EXPECT_TRUE(throws_cet([&] { moving_avg(v.cbegin(), v.cend(), 0); }, "OnlineCluster",
                         "mowing avg window of 0 samples"));
  EXPECT_TRUE(
    throws_cet([&] { stairize(v.cbegin(), v.cend(), 0); }, "OnlineCluster", "stairs of 0 samples"));
}

TEST(PulseShape, PeakFinderTable)
{
  struct Case
  {
    char const* what;
    std::vector<float> smoothed;
    std::vector<float> raw; // the cluster's raw values, preceded by `before` values
    std::size_t before;
    int c_time;
    std::size_t s;
    float gap;
    int t_sample;
    int step;
    std::vector<Peak> expected;
  };
  Case const cases[] = {
    { "single stair peak",
      { 0, 1, 3, 2, 0 },
      { 0, 1, 3, 2, 0 },
      0,
      5,
      1,
      0.5f,
      4,
      0,
      { { 8, 3.f } } },
    { "rise minus fall not above gap",
      { 0, 1, 3, 2, 0 },
      { 0, 1, 3, 2, 0 },
      0,
      5,
      1,
      3.f,
      4,
      0,
      { { 8, 3.f } } },
    { "no qualifying stair: first maximum of the raw range",
      { 0, 1, 2, 3, 4 },
      { 5, 1, 5, 0, 2 },
      0,
      5,
      1,
      0.5f,
      4,
      0,
      { { 0, 5.f } } },
    { "two peaks in increasing order",
      { 0, 2, 0, 0, 3, 1 },
      { 0, 2, 0, 0, 3, 1 },
      0,
      106,
      1,
      0.5f,
      2,
      0,
      { { 202, 2.f }, { 208, 3.f } } },
    // A peak at the first stair searches s values before the raw range: the maximum lies there
    // and the peak time goes before the range's first sample.
    { "first stair looks before the range",
      { 6, 6, 0, 0, 0, 0 },
      { 9, 1, 0, 0, 0, 0, 0, 0 },
      2,
      50,
      2,
      0.5f,
      4,
      7,
      { { 4 * (50 + 7 - 6 - 2), 9.f } } },
    // step shifts the time, the raw offset is c_time + step - raw length.
    { "step and c_time",
      { 0, 1, 3, 2, 0 },
      { 0, 1, 3, 2, 0 },
      0,
      1000,
      1,
      0.5f,
      4,
      5,
      { { 4 * (1000 + 5 - 5 + 2), 3.f } } },
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    auto const vr_start = c.raw.cbegin() + static_cast<std::ptrdiff_t>(c.before);
    auto const peaks = peak_finder(c.smoothed.cbegin(), c.smoothed.cend(), vr_start, c.raw.cend(),
                                   c.c_time, c.s, c.gap, c.t_sample, c.step);
    ASSERT_EQ(peaks.size(), c.expected.size());
    for (std::size_t i = 0; i < peaks.size(); ++i) {
      EXPECT_EQ(peaks[i].time_ns, c.expected[i].time_ns) << "peak " << i;
      EXPECT_EQ(peaks[i].height, c.expected[i].height) << "peak " << i;
    }
  }
}

TEST(PulseShape, PeakFinderPassesSmoothingErrorsOn)
{
  std::vector<float> const v{ 0, 1, 3, 2 };
  // Shorter than s, then too short for one stair after the second smoothing (2 s - 1 = 5).
  EXPECT_TRUE(
    throws_cet([&] { peak_finder(v.cbegin(), v.cend(), v.cbegin(), v.cend(), 0, 5, 0.f, 4, 0); },
               "OnlineCluster", "mowing avg larger than vector size"));
  EXPECT_TRUE(
    throws_cet([&] { peak_finder(v.cbegin(), v.cend(), v.cbegin(), v.cend(), 0, 3, 0.f, 4, 0); },
               "OnlineCluster", "stairs larger than vector size"));
}

TEST(PulseShape, ChargeQuantitiesTable)
{
  struct Case
  {
    char const* what;
    std::vector<float> v;
    float charge, abs_charge;
  };
  Case const cases[] = {
    { "plain", { 1, -2, 3 }, 2.f, 6.f },
    // charge sums in double, abs_charge in float
    { "double versus float sums", { 16777216.f, 1, 1 }, 16777218.f, 16777216.f },
    { "empty", {}, 0.f, 0.f },
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(same_bits(fcharge(c.v.cbegin(), c.v.size()), c.charge));
    EXPECT_TRUE(same_bits(fabs_charge(c.v.cbegin(), c.v.size()), c.abs_charge));
  }
}

TEST(PulseShape, PromptFractionTable)
{
  std::vector<float> const v{ 2, 4, 2, 8, 100 };
  struct Case
  {
    std::size_t from, n;
    int f_stop;
    float expected;
  };
  Case const cases[] = {
    { 0, 4, 4, 1.f }, // the whole cluster
    { 0, 4, 1, static_cast<float>(2.0 / 16.0) },
    { 0, 4, 0, 0.f },
    { 0, 2, 4, static_cast<float>(16.0 / 6.0) },    // the window reaches past the cluster
    { 2, 2, 10, static_cast<float>(110.0 / 10.0) }, // ... and is clipped at the waveform's end
    { 4, 1, 3, 1.f },
  };
  for (auto const& c : cases) {
    auto const from = v.cbegin() + static_cast<std::ptrdiff_t>(c.from);
    EXPECT_TRUE(same_bits(psd_f(from, c.n, c.f_stop, v.cend()), c.expected))
      << "from " << c.from << " size " << c.n << " window " << c.f_stop;
  }
  std::vector<float> const zeros{ 0, 0, 0 };
  EXPECT_TRUE(std::isnan(psd_f(zeros.cbegin(), 3, 2, zeros.cend())));
  std::vector<float> const big{ 16777216.f, 1, 1 };
  EXPECT_TRUE(
    same_bits(psd_f(big.cbegin(), 3, 1, big.cend()), static_cast<float>(16777216.0 / 16777218.0)));
}

TEST(PulseShape, MeanTimeAndSpreadTable)
{
  struct Case
  {
    std::vector<float> v;
    int t_sample;
    float mean, spread;
  };
  Case const cases[] = {
    { { 0, 0, 0 }, 4, 0.f, 0.f },     { {}, 4, 0.f, 0.f },
    { { 0, 0, 0, 5 }, 4, 12.f, 0.f }, { { 0, -5, 0 }, 4, 4.f, 0.f }, // weights are absolute values
    { { 1, 0, 1 }, 4, 4.f, 4.f },     { { 1, 1, 1, 1 }, 2, 3.f, std::sqrt(5.f) },
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << c.v.size() << " values");
    EXPECT_TRUE(same_bits(meantime(c.v.cbegin(), c.v.size(), c.t_sample), c.mean));
    EXPECT_TRUE(same_bits(rms(c.v.cbegin(), c.v.size(), c.t_sample), c.spread));
  }
}

TEST(PulseShape, FastFormsMatchThePlainOnesBitForBit)
{
  int const windows[n_psd] = { 20, 21, 22, 23, 25, 26, 27, 28, 30 };
  int const odd_windows[n_psd] = { 0, 3, 3, 8, 250, 251, 600, 601, 5000 }; // ends at and past n
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::vector<std::vector<float>> channels;
    for (unsigned c = 0; c < 8; ++c)
      channels.push_back(noisy_pulse(600, seed * 8 + c));
    for (auto const* f_stop : { &windows, &odd_windows })
      for (std::size_t from :
           { std::size_t{ 0 }, std::size_t{ 7 }, std::size_t{ 580 }, std::size_t{ 595 } })
        for (std::size_t n : { std::size_t{ 0 }, std::size_t{ 1 }, std::size_t{ 5 },
                               std::size_t{ 25 }, std::size_t{ 250 } }) {
          if (from + n > 600) continue;
          SCOPED_TRACE(testing::Message() << "seed " << seed << " from " << from << " size " << n);
          auto const& v = channels[0];
          auto const it = v.cbegin() + static_cast<std::ptrdiff_t>(from);
          auto const s = sum_quantities(it, n, *f_stop, v.cend(), 4);
          EXPECT_TRUE(same_bits(s.charges.charge, fcharge(it, n)));
          EXPECT_TRUE(same_bits(s.charges.abs_charge, fabs_charge(it, n)));
          for (std::size_t w = 0; w < n_psd; ++w)
            EXPECT_TRUE(same_bits(s.charges.psd[w], psd_f(it, n, (*f_stop)[w], v.cend()))) << w;
          EXPECT_TRUE(same_bits(s.time.mean_ns, meantime(it, n, 4)));
          EXPECT_TRUE(same_bits(s.time.rms_ns, rms(it, n, 4)));
          // The timing passes taken a few values at a time beside other work (four at a
          // time as beside a kernel, mixed with other counts), with the times counted (up to
          // 2^24 ns for 512 values at 2^15 ns) and, past 2^24 ns, converted one by one.
          for (int t : { 4, 1 << 15, 1 << 22 }) {
            SumTimes first{ it, n, t };
            for (int k = 0; k < 30; ++k)
              first.step(k % 3 == 2 ? 3 : 4);
            float const weighted = first.finish();
            // Begun over all the values left in the waveform, cut to the cluster's when its end
            // is known (after fewer steps than it has values).
            SumTimes begun{ it, 600 - from, t };
            for (std::size_t k = 0; 4 * k + 4 <= n / 2; ++k)
              begun.step(4);
            begun.limit(static_cast<std::ptrdiff_t>(n));
            EXPECT_TRUE(same_bits(begun.finish(), weighted));
            SumSpread second{ it, n, t, s.charges.abs_charge, weighted };
            for (int k = 0; k < 30; ++k)
              second.step(k % 4 == 1 ? 5 : 4);
            TimeMoments const time = second.finish();
            EXPECT_TRUE(same_bits(time.mean_ns, meantime(it, n, t)));
            EXPECT_TRUE(same_bits(time.rms_ns, rms(it, n, t)));
          }

          // Eight waveforms at once, and fewer.
          float const* p[8];
          for (std::size_t c = 0; c < 8; ++c)
            p[c] = channels[c].data() + from;
          ChargeQuantities eight[8], eight_fast[8], four[4], four_fast[4], three[3], one[1];
          charge_quantities<8>(p, n, *f_stop, static_cast<std::ptrdiff_t>(600 - from), eight);
          charge_quantities_fast<8>(p, n, *f_stop, static_cast<std::ptrdiff_t>(600 - from),
                                    eight_fast);
          charge_quantities<4>(p + 1, n, *f_stop, static_cast<std::ptrdiff_t>(600 - from), four);
          charge_quantities_fast<4>(p + 4, n, *f_stop, static_cast<std::ptrdiff_t>(600 - from),
                                    four_fast);
          charge_quantities<3>(p + 5, n, *f_stop, static_cast<std::ptrdiff_t>(600 - from), three);
          charge_quantities<1>(p + 2, n, *f_stop, static_cast<std::ptrdiff_t>(600 - from), one);
          // Summed a part at a time, as while a cluster grows: the same sums.
          ChargeQuantities in_parts[8];
          {
            ChargeSums<8> parts{ *f_stop, static_cast<std::ptrdiff_t>(600 - from),
                                 charges::kernel_avx2() };
            NoSide none;
            for (std::size_t to : { n / 5, n / 5, n / 2, n - n / 7 })
              parts.add(p, static_cast<std::ptrdiff_t>(to), none);
            parts.finish(p, static_cast<std::ptrdiff_t>(n), in_parts, none);
          }
          auto const expect_plain = [&](ChargeQuantities const& q, std::size_t c) {
            auto const ct = channels[c].cbegin() + static_cast<std::ptrdiff_t>(from);
            EXPECT_TRUE(same_bits(q.charge, fcharge(ct, n))) << "channel " << c;
            EXPECT_TRUE(same_bits(q.abs_charge, fabs_charge(ct, n))) << "channel " << c;
            for (std::size_t w = 0; w < n_psd; ++w)
              EXPECT_TRUE(same_bits(q.psd[w], psd_f(ct, n, (*f_stop)[w], channels[c].cend())))
                << "channel " << c << " window " << w;
          };
          for (std::size_t c = 0; c < 8; ++c) {
            expect_plain(eight[c], c);
            expect_plain(eight_fast[c], c);
            expect_plain(in_parts[c], c);
          }
          for (std::size_t c = 0; c < 4; ++c) {
            expect_plain(four[c], c + 1);
            expect_plain(four_fast[c], c + 4);
          }
          for (std::size_t c = 0; c < 3; ++c)
            expect_plain(three[c], c + 5);
          expect_plain(one[0], 2);
        }
  }
}

TEST(PulseShape, IntoFormsReuseTheirStorage)
{
  auto const v = noisy_pulse(400, 3);
  PeakFinderWork work;
  std::vector<Peak> peaks;
  peak_finder_into(v.cbegin() + 10, v.cend(), v.cbegin() + 10, v.cend(), 400, 10, 0.1f, 4, 5, work,
                   peaks);
  auto const again =
    peak_finder(v.cbegin() + 10, v.cend(), v.cbegin() + 10, v.cend(), 400, 10, 0.1f, 4, 5);
  ASSERT_EQ(peaks.size(), again.size());
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    EXPECT_EQ(peaks[i].time_ns, again[i].time_ns);
    EXPECT_EQ(peaks[i].height, again[i].height);
  }
  // A second, shorter call leaves no stale peaks or values behind.
  peak_finder_into(v.cbegin() + 10, v.cbegin() + 40, v.cbegin() + 10, v.cbegin() + 40, 40, 10, 0.1f,
                   4, 5, work, peaks);
  EXPECT_EQ(work.smoothed.size(), 21u);
  EXPECT_EQ(work.stairs.size(), 2u);
  EXPECT_FALSE(peaks.empty());
}
