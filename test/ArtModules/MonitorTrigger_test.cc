// MonitorTrigger on hand-made trigger fragments, in a real window under Xvfb: the canvas and its
// histograms, the rates filled per class, the widening of the time axis (also after a jump
// over several spans), the channel occupancy, the refresh and the run boundaries.

#include "MonitorFixture.h"

#include "Data/V1495Fragment.hh"
#include "sim/PackWords.h"

#include <TAxis.h>
#include <TColor.h>
#include <TH1F.h>
#include <TH1I.h>
#include <TLegend.h>
#include <TLegendEntry.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

using namespace trevan::test;
using namespace trevan::test::monitors;
using zorv::V1495Fragment;

namespace {

  constexpr long t0 = 1700000000;

  struct Trigger
  {
    unsigned type = V1495Fragment::tpc;
    long dt_s = 0; // trigger time since t0
    std::uint64_t sequence = 1;
    std::vector<int> channels{}; // logical channels in the trigger pattern
    bool metadata = true;
  };

  artdaq::Fragment trigger(Trigger const& t)
  {
    std::array<std::uint32_t, 13> w{};
    w[0] = 13;
    w[1] = (t.type & 0xFu) << 12;
    for (int ch : t.channels)
      w[6 + ch / 32] |= 1u << (ch % 32);
    artdaq::Fragment f;
    if (t.metadata) {
      V1495Fragment::metadata md{};
      md.trigger_time = timeval{ t0 + t.dt_s, 0 };
      f.setMetadata(md);
    }
    zorv::sim::pack_words(f, w);
    f.setSequenceID(t.sequence);
    return f;
  }

  // The seven rate histograms in drawing order, and the occupancy.
  struct Display
  {
    TCanvas* canvas = nullptr;
    std::vector<TH1F*> rates;
    TH1I* channels = nullptr;
  };

  Display display()
  {
    Display d;
    d.canvas = find_canvas("TriggerRate");
    if (!d.canvas) return d;
    d.rates = drawn<TH1F>(pad(*d.canvas, 1));
    auto occupancy = drawn<TH1I>(pad(*d.canvas, 2));
    if (occupancy.size() == 1) d.channels = occupancy.front();
    return d;
  }

  std::vector<int> colours(Display const& d)
  {
    std::vector<int> c;
    for (auto* h : d.rates)
      c.push_back(h->GetLineColor());
    return c;
  }

  // Events per class of the display, in drawing order: the sum of the contents (rates) times
  // the bin width, overflow and underflow included, to the nearest event.
  std::vector<double> counted(Display const& d)
  {
    std::vector<double> n;
    for (auto* h : d.rates)
      n.push_back(std::round(h->Integral(0, h->GetNbinsX() + 1) * h->GetXaxis()->GetBinWidth(1)));
    return n;
  }

  class MonitorTriggerTest : public MonitorWindows
  {
  protected:
    std::unique_ptr<art::ModuleBase> m_ = make_module("MonitorTrigger", "", "trigger");

    void event(Trigger const& t) { run_event(*m_, { { "daq", "V1495", { trigger(t) } } }, run_); }
    void events(std::initializer_list<Trigger> ts)
    {
      for (auto const& t : ts)
        event(t);
    }
    void begin(art::RunNumber_t run)
    {
      run_ = run;
      begin_run(*m_, run);
    }
    art::RunNumber_t run_ = 1;
  };

  constexpr auto tpc = V1495Fragment::tpc, tpc_high = V1495Fragment::tpc_high,
                 tpc_low = V1495Fragment::tpc_low, laser = V1495Fragment::laser,
                 pulser = V1495Fragment::pulser, random_class = V1495Fragment::random,
                 external = V1495Fragment::external;

} // namespace

TEST_F(MonitorTriggerTest, CanvasAndHistograms)
{
  begin(1);
  auto const d = display();
  ASSERT_NE(d.canvas, nullptr);
  EXPECT_STREQ(d.canvas->GetTitle(), "");
  EXPECT_EQ(pad_count(*d.canvas), 2);
  ASSERT_EQ(d.rates.size(), 7u);
  for (auto* h : d.rates) {
    EXPECT_STREQ(h->GetName(), "TriggerRate");
    EXPECT_STREQ(h->GetTitle(), "online sample rate");
    EXPECT_EQ(h->GetNbinsX(), 20);
    EXPECT_EQ(h->GetXaxis()->GetXmin(), 0);
    EXPECT_EQ(h->GetXaxis()->GetXmax(), 600);
    EXPECT_TRUE(h->TestBit(2048));
    EXPECT_EQ(h->GetDirectory(), nullptr);
  }
  // tpc, tpc_high, tpc_low, pulser, random, laser, external: one colour each
  EXPECT_EQ(colours(d), (std::vector<int>{ 1, 2, 418, 4, 807, 617, 434 }));
  ASSERT_NE(d.channels, nullptr);
  EXPECT_STREQ(d.channels->GetName(), "Channels");
  EXPECT_STREQ(d.channels->GetTitle(), "Channel Occupancy in Trigger");
  EXPECT_EQ(d.channels->GetNbinsX(), 40);
  EXPECT_EQ(d.channels->GetXaxis()->GetXmin(), -0.5);
  EXPECT_EQ(d.channels->GetXaxis()->GetXmax(), 39.5);
  EXPECT_EQ(d.channels->GetXaxis()->GetNdivisions(), 39);
  EXPECT_TRUE(d.channels->TestBit(TH1::kNoStats));
  EXPECT_TRUE(survives_close_request(*d.canvas));
}

// The first event with metadata only starts the clock; each later one adds one event per bin
// width at its elapsed time, to its class. Classes without a histogram, fragments without
// metadata and collections of other sizes count nothing.
TEST_F(MonitorTriggerTest, RatesPerClass)
{
  begin(1);
  events({ { .type = laser, .dt_s = 0 },
           { .type = tpc, .dt_s = 45 },
           { .type = laser, .dt_s = 59 },
           { .type = laser, .dt_s = 61 },
           { .type = external, .dt_s = 599, .metadata = false },
           { .type = V1495Fragment::veto_ls, .dt_s = 10 },
           { .type = V1495Fragment::veto_cw, .dt_s = 10 },
           { .type = 0, .dt_s = 10 },
           { .type = 12, .dt_s = 10 } });
  LogCapture log;
  run_event(*m_, { { "daq",
                     "V1495",
                     { trigger({ .type = random_class, .dt_s = 5 }),
                       trigger({ .type = random_class, .dt_s = 5 }) } } });
  run_event(*m_, { { "daq", "V1495", {} } });
  run_event(*m_, {});
  ASSERT_EQ(log.entries().size(), 2u);
  EXPECT_EQ(log.entries()[0].category, "MonitorTrigger");
  EXPECT_EQ(log.entries()[0].text, "2 fragment for V1495");
  EXPECT_EQ(log.entries()[1].text, "0 fragment for V1495");

  auto const d = display();
  ASSERT_EQ(d.rates.size(), 7u);
  EXPECT_EQ(counted(d), (std::vector<double>{ 1, 0, 0, 0, 0, 2, 0 }));
  auto* tpc_rate = d.rates[0];
  auto* laser_rate = d.rates[5];
  EXPECT_FLOAT_EQ(tpc_rate->GetBinContent(2), 1.0 / 30);
  EXPECT_FLOAT_EQ(laser_rate->GetBinContent(2), 1.0 / 30);
  EXPECT_FLOAT_EQ(laser_rate->GetBinContent(3), 1.0 / 30);
  EXPECT_EQ(d.channels->GetEntries(), 0);
}

TEST_F(MonitorTriggerTest, ChannelOccupancyOfTpcClassesOnly)
{
  begin(1);
  events({ { .dt_s = 0 },
           { .type = tpc, .dt_s = 1, .channels = { 0, 39 } },
           { .type = tpc_high, .dt_s = 2, .channels = { 5 } },
           { .type = tpc_low, .dt_s = 3, .channels = { 5, 33 } },
           { .type = laser, .dt_s = 4, .channels = { 7 } },
           { .type = pulser, .dt_s = 5, .channels = { 7 } } });
  auto const* h = display().channels;
  ASSERT_NE(h, nullptr);
  std::vector<double> expected(42, 0);
  expected[1] = expected[40] = 1; // channels 0 and 39: first and last bin
  expected[6] = 2;
  expected[34] = 1;
  std::vector<double> shown;
  for (int bin = 0; bin <= 41; ++bin)
    shown.push_back(h->GetBinContent(bin));
  EXPECT_EQ(shown, expected);
}

// From 570 s on (the last bin's low edge) every histogram doubles its span at the same bin
// width before the fill, keeping contents and colours; the redrawn ones go in ascending type
// order, so tpc_high comes first.
TEST_F(MonitorTriggerTest, WideningAt570Seconds)
{
  begin(1);
  events({ { .dt_s = 0 },
           { .type = tpc, .dt_s = 10 },
           { .type = laser, .dt_s = 100 },
           { .type = random_class, .dt_s = 569 } });
  EXPECT_EQ(display().rates.front()->GetNbinsX(), 20);
  event({ .type = pulser, .dt_s = 570 });
  auto const d = display();
  ASSERT_EQ(d.rates.size(), 7u);
  for (auto* h : d.rates) {
    EXPECT_EQ(h->GetNbinsX(), 40);
    EXPECT_EQ(h->GetXaxis()->GetXmax(), 1200);
    EXPECT_EQ(h->GetXaxis()->GetBinWidth(1), 30);
    EXPECT_STREQ(h->GetName(), "TriggerRate");
    EXPECT_STREQ(h->GetTitle(), "online sample rate");
    EXPECT_FALSE(h->TestBit(2048));
  }
  // tpc_high, laser, external, pulser, random, tpc_low, tpc
  EXPECT_EQ(colours(d), (std::vector<int>{ 2, 617, 434, 4, 807, 418, 1 }));
  EXPECT_EQ(counted(d), (std::vector<double>{ 0, 1, 0, 1, 1, 0, 1 }));
  EXPECT_FLOAT_EQ(d.rates[6]->GetBinContent(1), 1.0 / 30);  // tpc at 10 s
  EXPECT_FLOAT_EQ(d.rates[1]->GetBinContent(4), 1.0 / 30);  // laser at 100 s
  EXPECT_FLOAT_EQ(d.rates[4]->GetBinContent(19), 1.0 / 30); // random at 569 s
  EXPECT_FLOAT_EQ(d.rates[3]->GetBinContent(20), 1.0 / 30); // pulser at 570 s
}

// The widened histograms carry each bin's error with its content: every bin's error is that of
// the events in it (sqrt(n) events per bin width), as in a histogram filled at the wider span
// from the start. The legend names every class in its colour, before and after the widening.
TEST_F(MonitorTriggerTest, WideningKeepsTheErrorsOfTheEventsAndTheLegend)
{
  begin(1);
  struct Fill
  {
    unsigned type;
    long dt_s;
  };
  std::vector<Fill> const fills{ { tpc, 5 },     { tpc, 10 },    { tpc, 20 },    { tpc, 100 },
                                 { laser, 280 }, { laser, 290 }, { pulser, 560 } };
  event({ .dt_s = 0 });
  for (auto const& f : fills)
    event({ .type = f.type, .dt_s = f.dt_s });

  auto legend_of = [](Display const& d) {
    std::vector<std::pair<std::string, int>> entries;
    auto const legends = drawn<TLegend>(pad(*d.canvas, 1));
    if (legends.size() != 1) return entries;
    auto* legend = legends.front();
    for (auto* o : *legend->GetListOfPrimitives()) {
      auto* entry = static_cast<TLegendEntry*>(o);
      auto* h = dynamic_cast<TH1F*>(entry->GetObject());
      entries.emplace_back(entry->GetLabel(), h ? h->GetLineColor() : -1);
    }
    return entries;
  };
  std::vector<std::pair<std::string, int>> const classes{
    { "tpc", kBlack },        { "tpc_high", 2 },         { "tpc_low", kGreen + 2 },
    { "pulser", 4 },          { "random", kOrange + 7 }, { "laser", kMagenta + 1 },
    { "external", kCyan + 2 }
  };
  EXPECT_EQ(legend_of(display()), classes);

  event({ .type = random_class, .dt_s = 575 }); // widens to 1200 s
  auto const d = display();
  ASSERT_EQ(d.rates.size(), 7u);
  EXPECT_EQ(legend_of(d), classes) << "the legend names the widened histograms";
  // tpc_high, laser, external, pulser, random, tpc_low, tpc
  std::vector<unsigned> const order{
    tpc_high, laser, external, pulser, random_class, tpc_low, tpc
  };
  for (std::size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE("class " + std::to_string(order[i]));
    TH1F reference{ "reference", "", 40, 0, 1200 };
    reference.SetDirectory(nullptr);
    reference.Sumw2();
    for (auto const& f : fills)
      if (f.type == order[i]) reference.Fill(static_cast<double>(f.dt_s), 1.0 / 30);
    if (order[i] == random_class) reference.Fill(575.0, 1.0 / 30);
    for (int bin = 1; bin <= 40; ++bin) {
      EXPECT_NEAR(d.rates[i]->GetBinContent(bin), reference.GetBinContent(bin), 1e-6) << bin;
      EXPECT_NEAR(d.rates[i]->GetBinError(bin), reference.GetBinError(bin), 1e-6) << bin;
    }
  }
  EXPECT_NEAR(d.rates[6]->GetBinError(1), std::sqrt(3.0) / 30, 1e-6) << "three tpc events";
}

// Every plot names its axes, with units.
TEST_F(MonitorTriggerTest, AxesAreNamed)
{
  begin(1);
  auto const d = display();
  ASSERT_EQ(d.rates.size(), 7u);
  for (auto* h : d.rates) {
    EXPECT_STREQ(h->GetXaxis()->GetTitle(), "time since the run's first trigger (s)");
    EXPECT_STREQ(h->GetYaxis()->GetTitle(), "rate (Hz)");
  }
  ASSERT_NE(d.channels, nullptr);
  EXPECT_STREQ(d.channels->GetXaxis()->GetTitle(), "channel");
  EXPECT_STREQ(d.channels->GetYaxis()->GetTitle(), "triggers");
}

// A jump over several spans widens as often as needed, so the event lands in a bin, and later
// widenings keep it.
TEST_F(MonitorTriggerTest, WideningAfterAJumpKeepsEveryEvent)
{
  begin(1);
  events({ { .dt_s = 0 }, { .type = tpc, .dt_s = 20 }, { .type = laser, .dt_s = 5000 } });
  auto d = display();
  ASSERT_EQ(d.rates.size(), 7u);
  EXPECT_EQ(d.rates.front()->GetNbinsX(), 320);              // 600 s doubled four times: 9600 s
  EXPECT_FLOAT_EQ(d.rates[1]->GetBinContent(167), 1.0 / 30); // 4980-5010 s
  event({ .type = tpc, .dt_s = 20000 });
  event({ .type = laser, .dt_s = 20001 });
  d = display();
  EXPECT_EQ(d.rates.front()->GetNbinsX(), 1280);
  EXPECT_EQ(counted(d), (std::vector<double>{ 0, 2, 0, 0, 0, 0, 2 }));
  for (auto* h : d.rates)
    EXPECT_EQ(h->GetBinContent(h->GetNbinsX() + 1), 0) << "nothing in the overflow";
}

// A trigger time wildly beyond the run (a corrupted clock) stops the widening at a year of
// display; that event goes to the overflow, with a message, instead of exhausting memory.
TEST_F(MonitorTriggerTest, ElapsedTimeBeyondTheDisplay)
{
  begin(1);
  events({ { .dt_s = 0 }, { .type = tpc, .dt_s = 10 } });
  LogCapture log;
  event({ .type = tpc, .dt_s = 1000000000 });
  auto const d = display();
  ASSERT_EQ(d.rates.size(), 7u);
  EXPECT_LE(d.rates.front()->GetNbinsX(), 1 << 20);
  EXPECT_EQ(counted(d), (std::vector<double>{ 0, 0, 0, 0, 0, 0, 2 }));
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].category, "MonitorTrigger");
}

// Redraw with the Y range at 1.2 times the largest rate when the sequence ID is a multiple of
// 50 only.
TEST_F(MonitorTriggerTest, RefreshEveryFiftySequenceNumbers)
{
  begin(1);
  events({ { .dt_s = 0, .sequence = 1 }, { .type = tpc, .dt_s = 3, .sequence = 101 } });
  for (auto* h : display().rates)
    EXPECT_EQ(h->GetMaximumStored(), -1111) << "no refresh at 101";
  events(
    { { .type = tpc, .dt_s = 4, .sequence = 102 }, { .type = laser, .dt_s = 5, .sequence = 100 } });
  for (auto* h : display().rates) {
    EXPECT_FLOAT_EQ(h->GetMaximumStored(), 1.2 * 2 / 30);
    EXPECT_EQ(h->GetMinimumStored(), 0);
  }
}

// The same run number keeps display and clock; a new one starts both afresh.
TEST_F(MonitorTriggerTest, RunBoundaries)
{
  begin(1);
  events({ { .dt_s = 0 }, { .type = tpc, .dt_s = 40 } });
  auto const* canvas = display().canvas;
  begin(1);
  event({ .type = tpc, .dt_s = 70 });
  auto d = display();
  EXPECT_EQ(d.canvas, canvas);
  EXPECT_FLOAT_EQ(d.rates[0]->GetBinContent(2), 1.0 / 30);
  EXPECT_FLOAT_EQ(d.rates[0]->GetBinContent(3), 1.0 / 30);

  begin(2);
  events({ { .type = tpc, .dt_s = 1000 }, { .type = tpc, .dt_s = 1010 } });
  d = display();
  ASSERT_EQ(d.rates.size(), 7u);
  EXPECT_EQ(d.rates[0]->GetNbinsX(), 20);
  EXPECT_EQ(counted(d), (std::vector<double>{ 1, 0, 0, 0, 0, 0, 0 }));
  EXPECT_FLOAT_EQ(d.rates[0]->GetBinContent(1), 1.0 / 30);
}
