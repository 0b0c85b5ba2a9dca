// PowerSpectrum on hand-made digitizer fragments, in real windows under Xvfb: the displayed
// power density against a direct DFT computed here in long double, the transform length, the
// window and graph, the quiet-event cut, the running mean and its restart, prescale and runs.

#include "MonitorFixture.h"
#include "RawFragments.h"

#include <TAxis.h>
#include <TGraph.h>
#include <TH1F.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

using namespace trevan::test;
using namespace trevan::test::monitors;

namespace {

  using Samples = std::vector<std::uint16_t>;
  using PowerDensity = std::vector<long double>;

  constexpr double rate_MHz = 250;

  artdaq::Fragment board(unsigned id, std::map<int, Samples> const& channels,
                         std::uint64_t sequence = 0, bool metadata = true)
  {
    auto f = digitizer_fragment(channels, { .board_id = id, .with_metadata = metadata });
    f.setSequenceID(sequence);
    return f;
  }

  Collection digitizers(Fragments fragments)
  {
    return { "daq", "V1720", std::move(fragments) };
  }

  Samples noise(std::size_t n, unsigned seed, double sigma = 3)
  {
    std::mt19937 rng{ seed };
    std::normal_distribution<double> gauss{ 2048, sigma };
    Samples s(n);
    for (auto& v : s)
      v = static_cast<std::uint16_t>(std::lround(gauss(rng)));
    return s;
  }

  struct Tone
  {
    double amplitude; // ADC counts
    int bin;          // cycles over n samples
  };

  Samples tones(std::size_t n, std::vector<Tone> const& components, double noise_sigma = 0)
  {
    std::mt19937 rng{ 7 };
    std::normal_distribution<double> gauss{ 0, noise_sigma > 0 ? noise_sigma : 1 };
    Samples s(n);
    for (std::size_t i = 0; i < n; ++i) {
      double v = 2048;
      for (auto const& t : components)
        v += t.amplitude * std::cos(2 * std::numbers::pi * t.bin * static_cast<double>(i) /
                                    static_cast<double>(n));
      if (noise_sigma > 0) v += gauss(rng);
      s[i] = static_cast<std::uint16_t>(std::lround(v));
    }
    return s;
  }

  // The power density of the summed, mean-free channels zero-padded to n, by a direct DFT in
  // long double, in mW/Hz: 12-bit samples over 2 V into 50 ohm, sampled at rate_MHz.
  PowerDensity reference(std::vector<Samples> const& channels, std::size_t n)
  {
    std::vector<long double> x(n, 0.0L);
    for (auto const& samples : channels) {
      long double const dw = samples.size();
      long double mean = 0;
      for (auto v : samples)
        mean += v;
      mean /= dw;
      long double const scale =
        (2.0L / 4096.0L) * std::sqrt(1.0L / (dw * rate_MHz * 1e6L / 2.0L * 0.05L));
      for (std::size_t i = 0; i < samples.size(); ++i)
        x[i] += (samples[i] - mean) * scale;
    }
    std::vector<long double> c(n), s(n);
    long double const two_pi = 2 * std::numbers::pi_v<long double>;
    for (std::size_t j = 0; j < n; ++j) {
      c[j] = std::cos(two_pi * j / n);
      s[j] = std::sin(two_pi * j / n);
    }
    PowerDensity p(n / 2 + 1);
    for (std::size_t k = 0; k < p.size(); ++k) {
      long double re = 0, im = 0;
      std::size_t j = 0;
      for (std::size_t i = 0; i < n; ++i) {
        re += x[i] * c[j];
        im -= x[i] * s[j];
        j += k;
        if (j >= n) j -= n;
      }
      p[k] = re * re + im * im;
    }
    return p;
  }

  TGraph* shown_graph(char const* canvas_name)
  {
    auto* canvas = find_canvas(canvas_name);
    if (!canvas) return nullptr;
    auto graphs = drawn<TGraph>(*canvas);
    return graphs.size() == 1 ? graphs.front() : nullptr;
  }

  // The displayed mean power per point, mW/Hz, back from dBm/Hz.
  std::vector<double> shown_power(char const* canvas_name)
  {
    std::vector<double> p;
    if (auto* g = shown_graph(canvas_name))
      for (int k = 0; k < g->GetN(); ++k)
        p.push_back(std::pow(10.0, g->GetY()[k] / 10));
    return p;
  }

  // Every point within 1e-9 of the reference, relative. Points whose reference is zero up to
  // rounding (below 1e-20 of the total power, such as the mean-free DC point) need only stay
  // below that floor.
  void expect_power(std::vector<double> const& shown, PowerDensity const& expected)
  {
    ASSERT_EQ(shown.size(), expected.size());
    long double total = 0;
    for (auto v : expected)
      total += v;
    long double const floor = total * 1e-20L;
    int bad = 0;
    for (std::size_t k = 0; k < shown.size(); ++k) {
      long double const ref = expected[k];
      bool const good = ref < floor ? shown[k] < floor : std::fabs(shown[k] - ref) <= 1e-9L * ref;
      if (!good && ++bad <= 5)
        ADD_FAILURE() << "point " << k << ": shown " << shown[k] << ", reference "
                      << static_cast<double>(ref);
    }
    EXPECT_EQ(bad, 0);
  }

  PowerDensity mean_of(std::vector<PowerDensity> const& densities)
  {
    PowerDensity m(densities.front().size(), 0.0L);
    for (auto const& s : densities)
      for (std::size_t k = 0; k < m.size(); ++k)
        m[k] += s[k] / densities.size();
    return m;
  }

  class PowerSpectrumTest : public MonitorWindows
  {
  protected:
    std::unique_ptr<art::ModuleBase> make(int lg, int prescale = 1)
    {
      return make_module("PowerSpectrum",
                         "lg: " + std::to_string(lg) + " prescale: " + std::to_string(prescale),
                         "ps");
    }
  };

} // namespace

TEST_F(PowerSpectrumTest, MatchesDirectDftOfTheSameSamples)
{
  constexpr std::size_t n = 4096;
  auto const white = noise(n, 1);
  auto const sine = tones(n, { { 100, 400 } });
  auto const two = tones(n, { { 100, 400 }, { 40, 1000 } }, 1.0);
  struct Case
  {
    char const* what;
    int lg;
    Fragments fragments;
    std::vector<Samples> selected;
  };
  Case const cases[] = {
    { "white noise on channel 12 alone",
      12,
      { board(1, { { 3, sine }, { 4, white }, { 5, two } }), board(0, { { 4, sine } }) },
      { white } },
    { "pure sine", 0, { board(0, { { 0, sine }, { 1, white } }) }, { sine } },
    { "two sines over noise", 39, { board(4, { { 6, sine }, { 7, two } }) }, { two } },
    { "sum of channels 0-37: 38 and 39 stay out",
      -1,
      { board(0, { { 0, white }, { 7, two } }),
        board(4, { { 5, noise(n, 2) }, { 6, sine }, { 7, sine } }) },
      { white, two, noise(n, 2) } },
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = make(c.lg);
    begin_run(*m, 1);
    run_event(*m, { digitizers(c.fragments) });
    expect_power(shown_power(Form("ps%d", c.lg)), reference(c.selected, n));
  }
}

TEST_F(PowerSpectrumTest, SinePowerLandsInItsBinWithItsPowerDensity)
{
  constexpr std::size_t n = 4096;
  constexpr double amplitude = 100;
  constexpr int bin = 400;
  auto m = make(0);
  begin_run(*m, 1);
  run_event(*m, { digitizers({ board(0, { { 0, tones(n, { { amplitude, bin } }) } }) }) });
  auto* g = shown_graph("ps0");
  ASSERT_NE(g, nullptr);
  auto const* y = g->GetY();
  int const peak = static_cast<int>(std::max_element(y, y + g->GetN()) - y);
  EXPECT_EQ(peak, bin);
  EXPECT_NEAR(g->GetX()[peak], bin * 125.0 / 2048, 1e-12); // MHz
  // A cosine of amplitude A puts A N / 2 into its coefficient; scaled to mW/Hz.
  double const scale = (2.0 / 4096) * std::sqrt(1.0 / (n * rate_MHz * 1e6 / 2 * 0.05));
  double const dbm = 10 * std::log10(std::pow(amplitude * scale * n / 2, 2));
  EXPECT_NEAR(y[peak], dbm, 0.01);
  EXPECT_NEAR(dbm, -64.08, 0.01);
}

TEST_F(PowerSpectrumTest, TransformLengthAndSetUpLine)
{
  struct Case
  {
    std::size_t dw, n;
  };
  Case const cases[] = { { 4000, 4096 }, { 4096, 4096 },   { 2100, 2187 }, { 2401, 2401 },
                         { 3000, 3125 }, { 10000, 15625 }, { 125, 128 } };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.dw);
    auto m = make(-1);
    begin_run(*m, 1);
    CerrCapture err;
    // Two channels a board, so that an odd length needs no padding word.
    run_event(*m, { digitizers({ board(0, { { 0, noise(c.dw, 3) }, { 1, noise(c.dw, 4) } }) }) });
    EXPECT_EQ(err.text(), "DW = " + std::to_string(c.dw) + " N = " + std::to_string(c.n) +
                            " FS = 2.5e+08 BITS = 12\n");
    auto* g = shown_graph("ps-1");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(static_cast<std::size_t>(g->GetN()), c.n / 2 + 1);
    EXPECT_DOUBLE_EQ(g->GetX()[g->GetN() - 1], 125.0);
  }
}

TEST_F(PowerSpectrumTest, WindowAndGraph)
{
  struct Case
  {
    int lg;
    char const* name;
    double low, high;
  };
  for (auto const& c : { Case{ -1, "ps-1", -130, -80 }, Case{ 12, "ps12", -150, -100 } }) {
    SCOPED_TRACE(c.name);
    auto m = make(c.lg);
    begin_run(*m, 1);
    auto* canvas = find_canvas(c.name);
    ASSERT_NE(canvas, nullptr);
    EXPECT_STREQ(canvas->GetTitle(), "");
    EXPECT_EQ(canvas->GetLogx(), 1);
    EXPECT_EQ(shown_graph(c.name), nullptr) << "no graph before the transform is set up";

    run_event(*m, { digitizers({ board(1, { { 4, noise(4000, 4) } }),
                                 board(0, { { 4, noise(4000, 5) } }) }) });
    auto* g = shown_graph(c.name);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->GetN(), 2049);
    for (int k : { 0, 1, 1024, 2048 })
      EXPECT_DOUBLE_EQ(g->GetX()[k], k * (125.0 / 2048));
    canvas->Update();
    EXPECT_DOUBLE_EQ(g->GetHistogram()->GetMinimum(), c.low);
    EXPECT_DOUBLE_EQ(g->GetHistogram()->GetMaximum(), c.high);
    EXPECT_STREQ(g->GetXaxis()->GetTitle(), "Frequency (MHz)");
    EXPECT_STREQ(g->GetYaxis()->GetTitle(), "Power density (dBm)");
    EXPECT_TRUE(survives_close_request(*canvas));
  }
}

// A loud event (low-frequency power above the cut) enters neither the mean nor the count; the
// mean of the quiet ones is their plain average.
TEST_F(PowerSpectrumTest, LoudEventsStayOutOfTheRunningMean)
{
  constexpr std::size_t n = 4096;
  auto const a = noise(n, 11), b = noise(n, 12), c = noise(n, 13);
  Samples pulse = noise(n, 14);
  for (std::size_t i = 1000; i < 1400; ++i)
    pulse[i] -= 1500;
  auto m = make(3);
  begin_run(*m, 1);
  for (Samples const* s : std::initializer_list<Samples const*>{ &a, &pulse, &b, &pulse, &c })
    run_event(*m, { digitizers({ board(0, { { 3, *s } }) }) });
  expect_power(shown_power("ps3"),
               mean_of({ reference({ a }, n), reference({ b }, n), reference({ c }, n) }));
}

// After more than max(1000, (N/2 + 1)/10) accumulated events the next one restarts the mean:
// the display then shows that event's power density alone.
TEST_F(PowerSpectrumTest, RunningMeanRestarts)
{
  struct Case
  {
    std::size_t dw, n, threshold;
  };
  for (auto const& c : { Case{ 4000, 4096, 1000 }, Case{ 19684, 32768, 1638 } }) {
    SCOPED_TRACE(c.n);
    auto const a = noise(c.dw, 21), b = noise(c.dw, 22, 6);
    // Drawn only at m = 0 and m = threshold, so that the test does not redraw thousands of
    // graphs; the single-event densities (checked against the direct DFT elsewhere) come from
    // the module itself.
    auto const single = [&](Samples const& s) {
      auto m = make(-1);
      begin_run(*m, 1);
      CerrCapture quiet;
      run_event(*m, { digitizers({ board(0, { { 0, s } }) }) });
      auto const p = shown_power("ps-1");
      return PowerDensity(p.begin(), p.end());
    };
    auto const pa = single(a), pb = single(b);
    ASSERT_EQ(pa.size(), c.n / 2 + 1);
    for (std::size_t before : { c.threshold, c.threshold + 1 }) {
      SCOPED_TRACE(before);
      auto m = make(-1, static_cast<int>(c.threshold));
      begin_run(*m, 1);
      CerrCapture quiet;
      for (std::size_t i = 0; i < before; ++i)
        run_event(*m, { digitizers({ board(0, { { 0, a } }) }) });
      run_event(*m, { digitizers({ board(0, { { 0, b } }) }) });
      if (before > c.threshold) {
        expect_power(shown_power("ps-1"), pb);
      } else {
        PowerDensity mean(pa.size());
        for (std::size_t k = 0; k < mean.size(); ++k)
          mean[k] = (pa[k] * before + pb[k]) / (before + 1);
        expect_power(shown_power("ps-1"), mean);
      }
    }
  }
}

// Prescale: only fragments whose sequence ID is a multiple of it count (one that is not ends
// the event at once), and the window is redrawn at every prescale-th accepted quiet event.
TEST_F(PowerSpectrumTest, PrescaleSelectsEventsAndRedraws)
{
  constexpr std::size_t n = 4096;
  std::vector<Samples> s;
  for (unsigned i = 0; i < 8; ++i)
    s.push_back(noise(n, 30 + i));
  auto m = make(0, 3);
  begin_run(*m, 1);
  auto event = [&](std::vector<std::pair<int, std::uint64_t>> const& boards) {
    Fragments f;
    for (auto [i, seq] : boards)
      f.push_back(board(0, { { 0, s[i] } }, seq));
    run_event(*m, { digitizers(std::move(f)) });
  };
  event({ { 0, 3 } }); // m = 0: drawn
  expect_power(shown_power("ps0"), reference({ s[0] }, n));
  event({ { 1, 4 } });           // not a multiple of 3: ignored
  event({ { 2, 6 }, { 3, 7 } }); // the second fragment ends the event: ignored entirely
  event({ { 4, 9 } });           // m = 1: not drawn
  event({ { 5, 0 } });           // m = 2: not drawn
  expect_power(shown_power("ps0"), reference({ s[0] }, n));
  event({ { 6, 12 } }); // m = 3: drawn
  expect_power(shown_power("ps0"), mean_of({ reference({ s[0] }, n), reference({ s[4] }, n),
                                             reference({ s[5] }, n), reference({ s[6] }, n) }));
}

TEST_F(PowerSpectrumTest, ConfigurationErrors)
{
  EXPECT_THROW(make_module("PowerSpectrum", "prescale: 2", "ps"), std::exception)
    << "lg has no default";
  for (int prescale : { 0, -3 }) {
    try {
      make(-1, prescale);
      ADD_FAILURE() << "prescale " << prescale << " accepted";
    } catch (cet::exception const& e) {
      EXPECT_EQ(e.category(), "PowerSpectrum");
      EXPECT_NE(std::string{ e.what() }.find("prescale"), std::string::npos) << e.what();
    }
  }
}

// Fragments that cannot set the transform up (no metadata, fewer than two samples a channel,
// or more samples than the transform once it is set up) contribute nothing and read nothing
// beyond their samples; a transform shorter than the quiet-cut's 19 points works.
TEST_F(PowerSpectrumTest, FragmentsThatContributeNothing)
{
  auto m = make(0);
  begin_run(*m, 1);
  CerrCapture err;
  run_event(*m, { digitizers({ board(0, { { 0, noise(4000, 1) } }, 0, false) }) });
  run_event(*m, { digitizers({ board(0, { { 0, Samples{ 2048 } }, { 1, Samples{ 2049 } } }) }) });
  run_event(*m, { digitizers({ board(0, {}) }) });
  EXPECT_EQ(shown_graph("ps0"), nullptr);
  EXPECT_EQ(err.text(), "");

  auto const small = noise(12, 5);
  run_event(*m, { digitizers({ board(0, { { 0, small } }) }) });
  EXPECT_EQ(err.text(), "DW = 12 N = 16 FS = 2.5e+08 BITS = 12\n");
  expect_power(shown_power("ps0"), reference({ small }, 16));
  // 4000 samples do not fit a 16-point transform: the event adds zero power.
  run_event(*m, { digitizers({ board(0, { { 0, noise(4000, 6) } }) }) });
  auto half = reference({ small }, 16);
  for (auto& v : half)
    v /= 2;
  expect_power(shown_power("ps0"), half);
}

// Runs: the same run number keeps everything; a new one rebuilds the window and sets the
// transform up again from its first fragment. Two instances keep working side by side, and a
// module destroyed mid-run releases its transform without disturbing the other.
TEST_F(PowerSpectrumTest, RunsAndInstancesSideBySide)
{
  auto const a = noise(4000, 41), b = noise(2401, 42), c = noise(4000, 43);
  auto sum = make(-1);
  auto single = make(12);
  begin_run(*sum, 5);
  begin_run(*single, 5);
  run_event(*sum, { digitizers({ board(0, { { 0, a } }) }) });
  begin_run(*sum, 5);
  run_event(*sum, { digitizers({ board(0, { { 0, c } }) }) });
  expect_power(shown_power("ps-1"), mean_of({ reference({ a }, 4096), reference({ c }, 4096) }));

  begin_run(*single, 6);
  EXPECT_EQ(shown_graph("ps12"), nullptr);
  run_event(*single, { digitizers({ board(1, { { 4, b }, { 5, noise(2401, 44) } }) }) });
  expect_power(shown_power("ps12"), reference({ b }, 2401));
  // The other instance's set-up must not have invalidated this plan.
  run_event(*sum, { digitizers({ board(0, { { 0, a } }) }) });
  expect_power(shown_power("ps-1"),
               mean_of({ reference({ a }, 4096), reference({ c }, 4096), reference({ a }, 4096) }));

  single.reset();
  EXPECT_EQ(find_canvas("ps12"), nullptr);
  begin_run(*sum, 7);
  run_event(*sum, { digitizers({ board(0, { { 0, c } }) }) });
  expect_power(shown_power("ps-1"), reference({ c }, 4096));
}
