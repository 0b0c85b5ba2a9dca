#include "sim/EventGenerator.h"

#include "Data/FragmentLookup.hh"
#include "Data/V1190Fragment.hh"
#include "Data/V1495Fragment.hh"
#include "Data/V172xFragment.hh"
#include "cetlib_except/exception.h"
#include "sim/PackWords.h"
#include "sim/Random.h"

#include <algorithm>
#include <bit>
#include <utility>
#include <cmath>
#include <cstring>
#include <numbers>
#include <span>
#include <utility>

namespace zorv::sim {

  namespace {

    constexpr char const* category = "DAQSimulator";

    // Fragment types of the three boards (artdaq user types).
    constexpr artdaq::Fragment::type_t v172x_type = artdaq::Fragment::FirstUserFragmentType;
    constexpr artdaq::Fragment::type_t v1495_type = v172x_type + 1;
    constexpr artdaq::Fragment::type_t v1190_type = v172x_type + 2;

    constexpr int trigger_board_id = 7;
    constexpr std::uint32_t trigger_record_words = 13;
    constexpr int tdc_channels = 128;
    constexpr int tdc_chips = 4;
    constexpr std::uint32_t tdc_max_measurement = (1u << 19) - 1;

    using trig = V1495Fragment;
    using TdcWord = V1190Fragment::Word;

    bool is_tpc(int type)
    {
      return type == trig::tpc || type == trig::tpc_low || type == trig::tpc_high;
    }

    void check_range(Range const& r, char const* name, double min = -1e300)
    {
      if (!(r[0] <= r[1]) || r[0] < min)
        throw cet::exception(category) << name << " must be an increasing pair of values"
                                       << (min > -1e300 ? " not below " : "")
                                       << (min > -1e300 ? std::to_string(min) : std::string{});
    }

    void check_probability(double p, char const* name)
    {
      if (!(p >= 0 && p <= 1))
        throw cet::exception(category) << name << " must be a probability between 0 and 1, not "
                                       << p;
    }

    // Charge share of a photoelectron's pulse: F(t) is the share arrived by t after the
    // photoelectron (a rise and a decay exponential).
    double pulse_cdf(double t, double rise, double decay)
    {
      if (t <= 0) return 0;
      if (std::abs(decay - rise) < 1e-9) return 1 - (1 + t / decay) * std::exp(-t / decay);
      return 1 - (decay * std::exp(-t / decay) - rise * std::exp(-t / rise)) / (decay - rise);
    }

    std::uint32_t saturate32(double v)
    {
      if (!(v > 0)) return 0;
      return v >= 4294967294.0 ? 4294967294u : static_cast<std::uint32_t>(std::llround(v));
    }

  } // namespace

  // Builds one event; holds the per-event random streams.
  class EventBuilder {
  public:
    EventBuilder(EventGenerator const& gen, std::uint32_t run, std::uint32_t subrun,
                 std::uint32_t event, std::uint64_t index, std::uint64_t run_start_index)
      : gen_{gen}
      , cfg_{gen.config_}
      , phys_{mix_seed({cfg_.seed, run, subrun, event, 1})}
      , noise_{mix_seed({cfg_.seed, run, subrun, event, 2})}
      , tdc_{mix_seed({cfg_.seed, run, subrun, event, 3})}
      , faults_{mix_seed({cfg_.seed, run, subrun, event, 4})}
      , index_{index}
      , run_start_index_{run_start_index}
    {
      Truth& t = ev_.truth;
      t.run = run;
      t.subrun = subrun;
      t.event = event;
      t.board_run = cfg_.board_run >= 0 ? static_cast<std::uint32_t>(cfg_.board_run) & 0xFFFF
                                        : run & 0xFFFF;
      t.trigger_counter = event;
      t.spe_mean = gen.spe_mean_;
      t.spe_sigma = gen.spe_sigma_;
      t.baseline = gen.baseline_;
      for (auto* v : {&t.pe, &t.s1_pe, &t.s2_pe, &t.laser_pe, &t.dark_pe})
        v->assign(n_channels, 0);
      photons_.resize(n_channels);
      low_charge_.resize(n_channels);
      window_lo_ns_ = -static_cast<double>(gen.pre_samples_) * gen.sample_ns();
      window_hi_ns_ =
        static_cast<double>(cfg_.record_length - gen.pre_samples_) * gen.sample_ns();
    }

    SimEvent build()
    {
      decide_faults_();
      draw_trigger_type_();
      set_clock_();
      light_();
      digitizers_();
      trigger_();
      tdcs_();
      return std::move(ev_);
    }

  private:
    Truth& truth() { return ev_.truth; }

    void decide_faults_()
    {
      // All decisions come from their own stream, before anything else, so that switching a
      // fault on changes nothing but the fault.
      auto const& r = cfg_.faults;
      Truth& t = truth();
      for (auto const& kind : fault_kinds)
        if (faults_.chance(r.*kind.rate)) t.faults |= kind.bit;

      auto const boards = cfg_.board_ids.size();
      if (boards == 0) t.faults &= ~(fault::digitizer_missing_metadata | fault::bad_digitizer_header);
      if (t.faults & fault::digitizer_missing_metadata)
        t.missing_metadata_board = static_cast<int>(faults_.below(boards));
      if (t.faults & fault::bad_digitizer_header) {
        t.bad_header_board = static_cast<int>(faults_.below(boards));
        t.bad_header_kind = 1 + static_cast<int>(faults_.below(4));
      }
      if (t.faults & fault::high_board_id) t.high_board_id = 5 + static_cast<int>(faults_.below(27));
      if (t.faults & fault::short_trigger_payload)
        t.trigger_payload_words = static_cast<int>(faults_.below(trigger_record_words));
      if (t.faults & fault::malformed_tdc) {
        t.tdc_malformed_index = static_cast<int>(faults_.below(2));
        t.tdc_malformed_kind = 1 + static_cast<int>(faults_.below(3));
      }
    }

    void draw_trigger_type_()
    {
      double total = 0;
      for (double w : cfg_.trigger_mix)
        total += w;
      double x = phys_.uniform() * total;
      int type = 0;
      for (int i = 0; i < 16; ++i) {
        if (cfg_.trigger_mix[i] <= 0) continue;
        type = i;
        if (x < cfg_.trigger_mix[i]) break;
        x -= cfg_.trigger_mix[i];
      }
      truth().trigger_type = type;
    }

    void set_clock_()
    {
      Truth& t = truth();
      double const now = gen_.trigger_time_s_(index_);
      double const before =
        index_ > 0 ? gen_.trigger_time_s_(index_ - 1) : now - 1.0 / cfg_.trigger_rate_Hz;
      double const interval = now - before;
      double const inhibit = std::min(cfg_.dead_time_us * 1e-6, interval);
      t.inhibit_time_100ns = saturate32(inhibit * 1e7);
      t.live_time_100ns = saturate32((interval - inhibit) * 1e7);
      inhibit_total_us_ = saturate32(static_cast<double>(index_ - run_start_index_ + 1) *
                                     cfg_.dead_time_us);

      double const elapsed = now - gen_.trigger_time_s_(run_start_index_);
      double const coarse = std::floor(elapsed);
      t.gps_coarse_s = static_cast<std::uint32_t>(coarse) & 0xFFFFFF;
      t.gps_fine_20ns = std::min<std::uint32_t>(
        static_cast<std::uint32_t>(std::llround((elapsed - coarse) / 20e-9)), 49999999u);

      double const whole = std::floor(now);
      t.trigger_time_s = cfg_.start_time_s + static_cast<std::int64_t>(whole);
      t.trigger_time_us = std::min<std::int64_t>(std::llround((now - whole) * 1e6), 999999);
      if (t.faults & fault::time_backwards) t.trigger_time_s -= 2;
      trigger_ns_ = now * 1e9;
    }

    // Photons of this event, per channel, and the truth that goes with them.
    void light_()
    {
      Truth& t = truth();
      int const type = t.trigger_type;
      if (is_tpc(type)) tpc_light_(type);
      if (type == trig::laser) laser_light_();
      dark_counts_();

      // The board's discriminators see the S1's prompt light, or the laser pulse.
      auto const discriminate = [&t](auto const& pe_per_channel) {
        double sum = 0;
        for (int ch = 0; ch < n_channels; ++ch) {
          if (pe_per_channel[ch] > 0) t.trigger_pattern |= std::uint64_t{1} << ch;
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

    bool in_record_(double time_ns) const
    {
      return time_ns >= window_lo_ns_ && time_ns < window_hi_ns_;
    }

    // Draws a channel from cumulative weights.
    int pick_channel_(std::vector<double> const& cumulative)
    {
      double const x = phys_.uniform() * cumulative.back();
      auto const it = std::upper_bound(cumulative.begin(), cumulative.end(), x);
      return static_cast<int>(std::min<std::ptrdiff_t>(it - cumulative.begin(),
                                                       static_cast<std::ptrdiff_t>(cumulative.size()) - 1));
    }

    void tpc_light_(int type)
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
        t.s2_rms_time_ns = std::sqrt(std::max(0.0, sum2 / s2_in - t.s2_mean_time_ns * t.s2_mean_time_ns));
      }
    }

    void laser_light_()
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
          if (in_record_(time)) low_charge_[ch].push_back({time, q});
        }
      }
    }

    void dark_counts_()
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
    }

    // Charge of one photoelectron, ADC counts x samples: Gaussian, kept positive.
    double spe_charge_(int ch)
    {
      double const mean = gen_.spe_mean_[ch];
      for (int i = 0; i < 10; ++i) {
        double const q = phys_.gauss(mean, gen_.spe_sigma_[ch]);
        if (q > 0) return q;
      }
      return mean;
    }

    // Samples of one channel: baseline, noise, pick-up, minus the photoelectron pulses.
    void channel_samples_(int lg, std::vector<float> const& pickup, std::uint16_t* out)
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
            if (s >= 0 && s < static_cast<std::int64_t>(n)) signal_[s] += static_cast<float>(q * k[j]);
          }
        };
        for (double time : photons_[lg])
          add_pulse(time, spe_charge_(lg));
        for (auto const& [time, q] : low_charge_[lg])
          add_pulse(time, q);
      }
      double const base = lg >= 0 && lg < n_channels ? gen_.baseline_[lg] : cfg_.baseline_mean;
      double const top = static_cast<double>((1u << cfg_.sample_bits) - 1);
      for (std::uint32_t i = 0; i < n; ++i) {
        double const v = base + cfg_.noise_rms * noise_.gauss() + pickup[i] - signal_[i];
        out[i] = static_cast<std::uint16_t>(std::clamp(std::floor(v + 0.5), 0.0, top));
      }
    }

    artdaq::Fragment digitizer_fragment_(int board_id, unsigned mask)
    {
      std::uint32_t const n = cfg_.record_length;
      int const present = std::popcount(mask);
      std::uint32_t const event_size = 4 + static_cast<std::uint32_t>(present) * n / 2;
      std::vector<std::uint32_t> words(event_size, 0);
      Truth const& t = truth();
      words[0] = event_size & 0x0FFFFFFF;
      words[1] = (mask & 0xFF) | static_cast<std::uint32_t>(board_id & 0x1F) << 27;
      words[2] = t.trigger_counter & 0xFFFFFF;
      words[3] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(trigger_ns_ / 8) & 0x7FFFFFFF);

      // Pick-up common to the board, with a phase of its own in every event.
      std::vector<float> pickup(n, 0.f);
      if (cfg_.pickup_amplitude != 0) {
        double const phase = 2 * std::numbers::pi * noise_.uniform();
        double const step = 2 * std::numbers::pi * cfg_.pickup_MHz * gen_.sample_ns() * 1e-3;
        for (std::uint32_t i = 0; i < n; ++i)
          pickup[i] = static_cast<float>(cfg_.pickup_amplitude * std::sin(phase + step * i));
      }
      std::vector<std::uint16_t> samples(n);
      std::size_t block = 0;
      for (int ch = 0; ch < 8; ++ch) {
        if (!((mask >> ch) & 1u)) continue;
        channel_samples_(board_id * 8 + ch, pickup, samples.data());
        std::uint32_t* const w = words.data() + 4 + block * n / 2;
        for (std::uint32_t i = 0; i < n; i += 2)
          w[i / 2] = samples[i] | static_cast<std::uint32_t>(samples[i + 1]) << 16;
        ++block;
      }

      artdaq::Fragment frag{t.trigger_counter, static_cast<artdaq::Fragment::fragment_id_t>(board_id),
                            v172x_type, static_cast<artdaq::Fragment::timestamp_t>(trigger_ns_)};
      pack_words(frag, words);
      return frag;
    }

    static V172xFragment::metadata digitizer_metadata_(GeneratorConfig const& cfg, int board_id)
    {
      V172xFragment::metadata md{};
      md.serial_number = 1000 + static_cast<std::uint32_t>(board_id);
      std::memcpy(md.roc_firmware, "04.12", 6);
      std::memcpy(md.amc_firmware, "00.18", 6);
      md.v17xx_model = 20;
      md.sample_bits = static_cast<std::uint8_t>(cfg.sample_bits);
      md.sample_rate_MHz = static_cast<std::uint16_t>(cfg.sample_rate_MHz);
      md.record_length = cfg.record_length;
      md.post_trigger = static_cast<std::uint16_t>(cfg.post_trigger);
      return md;
    }

    void digitizers_()
    {
      Truth const& t = truth();
      if (t.faults & fault::no_digitizer_data) {
        ev_.has_digitizers = false;
        return;
      }
      auto const& ids = cfg_.board_ids;
      for (std::size_t b = 0; b < ids.size(); ++b) {
        unsigned const mask = gen_.masks_[b];
        auto frag = digitizer_fragment_(ids[b], mask);
        if (static_cast<int>(b) == t.bad_header_board) corrupt_header_(frag, t.bad_header_kind);
        if (static_cast<int>(b) != t.missing_metadata_board)
          frag.setMetadata(digitizer_metadata_(cfg_, ids[b]));
        ev_.digitizers.push_back(std::move(frag));
      }
      if (t.faults & fault::high_board_id) {
        auto frag = digitizer_fragment_(t.high_board_id, 0xFF);
        frag.setMetadata(digitizer_metadata_(cfg_, t.high_board_id));
        ev_.digitizers.push_back(std::move(frag));
      }
    }

    static void corrupt_header_(artdaq::Fragment& frag, int kind)
    {
      std::uint32_t w[2];
      std::memcpy(w, frag.dataBeginBytes(), sizeof w);
      std::uint32_t const size = w[0] & 0x0FFFFFFF;
      switch (kind) {
      case 1: w[0] = (w[0] & 0xF0000000) | ((size + 1000) & 0x0FFFFFFF); break;
      case 2: w[0] = (w[0] & 0xF0000000) | 2; break;
      case 3: w[1] &= ~0xFFu; break;
      default: w[0] = (w[0] & 0xF0000000) | (4 + (size - 4) / 2); break;
      }
      std::memcpy(frag.dataBeginBytes(), w, sizeof w);
    }

    void trigger_()
    {
      Truth& t = truth();
      bool const in_100ns = t.board_run >= V1495Fragment::first_run_in_100ns;
      std::uint32_t const ticks = in_100ns ? 1 : 5;
      std::uint32_t words[trigger_record_words] = {};
      words[0] = trigger_record_words | 1u << 8 | t.board_run << 16;
      words[1] = (t.trigger_counter & 0xFFF) | static_cast<std::uint32_t>(t.trigger_type & 0xF) << 12;
      words[2] = 0x03FE | 3u << 16;
      words[3] = (t.gps_coarse_s & 0xFFFFFF) | static_cast<std::uint32_t>(trigger_board_id) << 24;
      words[4] = t.gps_fine_20ns;
      words[5] = 49999990 + static_cast<std::uint32_t>(phys_.below(20));
      words[6] = static_cast<std::uint32_t>(t.trigger_pattern);
      words[7] = static_cast<std::uint32_t>(t.trigger_pattern >> 32 & 0xFF) | 10u << 8 |
                 (t.digital_sum & 0xFFFF) << 16;
      words[8] = t.trigger_counter;
      words[10] = inhibit_total_us_;
      words[11] = saturate32(static_cast<double>(t.inhibit_time_100ns) * ticks);
      words[12] = saturate32(static_cast<double>(t.live_time_100ns) * ticks);
      if (t.faults & fault::counter_overflow) words[12] = 0xFFFFFFFF;
      // What the overlay gives back after the run divisor.
      t.inhibit_time_100ns = words[11] / ticks;
      t.live_time_100ns = words[12] / ticks;

      std::size_t const kept =
        t.faults & fault::short_trigger_payload ? static_cast<std::size_t>(t.trigger_payload_words)
                                                : trigger_record_words;
      artdaq::Fragment frag{t.trigger_counter, 100, v1495_type,
                            static_cast<artdaq::Fragment::timestamp_t>(trigger_ns_)};
      pack_words(frag, std::span<std::uint32_t const>{words, kept});
      if (!(t.faults & fault::trigger_missing_metadata)) {
        V1495Fragment::metadata md{};
        md.trigger_time.tv_sec = static_cast<decltype(md.trigger_time.tv_sec)>(t.trigger_time_s);
        md.trigger_time.tv_usec = static_cast<decltype(md.trigger_time.tv_usec)>(t.trigger_time_us);
        md.serial = 1495;
        md.firmware_version = 3;
        md.threshold = -10;
        md.inhibit_20ns = cfg_.inhibit_20ns;
        md.g2_gate_20ns = static_cast<std::uint8_t>(cfg_.g2_gate_20ns);
        md.g2_prescale = 1;
        frag.setMetadata(md);
      }
      if (t.faults & fault::no_trigger_fragment) return;
      ev_.trigger.push_back(frag);
      if (t.faults & fault::two_trigger_fragments) {
        frag.setFragmentID(101);
        ev_.trigger.push_back(std::move(frag));
      }
    }

    struct Hit {
      int channel;
      std::uint32_t measurement;
      bool burst;
    };

    void tdcs_()
    {
      Truth& t = truth();
      int const type = t.trigger_type;
      t.veto_coincidence = type == trig::veto_ls || type == trig::veto_cw ||
                           (is_tpc(type) && tdc_.chance(cfg_.veto_coincidence_fraction));
      if (t.veto_coincidence) t.veto_burst_time_us = cfg_.tdc_burst_time_us;
      double const res_us = cfg_.tdc_resolution_ps * 1e-6;
      double const pre_us = cfg_.tdc_pre_trigger_ns * 1e-3;
      double const gate_us = cfg_.tdc_gate_ns * 1e-3;
      // The hit time as the readers compute it from the word.
      float const res_f = static_cast<float>(cfg_.tdc_resolution_ps * 1e-6);
      float const pre_f = static_cast<float>(cfg_.tdc_pre_trigger_ns * 0.001);

      for (int geo = 0; geo < 2; ++geo) {
        std::vector<Hit> hits;
        auto add = [&](double time_us, bool burst) {
          double const m = std::floor((time_us - pre_us) / res_us);
          if (!(m >= 0) || m > tdc_max_measurement || time_us >= pre_us + gate_us) return;
          hits.push_back({static_cast<int>(tdc_.below(tdc_channels)), static_cast<std::uint32_t>(m), burst});
        };
        auto const noise = tdc_.poisson(cfg_.tdc_noise_hits);
        for (std::uint64_t i = 0; i < noise; ++i)
          add(tdc_.uniform(pre_us, pre_us + gate_us), false);
        if (t.veto_coincidence) {
          auto const n = static_cast<std::uint64_t>(std::llround(
            tdc_.uniform(cfg_.tdc_burst_hits[0], cfg_.tdc_burst_hits[1])));
          for (std::uint64_t i = 0; i < n; ++i)
            add(tdc_.gauss(cfg_.tdc_burst_time_us, cfg_.tdc_burst_spread_us), true);
        }
        std::sort(hits.begin(), hits.end(), [](Hit const& a, Hit const& b) {
          return std::pair{a.channel / 32, a.measurement} < std::pair{b.channel / 32, b.measurement};
        });
        for (auto const& h : hits) {
          t.tdc_index.push_back(geo);
          t.tdc_channel.push_back(h.channel);
          t.tdc_measurement.push_back(h.measurement);
          t.tdc_time_us.push_back(static_cast<float>(h.measurement) * res_f + pre_f);
          t.tdc_in_burst.push_back(h.burst ? 1 : 0);
        }
        t.tdc_leading_hits[geo] = static_cast<int>(hits.size());
        ev_.tdcs.push_back(tdc_fragment_(geo, hits, res_us));
      }
    }

    artdaq::Fragment tdc_fragment_(int geo, std::vector<Hit> const& hits, double res_us)
    {
      Truth const& t = truth();
      auto const type = [](TdcWord::types ty) { return static_cast<std::uint32_t>(ty) << 27; };
      std::uint32_t const event_id = t.trigger_counter & 0xFFF;
      std::uint32_t const bunch_id = static_cast<std::uint32_t>(static_cast<std::uint64_t>(trigger_ns_ / 25) & 0xFFF);
      std::uint32_t const width =
        static_cast<std::uint32_t>(std::max(1.0, cfg_.tdc_pulse_width_ns * 1e-3 / res_us));

      std::vector<std::uint32_t> words;
      words.push_back(type(TdcWord::global_header) | (t.trigger_counter & 0x3FFFFF) << 5 |
                      static_cast<std::uint32_t>(geo));
      std::size_t h = 0;
      for (std::uint32_t chip = 0; chip < tdc_chips; ++chip) {
        std::size_t const first = words.size();
        words.push_back(type(TdcWord::tdc_header) | chip << 24 | event_id << 12 | bunch_id);
        for (; h < hits.size() && static_cast<std::uint32_t>(hits[h].channel) / 32 == chip; ++h) {
          auto const ch = static_cast<std::uint32_t>(hits[h].channel);
          words.push_back(ch << 19 | hits[h].measurement);
          if (cfg_.tdc_trailing_edges)
            words.push_back(1u << 26 | ch << 19 |
                            std::min(hits[h].measurement + width, tdc_max_measurement));
        }
        auto const count = static_cast<std::uint32_t>(words.size() - first + 1);
        words.push_back(type(TdcWord::tdc_trailer) | chip << 24 | event_id << 12 | (count & 0xFFF));
      }
      words.push_back(type(TdcWord::extended_time_tag_w) |
                      static_cast<std::uint32_t>(static_cast<std::uint64_t>(trigger_ns_ / 800) & 0x7FFFFFF));
      auto const total = static_cast<std::uint32_t>(words.size() + 1);
      words.push_back(type(TdcWord::trailer) | (total & 0xFFFF) << 5 | static_cast<std::uint32_t>(geo));

      if (t.tdc_malformed_index == geo) {
        switch (t.tdc_malformed_kind) {
        case 1: words[0] = 5u << 19 | 1234; break;   // a measurement where the header belongs
        case 2: words.clear(); break;                // nothing at all
        default:                                     // noise after a valid header
          for (std::size_t i = 1; i < words.size(); ++i)
            words[i] = static_cast<std::uint32_t>(faults_.next());
          break;
        }
      }

      artdaq::Fragment frag{t.trigger_counter, static_cast<artdaq::Fragment::fragment_id_t>(200 + geo),
                            v1190_type, static_cast<artdaq::Fragment::timestamp_t>(trigger_ns_)};
      pack_words(frag, words, type(TdcWord::filler));
      if (!(t.faults & fault::tdc_missing_metadata)) {
        V1190Fragment::metadata md{};
        md.serial0 = 1190;
        md.serial1 = static_cast<std::uint16_t>(geo);
        md.firmware_version = 0x0A;
        md.resolution_ps = static_cast<std::uint16_t>(cfg_.tdc_resolution_ps);
        md.gate_ns = cfg_.tdc_gate_ns;
        md.pre_trigger_ns = cfg_.tdc_pre_trigger_ns;
        frag.setMetadata(md);
      }
      return frag;
    }

    EventGenerator const& gen_;
    GeneratorConfig const& cfg_;
    Rng phys_, noise_, tdc_, faults_;
    std::uint64_t index_, run_start_index_;
    SimEvent ev_;
    std::vector<std::vector<double>> photons_;
    // Low-charge laser pulses per channel: arrival time (ns) and charge (ADC counts x samples).
    std::vector<std::vector<std::pair<double, double>>> low_charge_;
    std::array<double, n_channels> prompt_pe_{};
    std::vector<float> signal_;
    double window_lo_ns_ = 0, window_hi_ns_ = 0;
    double trigger_ns_ = 0;
    std::uint32_t inhibit_total_us_ = 0;
  };

  EventGenerator::EventGenerator(GeneratorConfig config) : config_{std::move(config)}
  {
    auto const& c = config_;
    if (c.record_length == 0 || c.record_length % 2 != 0)
      throw cet::exception(category) << "record_length must be a positive even number of samples, not "
                                     << c.record_length;
    if (c.sample_rate_MHz == 0 || c.sample_rate_MHz > 1000)
      throw cet::exception(category) << "sample_rate_MHz must be between 1 and 1000, not "
                                     << c.sample_rate_MHz;
    if (c.post_trigger > 100)
      throw cet::exception(category) << "post_trigger is a percentage, not " << c.post_trigger;
    if (c.sample_bits < 1 || c.sample_bits > 16)
      throw cet::exception(category) << "sample_bits must be between 1 and 16, not " << c.sample_bits;
    for (int id : c.board_ids)
      if (id < 0 || id > 31)
        throw cet::exception(category) << "board identifier " << id << " does not fit in five bits";
    if (!c.channel_masks.empty() && c.channel_masks.size() != c.board_ids.size())
      throw cet::exception(category) << "channel_masks needs one mask per board ("
                                     << c.board_ids.size() << "), not " << c.channel_masks.size();
    for (unsigned m : c.channel_masks)
      if (m > 0xFF) throw cet::exception(category) << "channel mask " << m << " has more than 8 bits";
    if (!c.spe_mean.empty() && c.spe_mean.size() != n_channels)
      throw cet::exception(category) << "spe_mean needs " << n_channels << " values, not "
                                     << c.spe_mean.size();
    for (float g : c.spe_mean)
      if (!(g > 0)) throw cet::exception(category) << "spe_mean values must be positive";
    double mix = 0;
    for (double w : c.trigger_mix) {
      if (!(w >= 0)) throw cet::exception(category) << "trigger_mix weights must not be negative";
      mix += w;
    }
    if (!(mix > 0)) throw cet::exception(category) << "trigger_mix gives no trigger class a weight";
    if (!(c.trigger_rate_Hz > 0)) throw cet::exception(category) << "trigger_rate_Hz must be positive";
    if (!(c.dead_time_us >= 0)) throw cet::exception(category) << "dead_time_us must not be negative";
    if (c.tdc_resolution_ps == 0 || c.tdc_resolution_ps > 0xFFFF)
      throw cet::exception(category) << "tdc_resolution_ps must be between 1 and 65535";
    if (c.tdc_gate_ns == 0) throw cet::exception(category) << "tdc_gate_ns must be positive";
    if (c.tpc_channels < 0 || c.tpc_channels > n_channels)
      throw cet::exception(category) << "tpc_channels must be between 0 and " << n_channels;
    if (c.g2_gate_20ns > 0xFF) throw cet::exception(category) << "g2_gate_20ns has 8 bits";
    check_range(c.spe_mean_range, "spe_mean_range", 1e-6);
    check_range(c.s1_pe_tpc, "s1_pe_range_tpc", 0);
    check_range(c.s1_pe_tpc_low, "s1_pe_range_tpc_low", 0);
    check_range(c.s1_pe_tpc_high, "s1_pe_range_tpc_high", 0);
    check_range(c.f90_er, "f90_er_range", 0);
    check_range(c.f90_nr, "f90_nr_range", 0);
    check_range(c.s2_s1_ratio, "s2_s1_ratio_range", 0);
    check_range(c.drift_time_us, "drift_time_us_range", 0);
    check_range(c.tdc_burst_hits, "tdc_burst_hits_range", 0);
    if (c.f90_er[1] > 1 || c.f90_nr[1] > 1) throw cet::exception(category) << "f90 is at most 1";
    for (double v : {c.noise_rms, c.baseline_spread, c.spe_sigma_fraction, c.dark_rate_Hz,
                     c.laser_mean_pe, c.tdc_noise_hits, c.s2_passage_us, c.s2_diffusion_us,
                     c.s1_jitter_ns, c.laser_jitter_ns, c.tdc_burst_spread_us, c.tdc_pulse_width_ns})
      if (!(v >= 0)) throw cet::exception(category) << "widths, rates and means must not be negative";
    for (double v : {c.singlet_ns, c.triplet_ns, c.s2_fast_ns, c.s2_slow_us, c.spe_rise_ns, c.spe_decay_ns})
      if (!(v > 0)) throw cet::exception(category) << "time constants must be positive";
    check_probability(c.nr_fraction, "nr_fraction");
    check_probability(c.laser_exp_fraction, "laser_exp_fraction");
    check_probability(c.s2_fast_fraction, "s2_fast_fraction");
    check_probability(c.veto_coincidence_fraction, "veto_coincidence_fraction");
    for (auto const& kind : fault_kinds)
      check_probability(c.faults.*kind.rate, "a fault rate");

    masks_ = c.channel_masks.empty() ? std::vector<unsigned>(c.board_ids.size(), 0xFF) : c.channel_masks;
    pre_samples_ = c.record_length - c.post_trigger * c.record_length / 100;

    // Channel settings: from the seed alone, so they stay the same for a whole job.
    Rng rng{mix_seed({c.seed, 0xC4A77E15ull})};
    spe_mean_.resize(n_channels);
    spe_sigma_.resize(n_channels);
    baseline_.resize(n_channels);
    laser_share_.resize(n_channels);
    for (int ch = 0; ch < n_channels; ++ch) {
      spe_mean_[ch] = c.spe_mean.empty()
                        ? static_cast<float>(rng.uniform(c.spe_mean_range[0], c.spe_mean_range[1]))
                        : c.spe_mean[ch];
      spe_sigma_[ch] = static_cast<float>(spe_mean_[ch] * c.spe_sigma_fraction);
      baseline_[ch] = static_cast<float>(c.baseline_mean + rng.uniform(-c.baseline_spread, c.baseline_spread));
      laser_share_[ch] = static_cast<float>(rng.uniform(0.7, 1.3));
    }

    if (c.drift_time_us[0] == 0 && c.drift_time_us[1] == 0) {
      // From 3 us to where the S2 (passage and three slow time constants) still ends 1 us
      // before the record does.
      double const post_us = (c.record_length - pre_samples_) * sample_ns() * 1e-3;
      double const hi = post_us + c.s1_start_ns * 1e-3 - c.s2_passage_us - 3 * c.s2_slow_us - 1;
      drift_range_us_ = {3, std::max(3.0, hi)};
    }
    else
      drift_range_us_ = c.drift_time_us;

    // Pulse of one photoelectron for each sub-sample arrival phase.
    double const dt = sample_ns();
    int taps = 1;
    while (pulse_cdf(taps * dt, c.spe_rise_ns, c.spe_decay_ns) < 0.9995 && taps < 1000)
      ++taps;
    ++taps;
    kernel_.assign(phases_, std::vector<float>(taps, 0.f));
    for (int p = 0; p < phases_; ++p) {
      double const phi = (p + 0.5) / phases_;
      double sum = 0;
      for (int j = 0; j < taps; ++j) {
        double const share = pulse_cdf((j + 1 - phi) * dt, c.spe_rise_ns, c.spe_decay_ns) -
                             pulse_cdf((j - phi) * dt, c.spe_rise_ns, c.spe_decay_ns);
        kernel_[p][j] = static_cast<float>(share);
        sum += share;
      }
      kernel_[p].back() += static_cast<float>(1 - sum); // the far tail, so the charge adds up
    }
  }

  std::string EventGenerator::digitizer_label() const
  {
    return config_.unhuff ? unhuff_prefix + config_.board_type : std::string{daq_label};
  }

  double EventGenerator::trigger_time_s_(std::uint64_t index) const
  {
    // Regularly spaced slots with the trigger at a random place in each: never out of order,
    // and any trigger's time is known without generating the ones before it.
    double const period = 1.0 / config_.trigger_rate_Hz;
    Rng rng{mix_seed({config_.seed, 0x71E5ull, index})};
    return static_cast<double>(index) * period + 0.9 * period * rng.uniform();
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
    return EventBuilder{*this, run, subrun, event, index, run_start_index_}.build();
  }

} // namespace zorv::sim
