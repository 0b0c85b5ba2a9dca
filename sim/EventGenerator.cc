#include "sim/EventGenerator.h"

#include "ArtModules/FragmentLookup.hh"
#include "sim/EventBuilder.h"
#include "sim/Random.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

namespace zorv::sim {

  EventGenerator::EventGenerator(GeneratorConfig config)
    : config_{ std::move(config) }
  {
    check(config_);
    auto const& c = config_;

    masks_ =
      c.channel_masks.empty() ? std::vector<unsigned>(c.board_ids.size(), 0xFF) : c.channel_masks;
    pre_samples_ = c.record_length - c.post_trigger * c.record_length / 100;

    // Channel settings: from the seed alone, so they stay the same for a whole job.
    Rng rng{ mix_seed({ c.detector_seed ? c.detector_seed : c.seed, 0xC4A77E15ull }) };
    spe_mean_.resize(n_channels);
    spe_sigma_.resize(n_channels);
    baseline_.resize(n_channels);
    laser_share_.resize(n_channels);
    for (int ch = 0; ch < n_channels; ++ch) {
      spe_mean_[ch] = c.spe_mean.empty()
                        ? static_cast<float>(rng.uniform(c.spe_mean_range[0], c.spe_mean_range[1]))
                        : c.spe_mean[ch];
      spe_sigma_[ch] = static_cast<float>(spe_mean_[ch] * c.spe_sigma_fraction);
      baseline_[ch] =
        static_cast<float>(c.baseline_mean + rng.uniform(-c.baseline_spread, c.baseline_spread));
      laser_share_[ch] = static_cast<float>(rng.uniform(0.7, 1.3));
    }

    if (c.drift_time_us[0] == 0 && c.drift_time_us[1] == 0) {
      // From 3 us to where the S2 (passage and three slow time constants) still ends 1 us
      // before the record does.
      double const post_us = (c.record_length - pre_samples_) * sample_ns() * 1e-3;
      double const hi = post_us + c.s1_start_ns * 1e-3 - c.s2_passage_us - 3 * c.s2_slow_us - 1;
      drift_range_us_ = { 3, std::max(3.0, hi) };
    } else
      drift_range_us_ = c.drift_time_us;

    // The trigger clock: the configured mix and rate, then a segment at each rate change, in
    // which a class's weight is scaled and the clock's period follows the total weight.
    double base_total = 0;
    for (double w : c.trigger_mix)
      base_total += w;
    std::vector<std::uint64_t> starts{ 0 };
    for (auto const& r : c.rate_changes)
      starts.push_back(r.from_event - 1);
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    for (std::uint64_t first : starts) {
      ClockSegment seg;
      seg.first_index = first;
      seg.mix = c.trigger_mix;
      for (auto const& r : c.rate_changes)
        if (r.from_event - 1 <= first) seg.mix[r.trigger_type] *= r.scale;
      double total = 0;
      for (double w : seg.mix)
        total += w;
      seg.period_s = base_total / (total * c.trigger_rate_Hz);
      if (!segments_.empty()) {
        auto const& prev = segments_.back();
        seg.start_s = prev.start_s + static_cast<double>(first - prev.first_index) * prev.period_s;
      }
      segments_.push_back(seg);
    }

    // Pulse of one photoelectron for each sub-sample arrival phase.
    kernel_ = pulse_kernel(sample_ns(), c.spe_rise_ns, c.spe_decay_ns, phases_);
  }

  std::string EventGenerator::digitizer_label() const
  {
    return config_.unhuff ? unhuff_prefix + config_.board_type : std::string{ daq_label };
  }

  EventGenerator::ClockSegment const& EventGenerator::segment_(std::uint64_t index) const
  {
    auto it = std::upper_bound(
      segments_.begin(), segments_.end(), index,
      [](std::uint64_t i, ClockSegment const& seg) { return i < seg.first_index; });
    return *std::prev(it);
  }

  double EventGenerator::trigger_time_s_(std::uint64_t index) const
  {
    // Regularly spaced slots with the trigger at a random place in each: never out of order,
    // and any trigger's time is known without generating the ones before it.
    auto const& seg = segment_(index);
    double const period = seg.period_s;
    Rng rng{ mix_seed({ config_.seed, 0x71E5ull, index }) };
    return seg.start_s + static_cast<double>(index - seg.first_index) * period +
           0.9 * period * rng.uniform();
  }

  void EventGenerator::note_run_(std::uint32_t run)
  {
    if (!run_seen_ || run != current_run_) {
      run_seen_ = true;
      current_run_ = run;
      run_start_index_ = index_;
    }
  }

  SimEvent EventGenerator::generate(std::uint32_t run, std::uint32_t subrun, std::uint32_t event)
  {
    note_run_(run);
    std::uint64_t const index = index_++;
    return EventBuilder{ *this, run, subrun, event, index, run_start_index_ }.build();
  }

} // namespace zorv::sim
