#ifndef zorv_sim_EventBuilder_h
#define zorv_sim_EventBuilder_h

// Inside the event generator (not for users of the library): the builder of one event. Its
// work is in three places: sim/EventBuilder.cc puts the event together (trigger class, clock,
// the boards' fragments through sim/BoardFragments.h, faults through sim/FaultInjection.h);
// sim/EventPhysics.cc draws the light, the noise and the veto hits that go into them.

#include "Data/V1495Fragment.hh"
#include "sim/EventGenerator.h"
#include "sim/Random.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace zorv::sim {

  inline bool is_tpc(int type)
  {
    using trig = V1495Fragment;
    return type == trig::tpc || type == trig::tpc_low || type == trig::tpc_high;
  }

  inline std::uint32_t saturate32(double v)
  {
    if (!(v > 0)) return 0;
    return v >= 4294967294.0 ? 4294967294u : static_cast<std::uint32_t>(std::llround(v));
  }

  // Pulse of one photoelectron sampled every sample_ns: for each of phases sub-sample arrival
  // phases, the share of its charge in each sample from the one it arrives in.
  std::vector<std::vector<float>> pulse_kernel(double sample_ns, double rise_ns, double decay_ns,
                                               int phases);

  // Builds one event; holds the per-event random streams.
  class EventBuilder
  {
  public:
    EventBuilder(EventGenerator const& gen, std::uint32_t run, std::uint32_t subrun,
                 std::uint32_t event, std::uint64_t index, std::uint64_t run_start_index);

    SimEvent build();

  private:
    struct Hit
    {
      int channel;
      std::uint32_t measurement;
      bool burst;
    };

    Truth& truth() { return ev_.truth; }

    // Putting the event together (EventBuilder.cc).
    void draw_trigger_type_();
    void set_clock_();
    void digitizers_();
    artdaq::Fragment digitizer_fragment_(int board_id, unsigned mask);
    void trigger_();
    void tdcs_();

    // Light and noise (EventPhysics.cc).
    void light_();
    bool in_record_(double time_ns) const
    {
      return time_ns >= window_lo_ns_ && time_ns < window_hi_ns_;
    }
    int pick_channel_(std::vector<double> const& cumulative);
    void tpc_light_(int type);
    void laser_light_();
    void dark_counts_();
    double spe_charge_(int ch);
    std::vector<float> board_pickup_();
    void channel_samples_(int lg, std::vector<float> const& pickup, std::uint16_t* out);
    void veto_coincidence_();
    std::vector<Hit> tdc_hits_();

    EventGenerator const& gen_;
    GeneratorConfig const& cfg_;
    // The channels' detector problems in force for this event.
    void channel_problems_();
    void silence_dead_channels_();

    Rng phys_, noise_, tdc_, faults_, problems_;
    std::uint64_t index_, run_start_index_;
    SimEvent ev_;
    std::vector<std::vector<double>> photons_;
    // Low-charge laser pulses per channel: arrival time (ns) and charge (ADC counts x samples).
    std::vector<std::vector<std::pair<double, double>>> low_charge_;
    std::array<double, n_channels> prompt_pe_{};
    std::array<bool, n_channels> dead_{};
    std::array<double, n_channels> noise_rms_{}, baseline_shift_{}, gain_scale_{}, extra_dark_Hz_{};
    std::vector<float> signal_;
    double window_lo_ns_ = 0, window_hi_ns_ = 0;
    double trigger_ns_ = 0;
    std::uint32_t inhibit_total_us_ = 0;
  };

} // namespace zorv::sim

#endif
