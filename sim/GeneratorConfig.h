#ifndef zorv_sim_GeneratorConfig_h
#define zorv_sim_GeneratorConfig_h

// The simulator's settings (see sim/EventGenerator.h for what they describe) and their check.
// sim/GeneratorConfigFhicl.h reads them from a job's parameter set.

#include "ArtModules/OnlineEvent.hh"
#include "sim/SimTruth.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zorv::sim {

  inline constexpr int n_channels = Online::logical_channels;

  // [low, high]
  using Range = std::array<double, 2>;

  struct FaultRates
  {
    // Probability per event of each injected fault (see fault:: in SimTruth.h).
    double digitizer_missing_metadata = 0;
    double trigger_missing_metadata = 0;
    double tdc_missing_metadata = 0;
    double two_trigger_fragments = 0;
    double no_trigger_fragment = 0;
    double no_digitizer_data = 0;
    double high_board_id = 0;
    double short_trigger_payload = 0;
    double malformed_tdc = 0;
    double bad_digitizer_header = 0;
    double counter_overflow = 0;
    double time_backwards = 0;
  };

  // Every fault by its name in the configuration, with its rate and its bit in Truth::faults,
  // in the order the generator decides them.
  struct FaultKind
  {
    char const* name;
    double FaultRates::*rate;
    std::uint32_t bit;
  };
  inline constexpr FaultKind fault_kinds[] = {
    { "digitizer_missing_metadata", &FaultRates::digitizer_missing_metadata,
      fault::digitizer_missing_metadata },
    { "trigger_missing_metadata", &FaultRates::trigger_missing_metadata,
      fault::trigger_missing_metadata },
    { "tdc_missing_metadata", &FaultRates::tdc_missing_metadata, fault::tdc_missing_metadata },
    { "two_trigger_fragments", &FaultRates::two_trigger_fragments, fault::two_trigger_fragments },
    { "no_trigger_fragment", &FaultRates::no_trigger_fragment, fault::no_trigger_fragment },
    { "no_digitizer_data", &FaultRates::no_digitizer_data, fault::no_digitizer_data },
    { "high_board_id", &FaultRates::high_board_id, fault::high_board_id },
    { "short_trigger_payload", &FaultRates::short_trigger_payload, fault::short_trigger_payload },
    { "malformed_tdc", &FaultRates::malformed_tdc, fault::malformed_tdc },
    { "bad_digitizer_header", &FaultRates::bad_digitizer_header, fault::bad_digitizer_header },
    { "counter_overflow", &FaultRates::counter_overflow, fault::counter_overflow },
    { "time_backwards", &FaultRates::time_backwards, fault::time_backwards },
  };

  // A detector problem of one logical channel, from the job's from_event-th event on (the
  // first event of the job is 1): what the data quality checks have to catch.
  struct ChannelProblem
  {
    enum class Kind
    {
      dead,     // the tube gives no light and never takes part in the trigger
      noisy,    // its own white noise, noise_rms ADC counts
      baseline, // the baseline steps by offset_adc and then drifts by drift_adc_per_event
      gain,     // every photoelectron's charge times gain_scale
      hot       // extra dark pulses at dark_rate_Hz
    };
    Kind kind = Kind::dead;
    int channel = 0;
    std::uint64_t from_event = 1;
    double noise_rms = 0;
    double offset_adc = 0;
    double drift_adc_per_event = 0;
    double gain_scale = 1;
    double dark_rate_Hz = 0;

    bool active(std::uint64_t job_event) const { return job_event >= from_event; }
  };

  // The rate of one trigger class times scale from the job's from_event-th event on; the other
  // classes keep their rates (the trigger clock runs faster or slower by what the class adds).
  struct RateChange
  {
    int trigger_type = 0; // V1495 type value, 0-15
    std::uint64_t from_event = 1;
    double scale = 1;
  };

  struct GeneratorConfig
  {
    std::uint64_t seed = 1;
    // The seed of the channel settings (gains, baselines, laser shares): 0 takes seed, so
    // that runs with different seeds and one detector_seed are runs of the same detector.
    std::uint64_t detector_seed = 0;

    // Trigger board.
    int board_run = -1; // run number the board writes; -1: the framework's run (16 bits)
    // Weight of each trigger class, indexed by its V1495 type value (0-15).
    std::array<double, 16> trigger_mix = { 0,    0.05, 0.15, 0.02, 0.03, 0.10, 0.05, 0.50,
                                           0.03, 0.02, 0,    0,    0,    0,    0,    0 };
    double trigger_rate_Hz = 10;
    double dead_time_us = 100;              // inhibit per trigger
    std::int64_t start_time_s = 1700000000; // wall clock of the job's first trigger
    std::uint32_t inhibit_20ns = 0;
    std::uint32_t g2_gate_20ns = 0;

    // Digitizers.
    std::string board_type = "V1720";
    std::vector<int> board_ids = { 0, 1, 2, 3, 4 };
    std::vector<unsigned> channel_masks; // per board; empty: all eight channels everywhere
    std::uint32_t record_length = 6000;  // samples per channel, even
    std::uint32_t sample_rate_MHz = 250;
    std::uint32_t post_trigger = 90; // percent of the record after the trigger
    std::uint32_t sample_bits = 12;
    bool unhuff = false; // put the digitizer data under "unhuff" + board_type instead of "daq"

    // Channels.
    std::vector<float> spe_mean; // 40 values; empty: drawn per channel from spe_mean_range
    Range spe_mean_range = { 60, 120 };
    double spe_sigma_fraction = 0.3; // width of the photoelectron charge / its mean
    double baseline_mean = 3800;
    double baseline_spread = 20; // channels' baselines spread uniformly by +- this much
    double noise_rms = 1.5;
    double pickup_amplitude = 0.5; // sinusoidal pick-up, ADC counts
    double pickup_MHz = 12.5;
    double dark_rate_Hz = 300;
    int tpc_channels = 38; // channels 0 .. tpc_channels-1 see the TPC light
    double spe_rise_ns = 1.5;
    double spe_decay_ns = 6;

    // S1.
    double s1_start_ns = -200;
    double s1_jitter_ns = 8;
    Range s1_pe_tpc = { 100, 600 };
    Range s1_pe_tpc_low = { 10, 60 };
    Range s1_pe_tpc_high = { 600, 3000 };
    double nr_fraction = 0.1;
    Range f90_er = { 0.25, 0.35 };
    Range f90_nr = { 0.6, 0.8 };
    double singlet_ns = 7;
    double triplet_ns = 1500;

    // S2.
    Range s2_s1_ratio = { 20, 60 };
    Range drift_time_us = { 0, 0 }; // {0, 0}: from 3 us to what the record leaves room for
    double s2_passage_us = 7;
    double s2_fast_fraction = 0.1;
    double s2_fast_ns = 11;
    double s2_slow_us = 3.2;
    double s2_diffusion_us = 0.03; // longitudinal spread per sqrt(us) of drift

    // Laser.
    double laser_mean_pe = 0.2; // per channel, varied by +-30% between channels
    double laser_time_ns = 200;
    double laser_jitter_ns = 1;
    // Probability per channel and laser flash of a low-charge pulse besides the photoelectrons,
    // its charge exponential with a decay constant of a fifth of the channel's mean
    // photoelectron charge (the exponential component of the single-electron response).
    double laser_exp_fraction = 0.01;

    // Veto TDCs.
    std::uint32_t tdc_resolution_ps = 100;
    std::uint32_t tdc_gate_ns = 50000;
    std::int32_t tdc_pre_trigger_ns = -25000;
    double tdc_noise_hits = 5; // mean per TDC and event
    Range tdc_burst_hits = { 25, 150 };
    double tdc_burst_time_us = -20.25;
    double tdc_burst_spread_us = 0.15;
    double veto_coincidence_fraction = 0.3; // of TPC triggers
    bool tdc_trailing_edges = true;
    double tdc_pulse_width_ns = 30;

    FaultRates faults;

    // Detector problems and trigger-rate changes (none by default).
    std::vector<ChannelProblem> problems;
    std::vector<RateChange> rate_changes;
  };

  // Throws cet::exception (category "DAQSimulator") for a configuration the generator cannot
  // honour: values out of their range, lists of the wrong length, decreasing ranges.
  void check(GeneratorConfig const& config);

} // namespace zorv::sim

#endif
