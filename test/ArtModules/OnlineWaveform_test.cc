#include "ArtModules/OnlineEvent.hh"
#include "ConditionsDb.h"
#include "ModuleHarness.h"
#include "RawFragments.h"
#include "ReferenceChain.h"

#include "test/common/ExpectCetException.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace trevan::test;
using zorv::Online::Waveforms;

namespace {

  using Samples = std::vector<std::uint16_t>;
  using Fragments = std::vector<artdaq::Fragment>;

  std::array<float, 40> uniform_gains(float g)
  {
    std::array<float, 40> gains;
    gains.fill(g);
    return gains;
  }

  // The limits a configuration text sets.
  std::vector<float> job_limits(std::string const& config)
  {
    return fhicl::ParameterSet::make(config).get<std::vector<float>>("baseline_limits_us", {});
  }

  Samples flat(std::size_t n, std::uint16_t level = 3800)
  {
    return Samples(n, level);
  }

  Samples noisy(std::size_t n, unsigned seed, float level = 3800.f)
  {
    std::mt19937 gen{ seed };
    std::normal_distribution<float> d{ level, 2.f };
    Samples s(n);
    for (auto& x : s)
      x = static_cast<std::uint16_t>(d(gen));
    for (std::size_t k = n / 2; k < n / 2 + 40 && k < n; ++k)
      s[k] = static_cast<std::uint16_t>(s[k] - 300 + 7 * (k - n / 2));
    return s;
  }

  // One job: a module configured with `config`, a run whose vantor.ser entry holds `gains`.
  class WaveformJob
  {
  public:
    explicit WaveformJob(std::array<float, 40> const& gains, std::string const& config = "",
                         int run = 1000)
    {
      db_.store_gains(run, gains);
      module_ = make_module("OnlineWaveform", config, "waveform");
      begin_run(run);
    }

    void begin_run(int run)
    {
      db_.enter_run(run);
      art::RunPrincipal rp{ art::RunID{ static_cast<art::RunNumber_t>(run) } };
      module_->doBeginRun(rp);
    }

    // Runs the module on an event with `fragments` under label/instance; the product or null.
    Waveforms const* run(Fragments fragments, std::string const& label = "daq",
                         std::string const& instance = "V1720")
    {
      events_.push_back(std::make_unique<art::EventPrincipal>(art::EventID{ 1000, 0, 1 }));
      auto& ep = *events_.back();
      ep.put(std::make_unique<Fragments>(std::move(fragments)), label, instance, "DAQ");
      module_->doEvent(ep);
      return ep.findProduct<Waveforms>("waveform", "");
    }

    art::EventPrincipal& last_event() { return *events_.back(); }
    art::ModuleBase& module() { return *module_; }
    ConditionsDb& db() { return db_; }

  private:
    ConditionsDb db_;
    std::unique_ptr<art::ModuleBase> module_;
    std::vector<std::unique_ptr<art::EventPrincipal>> events_;
  };

} // namespace

TEST(OnlineWaveform, TimingFromTheFirstBoard)
{
  WaveformJob job{ uniform_gains(2.f) };
  struct Case
  {
    std::uint16_t rate_MHz, post_trigger;
    float sample_ns;
    int pre, post;
  };
  Case const cases[] = {
    { 250, 90, 4.f, 600, 5400 },
    { 300, 90, 3.f, 600, 5400 }, // 1000 / 300 truncated
    { 250, 33, 4.f, 4020, 1980 },
    { 100, 50, 10.f, 3000, 3000 },
  };
  for (auto const& c : cases) {
    auto const* w =
      job.run({ digitizer_fragment({ { 0, flat(6000) } }, { 0, c.rate_MHz, c.post_trigger }) });
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->sample_ns, c.sample_ns);
    EXPECT_EQ(w->pre_samples, c.pre);
    EXPECT_EQ(w->post_samples, c.post);
    ASSERT_EQ(w->times_ns.size(), 6000u);
    EXPECT_EQ(w->times_ns.front(), -c.sample_ns * static_cast<float>(c.pre));
    if (c.pre < 6000) {
      EXPECT_EQ(w->times_ns[static_cast<std::size_t>(c.pre)], 0.f);
    }
    EXPECT_EQ(w->times_ns[1] - w->times_ns[0], c.sample_ns);
  }
}

TEST(OnlineWaveform, CalibrationAndBaselineWindows)
{
  // 6000 samples at 250 MHz, 90 % after the trigger: pre_samples 600. The channel sits at
  // 3800 counts except for a marker of 3700 just inside and another just outside the window;
  // with a gain of 2 the markers become +50 and shift the baseline by 50 / window length.
  struct Case
  {
    char const* what;
    std::string config;
    int first, end; // expected window [first, end)
  };
  Case const cases[] = {
    { "default window", "", 0, 475 },
    { "configured window", "baseline_limits_us: [-2, -1]", 100, 350 },
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    WaveformJob job{ uniform_gains(2.f), c.config };
    Samples s = flat(6000);
    s[static_cast<std::size_t>(c.end - 1)] = 3700;
    s[static_cast<std::size_t>(c.end)] = 3700;
    if (c.first > 0) s[static_cast<std::size_t>(c.first - 1)] = 3700;
    s[3000] = 3760; // a pulse of 40 counts: +20 photoelectrons per sample
    auto const* w = job.run({ digitizer_fragment({ { 2, s } }) });
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->wf[2].size(), 6000u);
    float const baseline_shift =
      static_cast<float>(static_cast<double>(50.f) / static_cast<double>(c.end - c.first));
    // Values near -1900 minus a baseline near -1900: good to a few ulp of 1900.
    EXPECT_NEAR(w->wf[2][2999], -baseline_shift, 1e-3);
    EXPECT_NEAR(w->wf[2][3000], 20.f - baseline_shift, 1e-3);
    EXPECT_NEAR(w->wf[2][static_cast<std::size_t>(c.end)], 50.f - baseline_shift, 1e-3);
    EXPECT_TRUE(reference::same_bits(w->sum, w->wf[2]));
  }
  // A flat channel becomes all zeros.
  WaveformJob job{ uniform_gains(2.f) };
  auto const* w = job.run({ digitizer_fragment({ { 0, flat(6000) } }) });
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(reference::same_bits(w->wf[0], std::vector<float>(6000, 0.f)));
}

TEST(OnlineWaveform, ChannelsAndBoards)
{
  std::array<float, 40> gains = uniform_gains(2.f);
  gains[3] = 0.f;  // switched off
  gains[4] = -5.f; // switched off too
  gains[9] = 4.f;
  WaveformJob job{ gains };
  Samples pulse = flat(6000);
  pulse[1000] = 3720;
  Fragments boards;
  boards.push_back(digitizer_fragment({ { 0, pulse }, { 3, pulse }, { 4, pulse } }, { 0 }));
  boards.push_back(digitizer_fragment({ { 1, flat(7000, 3790) }, { 7, flat(7000) } }, { 1 }));
  boards.push_back(digitizer_fragment({ { 0, pulse } }, { 5 })); // logical channel 40: dropped
  auto const* w = job.run(std::move(boards));
  ASSERT_NE(w, nullptr);
  for (int k = 0; k < 40; ++k) {
    bool const filled = k == 0 || k == 9 || k == 15;
    EXPECT_EQ(w->wf[k].size(), filled ? 6000u : 0u) << "channel " << k; // cut to 6000
  }
  EXPECT_EQ(w->sum.size(), 6000u);
  EXPECT_EQ(w->times_ns.size(), 6000u);
  EXPECT_EQ(w->sum[1000], 40.f);
  EXPECT_EQ(w->sum[999], 0.f);
}

TEST(OnlineWaveform, LookupAndMissingData)
{
  WaveformJob job{ uniform_gains(2.f), "board_type: \"V1751\"" };
  Samples pulse = flat(2000);
  pulse[1500] = 3700;
  // Under "unhuff" + board type when "daq" has none.
  auto const* w = job.run({ digitizer_fragment({ { 0, pulse } }) }, "unhuffV1751", "V1751");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->wf[0].size(), 2000u);
  // Another board type's data are not looked at.
  EXPECT_EQ(job.run({ digitizer_fragment({ { 0, pulse } }) }, "daq", "V1720"), nullptr);
  EXPECT_EQ(job.run({ digitizer_fragment({ { 0, pulse } }) }, "unhuff", "V1751"), nullptr);

  // "daq" wins over "unhuff" when both are there.
  art::EventPrincipal ep{ art::EventID{ 1000, 0, 7 } };
  ep.put(std::make_unique<Fragments>(Fragments{ digitizer_fragment({ { 0, pulse } }) }), "daq",
         "V1751", "DAQ");
  ep.put(std::make_unique<Fragments>(Fragments{ digitizer_fragment({ { 1, pulse } }) }),
         "unhuffV1751", "V1751", "DAQ");
  job.module().doEvent(ep);
  auto const* both = ep.findProduct<Waveforms>("waveform", "");
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(both->wf[0].size(), 2000u);
  EXPECT_TRUE(both->wf[1].empty());

  // A board without metadata discards the whole event, also after earlier boards.
  Fragments partly;
  partly.push_back(digitizer_fragment({ { 0, pulse } }, { 0 }));
  partly.push_back(digitizer_fragment({ { 0, pulse } }, { 1, 250, 90, false }));
  EXPECT_EQ(job.run(std::move(partly), "daq", "V1751"), nullptr);

  // A valid but empty collection gives a product with empty vectors and zero timing.
  auto const* empty = job.run({}, "daq", "V1751");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->sum.empty());
  EXPECT_TRUE(empty->times_ns.empty());
  for (auto const& v : empty->wf)
    EXPECT_TRUE(v.empty());
  EXPECT_EQ(empty->sample_ns, 0.f);
  EXPECT_EQ(empty->pre_samples, 0);
  EXPECT_EQ(empty->post_samples, 0);
}

TEST(OnlineWaveform, BaselineWindowErrors)
{
  struct Case
  {
    char const* what;
    std::string config;
    std::vector<BoardSettings> boards;
    std::uint16_t post_trigger;
    char const* message;
  };
  Case const cases[] = {
    { "window before the first sample",
      "baseline_limits_us: [-3, -2.5]",
      { { 0 } },
      90,
      "baseline_limits_us out of range (-3,-2.5)" },
    { "reversed window",
      "baseline_limits_us: [-1, -2]",
      { { 0 } },
      90,
      "baseline_limits_us out of range (-1,-2)" },
    { "window after the last sample",
      "baseline_limits_us: [20, 30]",
      { { 0 } },
      90,
      "baseline_limits_us out of range (20,30)" },
    // A later board sampling faster than the first reaches before the record ...
    { "negative index on a faster board",
      "baseline_limits_us: [-2, -1]",
      { { 0 }, { 1, 500 } },
      90,
      "baseline_limits_us outside the gate" },
    // ... or past its end.
    { "index past the record on a faster board",
      "baseline_limits_us: [10, 11]",
      { { 0 }, { 1, 500 } },
      50,
      "baseline_limits_us outside the gate" },
    // Half a microsecond before the trigger lies before the record: no sample to average.
    { "default window without samples",
      "",
      { { 0 } },
      99,
      "the baseline window of board 0 holds no sample (samples 0 to -65 of a record of 6000)" },
    { "sampling rate of 0", "", { { 0, 0 } }, 90, "board 0 reports a sampling rate of 0 MHz" },
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    WaveformJob job{ uniform_gains(2.f), c.config };
    Fragments boards;
    for (auto b : c.boards) {
      b.post_trigger = c.post_trigger;
      boards.push_back(digitizer_fragment({ { 0, flat(6000) } }, b));
    }
    EXPECT_TRUE(throws_cet([&] { job.run(std::move(boards)); }, "OnlineWaveform", c.message));
    EXPECT_EQ(job.last_event().findProduct<Waveforms>("waveform", ""), nullptr);
  }
}

TEST(OnlineWaveform, RecordsWithoutSamplesAndOneValueWindow)
{
  // A board whose header announces no samples cuts every record to none: the configured window
  // has no time span to lie in (nothing is read), the default window nothing to average.
  Samples const none;
  {
    WaveformJob job{ uniform_gains(2.f), "baseline_limits_us: [-2, -1]" };
    EXPECT_TRUE(throws_cet(
      [&] {
        job.run({ digitizer_fragment({ { 0, none } }) });
      },
      "OnlineWaveform", "baseline_limits_us out of range (-2,-1)"));
  }
  {
    WaveformJob job{ uniform_gains(2.f) };
    auto const* w = job.run({ digitizer_fragment({ { 0, flat(2000) } }, { 0 }),
                              digitizer_fragment({ { 0, none } }, { 1 }) });
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->sum.empty());
    EXPECT_TRUE(w->wf[0].empty());
    EXPECT_TRUE(w->wf[8].empty());
  }
  // A window needs its start and its end.
  try {
    make_module("OnlineWaveform", "baseline_limits_us: [-2]", "waveform");
    ADD_FAILURE() << "a one-value window was accepted";
  } catch (cet::exception const& e) {
    EXPECT_EQ(e.category(), "OnlineWaveform");
    EXPECT_EQ(e.explain_self().rfind("parameter baseline_limits_us holds one value", 0), 0u)
      << e.explain_self();
  }
}

TEST(OnlineWaveform, GainsFromTheDatabase)
{
  WaveformJob job{ uniform_gains(2.f) };
  Samples pulse = flat(2000);
  pulse[1500] = 3700;
  auto pulse_height = [&] {
    auto const* w = job.run({ digitizer_fragment({ { 0, pulse } }) });
    return w ? w->wf[0][1500] : -1.f;
  };
  EXPECT_FLOAT_EQ(pulse_height(), 50.f);

  // The entry that applies to the run is read at its start.
  job.db().store_gains(1001, uniform_gains(4.f));
  job.begin_run(1001);
  EXPECT_FLOAT_EQ(pulse_height(), 25.f);

  struct Case
  {
    char const* what;
    std::vector<std::string> means;
    char const* category;
    char const* message_start;
  };
  Case const cases[] = {
    { "39 elements", std::vector<std::string>(39, "2"), "OnlineWaveform",
      "wrong number of elements" },
    { "41 elements", std::vector<std::string>(41, "2"), "OnlineWaveform",
      "wrong number of elements" },
  };
  int run = 1002;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    job.db().store_spe_means(run, c.means);
    try {
      job.begin_run(run);
      ADD_FAILURE() << "no exception";
    } catch (cet::exception const& e) {
      EXPECT_EQ(e.category(), c.category);
      EXPECT_EQ(e.explain_self().rfind(c.message_start, 0), 0u) << e.explain_self();
    }
    // The gains of the previous run stay in force.
    EXPECT_FLOAT_EQ(pulse_height(), 25.f);
    ++run;
  }
}

// A calibration that carried gains over is said once at the run start, naming the channels;
// an entry whose gains were all fitted, or one without flags, says nothing.
TEST(OnlineWaveform, CarriedGainsAreNamedAtTheRunStart)
{
  WaveformJob job{ uniform_gains(2.f) };
  std::vector<std::string> flags(40, "fitted");
  struct Case
  {
    char const* what;
    std::vector<std::pair<int, std::string>> carried;
    std::string message; // empty: no message
  };
  Case const cases[] = {
    { "all fitted", {}, "" },
    { "one carried", { { 7, "carried-no-fit" } }, "channel 7 (carried-no-fit) uses a gain" },
    { "two carried",
      { { 3, "carried-no-signal" }, { 39, "carried-out-of-range" } },
      "channels 3 (carried-no-signal), 39 (carried-out-of-range) use a gain" },
  };
  int run = 1001;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = flags;
    for (auto const& [channel, flag] : c.carried)
      f[channel] = flag;
    job.db().store_gains(run, uniform_gains(4.f), f);
    LogCapture log;
    job.begin_run(run);
    auto const& entries = LogCapture::entries();
    if (c.message.empty()) {
      EXPECT_TRUE(entries.empty());
    } else {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].category, "OnlineWaveform");
      EXPECT_EQ(entries[0].text.rfind(c.message, 0), 0u) << entries[0].text;
      EXPECT_NE(entries[0].text.find("run " + std::to_string(run)), std::string::npos)
        << entries[0].text;
    }
    ++run;
  }
  // An entry without flags (the seed entry, older calibrations).
  job.db().store_gains(run, uniform_gains(4.f));
  LogCapture log;
  job.begin_run(run);
  EXPECT_TRUE(LogCapture::entries().empty());
}

TEST(OnlineWaveform, MatchesTheReferenceBitForBit)
{
  std::mt19937 gen{ 42 };
  std::uniform_real_distribution<float> gain{ 40.f, 130.f };
  std::array<float, 40> gains;
  for (auto& g : gains)
    g = gain(gen);
  gains[21] = 0.f;
  struct Case
  {
    std::string config;
    std::vector<unsigned> board_ids;
    float level = 3800.f;
    std::size_t length = 6000;
  };
  Case const cases[] = {
    { "", { 0, 1, 2, 3, 4 } },
    { "baseline_limits_us: [-2.2, -0.6]", { 0, 1, 2, 3, 4 } },
    { "baseline_limits_us: [-2.2, 5]", { 4, 3, 2 } }, // a window that reaches past the trigger
    // Two boards claim the same channels: the later one's values stay; long enough for the
    // module's blocks to be more than one.
    { "", { 0, 1, 1, 2 }, 3800.f, 9000 },
    // Values and a window so large that the window's sum cannot be shown exact in any order:
    // it is taken in order.
    { "baseline_limits_us: [-2.2, 60]", { 0, 1 }, 60000.f, 40000 },
  };
  for (auto const& c : cases) {
    std::string const& config = c.config;
    SCOPED_TRACE(config);
    WaveformJob job{ gains, config };
    Fragments boards;
    unsigned seed = 0;
    for (unsigned b : c.board_ids) {
      std::map<int, Samples> channels;
      for (int ch = 0; ch < 8; ++ch)
        if (b * 8 + ch != 13) channels[ch] = noisy(c.length + 2 * b, ++seed, c.level);
      boards.push_back(digitizer_fragment(channels, { b }));
    }
    auto const limits = job_limits(config);
    auto const want = reference::waveforms(boards, gains, limits);
    auto const* got = job.run(std::move(boards));
    ASSERT_NE(got, nullptr);
    ASSERT_TRUE(want.has_value());
    reference::expect_same(*got, *want);
  }
}
