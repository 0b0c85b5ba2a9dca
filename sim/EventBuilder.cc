// Puts one event together: faults, trigger class and clock, then the light (EventPhysics.cc)
// read out by the digitizers, the trigger board's record and the veto TDCs' buffers, encoded by
// sim/BoardFragments.h and damaged as the event's faults say (sim/FaultInjection.h).

#include "sim/EventBuilder.h"

#include "sim/BoardFragments.h"
#include "sim/FaultInjection.h"

#include <bit>

namespace zorv::sim {

  // Builds one simulated event in stages that pass their results on through the shared truth
  // record, which is also part of what is returned. The constructor fills in the identifiers and
  // channel settings and applies the detector problems; build() then runs the stages in a fixed
  // order, because the clock reads the drawn faults, the light reads the trigger class, and the
  // fragments read all of these. Five random streams, seeded alike except for their last number,
  // keep physics, noise, TDC, fault and problem draws apart. build() moves the event out, so a
  // builder serves for one call.
  EventBuilder::EventBuilder(EventGenerator const& gen, std::uint32_t run, std::uint32_t subrun,
                             std::uint32_t event, std::uint64_t index,
                             std::uint64_t run_start_index)
    : gen_{ gen }
    , cfg_{ gen.config_ }
    , phys_{ mix_seed({ cfg_.seed, run, subrun, event, 1 }) }
    , noise_{ mix_seed({ cfg_.seed, run, subrun, event, 2 }) }
    , tdc_{ mix_seed({ cfg_.seed, run, subrun, event, 3 }) }
    , faults_{ mix_seed({ cfg_.seed, run, subrun, event, 4 }) }
    , problems_{ mix_seed({ cfg_.seed, run, subrun, event, 5 }) }
    , index_{ index }
    , run_start_index_{ run_start_index }
  {
    Truth& t = ev_.truth;
    t.run = run;
    t.subrun = subrun;
    t.event = event;
    // A negative setting means the real run number. Only 16 bits are kept, so run 70000 becomes
    // 4464.
    t.board_run =
      cfg_.board_run >= 0 ? static_cast<std::uint32_t>(cfg_.board_run) & 0xFFFF : run & 0xFFFF;
    t.trigger_counter = event;
    t.spe_mean = gen.spe_mean_;
    t.spe_sigma = gen.spe_sigma_;
    t.baseline = gen.baseline_;
    for (auto* v : { &t.pe, &t.s1_pe, &t.s2_pe, &t.laser_pe, &t.dark_pe })
      v->assign(n_channels, 0);
    photons_.resize(n_channels);
    low_charge_.resize(n_channels);
    // The record's limits relative to the trigger, lower included and upper excluded. With 1000
    // samples of 4 ns, 200 of them before the trigger, they are -800 and 3200 ns.
    window_lo_ns_ = -static_cast<double>(gen.pre_samples_) * gen.sample_ns();
    window_hi_ns_ = static_cast<double>(cfg_.record_length - gen.pre_samples_) * gen.sample_ns();
    // Comes after the nominal values are copied into the truth, since it overwrites them for the
    // affected channels.
    channel_problems_();
  }

  void EventBuilder::channel_problems_()
  {
    using Kind = ChannelProblem::Kind;
    noise_rms_.fill(cfg_.noise_rms);
    gain_scale_.fill(1);
    // Problems count the job's events from 1, while index_ counts from 0.
    std::uint64_t const job_event = index_ + 1;
    Truth& t = truth();
    for (auto const& p : cfg_.problems) {
      if (!p.active(job_event)) continue;
      int const ch = p.channel;
      switch (p.kind) {
        case Kind::dead:
          // Only a mark: the light is still drawn and then removed, so the other channels' draws
          // stay the same.
          dead_[ch] = true;
          break;
        case Kind::noisy:
          noise_rms_[ch] = p.noise_rms;
          break;
        case Kind::baseline:
          // Shifts from several problems add up, and the drift is zero at from_event. Offset 10
          // and drift 0.5 from event 100 give 12 at event 104.
          baseline_shift_[ch] +=
            p.offset_adc + p.drift_adc_per_event * static_cast<double>(job_event - p.from_event);
          t.baseline[ch] = static_cast<float>(gen_.baseline_[ch] + baseline_shift_[ch]);
          break;
        case Kind::gain:
          // Scales multiply: 0.5 and 0.8 together give 0.4. The truth gets the scaled charge,
          // while the generator's own values stay nominal and the scale is applied to the pulses
          // when the samples are made.
          gain_scale_[ch] *= p.gain_scale;
          t.spe_mean[ch] = static_cast<float>(gen_.spe_mean_[ch] * gain_scale_[ch]);
          t.spe_sigma[ch] = static_cast<float>(gen_.spe_sigma_[ch] * gain_scale_[ch]);
          break;
        case Kind::hot:
          extra_dark_Hz_[ch] += p.dark_rate_Hz;
          break;
      }
    }
  }

  SimEvent EventBuilder::build()
  {
    decide_faults(cfg_.faults, cfg_.board_ids.size(), faults_, truth());
    draw_trigger_type_();
    set_clock_();
    light_();
    digitizers_();
    trigger_();
    tdcs_();
    return std::move(ev_);
  }

  void EventBuilder::draw_trigger_type_()
  {
    auto const& mix = gen_.segment_(index_).mix;
    double total = 0;
    for (double w : mix)
      total += w;
    // The weights need not add up to 1. With weights 2, 0, 3 and a draw of 0.5, x is 2.5; class 0
    // takes off 2, class 1 is skipped, and 0.5 falls in class 2.
    double x = phys_.uniform() * total;
    int type = 0;
    for (int i = 0; i < 16; ++i) {
      if (mix[i] <= 0) continue;
      // Set before the test, so if rounding leaves x beyond the last weight, the last class with a
      // positive weight is taken.
      type = i;
      if (x < mix[i]) break;
      x -= mix[i];
    }
    truth().trigger_type = type;
  }

  void EventBuilder::set_clock_()
  {
    Truth& t = truth();
    double const now = gen_.trigger_time_s_(index_);
    // The job's first trigger has no predecessor, so one is assumed a full period earlier.
    double const before =
      index_ > 0 ? gen_.trigger_time_s_(index_ - 1) : now - gen_.segment_(0).period_s;
    double const interval = now - before;
    // Capped at the interval so that the live time cannot go negative.
    double const inhibit = std::min(cfg_.dead_time_us * 1e-6, interval);
    t.inhibit_time_100ns = saturate32(inhibit * 1e7);
    t.live_time_100ns = saturate32((interval - inhibit) * 1e7);
    // Counts the run's triggers up to and including this one, skipped ones too.
    inhibit_total_us_ =
      saturate32(static_cast<double>(index_ - run_start_index_ + 1) * cfg_.dead_time_us);

    double const elapsed = now - gen_.trigger_time_s_(run_start_index_);
    double const coarse = std::floor(elapsed);
    t.gps_coarse_s = static_cast<std::uint32_t>(coarse) & 0xFFFFFF;
    // A second has 50000000 ticks of 20 ns. A fraction of 0.999999995 s would round up to that
    // number, so it is held at the last valid tick.
    t.gps_fine_20ns = std::min<std::uint32_t>(
      static_cast<std::uint32_t>(std::llround((elapsed - coarse) / 20e-9)), 49999999u);

    double const whole = std::floor(now);
    t.trigger_time_s = cfg_.start_time_s + static_cast<std::int64_t>(whole);
    t.trigger_time_us = std::min<std::int64_t>(std::llround((now - whole) * 1e6), 999999);
    // Only the wall-clock time steps back; the GPS counters and trigger_ns_ keep their order.
    if (t.faults & fault::time_backwards) t.trigger_time_s -= 2;
    trigger_ns_ = now * 1e9;
  }

  artdaq::Fragment EventBuilder::digitizer_fragment_(int board_id, unsigned mask)
  {
    std::uint32_t const n = cfg_.record_length;
    // Drawn once per board, so its channels share one phase.
    std::vector<float> const pickup = board_pickup_();
    std::vector<std::uint16_t> samples(std::size_t{ n } *
                                       static_cast<unsigned>(std::popcount(mask)));
    std::size_t block = 0;
    for (int ch = 0; ch < 8; ++ch) {
      if (!((mask >> ch) & 1u)) continue;
      // Samples are packed without gaps for disabled channels: mask 0x05 puts channel 0 in block 0
      // and channel 2 in block 1. Channel 3 of board 2 is detector channel 19; numbers outside the
      // detector get baseline, noise and pick-up only.
      channel_samples_(board_id * 8 + ch, pickup, samples.data() + block * n);
      ++block;
    }
    return v172x_fragment(board_id, mask, truth().trigger_counter, trigger_ns_, n, samples);
  }

  void EventBuilder::digitizers_()
  {
    Truth const& t = truth();
    if (t.faults & fault::no_digitizer_data) {
      ev_.has_digitizers = false;
      return;
    }
    auto const metadata = [this](int board_id) {
      return v172x_metadata(board_id, cfg_.sample_bits, cfg_.sample_rate_MHz, cfg_.record_length,
                            cfg_.post_trigger);
    };
    auto const& ids = cfg_.board_ids;
    for (std::size_t b = 0; b < ids.size(); ++b) {
      auto frag = digitizer_fragment_(ids[b], gen_.masks_[b]);
      // The fault fields hold a position in the board list, not a board id.
      if (static_cast<int>(b) == t.bad_header_board)
        corrupt_digitizer_header(frag, t.bad_header_kind);
      if (static_cast<int>(b) != t.missing_metadata_board) frag.setMetadata(metadata(ids[b]));
      ev_.digitizers.push_back(std::move(frag));
    }
    // Added after the configured boards, so its noise draws leave their samples unchanged.
    if (t.faults & fault::high_board_id) {
      auto frag = digitizer_fragment_(t.high_board_id, 0xFF);
      frag.setMetadata(metadata(t.high_board_id));
      ev_.digitizers.push_back(std::move(frag));
    }
  }

  void EventBuilder::trigger_()
  {
    Truth& t = truth();
    std::uint32_t const ticks = v1495_ticks_per_100ns(t.board_run);
    TriggerRecord r;
    r.board_run = t.board_run;
    r.trigger_counter = t.trigger_counter;
    r.trigger_type = t.trigger_type;
    r.gps_coarse_s = t.gps_coarse_s;
    r.gps_fine_20ns = t.gps_fine_20ns;
    // Gives 49999990 to 50000009, around the 50000000 ticks in one second.
    r.gps_pps_20ns = 49999990 + static_cast<std::uint32_t>(phys_.below(20));
    r.trigger_pattern = t.trigger_pattern;
    r.digital_sum = t.digital_sum;
    r.total_inhibit_us = inhibit_total_us_;
    r.inhibit_counts = saturate32(static_cast<double>(t.inhibit_time_100ns) * ticks);
    r.live_counts = saturate32(static_cast<double>(t.live_time_100ns) * ticks);
    auto words = v1495_words(r);
    // The damage comes before the truth is read back, so the live and inhibit times follow the
    // words as they now stand, including saturation and the remainder lost in the division.
    std::size_t const kept = damage_trigger_record(words, t);
    // What the overlay gives back after the run divisor.
    t.inhibit_time_100ns = words[11] / ticks;
    t.live_time_100ns = words[12] / ticks;

    auto frag = v1495_fragment(std::span<std::uint32_t const>{ words.data(), kept },
                               t.trigger_counter, trigger_ns_);
    if (!(t.faults & fault::trigger_missing_metadata))
      frag.setMetadata(
        v1495_metadata(t.trigger_time_s, t.trigger_time_us, cfg_.inhibit_20ns, cfg_.g2_gate_20ns));
    deliver_trigger(std::move(frag), t.faults, ev_.trigger);
  }

  void EventBuilder::tdcs_()
  {
    Truth& t = truth();
    // Must precede tdc_hits_(), which reads the result; one decision serves both TDCs.
    veto_coincidence_();
    double const res_us = cfg_.tdc_resolution_ps * 1e-6;
    // The hit time as the readers compute it from the word.
    float const res_f = static_cast<float>(cfg_.tdc_resolution_ps * 1e-6);
    float const pre_f = static_cast<float>(cfg_.tdc_pre_trigger_ns * 0.001);
    // In TDC counts, at least one: a 50 ps pulse at 100 ps resolution would otherwise be cut to
    // zero.
    auto const width =
      static_cast<std::uint32_t>(std::max(1.0, cfg_.tdc_pulse_width_ns * 1e-3 / res_us));

    for (int geo = 0; geo < 2; ++geo) {
      std::vector<Hit> const hits = tdc_hits_();
      std::vector<TdcHit> edges;
      edges.reserve(hits.size());
      // The truth vectors run in parallel, TDC 0's hits first, each in readout order.
      for (auto const& h : hits) {
        t.tdc_index.push_back(geo);
        t.tdc_channel.push_back(h.channel);
        t.tdc_measurement.push_back(h.measurement);
        t.tdc_time_us.push_back(static_cast<float>(h.measurement) * res_f + pre_f);
        t.tdc_in_burst.push_back(h.burst ? 1 : 0);
        edges.push_back({ h.channel, h.measurement });
      }
      t.tdc_leading_hits[geo] = static_cast<int>(hits.size());

      auto words =
        v1190_words(geo, t.trigger_counter, trigger_ns_, edges, cfg_.tdc_trailing_edges, width);
      // Works on the encoded words only, so the truth keeps the hits as they were before the
      // damage.
      if (t.tdc_malformed_index == geo) malform_tdc_words(words, t.tdc_malformed_kind, faults_);
      auto frag = v1190_fragment(geo, words, t.trigger_counter, trigger_ns_);
      if (!(t.faults & fault::tdc_missing_metadata))
        frag.setMetadata(
          v1190_metadata(geo, cfg_.tdc_resolution_ps, cfg_.tdc_gate_ns, cfg_.tdc_pre_trigger_ns));
      ev_.tdcs.push_back(std::move(frag));
    }
  }

} // namespace zorv::sim
