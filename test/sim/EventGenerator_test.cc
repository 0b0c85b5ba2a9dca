/*
 * Checks that simulated events are reproducible and that their raw fragments decode to the truth
 * record delivered with them. Most tests build a GeneratorConfig, often narrowed by only() and
 * quiet(), generate events in ascending order and read the fragments back through the board
 * classes, or sum samples with channel() and charge(). The order matters because a generator
 * carries its trigger clock from one call to the next, while the light and the hits follow from
 * seed and event numbers. The fault and problem tests run a second, clean generator over the same
 * numbers and compare the two event by event.
 */
#include "sim/EventGenerator.h"

#include "Data/V1190Fragment.hh"
#include "Data/V1495Fragment.hh"
#include "Data/V172xFragment.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <set>
#include <vector>

using namespace zorv::sim;
using zorv::V1190Fragment;
using zorv::V1495Fragment;
using zorv::V172xFragment;

namespace {

  // Only the trigger class of the given type.
  GeneratorConfig only(int trigger_type, GeneratorConfig c = {})
  {
    // The configuration is taken by value, so the caller's copy is untouched and calls can be
    // nested, as in quiet(only(type)). The mix is cleared first because the defaults give weight
    // to several classes.
    c.trigger_mix.fill(0);
    c.trigger_mix[trigger_type] = 1;
    return c;
  }

  // No noise, no pick-up, no dark counts, an integer baseline and fixed photoelectron charges:
  // the samples then hold the light and nothing else, up to rounding.
  GeneratorConfig quiet(GeneratorConfig c = {})
  {
    c.noise_rms = 0;
    c.pickup_amplitude = 0;
    c.dark_rate_Hz = 0;
    c.baseline_spread = 0;
    // Several tests pass the literal 3800 to charge() or subtract samples from it, so this value
    // can't change without them.
    c.baseline_mean = 3800;
    c.spe_sigma_fraction = 0;
    c.laser_exp_fraction = 0;
    return c;
  }

  // Channel samples of logical channel lg, or empty when no board carries it.
  std::vector<std::uint16_t> channel(SimEvent const& ev, int lg)
  {
    for (auto const& f : ev.digitizers) {
      V172xFragment const v{ f };
      // A board carries eight logical channels starting at eight times its id. Channel 13 gives 13
      // on board 0, which is out of range, and 5 on board 1. The id counts, not the position in
      // the collection, so gaps between boards do no harm.
      int const ch = lg - v.board_id() * 8;
      if (ch < 0 || ch > 7 || !v.channel_present(ch)) continue;
      // Copies the samples, so the result stays valid after the event is gone. Two pointers in
      // braces select the iterator-range constructor, since a pointer does not convert to a
      // sample.
      return { v.chDataBegin(ch), v.chDataEnd(ch) };
    }
    return {};
  }

  // Baseline minus samples, summed: the channel's charge in ADC counts x samples.
  double charge(std::vector<std::uint16_t> const& s, double baseline, std::size_t from = 0,
                std::size_t to = SIZE_MAX)
  {
    // Pulses go below the baseline, so light counts as positive charge: samples 3800, 3790 and
    // 3795 on a baseline of 3800 give 15. The end is cut to the record, and an empty channel or a
    // start beyond the end gives 0.
    double q = 0;
    for (std::size_t i = from; i < std::min(to, s.size()); ++i)
      q += baseline - s[i];
    return q;
  }

  // Reduces the comparison to a bool, so that a failing check does not print whole collections.
  bool same_fragments(std::vector<artdaq::Fragment> const& a,
                      std::vector<artdaq::Fragment> const& b)
  {
    return a == b;
  }

} // namespace

TEST(EventGenerator, SameSeedSameEvents)
{
  EventGenerator a{ GeneratorConfig{} }, b{ GeneratorConfig{} };
  GeneratorConfig other;
  other.seed = 2;
  EventGenerator c{ other };
  int differ = 0;
  for (std::uint32_t e = 1; e <= 6; ++e) {
    auto const x = a.generate(1, 0, e);
    auto const y = b.generate(1, 0, e);
    auto const z = c.generate(1, 0, e);
    EXPECT_TRUE(same_fragments(x.digitizers, y.digitizers)) << "event " << e;
    EXPECT_TRUE(same_fragments(x.trigger, y.trigger));
    EXPECT_TRUE(same_fragments(x.tdcs, y.tdcs));
    EXPECT_EQ(x.truth.pe, y.truth.pe);
    EXPECT_EQ(x.truth.trigger_time_us, y.truth.trigger_time_us);
    // Adds 1 for each event whose digitizer data differ between the two seeds; all six must.
    differ += !same_fragments(x.digitizers, z.digitizers);
  }
  EXPECT_EQ(differ, 6) << "another seed gives other events";
}

// An event depends on the seed and its numbers only; the clock on how many came before.
TEST(EventGenerator, SkippingGivesTheSameEvents)
{
  EventGenerator sequential{ GeneratorConfig{} };
  SimEvent last;
  for (std::uint32_t e = 1; e <= 5; ++e)
    last = sequential.generate(3, 0, e);
  EventGenerator skipping{ GeneratorConfig{} };
  skipping.generate(3, 0, 1); // the run starts here in both
  // Passes over events 2, 3 and 4 of run 3. The trigger fragments compared below carry the clock,
  // so the skip has to advance it by exactly what generating those events would have.
  skipping.skip(3, 3);
  auto const fifth = skipping.generate(3, 0, 5);
  EXPECT_TRUE(same_fragments(fifth.digitizers, last.digitizers));
  EXPECT_TRUE(same_fragments(fifth.trigger, last.trigger));
  EXPECT_TRUE(same_fragments(fifth.tdcs, last.tdcs));

  // Content without the clock does not even depend on the position.
  EventGenerator fresh{ GeneratorConfig{} };
  // This generator has produced nothing before event 5, so its clock stands elsewhere. Only the
  // photoelectrons and the TDC measurements are compared, not the times or the whole fragments.
  auto const alone = fresh.generate(3, 0, 5);
  EXPECT_EQ(alone.truth.pe, last.truth.pe);
  EXPECT_EQ(alone.truth.tdc_measurement, last.truth.tdc_measurement);
}

TEST(EventGenerator, DigitizerFragmentsMatchTheConfiguration)
{
  GeneratorConfig c;
  // Ids and masks go together by position. Id 2 is left out so that a board's id and its index in
  // the collection differ for the last board.
  c.board_ids = { 0, 1, 3 };
  c.channel_masks = { 0xFF, 0x81, 0x3C };
  c.record_length = 1000;
  c.sample_rate_MHz = 250;
  c.post_trigger = 80;
  EventGenerator gen{ c };
  auto const ev = gen.generate(1, 0, 17);
  ASSERT_EQ(ev.digitizers.size(), 3u);
  for (std::size_t b = 0; b < 3; ++b) {
    SCOPED_TRACE(b);
    auto const& f = ev.digitizers[b];
    V172xFragment const v{ f };
    EXPECT_EQ(v.board_id(), c.board_ids[b]);
    EXPECT_EQ(v.channel_mask(), c.channel_masks[b]);
    EXPECT_EQ(v.adc_values_for_channel(), 1000u);
    // The size counts 32-bit words: four of header, then two samples to a word, so 500 for each
    // enabled channel of 1000 samples. Mask 0x81 has two channels and gives 1004.
    EXPECT_EQ(v.event_size(), 4 + std::popcount(c.channel_masks[b]) * 500u);
    // The fragment counts its payload in 64-bit words, so the board's size is halved and rounded
    // up: 1004 words become 502.
    EXPECT_EQ(f.dataSize(), (v.event_size() + 1) / 2);
    EXPECT_EQ(v.event_counter(), 17u);
    EXPECT_TRUE(v.fastVerify(12));
    EXPECT_EQ(f.sequenceID(), 17u);
    ASSERT_TRUE(f.hasMetadata());
    auto const& md = *f.metadata<V172xFragment::metadata>();
    EXPECT_EQ(md.sample_rate_MHz, 250);
    EXPECT_EQ(md.record_length, 1000u);
    EXPECT_EQ(md.post_trigger, 80);
    EXPECT_EQ(md.sample_bits, 12);
  }
  // With 80 percent of the record after the trigger, 20 percent of 1000 samples lie before it.
  EXPECT_EQ(gen.pre_trigger_samples(), 200u);
  EXPECT_TRUE(ev.has_digitizers);
  EXPECT_EQ(gen.digitizer_label(), "daq");
  // The generators built earlier are not affected; the label is read from a new one. With unhuff
  // set it includes the board type, which the plain "daq" label does not.
  c.unhuff = true;
  EXPECT_EQ(EventGenerator{ c }.digitizer_label(), "unhuffV1720");
}

// Two runs of one detector: other events, the same tubes.
TEST(EventGenerator, DetectorSeedKeepsTheChannelSettings)
{
  GeneratorConfig a, b;
  a.seed = 11;
  b.seed = 12;
  // The same nonzero detector seed gives both generators the same gains and baselines, although
  // their event seeds differ.
  a.detector_seed = b.detector_seed = 7;
  auto const x = EventGenerator{ a }.generate(1, 0, 1), y = EventGenerator{ b }.generate(1, 0, 1);
  EXPECT_EQ(x.truth.spe_mean, y.truth.spe_mean);
  EXPECT_EQ(x.truth.baseline, y.truth.baseline);
  EXPECT_NE(channel(x, 0), channel(y, 0));
  // Back to 0, b no longer shares the tubes of detector seed 7, and its gains must differ from
  // a's.
  b.detector_seed = 0;
  EXPECT_NE(EventGenerator{ b }.spe_mean(), EventGenerator{ a }.spe_mean());
}

TEST(EventGenerator, ChannelSettingsAreRealistic)
{
  EventGenerator gen{ GeneratorConfig{} };
  auto const ev = gen.generate(1, 0, 1);
  // The loop indexes the truth by channel up to 39, so a wrong length has to stop the test here.
  ASSERT_EQ(ev.truth.spe_mean.size(), 40u);
  for (int ch = 0; ch < 40; ++ch) {
    EXPECT_GE(ev.truth.spe_mean[ch], 60.f);
    EXPECT_LE(ev.truth.spe_mean[ch], 120.f);
    EXPECT_NEAR(ev.truth.spe_sigma[ch], 0.3f * ev.truth.spe_mean[ch], 1e-3f);
    // Baseline near 3800 counts with noise of a count or two, as the monitors expect.
    auto const s = channel(ev, ch);
    ASSERT_EQ(s.size(), 6000u);
    double sum = 0, sum2 = 0;
    // The default record has 600 samples before the trigger and the S1 comes about 50 samples
    // ahead of it, so the first 400 hold baseline and noise but no light from the trigger.
    for (std::size_t i = 0; i < 400; ++i) {
      sum += s[i];
      sum2 += double(s[i]) * s[i];
    }
    // Spread from the sums: the mean of the squares minus the square of the mean, then the root.
    double const mean = sum / 400, sd = std::sqrt(sum2 / 400 - mean * mean);
    EXPECT_NEAR(mean, ev.truth.baseline[ch], 1.0);
    EXPECT_GT(sd, 1.0);
    EXPECT_LT(sd, 2.5);
  }
}

TEST(EventGenerator, TriggerRecordDecodesToTruth)
{
  // All checks are repeated for two neighbouring board run numbers. The trigger record reports
  // this number as its run, not the 9 passed to generate().
  for (int board_run : { 5799, 5800 }) {
    GeneratorConfig c;
    c.board_run = board_run;
    EventGenerator gen{ c };
    std::set<int> types;
    // Negative until an event has been seen, since the first one has no earlier trigger to be
    // compared with.
    double previous_s = -1;
    for (std::uint32_t e = 1; e <= 40; ++e) {
      auto const ev = gen.generate(9, 0, e);
      auto const& t = ev.truth;
      types.insert(t.trigger_type);
      ASSERT_EQ(ev.trigger.size(), 1u);
      auto const& f = ev.trigger[0];
      V1495Fragment const v{ f };
      EXPECT_TRUE(v.fast_verify());
      EXPECT_EQ(v.run_number(), board_run);
      EXPECT_EQ(v.trigger_type(), t.trigger_type);
      EXPECT_EQ(v.trigger_counter(), e);
      EXPECT_EQ(f.sequenceID(), e);
      EXPECT_EQ(v.trigger_pattern(), t.trigger_pattern);
      // The multiplicity is the number of channels set in the pattern: 0b1011 gives 3.
      EXPECT_EQ(v.trigger_multiplicity(), std::popcount(t.trigger_pattern));
      EXPECT_EQ(v.tpc_digital_sum(), t.digital_sum);
      EXPECT_EQ(v.gps_coarse_s(), t.gps_coarse_s);
      EXPECT_EQ(v.gps_fine_20ns(), t.gps_fine_20ns);
      EXPECT_EQ(v.live_time_100ns(), t.live_time_100ns);
      EXPECT_EQ(v.incremental_inhibit_time_100ns(), t.inhibit_time_100ns);
      EXPECT_EQ(t.inhibit_time_100ns, 1000u); // 100 us dead time
      ASSERT_TRUE(f.hasMetadata());
      auto const& md = *f.metadata<V1495Fragment::metadata>();
      EXPECT_EQ(md.trigger_time.tv_sec, t.trigger_time_s);
      EXPECT_EQ(md.trigger_time.tv_usec, t.trigger_time_us);
      // The clock: later triggers later, and live plus dead time fills the interval.
      double const now_s = double(t.trigger_time_s) + t.trigger_time_us * 1e-6;
      if (previous_s >= 0) {
        EXPECT_GT(now_s, previous_s);
        // Both counters tick in 100 ns, hence the factor 1e-7 to seconds. The tolerance of 2 us
        // leaves room for the two trigger times being given in whole microseconds.
        EXPECT_NEAR((t.live_time_100ns + t.inhibit_time_100ns) * 1e-7, now_s - previous_s, 2e-6);
      }
      previous_s = now_s;
      // Only TPC and laser triggers have channels in the trigger.
      bool const lit =
        t.trigger_type == V1495Fragment::tpc || t.trigger_type == V1495Fragment::tpc_low ||
        t.trigger_type == V1495Fragment::tpc_high || t.trigger_type == V1495Fragment::laser;
      if (!lit) {
        EXPECT_EQ(t.trigger_pattern, 0u);
      }
    }
    // Guards the loop above against proving little: had the 40 events been of one or two classes,
    // the checks by class would hardly have run.
    EXPECT_GE(types.size(), 4u) << "the default mix exercises several classes";
  }
}

TEST(EventGenerator, GpsCountsFromTheRunStart)
{
  EventGenerator gen{ GeneratorConfig{} };
  auto const first = gen.generate(1, 0, 1);
  EXPECT_EQ(first.truth.gps_coarse_s, 0u);
  EXPECT_EQ(first.truth.gps_fine_20ns, 0u);
  SimEvent ev;
  for (std::uint32_t e = 2; e <= 30; ++e)
    ev = gen.generate(1, 0, e);
  // The time since the first trigger, taken from the truth's wall clock, to be compared with the
  // GPS counters, which are kept separately.
  double const wall = (ev.truth.trigger_time_s - first.truth.trigger_time_s) +
                      (ev.truth.trigger_time_us - first.truth.trigger_time_us) * 1e-6;
  // The fine counter ticks in 20 ns, so 25000000 ticks are half a second.
  EXPECT_NEAR(ev.truth.gps_coarse_s + ev.truth.gps_fine_20ns * 2e-8, wall, 2e-6);
  // The 29 intervals average 0.1 s and come to about 2.9 s; the lower bound leaves room for their
  // random lengths. It also ensures that the coarse counter has moved.
  EXPECT_GT(wall, 2.0); // 30 triggers at 10 Hz
  // The first event of a new run sets both GPS counters back to zero, although the same generator
  // goes on.
  auto const next_run = gen.generate(2, 0, 1);
  EXPECT_EQ(next_run.truth.gps_coarse_s, 0u);
  EXPECT_EQ(next_run.truth.gps_fine_20ns, 0u);
}

// In a quiet detector the digitized charge of every channel is its photoelectrons times its
// single-photoelectron charge.
TEST(EventGenerator, DigitizedChargeIsPhotoelectronsTimesGain)
{
  for (int type : { V1495Fragment::laser, V1495Fragment::tpc, V1495Fragment::tpc_high }) {
    SCOPED_TRACE(type);
    // Works only on a quiet detector: noise, dark counts or a spread in the pulse charges would
    // add charge that the truth's photoelectron counts do not explain.
    EventGenerator gen{ quiet(only(type)) };
    for (std::uint32_t e = 1; e <= 3; ++e) {
      auto const ev = gen.generate(1, 0, e);
      auto const& t = ev.truth;
      int total = 0;
      for (int ch = 0; ch < 40; ++ch) {
        // With 80 counts per photoelectron, a charge of 240 is 3 photoelectrons. The tolerance is
        // 0.6 plus one percent, so 0.63 in that case and 2.6 for 200 photoelectrons.
        double const pe = charge(channel(ev, ch), 3800) / t.spe_mean[ch];
        // The last samples may cut a pulse short.
        EXPECT_NEAR(pe, t.pe[ch], 0.6 + 0.01 * t.pe[ch]) << "channel " << ch;
        total += t.pe[ch];
      }
      // Checks the truth against itself: the per-channel counts must add up to the totals of the
      // light sources that this trigger class has.
      if (type == V1495Fragment::laser) {
        EXPECT_EQ(total, std::accumulate(t.laser_pe.begin(), t.laser_pe.end(), 0));
      } else {
        EXPECT_EQ(total, t.s1_pe_total + t.s2_pe_total);
        EXPECT_EQ(t.laser_pe, std::vector<int>(40, 0));
        EXPECT_EQ(t.s1_pe[38] + t.s1_pe[39] + t.s2_pe[38] + t.s2_pe[39], 0)
          << "channels 38 and 39 see no TPC light";
      }
    }
  }
}

// The low-charge component of laser pulses comes per channel and flash, whatever the number of
// photoelectrons (here none), with an exponential charge of a fifth of the mean photoelectron
// charge: the single-electron model's exponential term.
TEST(EventGenerator, LaserLowChargePulsesComePerFlash)
{
  GeneratorConfig c = quiet(only(V1495Fragment::laser));
  c.laser_mean_pe = 0;
  c.laser_exp_fraction = 0.25;
  c.record_length = 400;
  EventGenerator gen{ c };
  int pulses = 0, flashes = 0;
  double relative_charge = 0;
  for (std::uint32_t e = 1; e <= 150; ++e) {
    auto const ev = gen.generate(1, 0, e);
    for (int ch = 0; ch < 40; ++ch) {
      ++flashes;
      double const q = charge(channel(ev, ch), 3800);
      // On an integer baseline without noise, a channel with no pulse sums to exactly 0, so any
      // positive charge can be counted as a pulse.
      EXPECT_GE(q, 0) << "channel " << ch;
      if (q > 0) {
        ++pulses;
        relative_charge += q / ev.truth.spe_mean[ch];
      }
    }
    EXPECT_EQ(ev.truth.laser_pe, std::vector<int>(40, 0));
  }
  // Pulses of a count or two vanish in the samples' rounding.
  EXPECT_NEAR(double(pulses) / flashes, 0.23, 0.03);
  // Around 1380 pulses enter this mean, 0.23 of the 6000 channel flashes (150 events times 40
  // channels), so the tolerance is wide compared with the statistical spread.
  EXPECT_NEAR(relative_charge / pulses, 0.2, 0.03);
}

TEST(EventGenerator, LightArrivesWhereTheTruthSays)
{
  // All S1 light prompt, so that the S1 and the S2 stand apart in the samples.
  GeneratorConfig c = quiet(only(V1495Fragment::tpc));
  // Both recoil classes are set, since either can be drawn for a TPC event.
  c.f90_er = { 1, 1 };
  c.f90_nr = { 1, 1 };
  EventGenerator gen{ c };
  double const dt = gen.sample_ns();
  double const pre = gen.pre_trigger_samples();
  for (std::uint32_t e = 1; e <= 4; ++e) {
    auto const ev = gen.generate(1, 0, e);
    auto const& t = ev.truth;
    ASSERT_TRUE(t.has_s1 && t.has_s2);
    // Sized for the default record length. The loop below fills it from the channels' own sizes,
    // so a longer record in this test needs a larger sum as well.
    std::vector<double> sum(6000, 0);
    for (int ch = 0; ch < 40; ++ch) {
      auto const s = channel(ev, ch);
      for (std::size_t i = 0; i < s.size(); ++i)
        sum[i] += 3800.0 - s[i];
    }
    // Without noise the summed samples stay at 0 until light arrives, so a threshold of two counts
    // over all channels finds the start of the S1.
    auto const first_light = std::find_if(sum.begin(), sum.end(), [](double v) { return v >= 2; });
    // Truth times are relative to the trigger, which sits at sample pre. A start at -200 ns is 50
    // samples of 4 ns earlier, so sample 550 of the default record.
    double const s1_sample = pre + t.s1_start_ns / dt;
    EXPECT_NEAR(double(first_light - sum.begin()), s1_sample, 2.0);
    EXPECT_GE(t.s1_start_ns, -208.0);
    EXPECT_LE(t.s1_start_ns, -192.0);
    EXPECT_NEAR(t.s1_f90, 1.0, 1e-9);

    // S2: charge-weighted mean time and spread of the samples after the S1 against the
    // photoelectrons' own (the pulse shape delays by its mean, ~7.5 ns).
    auto const from = static_cast<std::size_t>(pre + (t.s1_start_ns + 500) / dt);
    double w = 0, m = 0, m2 = 0;
    for (std::size_t i = from; i < sum.size(); ++i) {
      // The middle of the sample, hence the 0.5, as a time since the start of the S2.
      double const time = (i + 0.5 - pre) * dt - t.s2_start_ns;
      w += sum[i];
      m += sum[i] * time;
      m2 += sum[i] * time * time;
    }
    m /= w;
    // Root of the weighted mean square minus the squared mean, with the samples' charges as
    // weights.
    double const spread = std::sqrt(m2 / w - m * m);
    EXPECT_NEAR(m, t.s2_mean_time_ns + 7.5, 30.0);
    EXPECT_NEAR(spread, t.s2_rms_time_ns, 0.02 * t.s2_rms_time_ns);
    EXPECT_NEAR(t.drift_time_us, (t.s2_start_ns - t.s1_start_ns) / 1000, 1e-9);
  }
}

// The defaults place the pulses where the S1/S2 filter's default windows expect them.
TEST(EventGenerator, DefaultPhysicsFitsTheRecordAndTheSelection)
{
  EventGenerator gen{ only(V1495Fragment::tpc) };
  // The range of drift times the generator allows itself. Its upper end grows with the record
  // length, as the long record below shows.
  auto const drift = gen.drift_time_us();
  EXPECT_EQ(drift[0], 3.0);
  EXPECT_GT(drift[1], drift[0]);
  // The record ends 5400 samples, or 21600 ns, after the trigger. Taking off 7000 ns for the
  // passage and 9600 ns for the slow light, the S2 has to start before 5000 ns.
  double const record_end_ns = (6000 - 600) * 4.0;
  int n = 0, s2_wide = 0;
  for (std::uint32_t e = 1; e <= 50; ++e) {
    auto const t = gen.generate(1, 0, e).truth;
    EXPECT_TRUE(t.has_s1 && t.has_s2);
    EXPECT_GE(t.drift_time_us, drift[0]);
    EXPECT_LE(t.drift_time_us, drift[1]);
    // The S2's passage and three slow time constants fit before the record ends.
    EXPECT_LT(t.s2_start_ns + 7000 + 3 * 3200, record_end_ns);
    EXPECT_GE(t.s2_mean_time_ns, 4000);
    // Counted and not checked event by event, so that a failure shows how many of the events fell
    // short.
    s2_wide += t.s2_rms_time_ns >= 3300;
    EXPECT_GE(t.s1_pe_total, 90);
    EXPECT_GT(t.s2_pe_total, 10 * t.s1_pe_total);
    ++n;
  }
  EXPECT_EQ(s2_wide, n) << "S2 spread well above the filter's 3 us lower edge";

  GeneratorConfig lng = only(V1495Fragment::tpc);
  // 110000 samples of 4 ns are 440 us, with the first tenth before the trigger. That leaves 396 us
  // for drift and S2, room enough for drifts above 300 us.
  lng.record_length = 110000;
  EventGenerator long_gen{ lng };
  EXPECT_GT(long_gen.drift_time_us()[1], 300.0);
  auto const t = long_gen.generate(1, 0, 1).truth;
  EXPECT_LT(t.s2_start_ns + 7000 + 3 * 3200, (110000 - 11000) * 4.0);
}

TEST(EventGenerator, PulseShapeFollowsTheRecoilClass)
{
  GeneratorConfig c = only(V1495Fragment::tpc);
  c.nr_fraction = 0.5;
  // With 2000 photoelectrons, the chance spread of a fraction is at most about 0.011, well inside
  // the 0.05 allowed between the drawn value and its target below.
  c.s1_pe_tpc = { 2000, 3000 }; // plenty of photoelectrons for a sharp f90
  EventGenerator gen{ c };
  int er = 0, nr = 0;
  for (std::uint32_t e = 1; e <= 30; ++e) {
    auto const t = gen.generate(1, 0, e).truth;
    // Each event is held to the range of its own class, so a value drawn from the other class's
    // range is noticed where the two do not overlap.
    Range const& r = t.recoil ? c.f90_nr : c.f90_er;
    EXPECT_GE(t.f90_target, r[0]);
    EXPECT_LE(t.f90_target, r[1]);
    EXPECT_NEAR(t.s1_f90, t.f90_target, 0.05);
    (t.recoil ? nr : er)++;
  }
  // Both classes have to turn up, or one of the two ranges would have gone unchecked. At a
  // fraction of one half, about 15 of each are expected.
  EXPECT_GT(er, 3);
  EXPECT_GT(nr, 3);
}

TEST(EventGenerator, LaserPulseAtSinglePhotoelectronLevel)
{
  GeneratorConfig c = only(V1495Fragment::laser);
  EventGenerator gen{ c };
  long pe = 0, lit = 0, channels = 0;
  for (std::uint32_t e = 1; e <= 100; ++e) {
    auto const ev = gen.generate(1, 0, e);
    auto const& t = ev.truth;
    EXPECT_NEAR(t.laser_time_ns, 200, 6);
    for (int ch = 0; ch < 40; ++ch) {
      pe += t.laser_pe[ch];
      lit += t.laser_pe[ch] > 0;
      // Bit ch of the pattern is set exactly when the channel has at least one laser
      // photoelectron. The shift binds tighter than the &, so this reads (pattern >> ch) & 1.
      EXPECT_EQ(bool(t.trigger_pattern >> ch & 1), t.laser_pe[ch] > 0);
      ++channels;
    }
    EXPECT_EQ(t.s1_pe, std::vector<int>(40, 0));
  }
  double const mean = double(pe) / channels;
  EXPECT_NEAR(mean, 0.2, 0.03);
  // For Poisson counts with mean 0.2, the chance of at least one is 1 - exp(-0.2), about 0.18. It
  // is lower than the mean because some channels get two or more.
  EXPECT_NEAR(double(lit) / channels, 1 - std::exp(-0.2), 0.03);
}

TEST(EventGenerator, TdcWordsDecodeToTruth)
{
  GeneratorConfig c = only(V1495Fragment::veto_ls);
  EventGenerator gen{ c };
  for (std::uint32_t e = 1; e <= 5; ++e) {
    auto const ev = gen.generate(1, 0, e);
    auto const& t = ev.truth;
    EXPECT_TRUE(t.veto_coincidence);
    ASSERT_EQ(ev.tdcs.size(), 2u);
    // Runs on across both TDCs: the truth keeps all leading hits in one list, those of TDC 0
    // first, so k must not restart with geo.
    std::size_t k = 0;
    for (int geo = 0; geo < 2; ++geo) {
      auto const& f = ev.tdcs[geo];
      ASSERT_TRUE(f.hasMetadata());
      auto const& md = *f.metadata<V1190Fragment::metadata>();
      EXPECT_EQ(md.resolution_ps, 100);
      EXPECT_EQ(md.gate_ns, 50000u);
      EXPECT_EQ(md.pre_trigger_ns, -25000);
      // Cast to float because the times are compared for equality with the truth below; doing the
      // sum in double would differ in the last digits. 100 ps make 0.0001 us per count, and a
      // measurement of 45000 lies at 4.5 - 25 = -20.5 us.
      float const res_us = static_cast<float>(md.resolution_ps * 1e-6);
      float const pre_us = static_cast<float>(md.pre_trigger_ns * 0.001);

      V1190Fragment const v{ f };
      EXPECT_EQ(v.front().type(), V1190Fragment::Word::global_header);
      EXPECT_EQ(v.front().geo(), geo);
      EXPECT_EQ(v.front().event_count(), e);
      int leading = 0, in_window = 0, burst = 0;
      for (auto const* w = v.dataBegin(); w != v.dataEnd(); ++w) {
        if (w->type() == V1190Fragment::Word::trailer) {
          // The trailer's word count includes the words before it and itself: a trailer at offset
          // 9 reports 10.
          EXPECT_EQ(w->word_count(), static_cast<std::size_t>(w - v.dataBegin() + 1));
          EXPECT_EQ(w->geo(), geo);
        }
        // The truth lists leading edges only, so headers, trailers and trailing edges must not
        // advance k.
        if (w->type() != V1190Fragment::Word::measurement_w || w->trailing_edge()) continue;
        // Stops before reading past the truth's lists when the data hold more hits than recorded.
        // The opposite case, hits in the truth but not in the data, shows in the check of k at the
        // end.
        ASSERT_LT(k, t.tdc_index.size());
        EXPECT_EQ(t.tdc_index[k], geo);
        EXPECT_EQ(w->channel(), t.tdc_channel[k]);
        EXPECT_EQ(w->measurement(), t.tdc_measurement[k]);
        float const time = w->measurement() * res_us + pre_us;
        EXPECT_EQ(time, t.tdc_time_us[k]);
        if (t.tdc_in_burst[k]) {
          ++burst;
          in_window += -21.0f < time && time < -19.5f;
        }
        ++leading;
        ++k;
      }
      EXPECT_EQ(leading, t.tdc_leading_hits[geo]);
      EXPECT_GE(burst, 25);
      EXPECT_EQ(in_window, burst) << "the burst lies in the default coincidence window";
    }
    EXPECT_EQ(k, t.tdc_index.size());
  }
}

TEST(EventGenerator, FaultsChangeNothingButThemselves)
{
  GeneratorConfig all;
  all.board_run = 5800;
  auto& f = all.faults;
  // A rate of 1 puts the fault into every event, so each check below applies to each event without
  // asking whether the fault occurred.
  f.digitizer_missing_metadata = f.trigger_missing_metadata = f.tdc_missing_metadata = 1;
  f.two_trigger_fragments = f.high_board_id = f.short_trigger_payload = f.malformed_tdc = 1;
  f.bad_digitizer_header = f.counter_overflow = f.time_backwards = 1;
  GeneratorConfig none;
  none.board_run = 5800;
  // The two configurations differ in the fault rates alone; seed and board run are the same, so
  // any other difference comes from the faults.
  EventGenerator faulty{ all }, clean{ none };

  std::set<int> header_kinds, tdc_kinds;
  for (std::uint32_t e = 1; e <= 40; ++e) {
    SCOPED_TRACE(testing::Message() << "event " << e);
    auto const ev = faulty.generate(1, 0, e);
    auto const ok = clean.generate(1, 0, e);
    auto const& t = ev.truth;
    // The faults must not disturb the random numbers behind the physics, so light, trigger class
    // and hits equal those of the clean run.
    EXPECT_EQ(t.pe, ok.truth.pe);
    EXPECT_EQ(t.trigger_type, ok.truth.trigger_type);
    EXPECT_EQ(t.tdc_measurement, ok.truth.tdc_measurement);

    // Digitizers: one board without metadata, one with a broken header, one extra board.
    ASSERT_EQ(ev.digitizers.size(), 6u);
    for (int b = 0; b < 5; ++b)
      EXPECT_EQ(ev.digitizers[b].hasMetadata(), b != t.missing_metadata_board);
    V172xFragment const extra{ ev.digitizers[5] };
    EXPECT_EQ(extra.board_id(), t.high_board_id);
    EXPECT_GE(extra.board_id(), 5);
    V172xFragment const bad{ ev.digitizers[t.bad_header_board] };
    header_kinds.insert(t.bad_header_kind);
    // Whatever size a broken header claims, the decoder must not place the end of the samples
    // beyond the fragment's payload.
    EXPECT_LE(bad.dataEnd(),
              reinterpret_cast<std::uint16_t const*>(ev.digitizers[t.bad_header_board].dataEnd()));
    // A full board has 4 + 8 * 3000 = 24004 words. Kind 1 claims more, and after the cut each
    // channel still has its 6000 samples; the other kinds show by a different sample count.
    if (t.bad_header_kind == 1) { // a size beyond the payload is cut to it
      EXPECT_GT(bad.event_size(), 4 + 8 * 3000u);
      EXPECT_EQ(bad.adc_values_for_channel(), 6000u);
    } else {
      EXPECT_NE(bad.adc_values_for_channel(), 6000u);
    }

    // Trigger: two fragments, both short and without metadata, the counter at its marker.
    ASSERT_EQ(ev.trigger.size(), 2u);
    EXPECT_FALSE(ev.trigger[0].hasMetadata());
    EXPECT_LT(ev.trigger[0].dataSizeBytes(), V1495Fragment::pod_size());
    EXPECT_FALSE(V1495Fragment{ ev.trigger[0] }.fast_verify());
    EXPECT_LT(t.trigger_payload_words, 13);

    // TDCs: no metadata; one fragment malformed in the recorded way.
    for (auto const& tdc : ev.tdcs)
      EXPECT_FALSE(tdc.hasMetadata());
    V1190Fragment const broken{ ev.tdcs[t.tdc_malformed_index] };
    tdc_kinds.insert(t.tdc_malformed_kind);
    // The truth tells which damage to expect. Kind 1 has a first word that geo() refuses with an
    // exception, kind 2 leaves no words at all, and the remaining kind still starts with a
    // readable header of the right TDC.
    switch (t.tdc_malformed_kind) {
      case 1:
        EXPECT_THROW(broken.front().geo(), cet::exception);
        break;
      case 2:
        EXPECT_TRUE(broken.empty());
        break;
      default:
        EXPECT_EQ(broken.front().geo(), t.tdc_malformed_index);
        break;
    }
  }
  // Over 40 events every kind has to appear, four for the header and three for the TDC, otherwise
  // a branch above may never have run.
  EXPECT_EQ(header_kinds.size(), 4u);
  EXPECT_EQ(tdc_kinds.size(), 3u);
}

TEST(EventGenerator, FaultsOfTheClockAndTheCollections)
{
  struct Case
  {
    char const* what;
    // A pointer to member selects the fault rate, so one loop can switch different rates on and
    // off and also tell the cases apart.
    double FaultRates::*rate;
  };
  Case const cases[] = {
    { "counter overflow", &FaultRates::counter_overflow },
    { "time backwards", &FaultRates::time_backwards },
    { "no trigger fragment", &FaultRates::no_trigger_fragment },
    { "no digitizer data", &FaultRates::no_digitizer_data },
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    GeneratorConfig cfg;
    cfg.board_run = 5800;
    cfg.faults.*(c.rate) = 1;
    EventGenerator faulty{ cfg };
    // The first generator must keep its own copy of the configuration: the rate goes back to 0
    // here, and its events still have to show the fault.
    cfg.faults.*(c.rate) = 0;
    EventGenerator clean{ cfg };
    auto const ev = faulty.generate(2, 0, 3);
    auto const ok = clean.generate(2, 0, 3);
    EXPECT_EQ(ev.truth.pe, ok.truth.pe);
    if (c.rate == &FaultRates::counter_overflow) {
      EXPECT_EQ(V1495Fragment{ ev.trigger[0] }.live_time_100ns(), 0xFFFFFFFFu);
      // The truth records the overflowed counter as it stands in the fragment, not the live time
      // that it replaced.
      EXPECT_EQ(ev.truth.live_time_100ns, 0xFFFFFFFFu);
    }
    if (c.rate == &FaultRates::time_backwards) {
      auto const& md = *ev.trigger[0].metadata<V1495Fragment::metadata>();
      auto const& md_ok = *ok.trigger[0].metadata<V1495Fragment::metadata>();
      // The trigger time is set back by two whole seconds; the microseconds stay as in the clean
      // event.
      EXPECT_EQ(md.trigger_time.tv_sec, md_ok.trigger_time.tv_sec - 2);
      EXPECT_EQ(md.trigger_time.tv_usec, md_ok.trigger_time.tv_usec);
    }
    if (c.rate == &FaultRates::no_trigger_fragment) {
      EXPECT_TRUE(ev.trigger.empty());
    }
    if (c.rate == &FaultRates::no_digitizer_data) {
      EXPECT_FALSE(ev.has_digitizers);
      EXPECT_TRUE(ev.digitizers.empty());
    }
    EXPECT_EQ(ev.truth.faults != 0, true);
  }
}

TEST(EventGenerator, RejectsWhatItCannotHonour)
{
  struct Case
  {
    char const* what;
    // The lambdas capture nothing, so each converts to this plain function pointer.
    void (*change)(GeneratorConfig&);
  };
  Case const cases[] = {
    { "odd record length", [](GeneratorConfig& c) { c.record_length = 5999; } },
    { "empty record", [](GeneratorConfig& c) { c.record_length = 0; } },
    { "post trigger above 100", [](GeneratorConfig& c) { c.post_trigger = 101; } },
    { "board id above 31",
      [](GeneratorConfig& c) {
        c.board_ids = { 0, 32 };
      } },
    { "masks not one per board", [](GeneratorConfig& c) { c.channel_masks = { 0xFF }; } },
    { "mask of nine bits",
      [](GeneratorConfig& c) {
        // Five masks match the five default boards, so the ninth bit of the first is the only
        // thing wrong here.
        c.channel_masks = { 0x1FF, 1, 1, 1, 1 };
      } },
    { "39 gains", [](GeneratorConfig& c) { c.spe_mean.assign(39, 80.f); } },
    { "zero gain", [](GeneratorConfig& c) { c.spe_mean.assign(40, 0.f); } },
    { "no trigger class", [](GeneratorConfig& c) { c.trigger_mix.fill(0); } },
    { "reversed range",
      [](GeneratorConfig& c) {
        c.s1_pe_tpc = { 600, 100 };
      } },
    { "fault rate above 1", [](GeneratorConfig& c) { c.faults.malformed_tdc = 1.5; } },
    { "zero rate", [](GeneratorConfig& c) { c.trigger_rate_Hz = 0; } },
    { "no sample rate", [](GeneratorConfig& c) { c.sample_rate_MHz = 0; } },
    { "problem of channel 40",
      [](GeneratorConfig& c) { c.problems.push_back({ .channel = 40 }); } },
    { "problem from event 0",
      [](GeneratorConfig& c) { c.problems.push_back({ .from_event = 0 }); } },
    { "negative gain scale",
      [](GeneratorConfig& c) {
        c.problems.push_back({ .kind = ChannelProblem::Kind::gain, .gain_scale = -1 });
      } },
    { "rate change of type 16",
      [](GeneratorConfig& c) { c.rate_changes.push_back({ .trigger_type = 16 }); } },
    { "rate changes that stop every class",
      [](GeneratorConfig& c) {
        c.trigger_mix.fill(0);
        c.trigger_mix[V1495Fragment::tpc] = 1;
        c.trigger_mix[V1495Fragment::random] = 1;
        // The two classes stop at different events. Each change is allowed alone, and only from
        // event 9 on is no class left, so the changes have to be judged together.
        c.rate_changes = { { .trigger_type = V1495Fragment::tpc, .from_event = 5, .scale = 0 },
                           { .trigger_type = V1495Fragment::random, .from_event = 9, .scale = 0 } };
      } },
  };
  for (auto const& c : cases) {
    // A fresh default configuration for each case, so that the one change made to it is the only
    // reason for a refusal.
    GeneratorConfig cfg;
    c.change(cfg);
    try {
      EventGenerator{ cfg };
      ADD_FAILURE() << c.what << ": accepted";
    } catch (cet::exception const& e) {
      EXPECT_EQ(e.category(), "DAQSimulator") << c.what;
    }
  }
}

// Each detector problem changes its channel from its event on, and nothing else: the events
// before it, and the other channels, are those of the clean run.
TEST(EventGenerator, DetectorProblemsFromTheirEvent)
{
  using Kind = ChannelProblem::Kind;
  struct Case
  {
    char const* what;
    ChannelProblem problem;
    // Checks event e (from_event on) of the problem's channel against the clean one.
    void (*check)(SimEvent const& bad, SimEvent const& clean, std::uint32_t e);
  };
  Case const cases[] = {
    { "dead",
      { .kind = Kind::dead, .channel = 5, .from_event = 3 },
      [](SimEvent const& bad, SimEvent const& clean, std::uint32_t) {
        EXPECT_EQ(bad.truth.pe[5], 0);
        EXPECT_FALSE((bad.truth.trigger_pattern >> 5) & 1u);
        EXPECT_NEAR(charge(channel(bad, 5), bad.truth.baseline[5]), 0, 1e-9);
        // The clean channel must have light, or the zeros above would prove nothing.
        EXPECT_GT(clean.truth.pe[5], 0);
      } },
    { "noisy",
      { .kind = Kind::noisy, .channel = 7, .from_event = 3, .noise_rms = 6 },
      [](SimEvent const& bad, SimEvent const&, std::uint32_t) {
        auto const s = channel(bad, 7);
        double sum = 0, sum2 = 0;
        // These samples come before any light and the quiet base has no noise of its own, so their
        // spread is the channel's noise alone.
        for (std::size_t i = 0; i < 400; ++i) {
          sum += s[i];
          sum2 += double(s[i]) * s[i];
        }
        double const mean = sum / 400;
        EXPECT_NEAR(std::sqrt(sum2 / 400 - mean * mean), 6, 0.8);
      } },
    { "baseline",
      { .kind = Kind::baseline,
        .channel = 3,
        .from_event = 3,
        .offset_adc = 30,
        .drift_adc_per_event = 2 },
      [](SimEvent const& bad, SimEvent const& clean, std::uint32_t e) {
        // The offset applies in full at event 3 and the drift adds to it from there: 30 at event
        // 3, 32 at event 4.
        double const shift = 30 + 2.0 * (e - 3);
        EXPECT_NEAR(bad.truth.baseline[3], clean.truth.baseline[3] + shift, 1e-3);
        // Equality holds because the baseline is an integer, the shift is too, and the first
        // sample has neither noise nor light.
        EXPECT_EQ(channel(bad, 3)[0], channel(clean, 3)[0] + shift);
      } },
    { "gain",
      { .kind = Kind::gain, .channel = 4, .from_event = 3, .gain_scale = 0.5 },
      [](SimEvent const& bad, SimEvent const& clean, std::uint32_t) {
        double const q = charge(channel(bad, 4), bad.truth.baseline[4]);
        double const q0 = charge(channel(clean, 4), clean.truth.baseline[4]);
        // The absolute part of the tolerance covers rounding in channels with little charge, the
        // one percent part those with a lot.
        EXPECT_NEAR(q, 0.5 * q0, 2 + 0.01 * q0);
        EXPECT_FLOAT_EQ(bad.truth.spe_mean[4], 0.5f * clean.truth.spe_mean[4]);
      } },
    { "hot",
      { .kind = Kind::hot, .channel = 9, .from_event = 3, .dark_rate_Hz = 2e7 },
      [](SimEvent const& bad, SimEvent const& clean, std::uint32_t) {
        // 2e7 Hz over the 24 us record: about 480 extra pulses.
        EXPECT_GT(bad.truth.dark_pe[9], clean.truth.dark_pe[9] + 300);
        // Counts only 40 per extra pulse, below the smallest default gain of 60, so the bound
        // holds whatever gain the channel has.
        EXPECT_GT(charge(channel(bad, 9), bad.truth.baseline[9]),
                  charge(channel(clean, 9), clean.truth.baseline[9]) + 300 * 40);
      } },
  };
  GeneratorConfig base = quiet(only(V1495Fragment::tpc));
  EventGenerator clean{ base };
  // Generated once and in order, then shared by all cases. Event e is at index e - 1.
  std::vector<SimEvent> clean_events;
  for (std::uint32_t e = 1; e <= 4; ++e)
    clean_events.push_back(clean.generate(1, 0, e));
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    GeneratorConfig cfg = base;
    cfg.problems = { c.problem };
    EventGenerator gen{ cfg };
    for (std::uint32_t e = 1; e <= 4; ++e) {
      SCOPED_TRACE(testing::Message() << "event " << e);
      auto const ev = gen.generate(1, 0, e);
      auto const& ok = clean_events[e - 1];
      int const ch = c.problem.channel;
      // None of the cases touches these three channels, so they must match the clean run in every
      // event, also after the problem has begun.
      for (int other : { 0, 20, 39 }) {
        EXPECT_EQ(channel(ev, other), channel(ok, other));
        EXPECT_EQ(ev.truth.pe[other], ok.truth.pe[other]);
      }
      // All the problems start at event 3, so the two events before it show that nothing leaks
      // backwards, not even into the trigger pattern.
      if (e < 3) {
        EXPECT_EQ(channel(ev, ch), channel(ok, ch));
        EXPECT_EQ(ev.truth.trigger_pattern, ok.truth.trigger_pattern);
      } else
        c.check(ev, ok, e);
    }
  }
}

// A class's rate scaled from an event on: its events stop (scale 0) and the clock slows by
// what the class took, so the other classes keep their rates.
TEST(EventGenerator, TriggerRateChangeOfOneClass)
{
  GeneratorConfig c;
  c.trigger_mix.fill(0);
  // Weights 3 to 1 share the 20 Hz as 15 Hz of TPC triggers and 5 Hz of random ones.
  c.trigger_mix[V1495Fragment::tpc] = 3;
  c.trigger_mix[V1495Fragment::random] = 1;
  c.trigger_rate_Hz = 20;
  c.rate_changes = { { .trigger_type = V1495Fragment::tpc, .from_event = 101, .scale = 0 } };
  EventGenerator gen{ c };
  auto const time_s = [](Truth const& t) { return t.trigger_time_s + 1e-6 * t.trigger_time_us; };
  int tpc_before = 0, tpc_after = 0;
  double first = 0, at_change = 0, last = 0;
  for (std::uint32_t e = 1; e <= 200; ++e) {
    auto const t = gen.generate(1, 0, e).truth;
    if (e == 1) first = time_s(t);
    if (e == 100) at_change = time_s(t);
    if (e == 200) last = time_s(t);
    (e <= 100 ? tpc_before : tpc_after) += t.trigger_type == V1495Fragment::tpc;
  }
  // About 75 of the first 100 events are expected to be TPC triggers; the bound leaves room for
  // chance.
  EXPECT_GT(tpc_before, 50);
  EXPECT_EQ(tpc_after, 0);
  // 20 Hz before, 5 Hz (the random class alone) after.
  EXPECT_NEAR((at_change - first) / 99, 1 / 20., 0.005);
  // From event 100 to event 200 there are 100 intervals, against 99 between events 1 and 100. The
  // one leading to event 101 already belongs to the slow part.
  EXPECT_NEAR((last - at_change) / 100, 1 / 5., 0.02);
}
