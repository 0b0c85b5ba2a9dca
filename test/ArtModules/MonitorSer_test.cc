// MonitorSer without windows (ROOT in batch): the model functions, the configuration checks,
// the per-event charges and bookings on hand-made fragments, and the end of run on both
// conditions-database back ends: the printed table, Ser<run>.root and the vantor.ser row, the
// fit held against the simulator's truth, and the cases that must leave no file and no row.

#include "MonitorLiveTimeJob.h"
#include "RawFragments.h"
#include "test/common/JobRunner.h"

#include "ArtModules/SerModel.hh"
#include "Data/V1495Fragment.hh"
#include "quellarcore/ArtServices/zorvdb_spool.h"
#include "sim/EventGenerator.h"

#include <TCanvas.h>
#include <TF1.h>
#include <TFile.h>
#include <TH1F.h>
#include <TList.h>
#include <TROOT.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace trevan::test;
using namespace trevan::test::livetime;
namespace model = zorv::ser_model;

namespace {

  constexpr char const* category = "MonitorSer";

  // One event's collections; a missing optional is a missing collection.
  struct SerEvent
  {
    std::optional<Fragments> trigger;
    std::optional<Fragments> digitizers;
  };

  // Drives one run through the module as the runtime does (service signals around the
  // transitions), capturing standard output and the log.
  Printed run_ser(art::ModuleBase& m, art::RunNumber_t run, std::vector<SerEvent> const& events,
                  bool end = true)
  {
    return drive_run(
      { &m }, run, events.size(),
      [&](art::EventPrincipal& ep, std::size_t i) {
        auto const& e = events[i];
        if (e.trigger) ep.put(std::make_unique<Fragments>(*e.trigger), "daq", "V1495", "DAQ");
        if (e.digitizers) ep.put(std::make_unique<Fragments>(*e.digitizers), "daq", "V1720", "DAQ");
      },
      [](art::EventPrincipal const&) {}, end);
  }

  // A trigger record of a class with the channels of the pattern in the trigger.
  artdaq::Fragment trigger(unsigned type, std::uint64_t pattern = 0)
  {
    std::vector<std::uint32_t> words(13, 0);
    words[1] = (type & 0xFu) << 12;
    // Trigger pattern: channels 0-31 in word 6, 32-39 in the low bits of word 7.
    words[6] = static_cast<std::uint32_t>(pattern);
    words[7] = static_cast<std::uint32_t>(pattern >> 32) & 0xFFu;
    return zorv::sim::pack_words(words);
  }

  // 100 samples at 3800 with post_trigger 50 (trigger at sample 50); with start_us 0.04 and
  // stop_us 0.08 at 250 MHz the charge window is [60, 70), the baseline windows [50, 60) and
  // [70, 80). `dip` is taken off every sample of the charge window.
  std::vector<std::uint16_t> samples(int dip, int before = 3800, int after = 3800)
  {
    std::vector<std::uint16_t> s(100, 3800);
    for (int i = 50; i < 60; ++i)
      s[i] = static_cast<std::uint16_t>(before);
    for (int i = 60; i < 70; ++i)
      s[i] = static_cast<std::uint16_t>(3800 - dip);
    for (int i = 70; i < 80; ++i)
      s[i] = static_cast<std::uint16_t>(after);
    return s;
  }

  BoardSettings board(unsigned id, bool metadata = true)
  {
    return {
      .board_id = id, .sample_rate_MHz = 250, .post_trigger = 50, .with_metadata = metadata
    };
  }

  constexpr char const* window = "start_us: 0.04 stop_us: 0.08 ";

  TObject* find_in_canvases(std::string const& name)
  {
    for (auto* c : *gROOT->GetListOfCanvases()) {
      auto* canvas = static_cast<TCanvas*>(c);
      if (auto* o = canvas->GetListOfPrimitives()->FindObject(name.c_str())) return o;
      for (auto* p : *canvas->GetListOfPrimitives())
        if (auto* pad = dynamic_cast<TPad*>(p))
          if (auto* o = pad->GetListOfPrimitives()->FindObject(name.c_str())) return o;
    }
    return nullptr;
  }
  TH1F* hist(std::string const& name)
  {
    return dynamic_cast<TH1F*>(find_in_canvases(name));
  }

  // ROOT without a display, and each test in a folder of its own (the module writes there).
  class SerTest : public ::testing::Test
  {
  protected:
    static void SetUpTestSuite() { gROOT->SetBatch(true); }
    void SetUp() override
    {
      dir_ = fresh_dir("trevan-ser");
      old_ = std::filesystem::current_path();
      std::filesystem::current_path(dir_);
    }
    void TearDown() override { std::filesystem::current_path(old_); }
    std::filesystem::path dir_, old_;
  };

} // namespace

// ---- the model -------------------------------------------------------------------------------

TEST(SerModel, FunctionValues)
{
  // A reference in double precision for a point inside the domain.
  auto reference = [](double q, std::vector<double> const& p) {
    double const x = -q;
    auto g = [](double x, double m, double s) {
      return std::exp(-0.5 * (x - m) * (x - m) / (s * s)) / std::sqrt(2 * M_PI) / s;
    };
    auto pois = [](double l, int n) { return std::exp(-l) * std::pow(l, n) / std::tgamma(n + 1); };
    double spe = 0;
    for (int n = 1; n <= 9; ++n)
      spe += pois(p[0], n) * g(x, n * p[3], std::sqrt(p[2] * p[2] + n * p[4] * p[4]));
    double const t = p[5], s = p[2];
    double const expo = std::exp((s * s - 2 * x * t) / 2 / t / t) * 0.5 *
                        (std::erf((x * t / s - s) / std::sqrt(2.0) / t) + 1);
    return (g(x, 0, p[2]) * pois(p[0], 0) + spe + p[6] * expo) * p[1];
  };

  std::vector<double> const good{ 0.2, 1000, 10, 80, 24, 20, 0.01 };
  auto with = [&good](int i, double v) {
    auto p = good;
    p[i] = v;
    return p;
  };
  struct Case
  {
    char const* what;
    double q;
    std::vector<double> p;
    double expected; // NaN: compare with the reference
  };
  double const nan = std::numeric_limits<double>::quiet_NaN();
  Case const cases[] = {
    { "pedestal", 0, good, nan },
    { "one photoelectron", -80, good, nan },
    { "two photoelectrons", -165, good, nan },
    { "exponential side", -15, good, nan },
    { "lambda at its lower limit 0", -80, with(0, 0), -1000 },
    { "normalization 0", -80, with(1, 0), -1000 },
    { "pedestal width negative", -80, with(2, -1), -1000 },
    { "spe_mean 0", -80, with(3, 0), -1000 },
    { "spe_sigma 0", -80, with(4, 0), -1000 },
    { "tau 0", -80, with(5, 0), -1000 },
    { "exp_prob 0", -80, with(6, 0), -1000 },
    { "spe_sigma = 0.6 spe_mean", -80, with(4, 48), -1000 },
    { "spe_sigma = 0.5 spe_mean is allowed", -80, with(4, 40), nan },
    { "tau = 0.6 spe_mean", -80, with(5, 48), -1000 },
    { "far tail: the sum underflows to 0", 5000, good, -100 },
    { "far on the signal side: 0 as well", -100000, good, -100 },
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    double x[1] = { c.q };
    auto p = c.p;
    double const got = model::f_(x, p.data());
    if (std::isnan(c.expected))
      EXPECT_NEAR(got, reference(c.q, c.p), 1e-5 * std::abs(reference(c.q, c.p)));
    else
      EXPECT_EQ(got, c.expected);
  }
}

TEST(SerModel, Helpers)
{
  EXPECT_FLOAT_EQ(model::g_(0, 0, 1), 1 / 2.5066283f);
  EXPECT_FLOAT_EQ(model::g_(3, 1, 2), std::exp(-0.5f) / 2.5066283f / 2);
  EXPECT_FLOAT_EQ(model::p_(0.5f, 0), std::exp(-0.5f));
  EXPECT_FLOAT_EQ(model::p_(2, 3), std::exp(-2.f) * 8 / 6);
  // Far on the exponential's side the smeared exponential is the bare one (times its t).
  EXPECT_NEAR(model::e_(100, 20, 1), std::exp((1 - 2 * 100 * 20) / 2.0 / 20 / 20), 1e-6);
  EXPECT_NEAR(model::e_(-50, 20, 5), 0, 1e-6);
}

// ---- construction ----------------------------------------------------------------------------

TEST_F(SerTest, ConfigurationErrorsNameTheParameter)
{
  struct Case
  {
    std::string fhicl;
    std::string message; // empty: construction succeeds
  };
  Case const cases[] = {
    { std::string{ window } + "prescale: 0", "prescale" },
    { std::string{ window } + "prescale: -5", "prescale" },
    { std::string{ window } + "prescale: 1", "" },
    { std::string{ window } + "range: [ -100 ]", "range" },
    { std::string{ window } + "range: [ -100, 20 ]", "" },
    { std::string{ window } + "range: [ 20, -100 ]", "range" },
    { std::string{ window } + "range: [ -100, 20, 0 ]", "range" },
    { "start_us: 0.08 stop_us: 0.04", "start_us" },
    { "start_us: 0.08 stop_us: 0.08", "start_us" },
    { std::string{ window } + "single_channel: 40", "single_channel" },
    { "stop_us: 0.08", "start_us" },
    { std::string{ window } + "fit_method: \"likelihood\"", "" },
    { std::string{ window } + "fit_method: \"poisson\"", "fit_method" },
    { std::string{ window } + "spe_mean_limits: [ 30, 150 ]", "" },
    { std::string{ window } + "spe_mean_limits: [ 30 ]", "spe_mean_limits" },
    { std::string{ window } + "spe_mean_limits: [ 0, 150 ]", "spe_mean_limits" },
    { std::string{ window } + "spe_mean_limits: [ 150, 30 ]", "spe_mean_limits" },
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.fhicl);
    if (c.message.empty()) {
      EXPECT_NO_THROW(make_module("MonitorSer", c.fhicl, "ser"));
      continue;
    }
    try {
      make_module("MonitorSer", c.fhicl, "ser");
      ADD_FAILURE() << "constructed";
    } catch (std::exception const& e) {
      EXPECT_NE(std::string{ e.what() }.find(c.message), std::string::npos) << e.what();
    }
  }
}

// ---- per event -------------------------------------------------------------------------------

TEST_F(SerTest, ChargesAndBookings)
{
  auto m = make_module("MonitorSer", std::string{ window } + "range: [ -200, 20, 110 ]", "ser");
  std::uint64_t const pattern = 1u << 0 | 1u << 9;
  auto const laser = zorv::V1495Fragment::laser;
  auto const printed =
    run_ser(*m, 7001,
            {
              // Board 0: channel 0 with 10 counts off 10 samples, channel 2 flat; board 1: channel
              // 1 (logical 9) with baselines 2 above and 4 below the level on either side.
              { Fragments{ trigger(laser, pattern) },
                Fragments{ digitizer_fragment({ { 0, samples(10) }, { 2, samples(0) } }, board(0)),
                           digitizer_fragment({ { 1, samples(5, 3802, 3796) } }, board(1)) } },
              // No trigger collection, an empty one, two fragments: the event is skipped.
              { std::nullopt, Fragments{ digitizer_fragment({ { 0, samples(10) } }, board(0)) } },
              { Fragments{}, Fragments{ digitizer_fragment({ { 0, samples(10) } }, board(0)) } },
              { Fragments{ trigger(laser), trigger(laser) },
                Fragments{ digitizer_fragment({ { 0, samples(10) } }, board(0)) } },
              // No metadata: that board is skipped; a board id of 5 (logical 40-47) contributes
              // nothing; the others still count.
              { Fragments{ trigger(laser) },
                Fragments{ digitizer_fragment({ { 0, samples(3) } }, board(0, false)),
                           digitizer_fragment({ { 0, samples(3) } }, board(5)),
                           digitizer_fragment({ { 0, samples(4) } }, board(4)) } },
              // A trigger without digitizer data: occupancy and multiplicity only.
              { Fragments{ trigger(laser, 1u << 3) }, std::nullopt },
            },
            false);
  EXPECT_EQ(printed.log_texts(category),
            (std::vector<std::string>{ "0 fragment for V1495", "2 fragment for V1495" }));

  ASSERT_NE(hist("Ser0_V1720"), nullptr);
  EXPECT_EQ(hist("Ser0_V1720")->GetNbinsX(), 110);
  EXPECT_EQ(hist("Ser0_V1720")->GetEntries(), 1);
  EXPECT_DOUBLE_EQ(hist("Ser0_V1720")->GetMean(), -100);
  EXPECT_EQ(hist("CutSer0_V1720")->GetEntries(), 1);
  EXPECT_DOUBLE_EQ(hist("Ser2_V1720")->GetMean(), 0);
  EXPECT_EQ(hist("CutSer2_V1720")->GetEntries(), 0);
  // Baseline (10 x 3802 + 10 x 3796) / 2 = 37990; charge 10 x 3795 - 37990 = -40.
  EXPECT_DOUBLE_EQ(hist("Ser9_V1720")->GetMean(), -40);
  EXPECT_EQ(hist("CutSer9_V1720")->GetEntries(), 1);
  EXPECT_DOUBLE_EQ(hist("Ser32_V1720")->GetMean(), -40);
  EXPECT_EQ(hist("Ser39_V1720")->GetEntries(), 0);

  auto* occupancy = hist("occupancy");
  ASSERT_NE(occupancy, nullptr);
  EXPECT_EQ(occupancy->GetBinContent(42), 3); // the three events with one trigger fragment
  EXPECT_EQ(occupancy->GetBinContent(1), 1);  // channel 0
  EXPECT_EQ(occupancy->GetBinContent(10), 1); // channel 9
  EXPECT_EQ(occupancy->GetBinContent(4), 1);  // channel 3
  auto* multiplicity = hist("multiplicity_");
  EXPECT_EQ(multiplicity->GetEntries(), 3);
  EXPECT_EQ(multiplicity->GetBinContent(3), 1); // two channels
  EXPECT_EQ(multiplicity->GetBinContent(1), 1); // none
}

TEST_F(SerTest, LaserOnlyIgnoresOtherTriggersCompletely)
{
  auto m = make_module("MonitorSer", std::string{ window } + "laser_only: true", "ser");
  run_ser(*m, 7002,
          { { Fragments{ trigger(zorv::V1495Fragment::tpc, 1) },
              Fragments{ digitizer_fragment({ { 0, samples(10) } }, board(0)) } } },
          false);
  EXPECT_EQ(hist("occupancy")->GetEntries(), 0);
  EXPECT_EQ(hist("multiplicity_")->GetEntries(), 0);
  EXPECT_EQ(hist("Ser0_V1720")->GetEntries(), 0);
}

// Windows reaching outside a board's samples skip the board's channels, never reading past
// them, with one error line per run.
TEST_F(SerTest, WindowsOutsideTheSamplesSkipTheBoardOncePerRunLogged)
{
  struct Case
  {
    char const* what;
    std::string fhicl;
    BoardSettings settings;
  };
  Case const cases[] = {
    { "after-window past the end", "start_us: 0.1 stop_us: 0.2", board(0) },
    { "before-window ahead of the first sample", "start_us: -0.2 stop_us: 0.1", board(0) },
    { "post_trigger above 100 %", std::string{ window }, { .post_trigger = 101 } },
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = make_module("MonitorSer", c.fhicl, "ser");
    SerEvent const e{ Fragments{ trigger(zorv::V1495Fragment::laser) },
                      Fragments{
                        digitizer_fragment({ { 0, samples(10) }, { 1, samples(5) } }, c.settings),
                        digitizer_fragment({ { 0, samples(10) } }, board(1)) } };
    for (art::RunNumber_t run : { 7010, 7011 }) {
      auto const printed = run_ser(*m, run, { e, e, e }, false);
      ASSERT_EQ(printed.log_texts(category).size(), 1u);
      EXPECT_NE(printed.log_texts(category)[0].find("logged once per run"), std::string::npos);
      EXPECT_EQ(hist("Ser0_V1720")->GetEntries(), 0);
      EXPECT_EQ(hist("Ser1_V1720")->GetEntries(), 0);
    }
  }
}

TEST_F(SerTest, BinningAndSingleChannel)
{
  {
    auto m = make_module("MonitorSer", std::string{ window } + "range: [ -200, 20 ]", "ser");
    run_ser(*m, 7020, {}, false);
    EXPECT_EQ(hist("Ser0_V1720")->GetNbinsX(), 200);
    EXPECT_DOUBLE_EQ(hist("Ser0_V1720")->GetXaxis()->GetXmin(), -200);
  }
  {
    // Without a range: +-50 in 200 bins, widened by charges beyond it.
    auto m = make_module("MonitorSer", window, "ser");
    run_ser(*m, 7021,
            { { Fragments{ trigger(zorv::V1495Fragment::laser) },
                Fragments{ digitizer_fragment({ { 0, samples(12) } }, board(0)) } } },
            false);
    auto* h = hist("Ser0_V1720");
    EXPECT_EQ(h->GetNbinsX(), 200);
    EXPECT_LT(h->GetXaxis()->GetXmin(), -120);
    EXPECT_EQ(h->GetBinContent(0), 0) << "the charge went to the underflow";
    EXPECT_STREQ(h->GetTitle(), "Title 0");
  }
  {
    auto m = make_module("MonitorSer", std::string{ window } + "single_channel: 5", "ser");
    run_ser(
      *m, 7022,
      { { Fragments{ trigger(zorv::V1495Fragment::laser, 1u << 5) },
          Fragments{ digitizer_fragment({ { 5, samples(10) }, { 4, samples(10) } }, board(0)) } } },
      false);
    EXPECT_NE(gROOT->GetListOfCanvases()->FindObject("ch0V1720"), nullptr);
    EXPECT_EQ(gROOT->GetListOfCanvases()->FindObject("ch1V1720"), nullptr);
    EXPECT_EQ(gROOT->GetListOfCanvases()->FindObject("laser occupancy V1720"), nullptr);
    EXPECT_EQ(hist("Ser5_V1720")->GetEntries(), 1);
    EXPECT_EQ(hist("CutSer5_V1720")->GetEntries(), 1);
    EXPECT_EQ(hist("Ser4_V1720"), nullptr);
  }
}

// ---- end of run ------------------------------------------------------------------------------

namespace {

  // A short simulated laser run, generated once for all back ends: short records, so that it
  // is quick, with the laser light and the windows of fcl/ser.fcl, and the simulator's
  // low-charge component of laser pulses. 4000 events at an occupancy near 0.2: with 2500 the
  // fit's scatter (a few per cent in the mean, over 20 % in the width on some channels) put
  // channel 3 outside the limits.
  struct LaserRun
  {
    std::vector<SerEvent> events;
    std::vector<float> spe_mean, spe_sigma;
  };
  LaserRun const& laser_run()
  {
    static LaserRun const run = [] {
      zorv::sim::GeneratorConfig c;
      c.seed = 6001;
      c.trigger_mix.fill(0);
      c.trigger_mix[zorv::V1495Fragment::laser] = 1;
      c.record_length = 400;
      c.laser_mean_pe = 0.25;
      zorv::sim::EventGenerator gen{ c };
      LaserRun r;
      for (std::uint32_t e = 1; e <= 4000; ++e) {
        auto ev = gen.generate(6000, 0, e);
        r.events.push_back({ std::move(ev.trigger), std::move(ev.digitizers) });
      }
      r.spe_mean = gen.spe_mean();
      r.spe_sigma = gen.spe_sigma();
      return r;
    }();
    return run;
  }

  constexpr char const* ser_config =
    "start_us: 0.16 stop_us: 0.24 laser_only: true range: [ -600, 50, 130 ] offline: true";

  std::vector<std::string> split(std::string const& s, char by)
  {
    std::vector<std::string> parts;
    std::istringstream in{ s };
    for (std::string part; std::getline(in, part, by);)
      parts.push_back(part);
    return parts;
  }

  std::string three_digits(double v)
  {
    std::ostringstream os;
    os.precision(3);
    os << v;
    return os.str();
  }

  class SerEndOfRun
    : public SerTest
    , public ::testing::WithParamInterface<Backend>
  {
  protected:
    void SetUp() override
    {
      SerTest::SetUp();
      db_ = std::make_unique<ConditionsDb>(GetParam());
    }
    void TearDown() override
    {
      db_.reset();
      SerTest::TearDown();
    }
    std::size_t ser_entries() { return db_->entries("vantor.ser"); }
    std::unique_ptr<ConditionsDb> db_;
  };

  char const* const columns[] = { "lambda",    "normalization", "baseline", "spe_mean",
                                  "spe_sigma", "tau",           "exp_prob" };

} // namespace

TEST_P(SerEndOfRun, TableFileAndRowOfASimulatedLaserRun)
{
  auto const& run = laser_run();
  auto m = make_module("MonitorSer", ser_config, "ser");
  auto const printed = run_ser(*m, 6000, run.events);
  EXPECT_TRUE(printed.log_texts(category).empty());

  // The table: a title, the column names, one line per channel.
  auto const lines = split(printed.out, '\n');
  ASSERT_EQ(lines.size(), 42u) << printed.out;
  EXPECT_EQ(lines[0], "FIT RESULTS: ");
  EXPECT_EQ(lines[1], "ch chi2 lambda N sb mspe sspe tau Pexp");

  // The row: one entry for the run, all 40 channels, the texts the table printed.
  EXPECT_EQ(ser_entries(), 2u); // the seed row and this one
  auto const row = db_->service().run(6000, "vantor.ser", "");
  ASSERT_TRUE(row.check_cell("version", 0));
  EXPECT_EQ(row.get<std::string>("version", 0), "MonitorSer");
  EXPECT_EQ(row.get<long>("run", 0), 6000);
  EXPECT_EQ(row.get<double>("events", 0), 4000);
  EXPECT_DOUBLE_EQ(row.get<double>("bin_width", 0), 5);
  for (int k = 0; k < 40; ++k) {
    SCOPED_TRACE("channel " + std::to_string(k));
    auto const fields = split(lines[k + 2], ' ');
    ASSERT_EQ(fields.size(), 9u) << lines[k + 2];
    EXPECT_EQ(fields[0], std::to_string(k));
    EXPECT_NEAR(row.get<float>("chi2", 0, k), std::stof(fields[1]), 1e-5 * std::stof(fields[1]));
    for (int i = 0; i < 7; ++i) {
      ASSERT_EQ(row.cell_elements(columns[i], 0), 40u);
      // The database keeps the number the three-digit text stands for.
      EXPECT_EQ(three_digits(std::stod(fields[i + 2])), fields[i + 2]);
      EXPECT_EQ(row.get<float>(columns[i], 0, k), std::stof(fields[i + 2])) << columns[i];
    }
  }

  // Every fit accepted: the gains are the fitted means, flagged so.
  EXPECT_EQ(row.get<std::string>("fit_method", 0), "likelihood");
  for (int k = 0; k < 40; ++k) {
    SCOPED_TRACE("channel " + std::to_string(k));
    EXPECT_EQ(row.get<std::string>("gain_flag", 0, k), "fitted");
    EXPECT_EQ(row.get<float>("fit_spe_mean", 0, k), row.get<float>("spe_mean", 0, k));
  }

  // The fit against the truth, on a few channels: the mean within 5 %, the width within 20 %.
  for (int k : { 0, 1, 2, 3 }) {
    SCOPED_TRACE("channel " + std::to_string(k));
    double const mean = row.get<float>("spe_mean", 0, k);
    double const sigma = row.get<float>("spe_sigma", 0, k);
    EXPECT_NEAR(mean, run.spe_mean[k], 0.05 * run.spe_mean[k]);
    EXPECT_NEAR(sigma, run.spe_sigma[k], 0.20 * run.spe_sigma[k]);
  }

  // The file: normalised occupancy and multiplicity, and both unfitted spectra per channel.
  TFile file{ "Ser6000.root" };
  ASSERT_FALSE(file.IsZombie());
  auto* occupancy = file.Get<TH1F>("occupancy");
  auto* multiplicity = file.Get<TH1F>("multiplicity_");
  ASSERT_NE(occupancy, nullptr);
  ASSERT_NE(multiplicity, nullptr);
  EXPECT_EQ(occupancy->GetBinContent(42), 0);
  for (int bin = 1; bin <= 40; ++bin) {
    EXPECT_GE(occupancy->GetBinContent(bin), 0.1);
    EXPECT_LE(occupancy->GetBinContent(bin), 0.4);
  }
  EXPECT_NEAR(multiplicity->Integral(), 1, 1e-6);
  for (int k = 0; k < 40; ++k) {
    for (auto const& name :
         { "Ser" + std::to_string(k) + "_V1720", "CutSer" + std::to_string(k) + "_V1720" }) {
      auto* h = file.Get<TH1F>(name.c_str());
      ASSERT_NE(h, nullptr) << name;
      for (auto* f : *h->GetListOfFunctions())
        EXPECT_FALSE(f->InheritsFrom("TF1")) << name << " was written fitted";
    }
    auto* spectrum = file.Get<TH1F>(("Ser" + std::to_string(k) + "_V1720").c_str());
    EXPECT_EQ(spectrum->GetEntries(), 4000);
    // Beside it, the function fitted to it, with the parameters of the table.
    auto* fit = file.Get<TF1>(("fit_Ser" + std::to_string(k) + "_V1720").c_str());
    ASSERT_NE(fit, nullptr) << "no fit function for channel " << k;
    auto const fields = split(lines[k + 2], ' ');
    EXPECT_EQ(three_digits(fit->GetParameter(3)), fields[2 + 3]) << "channel " << k;
    EXPECT_GT(fit->Eval(spectrum->GetBinCenter(spectrum->GetMaximumBin())), 0);
  }
}

// Channels without signal get zeros; a fit without degrees of freedom stores an infinite
// chi2/NDF; both keep the gain of the entry before, flagged, in the table and the row; an empty
// run does not divide by zero.
TEST_P(SerEndOfRun, ChannelsWithoutSignalAndFitsWithoutDegreesOfFreedom)
{
  // The entry before: channel 0 at 55, channel 2 without a gain, the others at 70.
  std::array<float, 40> before;
  before.fill(70);
  before[0] = 55;
  before[2] = 0;
  db_->store_gains(7000, before);
  db_->enter_run(7030);

  // Channel 0: charges in exactly seven bins, as many as the model has parameters.
  std::vector<SerEvent> events;
  int const dips[] = { 0, 0, 0, 0, 0, 0, 0, 0, 3, 5, 7, 9, 10, 10, 12 };
  for (int dip : dips)
    events.push_back(
      { Fragments{ trigger(zorv::V1495Fragment::laser, 1) },
        Fragments{ digitizer_fragment({ { 0, samples(dip) }, { 1, samples(0) } }, board(0)) } });
  auto m = make_module("MonitorSer",
                       std::string{ window } + "range: [ -130, 20, 15 ] offline: true", "ser");
  auto const printed = run_ser(*m, 7030, events);
  m.reset();
  auto const lines = split(printed.out, '\n');
  ASSERT_EQ(lines.size(), 43u) << printed.out;
  EXPECT_EQ(lines[2 + 1], "1 0 0 0 0 0 0 0 0 carried 70 (carried-no-signal)");
  EXPECT_EQ(lines[2 + 2], "2 0 0 0 0 0 0 0 0 carried 0 (carried-no-signal)");
  EXPECT_EQ(lines[2 + 39], "39 0 0 0 0 0 0 0 0 carried 70 (carried-no-signal)");
  EXPECT_EQ(lines[42].rfind("gains carried over from the previous entry for channels 0 1 2 ", 0),
            0u)
    << lines[42];
  auto const row = db_->service().run(7030, "vantor.ser", "");
  EXPECT_EQ(row.get<float>("chi2", 0, 1), 0);
  EXPECT_EQ(row.get<float>("spe_mean", 0, 39), 70);
  EXPECT_EQ(row.get<float>("fit_spe_mean", 0, 39), 0);
  EXPECT_EQ(row.get<std::string>("gain_flag", 0, 39), "carried-no-signal");
  EXPECT_EQ(row.get<float>("spe_mean", 0, 2), 0);
  auto const first = split(lines[2], ' ');
  EXPECT_EQ(first[1], "inf");
  ASSERT_EQ(first.size(), 12u) << lines[2];
  EXPECT_EQ(first[9] + " " + first[10] + " " + first[11], "carried 55 (carried-no-fit)");
  EXPECT_EQ(row.get<float>("chi2", 0, 0), std::numeric_limits<float>::infinity());
  EXPECT_EQ(row.get<float>("spe_mean", 0, 0), 55);
  EXPECT_EQ(row.get<std::string>("gain_flag", 0, 0), "carried-no-fit");
  EXPECT_EQ(row.get<float>("fit_spe_mean", 0, 0), std::stof(first[5]));

  // A run without any event.
  auto empty = make_module("MonitorSer", std::string{ window } + "offline: true", "ser");
  run_ser(*empty, 7031, {});
  TFile file{ "Ser7031.root" };
  ASSERT_FALSE(file.IsZombie());
  auto* occupancy = file.Get<TH1F>("occupancy");
  ASSERT_NE(occupancy, nullptr);
  for (int bin = 0; bin <= 43; ++bin)
    EXPECT_EQ(occupancy->GetBinContent(bin), 0);
  EXPECT_EQ(db_->service().run(7031, "vantor.ser", "").get<double>("events", 0), 0);
}

TEST_P(SerEndOfRun, NoFileAndNoRowUnlessOfflineOnAllChannels)
{
  for (std::string const extra : { "offline: false", "", "offline: true single_channel: 0",
                                   "offline: true single_channel: 12" }) {
    SCOPED_TRACE(extra);
    auto m = make_module("MonitorSer", std::string{ window } + extra, "ser");
    auto const printed =
      run_ser(*m, 7040,
              { { Fragments{ trigger(zorv::V1495Fragment::laser) },
                  Fragments{ digitizer_fragment({ { 0, samples(10) } }, board(0)) } } });
    EXPECT_EQ(printed.out, "");
    EXPECT_FALSE(std::filesystem::exists("Ser7040.root"));
    EXPECT_EQ(ser_entries(), 1u); // the seed row
  }
}

// A table made before the gains' flags: a database the job may not change takes the row
// without them (said in the log); one it may set up gets the columns.
TEST_P(SerEndOfRun, TablesWithoutTheFlagsAreToleratedOrGetThem)
{
  for (char const* column : { "gain_flag", "fit_spe_mean", "fit_method" })
    db_->drop_column("vantor.ser", column);
  auto reopen = [&](bool create) {
    auto ps = db_->settings();
    ps.put_or_replace("create", create);
    auto& registry = art::ServiceRegistry::instance();
    registry.reset();
    registry.create("DBInterface", ps);
  };
  std::vector<SerEvent> const events{
    { Fragments{ trigger(zorv::V1495Fragment::laser) },
      Fragments{ digitizer_fragment({ { 0, samples(10) } }, board(0)) } }
  };

  reopen(false);
  db_->enter_run(7060);
  auto m = make_module("MonitorSer", std::string{ window } + "offline: true", "ser");
  auto const printed = run_ser(*m, 7060, events);
  auto const log = printed.log_texts(category);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("no gain_flag and fit_spe_mean columns"), std::string::npos) << log[0];
  auto const old_row = db_->service().run(7060, "vantor.ser", "");
  EXPECT_EQ(old_row.cell_elements("spe_mean", 0), 40u);
  EXPECT_EQ(old_row.cells().count("gain_flag"), 0u);

  reopen(true);
  db_->enter_run(7061);
  auto const again = run_ser(*m, 7061, events);
  EXPECT_TRUE(again.log_texts(category).empty());
  auto const row = db_->service().run(7061, "vantor.ser", "");
  EXPECT_EQ(row.get<std::string>("gain_flag", 0, 5), "carried-no-signal");
  EXPECT_EQ(row.get<std::string>("fit_method", 0), "likelihood");
  EXPECT_EQ(row.get<float>("spe_mean", 0, 5), 80); // the seed entry's gain
}

INSTANTIATE_TEST_SUITE_P(Backends, SerEndOfRun,
                         ::testing::Values(Backend::sqlite, Backend::postgresql),
                         [](auto const& info) { return std::string{ name(info.param) }; });

// A database that cannot be reached at the end of the run: the fits are made, printed and
// written as always, the row is kept in the spool and the failure logged naming it; the module
// goes on to the next run.
TEST_F(SerTest, UnreachableDatabaseKeepsTheFitsAndSpoolsTheRow)
{
  for (Backend backend : { Backend::sqlite, Backend::postgresql }) {
    SCOPED_TRACE(name(backend));
    fhicl::ParameterSet ps;
    if (backend == Backend::sqlite) {
      ps.put("backend", std::string{ "sqlite" });
      ps.put("file", (dir_ / "no-such-folder" / "conditions.sqlite").string());
    } else {
      ps.put("backend", std::string{ "postgresql" });
      ps.put("host", std::string{ "127.0.0.1" });
      ps.put("port", free_loopback_port());
      ps.put("user", std::string{ "postgres" });
      ps.put("dbname", std::string{ "conditions" });
      ps.put("connect_timeout_s", 2);
    }
    std::filesystem::path const spool = dir_ / ("spool-" + std::string{ name(backend) });
    ps.put("spool", spool.string());
    trevan::test::load_plugin("DBInterface", "service");
    auto& registry = art::ServiceRegistry::instance();
    registry.reset();
    registry.create("DBInterface", ps);

    auto m = make_module("MonitorSer", std::string{ window } + "offline: true", "ser");
    SerEvent const e{ Fragments{ trigger(zorv::V1495Fragment::laser) },
                      Fragments{ digitizer_fragment({ { 0, samples(10) } }, board(0)) } };
    auto const printed = run_ser(*m, 7050, { e });
    auto const log = printed.log_texts(category);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("exception: ", 0), 0u) << log[0];
    EXPECT_NE(log[0].find("the row is kept in " + spool.string()), std::string::npos) << log[0];
    EXPECT_EQ(zorv::db::spooled_files(spool).size(), 1u);
    EXPECT_EQ(printed.out.rfind("FIT RESULTS: \n", 0), 0u) << printed.out;
    EXPECT_TRUE(std::filesystem::exists("Ser7050.root"));
    std::filesystem::remove("Ser7050.root");
    // The module carries on with the next run.
    auto const next = run_ser(*m, 7051, { e }, false);
    EXPECT_EQ(hist("Ser0_V1720")->GetEntries(), 1);
    registry.reset();
  }
}
