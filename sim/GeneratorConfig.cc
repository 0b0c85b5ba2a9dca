/*
 * Refuses a GeneratorConfig whose settings are out of range, of the wrong length or contradict
 * each other, by throwing a cet::exception at the first test that fails; nothing is corrected.
 * check() goes from single values through the ranges to the lists of problems and rate changes,
 * with small helpers for ranges and probabilities. Its last step combines trigger_mix with
 * rate_changes and relies on both having passed their own tests before. Many floating-point tests
 * are negated, as in !(x >= 0), because a NaN makes x >= 0 false and so is refused too.
 */
#include "sim/GeneratorConfig.h"

#include "cetlib_except/exception.h"

#include <cmath>

#include <string>

namespace zorv::sim {

  namespace {

    constexpr char const* category = "DAQSimulator";

    // Equal ends pass, so {5, 5} is a valid way to fix a value. Once low <= high is shown, testing
    // the low end against min bounds both ends. The default min of -1e300 stands for no lower
    // limit and drops that part of the message.
    void check_range(Range const& r, char const* name, double min = -1e300)
    {
      if (!(r[0] <= r[1]) || r[0] < min)
        throw cet::exception(category)
          << name << " must be an increasing pair of values" << (min > -1e300 ? " not below " : "")
          << (min > -1e300 ? std::to_string(min) : std::string{});
    }

    void check_probability(double p, char const* name)
    {
      if (!(p >= 0 && p <= 1))
        throw cet::exception(category)
          << name << " must be a probability between 0 and 1, not " << p;
    }

  } // namespace

  void check(GeneratorConfig const& c)
  {
    // Zero needs its own test, because 0 % 2 is 0 and it would pass as even.
    if (c.record_length == 0 || c.record_length % 2 != 0)
      throw cet::exception(category)
        << "record_length must be a positive even number of samples, not " << c.record_length;
    if (c.sample_rate_MHz == 0 || c.sample_rate_MHz > 1000)
      throw cet::exception(category)
        << "sample_rate_MHz must be between 1 and 1000, not " << c.sample_rate_MHz;
    if (c.post_trigger > 100)
      throw cet::exception(category) << "post_trigger is a percentage, not " << c.post_trigger;
    if (c.sample_bits < 1 || c.sample_bits > 16)
      throw cet::exception(category)
        << "sample_bits must be between 1 and 16, not " << c.sample_bits;
    for (int id : c.board_ids)
      if (id < 0 || id > 31)
        throw cet::exception(category) << "board identifier " << id << " does not fit in five bits";
    if (!c.channel_masks.empty() && c.channel_masks.size() != c.board_ids.size())
      throw cet::exception(category) << "channel_masks needs one mask per board ("
                                     << c.board_ids.size() << "), not " << c.channel_masks.size();
    for (unsigned m : c.channel_masks)
      if (m > 0xFF)
        throw cet::exception(category) << "channel mask " << m << " has more than 8 bits";
    if (!c.spe_mean.empty() && c.spe_mean.size() != n_channels)
      throw cet::exception(category)
        << "spe_mean needs " << n_channels << " values, not " << c.spe_mean.size();
    for (float g : c.spe_mean)
      if (!(g > 0)) throw cet::exception(category) << "spe_mean values must be positive";
    // The weights need not add up to 1: the default ones sum to 0.95. What is refused is a sum of
    // zero, which leaves no class to choose.
    double mix = 0;
    for (double w : c.trigger_mix) {
      if (!(w >= 0)) throw cet::exception(category) << "trigger_mix weights must not be negative";
      mix += w;
    }
    if (!(mix > 0)) throw cet::exception(category) << "trigger_mix gives no trigger class a weight";
    if (!(c.trigger_rate_Hz > 0))
      throw cet::exception(category) << "trigger_rate_Hz must be positive";
    if (!(c.dead_time_us >= 0))
      throw cet::exception(category) << "dead_time_us must not be negative";
    if (c.tdc_resolution_ps == 0 || c.tdc_resolution_ps > 0xFFFF)
      throw cet::exception(category) << "tdc_resolution_ps must be between 1 and 65535";
    if (c.tdc_gate_ns == 0) throw cet::exception(category) << "tdc_gate_ns must be positive";
    if (c.tpc_channels < 0 || c.tpc_channels > n_channels)
      throw cet::exception(category) << "tpc_channels must be between 0 and " << n_channels;
    if (c.g2_gate_20ns > 0xFF) throw cet::exception(category) << "g2_gate_20ns has 8 bits";
    // The minimum of 1e-6 keeps a mean drawn from the range above zero, as the test of spe_mean
    // demands of given values. The range is tested even when spe_mean is filled. The names passed
    // in these calls are the configuration keys, which for some ranges differ from the field
    // names.
    check_range(c.spe_mean_range, "spe_mean_range", 1e-6);
    check_range(c.s1_pe_tpc, "s1_pe_range_tpc", 0);
    check_range(c.s1_pe_tpc_low, "s1_pe_range_tpc_low", 0);
    check_range(c.s1_pe_tpc_high, "s1_pe_range_tpc_high", 0);
    check_range(c.f90_er, "f90_er_range", 0);
    check_range(c.f90_nr, "f90_nr_range", 0);
    check_range(c.s2_s1_ratio, "s2_s1_ratio_range", 0);
    // The default {0, 0}, which asks for the automatic drift range, passes because equal ends are
    // allowed.
    check_range(c.drift_time_us, "drift_time_us_range", 0);
    check_range(c.tdc_burst_hits, "tdc_burst_hits_range", 0);
    // The calls above have shown low <= high for both ranges, so testing the upper ends is enough.
    if (c.f90_er[1] > 1 || c.f90_nr[1] > 1) throw cet::exception(category) << "f90 is at most 1";
    for (double v :
         { c.noise_rms, c.baseline_spread, c.spe_sigma_fraction, c.dark_rate_Hz, c.laser_mean_pe,
           c.tdc_noise_hits, c.s2_passage_us, c.s2_diffusion_us, c.s1_jitter_ns, c.laser_jitter_ns,
           c.tdc_burst_spread_us, c.tdc_pulse_width_ns })
      if (!(v >= 0))
        throw cet::exception(category) << "widths, rates and means must not be negative";
    for (double v :
         { c.singlet_ns, c.triplet_ns, c.s2_fast_ns, c.s2_slow_us, c.spe_rise_ns, c.spe_decay_ns })
      if (!(v > 0)) throw cet::exception(category) << "time constants must be positive";
    check_probability(c.nr_fraction, "nr_fraction");
    check_probability(c.laser_exp_fraction, "laser_exp_fraction");
    check_probability(c.s2_fast_fraction, "s2_fast_fraction");
    check_probability(c.veto_coincidence_fraction, "veto_coincidence_fraction");
    // kind.rate is a pointer to a member of FaultRates, so a fault added to fault_kinds is tested
    // here without further code.
    for (auto const& kind : fault_kinds)
      check_probability(c.faults.*kind.rate, "a fault rate");

    // The fields are tested whatever the problem's kind. Those a kind does not use pass with their
    // defaults, 0 or, for gain_scale, 1.
    for (auto const& p : c.problems) {
      if (p.channel < 0 || p.channel >= n_channels)
        throw cet::exception(category)
          << "problems: channel " << p.channel << " is not a logical channel (0 to "
          << n_channels - 1 << ")";
      if (p.from_event < 1)
        throw cet::exception(category) << "problems: from_event counts from 1, not 0";
      for (double v : { p.noise_rms, p.gain_scale, p.dark_rate_Hz })
        if (!(v >= 0 && v < 1e12))
          throw cet::exception(category)
            << "problems: noise_rms, gain_scale and dark_rate_Hz must be finite and not "
               "negative";
      // Both may be negative, since a baseline can move down as well as up, so only infinities and
      // NaN are refused.
      if (!std::isfinite(p.offset_adc) || !std::isfinite(p.drift_adc_per_event))
        throw cet::exception(category)
          << "problems: offset_adc and drift_adc_per_event must be finite numbers";
    }
    for (auto const& r : c.rate_changes) {
      if (r.trigger_type < 0 || r.trigger_type > 15)
        throw cet::exception(category)
          << "trigger_rate_changes: trigger type " << r.trigger_type << " does not exist";
      if (r.from_event < 1)
        throw cet::exception(category) << "trigger_rate_changes: from_event counts from 1, not 0";
      // A scale of 0 is allowed and silences the class from that event on; 1e6 itself is refused.
      if (!(r.scale >= 0 && r.scale < 1e6))
        throw cet::exception(category)
          << "trigger_rate_changes: scale must be between 0 and 1e6, not " << r.scale;
    }
    // Every mix the changes lead to must still trigger.
    for (auto const& r : c.rate_changes) {
      // The mix only changes at a from_event, so testing it at each of these covers the whole job.
      // Changes of one class multiply, in whatever order they are listed: with weight 0.50, a
      // scale of 0.5 from event 10 and 0.2 from event 20, the weight is 0.25 at event 10 and 0.05
      // at event 20. A class scaled to 0 stays at 0, whatever later changes say.
      double total = 0;
      for (int type = 0; type < 16; ++type) {
        double w = c.trigger_mix[type];
        for (auto const& other : c.rate_changes)
          if (other.trigger_type == type && other.from_event <= r.from_event) w *= other.scale;
        total += w;
      }
      if (!(total > 0))
        throw cet::exception(category) << "trigger_rate_changes: from event " << r.from_event
                                       << " on no trigger class would fire";
    }
  }

} // namespace zorv::sim
