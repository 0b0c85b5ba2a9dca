// MonitorBaseline on hand-made events: its window and histograms, the signal-free window of
// each trigger class, the statistics it fills, what it ignores, and when it repaints. Runs
// under Xvfb (real windows); the window checks are skipped in batch mode.

#include "MonitorHarness.h"
#include "RawFragments.h"

#include "test/common/LiveWindows.h"

#include <TH2F.h>
#include <TROOT.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace trevan::test;
using zorv::V1495Fragment;

namespace {

  using Samples = std::vector<std::uint16_t>;

  // Sample i holds i: the mean over a window of w samples is (w - 1) / 2, which tells w.
  Samples ramp(std::size_t n)
  {
    Samples s(n);
    // Sample values are 16 bits wide, so this holds up to 65536 samples; a longer ramp would wrap
    // to 0 and its mean would no longer tell the window.
    for (std::size_t i = 0; i < n; ++i)
      s[i] = static_cast<std::uint16_t>(i);
    return s;
  }

  // Builds an event with exactly one trigger fragment. Tests that need two, or no trigger
  // collection, change the returned event before passing it on.
  MonitorEvent event_of(TriggerSettings trigger, Fragments digitizers,
                        unsigned long sequence_id = 1)
  {
    MonitorEvent e;
    e.trigger = Fragments{ trigger_fragment(trigger) };
    e.digitizers = std::move(digitizers);
    e.sequence_id = sequence_id;
    return e;
  }

  // Looks the canvas up by name on each call, so nothing is kept between the harnesses that a test
  // builds in turn. Pad 1 holds the means, pad 2 the standard deviations. A missing canvas or
  // histogram throws, which fails the test instead of dereferencing null.
  TH2F& hist(int pad)
  {
    TCanvas* canvas = find_canvas("Baseline V1720");
    TH2F* h = canvas ? first_drawn<TH2F>(*canvas, pad) : nullptr;
    if (!h) throw std::runtime_error{ "no histogram in pad " + std::to_string(pad) };
    return *h;
  }

} // namespace

TEST(MonitorBaseline, WindowAndHistograms)
{
  MonitorHarness m{ "MonitorBaseline", "" };
  m.begin_run(1);
  TCanvas* canvas = find_canvas("Baseline V1720");
  ASSERT_NE(canvas, nullptr);
  EXPECT_STREQ(canvas->GetTitle(), "");
  EXPECT_EQ(pad_count(*canvas), 2);
  struct Expected
  {
    int pad;
    char const* name;
    char const* title;
    int y_bins;
    double y_high;
  };
  for (auto const& e : { Expected{ 1, "mean_V1720", "Mean of V1720", 4096, 4096 },
                         Expected{ 2, "sigma_V1720", "Stdev of V1720", 1024, 3 } }) {
    SCOPED_TRACE(e.name);
    auto* h = drawn_in<TH2F>(*canvas, e.pad, e.name);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->GetTitle(), e.title);
    EXPECT_EQ(h->GetNbinsX(), 40);
    EXPECT_DOUBLE_EQ(h->GetXaxis()->GetXmin(), 0);
    EXPECT_DOUBLE_EQ(h->GetXaxis()->GetXmax(), 40);
    EXPECT_EQ(h->GetNbinsY(), e.y_bins);
    EXPECT_DOUBLE_EQ(h->GetYaxis()->GetXmin(), 0);
    EXPECT_DOUBLE_EQ(h->GetYaxis()->GetXmax(), e.y_high);
    EXPECT_TRUE(h->TestBit(TH1::kNoStats));
    canvas->cd(e.pad); // an object's draw option is the one it has in the current pad
    EXPECT_STREQ(h->GetDrawOption(), "COL");
    // No directory owns the histogram, so closing a ROOT file cannot delete it while the canvas
    // still draws it.
    EXPECT_EQ(h->GetDirectory(), nullptr);
  }
  // In batch mode a canvas has no TRootCanvas behind it, so the cast below would give null. The
  // checks above need no window and run in both modes.
  if (gROOT->IsBatch()) return;
  auto* window = dynamic_cast<TRootCanvas*>(canvas->GetCanvasImp());
  ASSERT_NE(window, nullptr);
  // A close request from the window manager must leave the canvas in place.
  send_close_request(*window);
  EXPECT_NE(find_canvas("Baseline V1720"), nullptr);
}

// Each case feeds one channel with a ramp and reads the window's length back from the mean. A
// window of 162 samples gives 80.5, while rounding 162.5 up to 163 would give 81.
TEST(MonitorBaseline, SignalFreeWindows)
{
  struct Case
  {
    char const* name;
    TriggerSettings trigger;
    bool digitizer_metadata;
    double window; // samples; 0: nothing filled
  };
  // The TPC cases share a 5000-sample record at 250 MHz with 80% after the trigger, so 1000
  // samples precede it. Half a microsecond of margin (125 samples) leaves 875. A gate shortens
  // this further, but only when the inhibit is nonzero; its ticks are 20 ns, so 120 of them are
  // 2.4 us, cut to 2.
  std::vector<Case> const cases{
    { "random: the whole record", { .type = V1495Fragment::random }, true, 5000 },
    { "random without metadata",
      { .type = V1495Fragment::random, .with_metadata = false },
      false,
      5000 },
    // (20 * 5000 / 100) - 0.5 * 250
    { "tpc, no gate", { .type = V1495Fragment::tpc }, true, 875 },
    // gate 120 ticks = 2 whole us; 1000 - (2.85 + 0.5) * 250 = 162.5
    { "tpc, gate",
      { .type = V1495Fragment::tpc, .inhibit_20ns = 7, .g2_gate_20ns = 120 },
      true,
      162 },
    { "gate without inhibit",
      { .type = V1495Fragment::tpc, .inhibit_20ns = 0, .g2_gate_20ns = 120 },
      true,
      875 },
    // 1000 - (5 + 0.85 + 0.5) * 250 < 1
    { "window below one sample",
      { .type = V1495Fragment::tpc, .inhibit_20ns = 1, .g2_gate_20ns = 250 },
      true,
      0 },
    { "tpc without digitizer metadata", { .type = V1495Fragment::tpc }, false, 0 },
    { "tpc without trigger metadata",
      { .type = V1495Fragment::tpc, .with_metadata = false },
      true,
      0 },
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // A new module for each case, so that the entry counts start from zero.
    MonitorHarness m{ "MonitorBaseline", "" };
    m.begin_run(1);
    BoardSettings settings{ .board_id = 2,
                            .sample_rate_MHz = 250,
                            .post_trigger = 80,
                            .with_metadata = c.digitizer_metadata };
    m.event(event_of(c.trigger, { digitizer_fragment({ { 3, ramp(5000) } }, settings) }));
    if (c.window == 0) {
      // Here the channel must be left out altogether, not entered with a mean of 0.
      EXPECT_EQ(hist(1).GetEntries(), 0);
      continue;
    }
    ASSERT_EQ(hist(1).GetEntries(), 1);
    EXPECT_DOUBLE_EQ(hist(1).GetMean(1), 19); // board 2, channel 3
    // ROOT takes the mean from the filled values, not from bin centres, so 875 samples give
    // exactly 437 and not 437.5.
    EXPECT_DOUBLE_EQ(hist(1).GetMean(2), (c.window - 1) / 2);
  }
}

// A random trigger makes the whole record the window, so both channels use all 1000 samples.
TEST(MonitorBaseline, MeanAndStandardDeviation)
{
  MonitorHarness m{ "MonitorBaseline", "" };
  m.begin_run(1);
  Samples alternating(1000);
  for (std::size_t i = 0; i < alternating.size(); ++i)
    alternating[i] = i % 2 ? 3802 : 3798;
  m.event(event_of({ .type = V1495Fragment::random },
                   { digitizer_fragment({ { 0, Samples(1000, 3800) }, { 1, alternating } }) }));
  ASSERT_EQ(hist(1).GetEntries(), 2);
  EXPECT_DOUBLE_EQ(hist(1).GetMean(2), 3800);
  // Channel 0 is flat (0), channel 1 alternates by 2 around its mean (2).
  auto& sigma = hist(2);
  // Bins include their lower edge, so a deviation of exactly 0 counts in the first bin and not as
  // underflow.
  EXPECT_EQ(sigma.GetBinContent(sigma.FindBin(0.5, 0.0)), 1);
  // This also fixes the divisor as n. Bins are 3/1024 wide and the one holding 2.0 ends at
  // 2.00098; dividing by n - 1 would give 2.0010, in the next bin.
  EXPECT_EQ(sigma.GetBinContent(sigma.FindBin(1.5, 2.0)), 1);
}

// Three events must fill nothing: a laser trigger under random_only, two trigger fragments, and no
// trigger collection. Only the second may log an error.
TEST(MonitorBaseline, EventsItIgnores)
{
  LogCapture log;
  MonitorHarness m{ "MonitorBaseline", "random_only: true" };
  m.begin_run(1);
  Fragments const digitizers{ digitizer_fragment({ { 0, Samples(100, 3800) } }) };
  m.event(event_of({ .type = V1495Fragment::laser }, digitizers));
  MonitorEvent two = event_of({ .type = V1495Fragment::random }, digitizers);
  two.trigger->push_back(trigger_fragment(TriggerSettings{ .type = V1495Fragment::random }));
  m.event(two);
  MonitorEvent none = event_of({ .type = V1495Fragment::random }, digitizers);
  none.trigger.reset();
  m.event(none);
  EXPECT_EQ(hist(1).GetEntries(), 0);
  ASSERT_EQ(LogCapture::entries().size(), 1u);
  EXPECT_EQ(LogCapture::entries()[0].category, "MonitorBaseline");
  EXPECT_EQ(LogCapture::entries()[0].text, "2 fragment for V1495");
  // The same digitizer data with a single random trigger do fill, so the zero above comes from the
  // triggers and not from the data.
  m.event(event_of({ .type = V1495Fragment::random }, digitizers));
  EXPECT_EQ(hist(1).GetEntries(), 1);
}

// The IDs have gaps to tell the sequence ID from a count of events: 4 repaints although it is the
// second event, and 6 does not.
TEST(MonitorBaseline, RepaintsEventsWhoseSequenceIdIsAMultipleOfThePrescale)
{
  if (gROOT->IsBatch()) GTEST_SKIP() << "no display";
  MonitorHarness m{ "MonitorBaseline", "prescale: 4" };
  m.begin_run(1);
  TCanvas& canvas = *find_canvas("Baseline V1720");
  for (unsigned long id : { 1ul, 4ul, 6ul, 8ul }) {
    SCOPED_TRACE(id);
    // Made anew for each event and after the run has begun, so that a repaint is credited to this
    // event alone.
    RepaintWatch watch{ canvas };
    m.event(event_of({ .type = V1495Fragment::random },
                     { digitizer_fragment({ { 0, Samples(100, 3800) } }) }, id));
    EXPECT_EQ(watch.repainted(), id % 4 == 0);
  }
  // Zero has no usable multiples, so building the module must already fail, with an error that
  // names the module and the parameter.
  EXPECT_TRUE(fails_naming([] { MonitorHarness("MonitorBaseline", "prescale: 0"); },
                           "MonitorBaseline", "prescale"));
}
