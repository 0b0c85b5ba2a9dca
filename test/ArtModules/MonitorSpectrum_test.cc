// MonitorSpectrum on hand-made events: its window, the trigger classes it takes, the charge
// windows, the normal channels of each run, and when it repaints. Runs under Xvfb (real
// windows); the window checks are skipped in batch mode.

#include "ConditionsDb.h"
#include "MonitorHarness.h"
#include "RawFragments.h"

#include "test/common/LiveWindows.h"

#include <TH1F.h>
#include <TROOT.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace trevan::test;
using zorv::V1495Fragment;

namespace {

  using Samples = std::vector<std::uint16_t>;

  // 100 MHz and no samples before the trigger: start_us 1 is sample 100, 3 is sample 300.
  BoardSettings const board0{ .board_id = 0, .sample_rate_MHz = 100, .post_trigger = 100 };

  std::string config(std::string const& extra = "")
  {
    // Both ends of the axis lie far beyond the charges these records give (at most 100000 in
    // size), so no fill lands in the underflow or overflow, which ROOT leaves out of GetMean.
    return "start_us: 1 stop_us: 3 prescale: 1 range: [ -1e6, 1e6, 1000 ] " + extra;
  }

  // Samples at `level`, with `pulse_level` over [from, to).
  Samples record(std::size_t n, std::uint16_t level, std::size_t from = 0, std::size_t to = 0,
                 std::uint16_t pulse_level = 0)
  {
    Samples s(n, level);
    // The second condition clips a pulse that runs past the record. With the default empty
    // interval the record stays flat at `level`.
    for (std::size_t i = from; i < to && i < n; ++i)
      s[i] = pulse_level;
    return s;
  }

  // The digitizer fragments are taken by value, so a test can pass the same const set to several
  // events and vary only trigger class and digital sum.
  MonitorEvent tpc_event(Fragments digitizers, unsigned type = V1495Fragment::tpc,
                         std::uint16_t digital_sum = 100)
  {
    MonitorEvent e;
    e.trigger =
      Fragments{ trigger_fragment(TriggerSettings{ .type = type, .digital_sum = digital_sum }) };
    e.digitizers = std::move(digitizers);
    return e;
  }

  // Searches pad 1 (charge) and then pad 2 (digital sum) of the V1720 window. A missing window
  // ends the loop at once, and both that and an unknown name throw, so callers can use the
  // reference without a null check.
  TH1F& hist(std::string const& name)
  {
    TH1F* h = nullptr;
    auto* canvas = find_canvas("Spectrum V1720");
    for (int pad = 1; canvas && pad <= 2 && !h; ++pad)
      h = drawn_in<TH1F>(*canvas, pad, name);
    if (!h) throw std::runtime_error{ "no histogram " + name };
    return *h;
  }

  class MonitorSpectrumTest : public ::testing::Test
  {
  protected:
    // As a fixture member it exists before the test body and outlives each MonitorHarness created
    // there. Only the geometry test stores rows of its own.
    ConditionsDb db_;
  };

} // namespace

TEST_F(MonitorSpectrumTest, WindowHoldsTheChargeAndDigitalSumHistograms)
{
  // Neither range nor prescale is given, so the binning checked below is the module's default.
  MonitorHarness m{ "MonitorSpectrum", "start_us: 0 stop_us: 1" };
  m.begin_run(1);
  TCanvas* canvas = find_canvas("Spectrum V1720");
  ASSERT_NE(canvas, nullptr);
  EXPECT_STREQ(canvas->GetTitle(), "");
  EXPECT_EQ(pad_count(*canvas), 2);

  struct Expected
  {
    int pad;
    char const* name;
    char const* title;
    int bins;
    double low, high;
    short colour;
  };
  // Each pad carries two overlaid histograms, told apart by line colour: 1 is black for the simple
  // one, 2 is red for the prescaled one.
  for (auto const& e :
       { Expected{ 1, "simple_spectrum_V1720", "Simple spectrum V1720", 500, -100, 5000, 1 },
         Expected{ 1, "prescaled_simple_spectrum_V1720", "Prescaled simple spectrum V1720", 500,
                   -100, 5000, 2 },
         Expected{ 2, "simple_trigger_digital_sum_V1720", "Trigger digital sum V1720", 510, 0, 5100,
                   1 },
         Expected{ 2, "prescaled_trigger_digital_sum_V1720", "Prescaled trigger digital sum V1720",
                   510, 0, 5100, 2 } }) {
    SCOPED_TRACE(e.name);
    auto* h = drawn_in<TH1F>(*canvas, e.pad, e.name);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->GetTitle(), e.title);
    EXPECT_EQ(h->GetNbinsX(), e.bins);
    EXPECT_DOUBLE_EQ(h->GetXaxis()->GetXmin(), e.low);
    EXPECT_DOUBLE_EQ(h->GetXaxis()->GetXmax(), e.high);
    EXPECT_EQ(h->GetLineColor(), e.colour);
    // Without a directory the histogram does not belong to whatever ROOT file is current, so
    // closing that file cannot delete it.
    EXPECT_EQ(h->GetDirectory(), nullptr);
  }
}

TEST_F(MonitorSpectrumTest, RangeAndPrescaleParameters)
{
  struct Case
  {
    char const* range;
    int bins;
    double low, high;
  };
  // Two values keep the default 500 bins. A third gives the bin count and is truncated: 100.7
  // becomes 100, where rounding would give 101.
  for (auto const& c :
       { Case{ "[ 0, 2000 ]", 500, 0, 2000 }, Case{ "[ 0, 2000, 100.7 ]", 100, 0, 2000 } }) {
    SCOPED_TRACE(c.range);
    // The board type becomes part of the canvas and histogram names, so `hist`, which is tied to
    // V1720, cannot be used here.
    MonitorHarness m{ "MonitorSpectrum",
                      std::string{ "start_us: 0 stop_us: 1 board_type: V1724 range: " } + c.range };
    m.begin_run(1);
    TCanvas* canvas = find_canvas("Spectrum V1724");
    ASSERT_NE(canvas, nullptr);
    auto* h = drawn_in<TH1F>(*canvas, 1, "simple_spectrum_V1724");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->GetTitle(), "Simple spectrum V1724");
    EXPECT_EQ(h->GetNbinsX(), c.bins);
    EXPECT_DOUBLE_EQ(h->GetXaxis()->GetXmin(), c.low);
    EXPECT_DOUBLE_EQ(h->GetXaxis()->GetXmax(), c.high);
  }
  for (auto const* bad : { "range: [ 5 ]", "prescale: 0", "prescale: -3" }) {
    SCOPED_TRACE(bad);
    // The key is the text before the colon, so "range: [ 5 ]" gives "range". The lambda below only
    // constructs the harness, so a bad value has to be refused there, before a run starts.
    std::string const name = std::string{ bad }.substr(0, std::string{ bad }.find(':'));
    EXPECT_TRUE(fails_naming(
      [&] { MonitorHarness("MonitorSpectrum", std::string{ "start_us: 0 stop_us: 1 " } + bad); },
      "MonitorSpectrum", name));
  }
}

TEST_F(MonitorSpectrumTest, ACloseRequestLeavesTheWindowOpen)
{
  MonitorHarness m{ "MonitorSpectrum", config() };
  m.begin_run(1);
  // In batch mode ROOT creates no GUI window, so the cast below would yield null; the skip has to
  // come first.
  if (gROOT->IsBatch()) GTEST_SKIP() << "no display";
  auto* window = dynamic_cast<TRootCanvas*>(find_canvas("Spectrum V1720")->GetCanvasImp());
  ASSERT_NE(window, nullptr);
  send_close_request(*window);
  EXPECT_NE(find_canvas("Spectrum V1720"), nullptr);
}

TEST_F(MonitorSpectrumTest, TriggerClassesFillTheirHistograms)
{
  MonitorHarness m{ "MonitorSpectrum", config() };
  m.begin_run(1);
  Fragments const one_channel{ digitizer_fragment({ { 0, record(400, 1000, 100, 300, 990) } },
                                                  board0) };
  for (unsigned type : { V1495Fragment::laser, V1495Fragment::pulser, V1495Fragment::random })
    m.event(tpc_event(one_channel, type));
  // A tpc_high event without digitizer data still counts its digital sum.
  MonitorEvent high = tpc_event({}, V1495Fragment::tpc_high, 2000);
  high.digitizers.reset();
  m.event(high);
  m.event(tpc_event(one_channel, V1495Fragment::tpc_high, 3000));
  m.event(tpc_event(one_channel, V1495Fragment::tpc_low, 50));
  m.event(tpc_event(one_channel, V1495Fragment::tpc, 60));

  // The tpc_low and tpc events fill the simple histograms, two entries each. The two tpc_high
  // events fill the prescaled ones, but only the second has digitizer data, hence one charge and
  // two digital sums with mean (2000 + 3000) / 2 = 2500.
  EXPECT_EQ(hist("simple_spectrum_V1720").GetEntries(), 2);
  EXPECT_EQ(hist("prescaled_simple_spectrum_V1720").GetEntries(), 1);
  EXPECT_EQ(hist("simple_trigger_digital_sum_V1720").GetEntries(), 2);
  EXPECT_EQ(hist("prescaled_trigger_digital_sum_V1720").GetEntries(), 2);
  EXPECT_DOUBLE_EQ(hist("prescaled_trigger_digital_sum_V1720").GetMean(), 2500);
}

TEST_F(MonitorSpectrumTest, ChargeWindows)
{
  // Every channel: 1000 counts, a pulse down to `pulse` over [pulse_from, pulse_to). The total
  // is minus (window sum - baseline sum) over the normal channels.
  struct Case
  {
    char const* name;
    char const* windows;
    std::size_t samples;
    std::size_t pulse_from, pulse_to;
    double total;
    std::uint16_t post_trigger = 100;
  };
  // The baseline is as long as the window and ends where it starts, cut at sample 0, and the sums
  // are not scaled to equal length. The first case thus gives -(198000 - 100000) = -98000, the
  // second -(99000 - 100000) = 1000.
  std::vector<Case> const cases{
    // baseline [0, 100) shortened at 0: 200 * 990 - 100 * 1000
    { "window from 100 to 300", "start_us: 1 stop_us: 3", 400, 100, 300,
      -(200. * 990 - 100. * 1000) },
    // baseline [200, 300): 100 * 990 - 100 * 1000
    { "window from 300 to 400", "start_us: 3 stop_us: 4", 500, 300, 400,
      -(100. * 990 - 100. * 1000) },
    // a window reaching past the record or before it would give a wrong charge: left out
    { "window past the record", "start_us: 3 stop_us: 4", 350, 300, 350, 0 },
    { "window outside the record", "start_us: 10 stop_us: 20", 350, 0, 0, 0 },
    { "window before the record", "start_us: -1 stop_us: 1", 350, 0, 100, 0 },
    // a post-trigger share above 100 percent puts the trigger before the record: left out
    { "trigger before the record", "start_us: 1 stop_us: 3", 400, 100, 300, 0, 150 },
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorHarness m{ "MonitorSpectrum",
                      std::string{ "prescale: 1 range: [ -1e6, 1e6, 1000 ] " } + c.windows };
    // Each case has its own harness, so the histogram starts empty and its mean is the charge of a
    // single event.
    m.begin_run(1);
    BoardSettings settings = board0;
    settings.post_trigger = c.post_trigger;
    m.event(tpc_event({ digitizer_fragment(
      { { 2, record(c.samples, 1000, c.pulse_from, c.pulse_to, 990) } }, settings) }));
    auto& h = hist("simple_spectrum_V1720");
    // A channel that is left out adds nothing, yet the event is still filled with a total of 0. An
    // empty histogram also has mean 0, so the entry count must be checked before the mean means
    // anything.
    ASSERT_EQ(h.GetEntries(), 1);
    EXPECT_DOUBLE_EQ(h.GetMean(), c.total);
  }
}

TEST_F(MonitorSpectrumTest, OnlyNormalChannelsOfTheRunsOwnGeometryCount)
{
  // Board 4 holds channels 32-39; one pulse per channel gives each a charge of -100 * 10.
  auto board4 = [] {
    std::map<int, Samples> channels;
    for (int ch = 0; ch < 8; ++ch)
      channels[ch] = record(300, 1000, 100, 200, 990);
    BoardSettings s = board0;
    s.board_id = 4;
    return Fragments{ digitizer_fragment(channels, s) };
  };
  // Its channel 0 would be number 40, just past the 40 elements stored for run 10, so its pulse
  // must not add to the total.
  auto board5 = [] {
    BoardSettings s = board0;
    s.board_id = 5;
    return digitizer_fragment({ { 0, record(300, 1000, 100, 200, 990) } }, s);
  };
  std::string const windows = "start_us: 1 stop_us: 2 prescale: 1 range: [ -1e6, 1e6, 2000000 ] ";
  // Window [100, 200) less baseline [0, 100) is 99000 - 100000 = -1000, negated to 1000 per normal
  // channel.
  double const per_channel = -(100. * 990 - 100. * 1000);

  // Run 10: the seeded geometry (38 and 39 negative), channel 33's "r" set to -1, 34's to 0.
  std::vector<std::string> r(40, "8");
  r[33] = "-1";
  // Zero is the boundary value: only a negative "r" excludes a channel, so 34 still counts while
  // 33 does not.
  r[34] = "0";
  r[38] = r[39] = "-1";
  db_.store_geometry(10, r);
  // Run 20: a row of only 36 elements; channels 36-39 take their defaults (36, 37 normal).
  db_.store_geometry(20, std::vector<std::string>(36, "8"));

  MonitorHarness m{ "MonitorSpectrum", windows };
  // The conditions switch to the run before the module sees its start, so the geometry read for
  // that run is the row stored above.
  db_.enter_run(10);
  m.begin_run(10);
  Fragments f = board4();
  f.push_back(board5());
  m.event(tpc_event(f));
  EXPECT_DOUBLE_EQ(hist("simple_spectrum_V1720").GetMean(), 5 * per_channel); // 32, 34-37

  db_.enter_run(20);
  m.begin_run(20);
  m.event(tpc_event(board4()));
  // The same module must drop run 10's channel list and contents. Had the first event stayed, the
  // mean would be (5000 + 6000) / 2 = 5500 instead of 6000.
  EXPECT_DOUBLE_EQ(hist("simple_spectrum_V1720").GetMean(), 6 * per_channel); // 32-37
}

TEST_F(MonitorSpectrumTest, RepaintsWhenTheEntryCountIsAMultipleOfThePrescale)
{
  if (gROOT->IsBatch()) GTEST_SKIP() << "no display";
  // The flat record gives -(200000 - 100000) = -100000, below the default axis. It goes to the
  // underflow, which GetEntries still counts, so the repaint rhythm does not depend on the charge
  // being in range.
  Fragments const one_channel{ digitizer_fragment({ { 0, record(400, 1000) } }, board0) };
  for (int prescale : { 1, 3 }) {
    SCOPED_TRACE(prescale);
    MonitorHarness m{ "MonitorSpectrum",
                      "start_us: 1 stop_us: 3 prescale: " + std::to_string(prescale) };
    m.begin_run(1);
    TCanvas& canvas = *find_canvas("Spectrum V1720");
    for (int count = 1; count <= 7; ++count) {
      // A new watch for each event, created before it is sent, so a repaint from an earlier event
      // cannot be mistaken for this one. With prescale 3 only entries 3 and 6 repaint.
      RepaintWatch watch{ canvas };
      m.event(tpc_event(one_channel));
      EXPECT_EQ(watch.repainted(), count % prescale == 0) << "after entry " << count;
    }
    // A laser event changes nothing and repaints nothing.
    RepaintWatch watch{ canvas };
    // With prescale 1 the count of 7 is still a multiple, so the repaint must hang on an event
    // that fills, not on the count alone.
    m.event(tpc_event(one_channel, V1495Fragment::laser));
    EXPECT_FALSE(watch.repainted());
  }
}

TEST_F(MonitorSpectrumTest, TheRedHistogramSetsTheYRangeWhenHigher)
{
  MonitorHarness m{ "MonitorSpectrum", config() };
  m.begin_run(1);
  Fragments const one_channel{ digitizer_fragment({ { 0, record(400, 1000) } }, board0) };
  // Equal events share one bin, so the red histograms reach a height of 3 while the single tpc
  // event below brings the black ones to 1.
  for (int i = 0; i < 3; ++i)
    m.event(tpc_event(one_channel, V1495Fragment::tpc_high, 1000));
  m.event(tpc_event(one_channel, V1495Fragment::tpc, 1000));
  // GetMaximum returns the maximum set for drawing once there is one. The black histogram
  // therefore reports 3.6, taken from the red one, where its own content would give only 1.2.
  EXPECT_DOUBLE_EQ(hist("simple_spectrum_V1720").GetMaximum(), 1.2 * 3);
  EXPECT_DOUBLE_EQ(hist("simple_trigger_digital_sum_V1720").GetMaximum(), 1.2 * 3);
}

TEST_F(MonitorSpectrumTest, ARepeatedRunStartKeepsTheHistograms)
{
  MonitorHarness m{ "MonitorSpectrum", config() };
  m.begin_run(1);
  m.event(tpc_event({ digitizer_fragment({ { 0, record(400, 1000) } }, board0) }));
  m.begin_run(1);
  // `hist` looks the histogram up anew after each run start, so these checks hold whether a new
  // run clears the old object or replaces it.
  EXPECT_EQ(hist("simple_spectrum_V1720").GetEntries(), 1);
  m.begin_run(2);
  EXPECT_EQ(hist("simple_spectrum_V1720").GetEntries(), 0);
}
