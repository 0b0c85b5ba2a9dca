// The checks on real histograms: settings read and refused, limits judged, per-channel tests on
// what came in since their last judgement, states latched for the run, the table's last line;
// the archive's names (the trigger classes' rate histograms also after widening) and retention.

#include "dataquality/Archive.h"
#include "dataquality/Checks.h"

#include "cetlib_except/exception.h"
#include "fhiclcpp/ParameterSet.h"
#include "test/common/TestFolders.h"

#include <gtest/gtest.h>

#include <TCanvas.h>
#include <TH1F.h>
#include <TH2F.h>
#include <TROOT.h>
#include <TRandom3.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

namespace fs = std::filesystem;
using namespace trevan::dataquality;

namespace {

  std::vector<CheckConfig> checks(std::string const& fhicl)
  {
    return read_checks(fhicl::ParameterSet::make(fhicl));
  }

  // Histograms by canvas and name, for the evaluator.
  struct Fixed : Source
  {
    std::map<std::string, TH1*> by_name;
    TH1 const* find(std::string const&, std::string const& name) const override
    {
      auto it = by_name.find(name);
      return it == by_name.end() ? nullptr : it->second;
    }
    std::vector<TH1 const*> histograms(std::string const&) const override
    {
      std::vector<TH1 const*> out;
      for (auto const& [n, h] : by_name)
        out.push_back(h);
      return out;
    }
  };

  // Baseline spreads of 40 channels: n events at 1.6 ADC counts, channel `odd` at `value`.
  void fill_spread(TH2F& h, int n, int odd = -1, double value = 0)
  {
    for (int e = 0; e < n; ++e)
      for (int ch = 0; ch < 40; ++ch)
        h.Fill(ch, ch == odd ? value : 1.6);
  }

} // namespace

TEST(DataQualityChecks, JudgesValuesAgainstTheirLimits)
{
  auto const c = checks(R"(
    low: { test: dead canvas: "c" histogram: "h" warning: 0.5 error: 0.2 }
    high: { test: noisy canvas: "c" histogram: "h" warning: 2.2 }
    range: { test: mean canvas: "c" histogram: "h" warning: [ 3, 30 ] error: [ 1, 45 ] }
  )");
  ASSERT_EQ(c.size(), 3u);
  struct Case
  {
    std::size_t check;
    double value;
    State state;
    char const* limit;
  };
  Case const cases[] = {
    { 0, 0.9, State::ok, "min 0.5" },       { 0, 0.4, State::warning, "min 0.5" },
    { 0, 0.1, State::error, "min 0.2" },    { 1, 2.0, State::ok, "max 2.2" },
    { 1, 9.0, State::warning, "max 2.2" },  { 2, 15, State::ok, "3..30" },
    { 2, 2, State::warning, "3..30" },      { 2, 50, State::error, "1..45" },
    { 2, NAN, State::not_enough_data, "" },
  };
  for (auto const& k : cases) {
    std::string limit;
    EXPECT_EQ(judge(c[k.check], k.value, limit), k.state) << k.check << " " << k.value;
    EXPECT_EQ(limit, k.limit) << k.check << " " << k.value;
  }
}

TEST(DataQualityChecks, RefusesSettingsNamingThem)
{
  struct Case
  {
    char const* fhicl;
    char const* message;
  };
  Case const cases[] = {
    { "a: { canvas: c histogram: h }", "checks.a.test is missing" },
    { "a: { test: mean canvas: c warning: [0, 1] }", "checks.a.histogram must name" },
    { "a: { test: mean canvas: c histogram: h }", "a mean check needs a range" },
    { "a: { test: mean canvas: c histogram: h warning: [2, 1] }",
      "checks.a.warning must be a range [low, high]" },
    { "a: { test: dead canvas: c histogram: h warning: 0.2 error: 0.5 }",
      "checks.a.error 0.5 contradicts checks.a.warning 0.2" },
    { "a: { test: dead canvas: c histogram: h error: 0.2 channels: [ 0, 40 ] }",
      "checks.a.channels must be [first, last]" },
    { "a: { test: live_time canvas: c warning: 0.9 }",
      "checks.a.canvas is not a setting of a live_time check" },
    { "a: 3", "checks.a must be a table" },
  };
  for (auto const& c : cases) {
    try {
      checks(c.fhicl);
      ADD_FAILURE() << c.fhicl << ": accepted";
    } catch (cet::exception const& e) {
      EXPECT_EQ(e.category(), "DataQuality");
      EXPECT_NE(e.explain_self().find(c.message), std::string::npos)
        << c.fhicl << ": " << e.explain_self();
    }
  }
}

// A channel that turns noisy late in a long run is seen at the next judgement: the test looks
// at what came in since the last one, not at the whole run.
TEST(DataQualityChecks, PerChannelTestsJudgeWhatCameInSinceTheLastJudgement)
{
  auto const c = checks(R"(
    noisy: { test: noisy canvas: c histogram: sigma min_entries: 20 warning: 2.2 error: 2.8 }
    hot: { test: hot canvas: c histogram: sigma above: 2.5 min_entries: 20 error: 0.15 }
    dead: { test: dead canvas: c histogram: sigma min_entries: 20 error: 0.2 }
  )");
  TH2F sigma{ "sigma", "", 40, 0, 40, 1024, 0, 3 };
  sigma.SetDirectory(nullptr);
  Fixed live;
  live.by_name["sigma"] = &sigma;
  Evaluator ev{ c };
  RunStatus status{ c };
  status.start(7);

  fill_spread(sigma, 10);
  EXPECT_EQ(ev.evaluate(0, live, nullptr).state, State::not_enough_data);
  fill_spread(sigma, 1000);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(ev.evaluate(i, live, nullptr).state, State::ok) << i;

  // 30 events with channel 7 at 6 ADC counts (above the axis: the overflow counts as large).
  fill_spread(sigma, 30, 7, 6.0);
  auto const noisy = ev.evaluate(0, live, nullptr);
  EXPECT_EQ(noisy.state, State::error);
  EXPECT_EQ(noisy.channel, 7);
  EXPECT_EQ(noisy.detail, "channel 7");
  auto const hot = ev.evaluate(1, live, nullptr);
  EXPECT_EQ(hot.channel, 7);
  EXPECT_DOUBLE_EQ(hot.value, 1.0);
  EXPECT_EQ(ev.evaluate(2, live, nullptr).state, State::ok);
  auto const escalations = status.update(0, noisy, 1040);
  ASSERT_EQ(escalations.size(), 1u);
  EXPECT_EQ(escalations[0].channel, 7);
  EXPECT_EQ(escalations[0].state, State::error);
  EXPECT_EQ(escalations[0].limit, "max 2.8");

  // Channel 7 quiet again and channel 3 gone (no entries): the noisy check stays latched, the
  // dead check names channel 3.
  for (int e = 0; e < 30; ++e)
    for (int ch = 0; ch < 40; ++ch)
      if (ch != 3) sigma.Fill(ch, 1.6);
  auto const healed = ev.evaluate(0, live, nullptr);
  EXPECT_EQ(healed.state, State::ok);
  EXPECT_TRUE(status.update(0, healed, 1070).empty());
  auto const dead = ev.evaluate(2, live, nullptr);
  EXPECT_EQ(dead.state, State::error);
  EXPECT_EQ(dead.channel, 3);
  status.update(2, dead, 1070);
  EXPECT_EQ(status.entries()[0].latched, State::error);
  EXPECT_EQ(status.entries()[0].first_seen_events, 1040u);
  EXPECT_EQ(status.errors(), 2);

  std::string const table = format_table(status, "");
  EXPECT_NE(table.find("noisy  ERROR"), std::string::npos) << table;
  EXPECT_EQ(table.substr(table.rfind("DataQuality: run")),
            "DataQuality: run 7: 3 checks, 0 warnings, 2 errors\n");
  status.start(8);
  EXPECT_EQ(status.errors(), 0);
}

TEST(DataQualityChecks, ReferenceComparisonsAndRates)
{
  auto const c = checks(R"(
    ks: { test: kolmogorov canvas: c histogram: q min_entries: 500 warning: 1e-4 error: 1e-7 }
    chi2: { test: chi2 canvas: c histogram: q min_entries: 500 error: 1e-7 }
    shift: { test: baseline_shift canvas: c histogram: mean min_entries: 5 error: 10 }
    rate: { test: rate canvas: c histogram: tpc warning: [ 3.5, 6.5 ] }
  )");
  TH1F q{ "q", "", 100, 0, 100 }, ref_q{ "q", "", 100, 0, 100 }, moved{ "q", "", 100, 0, 100 };
  TH2F mean{ "mean", "", 40, 0, 40, 4096, 0, 4096 },
    ref_mean{ "mean", "", 40, 0, 40, 4096, 0, 4096 };
  TH1F tpc{ "tpc", "", 20, 0, 600 }, laser{ "laser", "", 20, 0, 600 };
  for (TH1* h : std::initializer_list<TH1*>{ &q, &ref_q, &moved, &mean, &ref_mean, &tpc, &laser })
    h->SetDirectory(nullptr);
  TRandom3 random{ 17 };
  for (int i = 0; i < 5000; ++i) {
    q.Fill(random.Gaus(50, 10));
    ref_q.Fill(random.Gaus(50, 10));
    moved.Fill(random.Gaus(54, 10));
  }
  for (int e = 0; e < 10; ++e)
    for (int ch = 0; ch < 40; ++ch) {
      mean.Fill(ch, 3800 + ch + (ch == 3 ? 25 : 0));
      ref_mean.Fill(ch, 3800 + ch);
    }
  Fixed live, reference;
  live.by_name = { { "q", &q }, { "mean", &mean }, { "tpc", &tpc }, { "laser", &laser } };
  reference.by_name = { { "q", &ref_q }, { "mean", &ref_mean } };
  Evaluator ev{ c };
  EXPECT_EQ(ev.evaluate(0, live, &reference).state, State::ok);
  EXPECT_EQ(ev.evaluate(1, live, &reference).state, State::ok);
  EXPECT_EQ(ev.evaluate(0, live, nullptr).detail, "no reference");
  auto const shift = ev.evaluate(2, live, &reference);
  EXPECT_EQ(shift.state, State::error);
  EXPECT_EQ(shift.channel, 3);
  EXPECT_NEAR(shift.value, 25, 1.5);
  live.by_name["q"] = &moved;
  EXPECT_EQ(ev.evaluate(0, live, &reference).state, State::error);
  EXPECT_EQ(ev.evaluate(1, live, &reference).state, State::error);

  // The rate of the latest full bin: the clock is the latest bin any class reached.
  tpc.SetBinContent(1, 5);
  EXPECT_EQ(ev.evaluate(3, live, nullptr).state, State::not_enough_data);
  laser.SetBinContent(3, 1); // 60 s on: bin 2 is full, and the tpc class had nothing in it
  auto const rate = ev.evaluate(3, live, nullptr);
  EXPECT_EQ(rate.state, State::warning);
  EXPECT_EQ(rate.value, 0);
}

// The trigger monitor's seven rate histograms share one name; the archive tells them apart by
// colour (and drawing order), before and after the monitor widened them.
TEST(DataQualityArchive, NamesRatesByClassAndReadsBack)
{
  auto const dir = trevan::test::test_folder("trevan-dq-archive");
  gROOT->SetBatch(kTRUE);
  struct Rate
  {
    char const* cls;
    int colour;
  };
  // Drawing order at the run's start, then once widened (ascending class).
  std::vector<Rate> const start = { { "tpc", 1 },     { "tpc_high", 2 }, { "tpc_low", 1 },
                                    { "pulser", 4 },  { "random", 5 },   { "laser", 6 },
                                    { "external", 7 } };
  std::vector<Rate> const widened = { { "tpc_high", 2 }, { "laser", 6 },  { "external", 7 },
                                      { "pulser", 4 },   { "random", 5 }, { "tpc_low", 3 },
                                      { "tpc", 1 } };
  // A monitor that drew tpc_low in tpc's black: told apart by the drawing order.
  std::vector<Rate> const black_start = [&] {
    auto v = start;
    v[2].colour = 1;
    return v;
  }();
  std::vector<Rate> const black_widened = [&] {
    auto v = widened;
    v[5].colour = 1;
    return v;
  }();
  // The trigger monitor's own shades, at the start and widened.
  auto const shaded = [](std::vector<Rate> v) {
    for (auto& r : v)
      r.colour = std::string{ r.cls } == "tpc_low"    ? 418
                 : std::string{ r.cls } == "random"   ? 807
                 : std::string{ r.cls } == "laser"    ? 617
                 : std::string{ r.cls } == "external" ? 434
                                                      : r.colour;
    return v;
  };
  auto const shaded_start = shaded(start), shaded_widened = shaded(widened);
  for (auto const* order :
       { &start, &widened, &black_start, &black_widened, &shaded_start, &shaded_widened }) {
    auto canvas = std::make_unique<TCanvas>("TriggerRate", "", 1);
    canvas->Divide(1, 2);
    canvas->cd(1);
    std::vector<std::unique_ptr<TH1F>> hists;
    for (std::size_t i = 0; i < order->size(); ++i) {
      hists.push_back(std::make_unique<TH1F>("TriggerRate", "online sample rate", 20, 0, 600));
      hists.back()->SetDirectory(nullptr);
      hists.back()->SetLineColor((*order)[i].colour);
      hists.back()->SetBinContent(1, static_cast<double>(i + 1)); // tells them apart
      hists.back()->Draw(i ? "SAME" : "");
    }
    canvas->cd(2);
    TH1F channels{ "Channels", "", 40, -0.5, 39.5 };
    channels.SetDirectory(nullptr);
    channels.Draw();
    write_archive(dir, 42);
    auto const a = Archive::read(dir / "run42/monitors.root", "the archive");
    EXPECT_EQ(a.run(), 42u);
    for (std::size_t i = 0; i < order->size(); ++i) {
      auto const* h = a.find("TriggerRate", std::string{ "TriggerRate_" } + (*order)[i].cls);
      ASSERT_NE(h, nullptr) << (*order)[i].cls;
      EXPECT_EQ(h->GetBinContent(1), static_cast<double>(i + 1)) << (*order)[i].cls;
    }
    EXPECT_NE(a.find("TriggerRate", "Channels"), nullptr);
    canvas.reset();
  }
  // Nothing half-written is left in the folder.
  for (auto const& f : fs::directory_iterator{ dir / "run42" })
    EXPECT_EQ(f.path().filename(), "monitors.root");
}

TEST(DataQualityArchive, RetentionKeepsTheNewestRunsAndTheReference)
{
  auto const dir = trevan::test::test_folder("trevan-dq-retention");
  for (int run : { 5, 7, 9, 11, 13 }) {
    fs::create_directories(run_folder(dir, run));
    std::ofstream{ run_folder(dir, run) / "monitors.root" } << std::string(1000, 'x');
  }
  fs::create_directories(dir / "notes"); // not a run folder: left alone
  auto removed = apply_retention(dir, 3, 0, { 5 });
  EXPECT_EQ(removed.size(), 2u);
  for (int run : { 5, 11, 13 })
    EXPECT_TRUE(fs::exists(run_folder(dir, run))) << run;
  EXPECT_FALSE(fs::exists(run_folder(dir, 7)));
  EXPECT_TRUE(fs::exists(dir / "notes"));
  removed = apply_retention(dir, 0, 2500, { 5 });
  EXPECT_EQ(removed.size(), 1u);
  EXPECT_FALSE(fs::exists(run_folder(dir, 11)));
  EXPECT_THROW(Archive::read(dir / "notes", "reference.file"), cet::exception);
}
