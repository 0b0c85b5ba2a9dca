// What a newcomer on shift reads off the live monitors of fcl/monitors.fcl (and MonitorSer of
// fcl/ser.fcl), run on simulated events in real windows: every plot names both its axes, every
// statistics box gives each of its lines at least 1/80 of the canvas's height (15 pixels of a
// 1200-pixel picture), the baseline means are shown over the range the data fill, not the whole
// 4096 counts.

#include "MonitorFixture.h"

#include "fhiclcpp/ParameterSet.h"
#include "fhiclcpp/make_ParameterSet.h"
#include "sim/EventGenerator.h"
#include "test/ArtModules/ConditionsDb.h"

#include <TAxis.h>
#include <TGraph.h>
#include <TH1.h>
#include <TH2F.h>
#include <TList.h>
#include <TPaveStats.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace trevan::test;
using namespace trevan::test::monitors;

namespace {

  class MonitorLegibility : public MonitorWindows
  {};

  // The analyzers a job of fcl/ configures, by label.
  fhicl::ParameterSet analyzers_of(std::string const& job)
  {
    // Its #include lines find fcl/ as the art executable's do.
    std::string const fcl = std::string{ TREVAN_SOURCE_DIR } + "/fcl";
    return fhicl::make_ParameterSet(fcl + "/" + job, fcl)
      .get<fhicl::ParameterSet>("physics.analyzers");
  }

  // The plots a pad shows with axes: histograms and the graphs drawn with an "A" option.
  std::vector<std::pair<TAxis*, TAxis*>> plotted_axes(TVirtualPad& pad)
  {
    std::vector<std::pair<TAxis*, TAxis*>> axes;
    TIter next{ pad.GetListOfPrimitives() };
    bool first_histogram = true;
    while (auto* object = next()) {
      std::string const option = next.GetOption();
      if (auto* g = dynamic_cast<TGraph*>(object)) {
        if (option.find_first_of("Aa") != std::string::npos)
          axes.emplace_back(g->GetXaxis(), g->GetYaxis());
      } else if (auto* h = dynamic_cast<TH1*>(object)) {
        // A histogram drawn "same" shares the axes of the first one.
        if (first_histogram) axes.emplace_back(h->GetXaxis(), h->GetYaxis());
        first_histogram = false;
      }
    }
    return axes;
  }

} // namespace

TEST_F(MonitorLegibility, EveryPlotNamesItsAxesAndTheBaselinesAreShownWhereTheyAre)
{
  ConditionsDb conditions;
  std::vector<std::unique_ptr<art::ModuleBase>> monitors;
  auto const online = analyzers_of("monitors.fcl");
  for (auto const& label : online.get_names())
    monitors.push_back(
      make_module(online.get<fhicl::ParameterSet>(label).get<std::string>("module_type"),
                  online.get<fhicl::ParameterSet>(label), label));
  auto const ser = analyzers_of("ser.fcl");
  for (auto const& label : ser.get_names())
    if (ser.get<fhicl::ParameterSet>(label).get<std::string>("module_type") == "MonitorSer")
      monitors.push_back(make_module("MonitorSer", ser.get<fhicl::ParameterSet>(label), label));

  zorv::sim::GeneratorConfig cfg;
  cfg.seed = 30;
  cfg.record_length = 5000;
  zorv::sim::EventGenerator generator{ cfg };
  for (auto& m : monitors)
    begin_run(*m, 30);
  for (art::EventNumber_t e = 1; e <= 300; ++e) {
    auto ev = generator.generate(30, 0, e);
    // The DAQ numbers an event's fragments with the event (the monitors' prescales use it).
    for (auto* fragments : { &ev.digitizers, &ev.trigger, &ev.tdcs })
      for (auto& f : *fragments)
        f.setSequenceID(e);
    for (auto& m : monitors)
      run_event(*m,
                { { "daq", "V1720", ev.digitizers },
                  { "daq", "V1495", ev.trigger },
                  { "daq", "V1190", ev.tdcs } },
                30, e);
  }

  std::vector<std::string> const expected{
    "Spectrum V1720", "wf0V1720", "wf1V1720",    "digital sum V1720",
    "Baseline V1720", "ps-1",     "TriggerRate", "TDC status",
    "TDC WF",         "ch0V1720", "ch1V1720",    "laser occupancy V1720"
  };
  for (auto const& name : expected) {
    SCOPED_TRACE(name);
    auto* canvas = find_canvas(name.c_str());
    ASSERT_NE(canvas, nullptr);
    int const pads = pad_count(*canvas);
    int plots = 0;
    for (int i = pads == 0 ? 0 : 1; i <= pads; ++i) {
      TVirtualPad& p = i == 0 ? *canvas : pad(*canvas, i);
      for (auto const& [x, y] : plotted_axes(p)) {
        ++plots;
        EXPECT_STRNE(x->GetTitle(), "") << "pad " << i << ": the x axis has no title";
        EXPECT_STRNE(y->GetTitle(), "") << "pad " << i << ": the y axis has no title";
      }
      TIter next{ p.GetListOfPrimitives() };
      while (auto* object = next()) {
        auto* h = dynamic_cast<TH1*>(object);
        auto* stats = h ? dynamic_cast<TPaveStats*>(h->FindObject("stats")) : nullptr;
        if (!stats || !stats->GetListOfLines() || stats->GetListOfLines()->GetSize() == 0) continue;
        double const share = (stats->GetY2NDC() - stats->GetY1NDC()) * p.GetAbsHNDC() /
                             stats->GetListOfLines()->GetSize();
        EXPECT_GE(share, 1.0 / 80)
          << "pad " << i << ": the statistics box of " << h->GetName() << " is too small to read";
      }
    }
    EXPECT_GT(plots, 0) << "nothing plotted";
  }

  // The means sit within tens of counts of each other: the axis shows them with a margin.
  auto* baseline = find_canvas("Baseline V1720");
  ASSERT_NE(baseline, nullptr);
  auto const means = drawn<TH2F>(pad(*baseline, 1));
  ASSERT_EQ(means.size(), 1u);
  TAxis const* y = means.front()->GetYaxis();
  EXPECT_EQ(y->GetNbins(), 4096) << "the binning stays";
  double const shown = y->GetBinUpEdge(y->GetLast()) - y->GetBinLowEdge(y->GetFirst());
  EXPECT_LT(shown, 300) << "the means are a thin line on the whole range";
  EXPECT_LE(y->GetBinLowEdge(y->GetFirst()), means.front()->GetMean(2) - 10);
  EXPECT_GE(y->GetBinUpEdge(y->GetLast()), means.front()->GetMean(2) + 10);
  EXPECT_EQ(means.front()->GetBinContent(0), 0);
}
