// DAQSimulator: an input source that emits raw events as the data acquisition writes them,
// with known truth (sim/EventGenerator.h describes the physics). Products, all with process
// name "DAQ":
//   std::vector<artdaq::Fragment>  ("daq", board_type)  digitizers, or ("unhuff" + board_type,
//                                                        board_type) with unhuff: true
//   std::vector<artdaq::Fragment>  ("daq", "V1495")     trigger board
//   std::vector<artdaq::Fragment>  ("daq", "V1190")     veto TDCs
//   zorv::sim::Truth               (truth_label, "")    what was simulated
//
// Parameters (all optional; defaults in brackets):
//   numbering   firstRun [1], firstSubRun [0], firstEvent [1], numberEventsInRun [-1],
//               numberEventsInSubRun [-1] (-1: unlimited); maxEvents and skipEvents are the
//               runtime's. truth_label ["sim"].
//   realtime [false]: deliver each event at its trigger time in wall time (the trigger rate
//               paces the job, as a detector's stream would)
//   seed [1]; detector_seed [0: seed], the seed of the channel settings alone (runs with
//               different seeds and one detector_seed are runs of one detector); board_run
//               [-1: the framework's run number], the trigger board's run (its
//               live-time counters tick in 20 ns before 5800, in 100 ns from 5800 on)
//   trigger     trigger_mix: { tpc_high: 0.05 laser: 0.15 external: 0.02 pulser: 0.03
//               random: 0.1 tpc_low: 0.05 tpc: 0.5 veto_ls: 0.03 veto_cw: 0.02 } (weights;
//               "type_<n>" for values that name no class), trigger_rate_Hz [10],
//               dead_time_us [100], start_time_s [1700000000], inhibit_20ns [0], g2_gate_20ns [0]
//   digitizers  board_type ["V1720"], board_ids [[0,1,2,3,4]], channel_masks [all 0xFF],
//               record_length [6000], sample_rate_MHz [250], post_trigger [90],
//               sample_bits [12], unhuff [false]
//   channels    spe_mean [40 values; default drawn per channel from spe_mean_range [60,120]],
//               spe_sigma_fraction [0.3], baseline_mean [3800],
//               baseline_spread [20], noise_rms [1.5], pickup_amplitude [0.5],
//               pickup_MHz [12.5], dark_rate_Hz [300], tpc_channels [38], spe_rise_ns [1.5],
//               spe_decay_ns [6]
//   S1          s1_start_ns [-200], s1_jitter_ns [8], s1_pe_range_tpc [100,600],
//               s1_pe_range_tpc_low [10,60], s1_pe_range_tpc_high [600,3000], nr_fraction [0.1],
//               f90_er_range [0.25,0.35], f90_nr_range [0.6,0.8], singlet_ns [7],
//               triplet_ns [1500]
//   S2          s2_s1_ratio_range [20,60], drift_time_us_range [[0,0]: 3 us to what the
//               record leaves room for], s2_passage_us [7], s2_fast_fraction [0.1],
//               s2_fast_ns [11], s2_slow_us [3.2], s2_diffusion_us [0.03 per sqrt(us)]
//   laser       laser_mean_pe [0.2], laser_time_ns [200], laser_jitter_ns [1],
//               laser_exp_fraction [0.01] (per channel and flash)
//   TDCs        tdc_resolution_ps [100], tdc_gate_ns [50000], tdc_pre_trigger_ns [-25000],
//               tdc_noise_hits [5], tdc_burst_hits_range [25,150], tdc_burst_time_us [-20.25],
//               tdc_burst_spread_us [0.15], veto_coincidence_fraction [0.3],
//               tdc_trailing_edges [true], tdc_pulse_width_ns [30]
//   faults      faults: { <name>: <probability per event> } with the names
//               digitizer_missing_metadata, trigger_missing_metadata, tdc_missing_metadata,
//               two_trigger_fragments, no_trigger_fragment, no_digitizer_data, high_board_id,
//               short_trigger_payload, malformed_tdc, bad_digitizer_header, counter_overflow,
//               time_backwards (all 0 by default; see sim/SimTruth.h)
//   problems    problems: [ { kind: <kind> channel: <0-39> from_event: <n, 1> ... } ], the
//               detector problems of single channels from the job's n-th event on:
//                 dead                            no light, never in the trigger
//                 noisy     noise_rms             its own white noise, ADC counts
//                 baseline  offset_adc [0],       a step of the baseline, then a drift
//                           drift_adc_per_event [0]
//                 gain      gain_scale            photoelectron charges times the scale
//                 hot       dark_rate_Hz          extra dark pulses
//               trigger_rate_changes: [ { class: "tpc" from_event: 500 scale: 0.2 } ], one
//               class's rate times scale from that event on (the other classes keep theirs)

#include "ArtModules/FragmentLookup.hh"
#include "art/Framework/Core/EventIDSequence.h"
#include "art/Framework/Core/InputSourceMacros.h"
#include "art/Framework/Core/PluginDescription.h"
#include "canvas/Persistency/Provenance/ProcessHistory.h"
#include "cetlib_except/exception.h"
#include "sim/EventGenerator.h"
#include "sim/GeneratorConfigFhicl.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace zorv::sim {

  class DAQSimulator : public art::InputSource
  {
  public:
    DAQSimulator(fhicl::ParameterSet const& ps, art::InputSourceDescription const& d)
      : generator_{ config_from_pset(ps) }
      , ids_{ ps, "DAQSimulator" }
      , truth_label_{ ps.get<std::string>("truth_label", "sim") }
      , realtime_{ ps.get<bool>("realtime", false) }
    {
      // The fragments are the data acquisition's: its process (this source, with its settings)
      // comes before the job's own in the history of what the job writes.
      auto& provenance = art::jobProvenance();
      auto const daq = provenance.addOwnEarlierProcess(process_, d.configuration, d.parameterSetID);
      if (daq != provenance.current().processID)
        provenance.addModule({ process_, daq, d.module_label, d.module_type, d.parameterSetID });
    }

    std::unique_ptr<art::EventPrincipal> readNext() override
    {
      art::EventID const id = ids_.next();
      SimEvent ev = generator_.generate(id.run(), id.subRun(), id.event());
      Truth const& t = ev.truth;
      art::Timestamp const time{ static_cast<std::uint64_t>(t.trigger_time_s) << 32 |
                                 static_cast<std::uint32_t>(t.trigger_time_us * 1000) };
      auto ep = std::make_unique<art::EventPrincipal>(id, time);
      auto const& board_type = generator_.config().board_type;
      if (ev.has_digitizers)
        ep->put(std::make_unique<FragmentCollection>(std::move(ev.digitizers)),
                generator_.digitizer_label(), board_type, process_);
      ep->put(std::make_unique<FragmentCollection>(std::move(ev.trigger)), daq_label,
              trigger_instance, process_);
      ep->put(std::make_unique<FragmentCollection>(std::move(ev.tdcs)), daq_label, tdc_instance,
              process_);
      if (realtime_) pace(static_cast<double>(t.trigger_time_s) + 1e-6 * t.trigger_time_us);
      ep->put(std::make_unique<Truth>(std::move(ev.truth)), truth_label_, "", process_);
      // Made by this source, from nothing read.
      for (auto const& e : ep->entries())
        art::jobProvenance().noteMade({ e.class_name, e.label, e.instance, e.process }, "source",
                                      {});
      return ep;
    }

    // Moves the numbering and the trigger clock past n events without generating them.
    void skipEvents(long n) override
    {
      if (n <= 0) return;
      auto const count = static_cast<std::uint64_t>(n);
      auto const run_before = ids_.run();
      ids_.skip(count);
      // Only where the last run began matters to the generator (its GPS counters restart there).
      auto const in_last_run =
        std::min<std::uint64_t>(count, static_cast<std::uint64_t>(ids_.in_run()));
      if (ids_.run() == run_before)
        generator_.skip(run_before, count);
      else {
        generator_.skip(run_before, count - in_last_run);
        generator_.skip(ids_.run(), in_last_run);
      }
    }

  private:
    using clock = std::chrono::steady_clock;

    // Waits until the wall clock has moved on from the first event as far as the trigger clock
    // has; the job's idle work goes on meanwhile and a stop request ends the wait.
    void pace(double trigger_s)
    {
      auto const now = clock::now();
      // The first event, or a trigger clock that went back (a new run): the clocks meet again.
      if (!paced_ || trigger_s < last_trigger_s_) {
        paced_ = true;
        first_trigger_s_ = trigger_s;
        wall_start_ = now;
      }
      last_trigger_s_ = trigger_s;
      auto const due = wall_start_ + std::chrono::duration_cast<clock::duration>(
                                       std::chrono::duration<double>(trigger_s - first_trigger_s_));
      while (!stopRequested()) {
        auto const left = due - clock::now();
        if (left <= clock::duration::zero()) break;
        std::this_thread::sleep_for(
          std::min<clock::duration>(left, std::chrono::milliseconds{ 100 }));
        idle();
      }
    }

    static constexpr char const* process_ = "DAQ";
    EventGenerator generator_;
    art::EventIDSequence ids_;
    std::string truth_label_;
    bool realtime_;
    bool paced_ = false;
    double first_trigger_s_ = 0, last_trigger_s_ = 0;
    clock::time_point wall_start_;
  };

} // namespace zorv::sim

DEFINE_ART_INPUT_SOURCE(zorv::sim::DAQSimulator)

namespace {

  // Every setting with the generator's own default (sim/GeneratorConfig.h).
  std::vector<art::ParameterDescription> simulator_parameters()
  {
    using art::parameter;
    zorv::sim::GeneratorConfig const d;
    auto range = [](char const* name, zorv::sim::Range const& r, char const* doc) {
      return parameter(name, std::vector<double>{ r[0], r[1] }, doc);
    };
    return {
      parameter("truth_label", "sim", "the module label of the simulated truth product"),
      parameter("realtime", false, "deliver each event at its trigger time in wall time"),
      parameter("seed", d.seed, "the seed of the events"),
      parameter("detector_seed", d.detector_seed,
                "the seed of the channel settings alone (0: seed), so that runs with different "
                "seeds can be runs of one detector"),
      parameter("board_run", d.board_run,
                "the trigger board's run number (-1: the framework's); its live-time counters "
                "tick in 20 ns before 5800, in 100 ns from 5800 on"),
      art::table("trigger_mix", "weights of the trigger classes: { tpc_high: 0.05 laser: 0.15 "
                                "external: 0.02 pulser: 0.03 random: 0.1 tpc_low: 0.05 tpc: 0.5 "
                                "veto_ls: 0.03 veto_cw: 0.02 } (\"type_<n>\" for other values)"),
      parameter("trigger_rate_Hz", d.trigger_rate_Hz, "the trigger rate"),
      parameter("dead_time_us", d.dead_time_us, "inhibit after each trigger"),
      parameter("start_time_s", d.start_time_s, "wall clock of the first trigger [s since 1970]"),
      parameter("inhibit_20ns", d.inhibit_20ns, "the trigger board's inhibit setting [20 ns]"),
      parameter("g2_gate_20ns", d.g2_gate_20ns, "the second-level gate delay [20 ns]"),
      parameter("board_type", d.board_type, "the digitizer board type"),
      parameter("board_ids", d.board_ids, "the digitizer boards' identifiers"),
      parameter("channel_masks", d.channel_masks,
                "enabled channels per board (empty: all eight on every board)"),
      parameter("record_length", d.record_length, "samples per channel, even"),
      parameter("sample_rate_MHz", d.sample_rate_MHz, "the digitizers' sampling rate"),
      parameter("post_trigger", d.post_trigger, "percent of the record after the trigger"),
      parameter("sample_bits", d.sample_bits, "ADC resolution"),
      parameter("unhuff", d.unhuff,
                "put the digitizer data under \"unhuff\" + board_type instead of \"daq\""),
      parameter("spe_mean", d.spe_mean,
                "40 single-photoelectron charges [ADC counts x samples]; empty: drawn from "
                "spe_mean_range"),
      range("spe_mean_range", d.spe_mean_range, "range the gains are drawn from"),
      parameter("spe_sigma_fraction", d.spe_sigma_fraction, "photoelectron charge width / mean"),
      parameter("baseline_mean", d.baseline_mean, "baseline [ADC counts]"),
      parameter("baseline_spread", d.baseline_spread, "channels' baselines spread by +- this"),
      parameter("noise_rms", d.noise_rms, "white noise [ADC counts]"),
      parameter("pickup_amplitude", d.pickup_amplitude, "sinusoidal pick-up [ADC counts]"),
      parameter("pickup_MHz", d.pickup_MHz, "pick-up frequency"),
      parameter("dark_rate_Hz", d.dark_rate_Hz, "dark pulses per channel"),
      parameter("tpc_channels", d.tpc_channels, "channels 0 .. tpc_channels-1 see the TPC light"),
      parameter("spe_rise_ns", d.spe_rise_ns, "photoelectron pulse rise time"),
      parameter("spe_decay_ns", d.spe_decay_ns, "photoelectron pulse decay time"),
      parameter("s1_start_ns", d.s1_start_ns, "S1 time [ns from the trigger]"),
      parameter("s1_jitter_ns", d.s1_jitter_ns, "S1 time jitter"),
      range("s1_pe_range_tpc", d.s1_pe_tpc, "S1 photoelectrons of tpc triggers"),
      range("s1_pe_range_tpc_low", d.s1_pe_tpc_low, "S1 photoelectrons of tpc_low triggers"),
      range("s1_pe_range_tpc_high", d.s1_pe_tpc_high, "S1 photoelectrons of tpc_high triggers"),
      parameter("nr_fraction", d.nr_fraction, "share of nuclear recoils"),
      range("f90_er_range", d.f90_er, "f90 of electron recoils"),
      range("f90_nr_range", d.f90_nr, "f90 of nuclear recoils"),
      parameter("singlet_ns", d.singlet_ns, "singlet decay time"),
      parameter("triplet_ns", d.triplet_ns, "triplet decay time"),
      range("s2_s1_ratio_range", d.s2_s1_ratio, "S2 / S1"),
      range("drift_time_us_range", d.drift_time_us,
            "drift time; [0, 0]: from 3 us to what the record leaves room for"),
      parameter("s2_passage_us", d.s2_passage_us, "S2 duration in the gas"),
      parameter("s2_fast_fraction", d.s2_fast_fraction, "fast share of the S2 light"),
      parameter("s2_fast_ns", d.s2_fast_ns, "fast S2 decay time"),
      parameter("s2_slow_us", d.s2_slow_us, "slow S2 decay time"),
      parameter("s2_diffusion_us", d.s2_diffusion_us, "longitudinal spread per sqrt(us) of drift"),
      parameter("laser_mean_pe", d.laser_mean_pe, "laser photoelectrons per channel (+-30%)"),
      parameter("laser_time_ns", d.laser_time_ns, "laser pulse time [ns from the trigger]"),
      parameter("laser_jitter_ns", d.laser_jitter_ns, "laser time jitter"),
      parameter("laser_exp_fraction", d.laser_exp_fraction,
                "probability per channel and flash of a low-charge (exponential) pulse"),
      parameter("tdc_resolution_ps", d.tdc_resolution_ps, "TDC time unit"),
      parameter("tdc_gate_ns", d.tdc_gate_ns, "TDC gate"),
      parameter("tdc_pre_trigger_ns", d.tdc_pre_trigger_ns, "TDC gate start from the trigger"),
      parameter("tdc_noise_hits", d.tdc_noise_hits, "mean noise hits per TDC and event"),
      range("tdc_burst_hits_range", d.tdc_burst_hits, "hits of a veto burst"),
      parameter("tdc_burst_time_us", d.tdc_burst_time_us, "veto burst time [us from the trigger]"),
      parameter("tdc_burst_spread_us", d.tdc_burst_spread_us, "veto burst spread"),
      parameter("veto_coincidence_fraction", d.veto_coincidence_fraction,
                "share of TPC triggers with a veto burst"),
      parameter("tdc_trailing_edges", d.tdc_trailing_edges, "TDCs record trailing edges too"),
      parameter("tdc_pulse_width_ns", d.tdc_pulse_width_ns, "veto pulse width"),
      art::table("faults", "{ <fault>: <probability per event> } of digitizer_missing_metadata, "
                           "trigger_missing_metadata, tdc_missing_metadata, "
                           "two_trigger_fragments, no_trigger_fragment, no_digitizer_data, "
                           "high_board_id, short_trigger_payload, malformed_tdc, "
                           "bad_digitizer_header, counter_overflow, time_backwards (all 0)"),
      art::table("problems", "[ { kind: dead|noisy|baseline|gain|hot channel: <0-39> "
                             "from_event: <n> ... } ]: detector problems of single channels "
                             "(noisy: noise_rms; baseline: offset_adc, drift_adc_per_event; "
                             "gain: gain_scale; hot: dark_rate_Hz)"),
      art::table("trigger_rate_changes", "[ { class: \"tpc\" from_event: 500 scale: 0.2 } ]: one "
                                         "class's rate times scale from that event on"),
      art::refused("spe_exp_fraction", "retired: laser_exp_fraction took its place"),
    };
  }

}

ART_PLUGIN_DESCRIPTION("raw events as the data acquisition writes them (digitizers, trigger "
                       "board, veto TDCs), with their simulated truth",
                       art::event_id_parameters(), simulator_parameters())
