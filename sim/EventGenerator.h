#ifndef zorv_sim_EventGenerator_h
#define zorv_sim_EventGenerator_h

// Raw events as the data acquisition writes them, with known truth: digitizer fragments
// (CAEN V1720 format), the trigger board's fragment (V1495 record) and two veto TDC fragments
// (V1190 output buffers), each with its metadata. Usable without the framework: unit tests
// and benchmarks build events directly; the DAQSimulator source wraps it for jobs.
//
// Physics, in ADC counts (12-bit samples, pulses going down from a baseline near 3800) and ns
// relative to the trigger:
// - each channel has a true single-photoelectron charge (mean and width, ADC counts x
//   samples; each photoelectron's charge is Gaussian), a baseline with white noise and a
//   small pick-up line, and dark counts;
// - TPC triggers carry an S1 starting about 200 ns before the trigger (the trigger latency),
//   made of a fast singlet (~7 ns) and a slow triplet (~1.5 us) component in the proportion
//   the event's f90 asks for (electron or nuclear recoil), and an S2 after the drift time:
//   the electron cloud's passage through the gas (uniform over a few us, widened by
//   diffusion) convolved with argon's slow light (~3 us);
// - laser triggers carry a pulse at single-photoelectron occupancy on every channel, and on a
//   small share of the channels a low-charge pulse of exponential charge, independent of the
//   number of photoelectrons: the response that MonitorSer's single-electron model describes;
// - random, pulser and external triggers carry noise and dark counts only;
// - the veto TDCs carry noise hits over their gate and, for veto triggers and a share of the
//   TPC triggers, a burst of hits inside the coincidence window.
// Every event is drawn from a seed made of the configured seed and its run, subrun and event
// numbers, so an event does not depend on which events were generated before it; only the
// trigger clock runs on with each generated (or skipped) event.
//
// Where the parts are: the settings and their check in sim/GeneratorConfig.h; the light and
// noise in sim/EventPhysics.cc; the boards' words and fragments in sim/BoardFragments.h; the
// injected faults in sim/FaultInjection.h; one event put together in sim/EventBuilder.cc.

#include "artdaq-core/Data/Fragment.hh"
#include "sim/GeneratorConfig.h"
#include "sim/SimTruth.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zorv::sim {

  // One event's collections as the data acquisition delivers them.
  struct SimEvent
  {
    bool has_digitizers = true;               // false: no digitizer collection at all
    std::vector<artdaq::Fragment> digitizers; // one fragment per board
    std::vector<artdaq::Fragment> trigger;    // normally one fragment
    std::vector<artdaq::Fragment> tdcs;       // two fragments, TDC address 0 then 1
    Truth truth;
  };

  class EventGenerator
  {
  public:
    // Throws cet::exception (category "DAQSimulator") for a configuration it cannot honour
    // (see check in sim/GeneratorConfig.h).
    explicit EventGenerator(GeneratorConfig config);

    SimEvent generate(std::uint32_t run, std::uint32_t subrun, std::uint32_t event);
    // Advances the trigger clock as if n events of the given run had been generated.
    void skip(std::uint32_t run, std::uint64_t n = 1)
    {
      note_run_(run);
      index_ += n;
    }

    GeneratorConfig const& config() const { return config_; }
    std::vector<float> const& spe_mean() const { return spe_mean_; }
    std::vector<float> const& spe_sigma() const { return spe_sigma_; }
    std::vector<float> const& baseline() const { return baseline_; }
    // Mean number of laser photoelectrons per channel and pulse.
    std::vector<double> laser_mean_pe() const
    {
      std::vector<double> mean(laser_share_.begin(), laser_share_.end());
      for (double& m : mean)
        m *= config_.laser_mean_pe;
      return mean;
    }
    // Label under which the digitizer fragments belong.
    std::string digitizer_label() const;
    std::uint32_t pre_trigger_samples() const { return pre_samples_; }
    double sample_ns() const { return 1000.0 / config_.sample_rate_MHz; }
    Range drift_time_us() const { return drift_range_us_; }

  private:
    struct Photon
    {
      int channel;
      double time_ns;
    };
    // The trigger clock and class mix from first_index on (the job's events are counted from
    // 0 here): one segment, and one more at each trigger-rate change.
    struct ClockSegment
    {
      std::uint64_t first_index = 0;
      double start_s = 0;
      double period_s = 0;
      std::array<double, 16> mix{};
    };
    ClockSegment const& segment_(std::uint64_t index) const;
    // Trigger time of the index-th trigger of the job, seconds since start_time_s.
    double trigger_time_s_(std::uint64_t index) const;
    // A new run number starts a run at the current trigger (the GPS counters restart).
    void note_run_(std::uint32_t run);

    GeneratorConfig config_;
    std::vector<float> spe_mean_, spe_sigma_, baseline_, laser_share_;
    std::vector<unsigned> masks_;
    std::uint32_t pre_samples_ = 0;
    Range drift_range_us_{};
    // Pulse shape of one photoelectron: share of its charge in each of the samples after its
    // arrival, for 16 sub-sample arrival phases.
    static constexpr int phases_ = 16;
    std::vector<std::vector<float>> kernel_;
    std::vector<ClockSegment> segments_;
    std::uint64_t index_ = 0;
    std::uint64_t run_start_index_ = 0;
    std::uint32_t current_run_ = 0;
    bool run_seen_ = false;

    friend class EventBuilder;
  };

} // namespace zorv::sim

#endif
