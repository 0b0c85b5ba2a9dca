// The physics of light and noise in one event: the S1 and S2 light of TPC triggers, the laser
// pulse, dark counts, the digitizers' samples (baseline, noise, pick-up and photoelectron
// pulses) and the veto TDCs' hits. See sim/EventGenerator.h for the model.

#include "sim/EventBuilder.h"

#include "sim/BoardFragments.h"

#include <numbers>

namespace zorv::sim {

  namespace {

    using trig = V1495Fragment;

    // Charge share of a photoelectron's pulse: F(t) is the share arrived by t after the
    // photoelectron (a rise and a decay exponential).
    double pulse_cdf(double t, double rise, double decay)
    {
      if (t <= 0) return 0;
      if (std::abs(decay - rise) < 1e-9) return 1 - (1 + t / decay) * std::exp(-t / decay);
      return 1 - (decay * std::exp(-t / decay) - rise * std::exp(-t / rise)) / (decay - rise);
    }

  } // namespace

  std::vector<std::vector<float>> pulse_kernel(double sample_ns, double rise_ns, double decay_ns,
                                               int phases)
  {
    double const dt = sample_ns;
    int taps = 1;
    while (pulse_cdf(taps * dt, rise_ns, decay_ns) < 0.9995 && taps < 1000)
      ++taps;
    ++taps;
    std::vector<std::vector<float>> kernel(phases, std::vector<float>(taps, 0.f));
    for (int p = 0; p < phases; ++p) {
      double const phi = (p + 0.5) / phases;
      double sum = 0;
      for (int j = 0; j < taps; ++j) {
        double const share = pulse_cdf((j + 1 - phi) * dt, rise_ns, decay_ns) -
                             pulse_cdf((j - phi) * dt, rise_ns, decay_ns);
        kernel[p][j] = static_cast<float>(share);
        sum += share;
      }
      kernel[p].back() += static_cast<float>(1 - sum); // the far tail, so the charge adds up
    }
    return kernel;
  }

  // Photons of this event, per channel, and the truth that goes with them.
  void EventBuilder::light_()
  {
    Truth& t = truth();
    int const type = t.trigger_type;
    if (is_tpc(type)) tpc_light_(type);
    if (type == trig::laser) laser_light_();
    dark_counts_();
    silence_dead_channels_();

    // The board's discriminators see the S1's prompt light, or the laser pulse.
    auto const discriminate = [&t](auto const& pe_per_channel) {
      double sum = 0;
      for (int ch = 0; ch < n_channels; ++ch) {
        if (pe_per_channel[ch] > 0) t.trigger_pattern |= std::uint64_t{ 1 } << ch;
        sum += pe_per_channel[ch];
      }
      t.digital_sum = std::min<std::uint32_t>(static_cast<std::uint32_t>(5 * sum), 0xFFFF);
    };
    if (is_tpc(type))
      discriminate(prompt_pe_);
    else if (type == trig::laser)
      discriminate(t.laser_pe);
    for (int ch = 0; ch < n_channels; ++ch)
      t.pe[ch] = t.s1_pe[ch] + t.s2_pe[ch] + t.laser_pe[ch] + t.dark_pe[ch];
  }

  // Draws a channel from cumulative weights.
  int EventBuilder::pick_channel_(std::vector<double> const& cumulative)
  {
    double const x = phys_.uniform() * cumulative.back();
    auto const it = std::upper_bound(cumulative.begin(), cumulative.end(), x);
    return static_cast<int>(std::min<std::ptrdiff_t>(
      it - cumulative.begin(), static_cast<std::ptrdiff_t>(cumulative.size()) - 1));
  }

  void EventBuilder::tpc_light_(int type)
  {
    Truth& t = truth();
    int const channels = cfg_.tpc_channels;
    if (channels <= 0) return;
    Range const& s1_range = type == trig::tpc_low    ? cfg_.s1_pe_tpc_low
                            : type == trig::tpc_high ? cfg_.s1_pe_tpc_high
                                                     : cfg_.s1_pe_tpc;
    int const n_s1 = static_cast<int>(std::llround(phys_.uniform(s1_range[0], s1_range[1])));
    t.recoil = phys_.chance(cfg_.nr_fraction) ? 1 : 0;
    Range const& f90_range = t.recoil ? cfg_.f90_nr : cfg_.f90_er;
    t.f90_target = phys_.uniform(f90_range[0], f90_range[1]);
    // Share of singlet light that gives the wanted light fraction within 90 ns.
    double const a = 1 - std::exp(-90 / cfg_.singlet_ns);
    double const b = 1 - std::exp(-90 / cfg_.triplet_ns);
    double const singlet = std::clamp((t.f90_target - b) / (a - b), 0.0, 1.0);
    t.s1_start_ns = cfg_.s1_start_ns + phys_.uniform(-cfg_.s1_jitter_ns, cfg_.s1_jitter_ns);
    t.has_s1 = true;

    // S1 light favours the bottom half of the array, S2 light a spot on the top half.
    int const top = channels / 2;
    std::vector<double> s1_weights(channels), s2_weights(channels);
    int const spot = static_cast<int>(phys_.below(std::max(top, 1)));
    double acc1 = 0, acc2 = 0;
    for (int ch = 0; ch < channels; ++ch) {
      double const jitter = std::max(0.2, 1 + 0.15 * phys_.gauss());
      acc1 += (ch < top ? 0.7 : 1.3) * jitter;
      double const d = ch - spot;
      acc2 += ch < top ? 1 + 5 * std::exp(-d * d / 4.5) : 0.6;
      s1_weights[ch] = acc1;
      s2_weights[ch] = acc2;
    }

    int prompt = 0, s1_in = 0;
    for (int i = 0; i < n_s1; ++i) {
      int const ch = pick_channel_(s1_weights);
      double const delay = phys_.chance(singlet) ? phys_.exponential(cfg_.singlet_ns)
                                                 : phys_.exponential(cfg_.triplet_ns);
      double const time = t.s1_start_ns + delay;
      if (delay < 100) prompt_pe_[ch] += 1;
      if (!in_record_(time)) continue;
      photons_[ch].push_back(time);
      ++t.s1_pe[ch];
      ++s1_in;
      if (delay < 90) ++prompt;
    }
    t.s1_pe_total = s1_in;
    t.s1_f90 = s1_in > 0 ? static_cast<double>(prompt) / s1_in : 0;

    Range const& ratio = cfg_.s2_s1_ratio;
    int const n_s2 = static_cast<int>(std::llround(n_s1 * phys_.uniform(ratio[0], ratio[1])));
    if (n_s2 <= 0) return;
    Range const drift = gen_.drift_range_us_;
    t.drift_time_us = phys_.uniform(drift[0], drift[1]);
    t.s2_start_ns = t.s1_start_ns + t.drift_time_us * 1000;
    t.has_s2 = true;
    double const passage_ns = cfg_.s2_passage_us * 1000;
    double const diffusion_ns = cfg_.s2_diffusion_us * std::sqrt(t.drift_time_us) * 1000;
    double sum = 0, sum2 = 0;
    int s2_in = 0;
    for (int i = 0; i < n_s2; ++i) {
      int const ch = pick_channel_(s2_weights);
      double delay = phys_.uniform() * passage_ns;
      if (diffusion_ns > 0) delay += phys_.gauss(0, diffusion_ns);
      delay += phys_.chance(cfg_.s2_fast_fraction) ? phys_.exponential(cfg_.s2_fast_ns)
                                                   : phys_.exponential(cfg_.s2_slow_us * 1000);
      double const time = t.s2_start_ns + delay;
      if (!in_record_(time)) continue;
      photons_[ch].push_back(time);
      ++t.s2_pe[ch];
      ++s2_in;
      sum += delay;
      sum2 += delay * delay;
    }
    t.s2_pe_total = s2_in;
    if (s2_in > 0) {
      t.s2_mean_time_ns = sum / s2_in;
      t.s2_rms_time_ns =
        std::sqrt(std::max(0.0, sum2 / s2_in - t.s2_mean_time_ns * t.s2_mean_time_ns));
    }
  }

  void EventBuilder::laser_light_()
  {
    Truth& t = truth();
    t.laser_mean_pe = cfg_.laser_mean_pe;
    t.laser_time_ns = cfg_.laser_time_ns + phys_.gauss(0, cfg_.laser_jitter_ns);
    for (int ch = 0; ch < n_channels; ++ch) {
      auto const n = phys_.poisson(cfg_.laser_mean_pe * gen_.laser_share_[ch]);
      for (std::uint64_t i = 0; i < n; ++i) {
        double const time = t.laser_time_ns + phys_.gauss(0, 1.0);
        if (!in_record_(time)) continue;
        photons_[ch].push_back(time);
        ++t.laser_pe[ch];
      }
      // The low-charge component comes once per flash, whatever the photoelectrons: the
      // single-electron model's exponential term, which a tail drawn per photoelectron
      // would not be.
      if (phys_.chance(cfg_.laser_exp_fraction)) {
        double const time = t.laser_time_ns + phys_.gauss(0, 1.0);
        double const q = phys_.exponential(0.2 * gen_.spe_mean_[ch]);
        if (in_record_(time)) low_charge_[ch].push_back({ time, q });
      }
    }
  }

  void EventBuilder::dark_counts_()
  {
    Truth& t = truth();
    double const mean = cfg_.dark_rate_Hz * (window_hi_ns_ - window_lo_ns_) * 1e-9;
    for (int ch = 0; ch < n_channels; ++ch) {
      auto const n = phys_.poisson(mean);
      for (std::uint64_t i = 0; i < n; ++i) {
        photons_[ch].push_back(phys_.uniform(window_lo_ns_, window_hi_ns_));
        ++t.dark_pe[ch];
      }
    }
    // A hot channel's extra pulses, from a stream of their own; photoelectron charges drawn
    // like the others'.
    for (int ch = 0; ch < n_channels; ++ch) {
      if (extra_dark_Hz_[ch] <= 0) continue;
      auto const n = problems_.poisson(extra_dark_Hz_[ch] * (window_hi_ns_ - window_lo_ns_) * 1e-9);
      for (std::uint64_t i = 0; i < n; ++i) {
        double const time = problems_.uniform(window_lo_ns_, window_hi_ns_);
        double q = problems_.gauss(gen_.spe_mean_[ch], gen_.spe_sigma_[ch]);
        if (!(q > 0)) q = gen_.spe_mean_[ch];
        low_charge_[ch].push_back({ time, q });
        ++t.dark_pe[ch];
      }
    }
  }

  // A dead tube gives no light at all: what was drawn for it is taken away again (so that the
  // other channels see the same event as without the problem).
  void EventBuilder::silence_dead_channels_()
  {
    Truth& t = truth();
    for (int ch = 0; ch < n_channels; ++ch) {
      if (!dead_[ch]) continue;
      photons_[ch].clear();
      low_charge_[ch].clear();
      prompt_pe_[ch] = 0;
      t.s1_pe_total -= t.s1_pe[ch];
      t.s2_pe_total -= t.s2_pe[ch];
      for (auto* v : { &t.s1_pe, &t.s2_pe, &t.laser_pe, &t.dark_pe })
        (*v)[ch] = 0;
    }
  }

  // Charge of one photoelectron, ADC counts x samples: Gaussian, kept positive.
  double EventBuilder::spe_charge_(int ch)
  {
    double const mean = gen_.spe_mean_[ch];
    for (int i = 0; i < 10; ++i) {
      double const q = phys_.gauss(mean, gen_.spe_sigma_[ch]);
      if (q > 0) return q;
    }
    return mean;
  }

  // Samples of one channel: baseline, noise, pick-up, minus the photoelectron pulses.
  void EventBuilder::channel_samples_(int lg, std::vector<float> const& pickup, std::uint16_t* out)
  {
    std::uint32_t const n = cfg_.record_length;
    signal_.assign(n, 0.f);
    double const dt = gen_.sample_ns();
    double const pre = gen_.pre_samples_;
    if (lg >= 0 && lg < n_channels) {
      auto const add_pulse = [&](double time, double q) {
        double const x = pre + time / dt;
        auto const first = static_cast<std::int64_t>(std::floor(x));
        int const phase = std::min(EventGenerator::phases_ - 1,
                                   static_cast<int>((x - first) * EventGenerator::phases_));
        auto const& k = gen_.kernel_[phase];
        for (std::size_t j = 0; j < k.size(); ++j) {
          std::int64_t const s = first + static_cast<std::int64_t>(j);
          if (s >= 0 && s < static_cast<std::int64_t>(n))
            signal_[s] += static_cast<float>(q * k[j]);
        }
      };
      double const gain = gain_scale_[lg];
      for (double time : photons_[lg])
        add_pulse(time, gain * spe_charge_(lg));
      for (auto const& [time, q] : low_charge_[lg])
        add_pulse(time, gain * q);
    }
    bool const logical = lg >= 0 && lg < n_channels;
    double const base = logical ? gen_.baseline_[lg] + baseline_shift_[lg] : cfg_.baseline_mean;
    double const noise_rms = logical ? noise_rms_[lg] : cfg_.noise_rms;
    double const top = static_cast<double>((1u << cfg_.sample_bits) - 1);
    for (std::uint32_t i = 0; i < n; ++i) {
      double const v = base + noise_rms * noise_.gauss() + pickup[i] - signal_[i];
      out[i] = static_cast<std::uint16_t>(std::clamp(std::floor(v + 0.5), 0.0, top));
    }
  }

  // Pick-up common to a board, with a phase of its own in every event.
  std::vector<float> EventBuilder::board_pickup_()
  {
    std::uint32_t const n = cfg_.record_length;
    std::vector<float> pickup(n, 0.f);
    if (cfg_.pickup_amplitude != 0) {
      double const phase = 2 * std::numbers::pi * noise_.uniform();
      double const step = 2 * std::numbers::pi * cfg_.pickup_MHz * gen_.sample_ns() * 1e-3;
      for (std::uint32_t i = 0; i < n; ++i)
        pickup[i] = static_cast<float>(cfg_.pickup_amplitude * std::sin(phase + step * i));
    }
    return pickup;
  }

  // Whether the veto saw the event: always for veto triggers, for a share of the TPC triggers.
  void EventBuilder::veto_coincidence_()
  {
    Truth& t = truth();
    int const type = t.trigger_type;
    t.veto_coincidence = type == trig::veto_ls || type == trig::veto_cw ||
                         (is_tpc(type) && tdc_.chance(cfg_.veto_coincidence_fraction));
    if (t.veto_coincidence) t.veto_burst_time_us = cfg_.tdc_burst_time_us;
  }

  // One TDC's leading edges: noise over the gate and, with a veto coincidence, a burst; in the
  // order the board reads them out (by chip, then by time).
  std::vector<EventBuilder::Hit> EventBuilder::tdc_hits_()
  {
    double const res_us = cfg_.tdc_resolution_ps * 1e-6;
    double const pre_us = cfg_.tdc_pre_trigger_ns * 1e-3;
    double const gate_us = cfg_.tdc_gate_ns * 1e-3;
    std::vector<Hit> hits;
    auto add = [&](double time_us, bool burst) {
      double const m = std::floor((time_us - pre_us) / res_us);
      if (!(m >= 0) || m > tdc_max_measurement || time_us >= pre_us + gate_us) return;
      hits.push_back(
        { static_cast<int>(tdc_.below(tdc_channels)), static_cast<std::uint32_t>(m), burst });
    };
    auto const noise = tdc_.poisson(cfg_.tdc_noise_hits);
    for (std::uint64_t i = 0; i < noise; ++i)
      add(tdc_.uniform(pre_us, pre_us + gate_us), false);
    if (truth().veto_coincidence) {
      auto const n = static_cast<std::uint64_t>(
        std::llround(tdc_.uniform(cfg_.tdc_burst_hits[0], cfg_.tdc_burst_hits[1])));
      for (std::uint64_t i = 0; i < n; ++i)
        add(tdc_.gauss(cfg_.tdc_burst_time_us, cfg_.tdc_burst_spread_us), true);
    }
    std::sort(hits.begin(), hits.end(), [](Hit const& a, Hit const& b) {
      return std::pair{ a.channel / 32, a.measurement } <
             std::pair{ b.channel / 32, b.measurement };
    });
    return hits;
  }

} // namespace zorv::sim
