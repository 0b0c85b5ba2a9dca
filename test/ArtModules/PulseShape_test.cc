#include "ArtModules/PulseShape.hh"

#include "test/Data/ExpectCetException.h"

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
    std::mt19937 gen{seed};
    std::normal_distribution<float> noise{0.f, 0.3f};
    std::vector<float> v(n);
    for (std::size_t k = 0; k < n; ++k)
      v[k] = noise(gen) + 40.f * std::exp(-static_cast<float>(k) / 37.f) *
                            (k > 10 ? 1.f : 0.f);
    return v;
  }

} // namespace

TEST(PulseShape, MovingAverageTable)
{
  struct Case {
    std::vector<float> v;
    std::size_t m;
    std::vector<float> expected;
  };
  Case const cases[] = {
    {{1, 2, 3, 4, 5}, 2, {1.5f, 2.5f, 3.5f, 4.5f}},
    {{1, 2, 3, 4, 5}, 5, {3.f}},
    {{1, 2, 3, 4, 5}, 1, {1, 2, 3, 4, 5}},
    // The first mean is summed in double (1e8 + 1 is not a float) and rounded once: 5e7.
    // Later values are a running sum in single precision, so the 1 that enters is lost against
    // 1e8 and the mean of (1, 1) comes out as 0 rather than 1.
    {{1e8f, 1, 1}, 2, {5e7f, 0.f}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << "window " << c.m << " on " << c.v.size() << " values");
    auto const out = moving_avg(c.v.cbegin(), c.v.cend(), c.m);
    ASSERT_EQ(out.size(), c.expected.size());
    for (std::size_t i = 0; i < out.size(); ++i)
      EXPECT_TRUE(same_bits(out[i], c.expected[i])) << "at " << i;
  }
}

TEST(PulseShape, StairizeTable)
{
  struct Case {
    std::vector<float> v;
    std::size_t s;
    std::vector<float> expected;
  };
  Case const cases[] = {
    {{1, 2, 3, 4, 5, 6, 7}, 3, {2.f, 5.f}},
    {{1, 2, 3, 4, 5, 6, 7}, 7, {4.f}},
    {{1, 2, 3, 4, 5, 6, 7}, 1, {1, 2, 3, 4, 5, 6, 7}},
    // Block sums in double: 16777216 + 1 + 1 is exact there, lost in float.
    {{16777216.f, 1, 1}, 3, {static_cast<float>(16777218.0 / 3.0)}},
  };
  for (auto const& c : cases) {
    auto const out = stairize(c.v.cbegin(), c.v.cend(), c.s);
    ASSERT_EQ(out.size(), c.expected.size());
    for (std::size_t i = 0; i < out.size(); ++i)
      EXPECT_TRUE(same_bits(out[i], c.expected[i])) << "block " << c.s << " at " << i;
  }
}

TEST(PulseShape, SmoothingRejectsWindowsItCannotFill)
{
  std::vector<float> const v{1, 2, 3, 4, 5};
  std::vector<float> const seven{1, 2, 3, 4, 5, 6, 7};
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
  EXPECT_TRUE(throws_cet([&] { stairize(v.cbegin(), v.cend(), 0); }, "OnlineCluster",
                         "stairs of 0 samples"));
}

TEST(PulseShape, PeakFinderTable)
{
  struct Case {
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
    {"single stair peak", {0, 1, 3, 2, 0}, {0, 1, 3, 2, 0}, 0, 5, 1, 0.5f, 4, 0, {{8, 3.f}}},
    {"rise minus fall not above gap", {0, 1, 3, 2, 0}, {0, 1, 3, 2, 0}, 0, 5, 1, 3.f, 4, 0,
     {{8, 3.f}}},
    {"no qualifying stair: first maximum of the raw range", {0, 1, 2, 3, 4}, {5, 1, 5, 0, 2},
     0, 5, 1, 0.5f, 4, 0, {{0, 5.f}}},
    {"two peaks in increasing order", {0, 2, 0, 0, 3, 1}, {0, 2, 0, 0, 3, 1}, 0, 106, 1, 0.5f,
     2, 0, {{202, 2.f}, {208, 3.f}}},
    // A peak at the first stair searches s values before the raw range: the maximum lies there
    // and the peak time goes before the range's first sample.
    {"first stair looks before the range", {6, 6, 0, 0, 0, 0}, {9, 1, 0, 0, 0, 0, 0, 0}, 2, 50,
     2, 0.5f, 4, 7, {{4 * (50 + 7 - 6 - 2), 9.f}}},
    // step shifts the time, the raw offset is c_time + step - raw length.
    {"step and c_time", {0, 1, 3, 2, 0}, {0, 1, 3, 2, 0}, 0, 1000, 1, 0.5f, 4, 5,
     {{4 * (1000 + 5 - 5 + 2), 3.f}}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    auto const vr_start = c.raw.cbegin() + static_cast<std::ptrdiff_t>(c.before);
    auto const peaks = peak_finder(c.smoothed.cbegin(), c.smoothed.cend(), vr_start,
                                   c.raw.cend(), c.c_time, c.s, c.gap, c.t_sample, c.step);
    ASSERT_EQ(peaks.size(), c.expected.size());
    for (std::size_t i = 0; i < peaks.size(); ++i) {
      EXPECT_EQ(peaks[i].time_ns, c.expected[i].time_ns) << "peak " << i;
      EXPECT_EQ(peaks[i].height, c.expected[i].height) << "peak " << i;
    }
  }
}

TEST(PulseShape, PeakFinderPassesSmoothingErrorsOn)
{
  std::vector<float> const v{0, 1, 3, 2};
  // Shorter than s, then too short for one stair after the second smoothing (2 s - 1 = 5).
  EXPECT_TRUE(throws_cet([&] { peak_finder(v.cbegin(), v.cend(), v.cbegin(), v.cend(), 0, 5,
                                           0.f, 4, 0); },
                         "OnlineCluster", "mowing avg larger than vector size"));
  EXPECT_TRUE(throws_cet([&] { peak_finder(v.cbegin(), v.cend(), v.cbegin(), v.cend(), 0, 3,
                                           0.f, 4, 0); },
                         "OnlineCluster", "stairs larger than vector size"));
}

TEST(PulseShape, ChargeQuantitiesTable)
{
  struct Case {
    char const* what;
    std::vector<float> v;
    float charge, abs_charge;
  };
  Case const cases[] = {
    {"plain", {1, -2, 3}, 2.f, 6.f},
    // charge sums in double, abs_charge in float
    {"double versus float sums", {16777216.f, 1, 1}, 16777218.f, 16777216.f},
    {"empty", {}, 0.f, 0.f},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(same_bits(fcharge(c.v.cbegin(), c.v.size()), c.charge));
    EXPECT_TRUE(same_bits(fabs_charge(c.v.cbegin(), c.v.size()), c.abs_charge));
  }
}

TEST(PulseShape, PromptFractionTable)
{
  std::vector<float> const v{2, 4, 2, 8, 100};
  struct Case {
    std::size_t from, n;
    int f_stop;
    float expected;
  };
  Case const cases[] = {
    {0, 4, 4, 1.f},                        // the whole cluster
    {0, 4, 1, static_cast<float>(2.0 / 16.0)},
    {0, 4, 0, 0.f},
    {0, 2, 4, static_cast<float>(16.0 / 6.0)}, // the window reaches past the cluster
    {2, 2, 10, static_cast<float>(110.0 / 10.0)}, // ... and is clipped at the waveform's end
    {4, 1, 3, 1.f},
  };
  for (auto const& c : cases) {
    auto const from = v.cbegin() + static_cast<std::ptrdiff_t>(c.from);
    EXPECT_TRUE(same_bits(psd_f(from, c.n, c.f_stop, v.cend()), c.expected))
      << "from " << c.from << " size " << c.n << " window " << c.f_stop;
  }
  std::vector<float> const zeros{0, 0, 0};
  EXPECT_TRUE(std::isnan(psd_f(zeros.cbegin(), 3, 2, zeros.cend())));
  std::vector<float> const big{16777216.f, 1, 1};
  EXPECT_TRUE(same_bits(psd_f(big.cbegin(), 3, 1, big.cend()),
                        static_cast<float>(16777216.0 / 16777218.0)));
}

TEST(PulseShape, MeanTimeAndSpreadTable)
{
  struct Case {
    std::vector<float> v;
    int t_sample;
    float mean, spread;
  };
  Case const cases[] = {
    {{0, 0, 0}, 4, 0.f, 0.f},
    {{}, 4, 0.f, 0.f},
    {{0, 0, 0, 5}, 4, 12.f, 0.f},
    {{0, -5, 0}, 4, 4.f, 0.f},                 // weights are absolute values
    {{1, 0, 1}, 4, 4.f, 4.f},
    {{1, 1, 1, 1}, 2, 3.f, std::sqrt(5.f)},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << c.v.size() << " values");
    EXPECT_TRUE(same_bits(meantime(c.v.cbegin(), c.v.size(), c.t_sample), c.mean));
    EXPECT_TRUE(same_bits(rms(c.v.cbegin(), c.v.size(), c.t_sample), c.spread));
  }
}

TEST(PulseShape, FastFormsMatchThePlainOnesBitForBit)
{
  int const windows[n_psd] = {20, 21, 22, 23, 25, 26, 27, 28, 30};
  for (unsigned seed = 1; seed <= 20; ++seed) {
    auto const v = noisy_pulse(600, seed);
    for (std::size_t from : {std::size_t{0}, std::size_t{7}, std::size_t{580}, std::size_t{595}}) {
      for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{25},
                            std::size_t{250}}) {
        if (from + n > v.size()) continue;
        auto const it = v.cbegin() + static_cast<std::ptrdiff_t>(from);
        auto const q = channel_charges(it, n, windows, v.cend());
        EXPECT_TRUE(same_bits(q.charge, fcharge(it, n)));
        EXPECT_TRUE(same_bits(q.abs_charge, fabs_charge(it, n)));
        for (std::size_t w = 0; w < n_psd; ++w)
          EXPECT_TRUE(same_bits(q.psd[w], psd_f(it, n, windows[w], v.cend())))
            << "seed " << seed << " from " << from << " size " << n << " window " << w;
        auto const tm = time_moments(it, n, 4);
        EXPECT_TRUE(same_bits(tm.mean_ns, meantime(it, n, 4)));
        EXPECT_TRUE(same_bits(tm.rms_ns, rms(it, n, 4)));
      }
    }
  }
}

TEST(PulseShape, IntoFormsReuseTheirStorage)
{
  auto const v = noisy_pulse(400, 3);
  PeakFinderWork work;
  std::vector<Peak> peaks;
  peak_finder_into(v.cbegin() + 10, v.cend(), v.cbegin() + 10, v.cend(), 400, 10, 0.1f, 4, 5,
                   work, peaks);
  auto const again = peak_finder(v.cbegin() + 10, v.cend(), v.cbegin() + 10, v.cend(), 400, 10,
                                 0.1f, 4, 5);
  ASSERT_EQ(peaks.size(), again.size());
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    EXPECT_EQ(peaks[i].time_ns, again[i].time_ns);
    EXPECT_EQ(peaks[i].height, again[i].height);
  }
  // A second, shorter call leaves no stale peaks or values behind.
  peak_finder_into(v.cbegin() + 10, v.cbegin() + 40, v.cbegin() + 10, v.cbegin() + 40, 40, 10,
                   0.1f, 4, 5, work, peaks);
  EXPECT_EQ(work.smoothed.size(), 21u);
  EXPECT_EQ(work.stairs.size(), 2u);
  EXPECT_FALSE(peaks.empty());
}
