#ifndef zorv_sim_SimTruth_h
#define zorv_sim_SimTruth_h

// What the DAQ simulator put into one event, for tests and studies to compare with what the
// modules reconstruct. Plain members of simple types only, so that the record can be stored in
// event files. Times are ns relative to the trigger unless the name says otherwise; charges are
// in photoelectrons (pe); per-channel vectors have 40 entries (logical channels).

#include <cstdint>
#include <vector>

namespace zorv::sim {

  // Faults the simulator can inject (bits of Truth::faults).
  namespace fault {
    inline constexpr std::uint32_t digitizer_missing_metadata = 1u << 0; // one board's fragment
    inline constexpr std::uint32_t trigger_missing_metadata = 1u << 1;
    inline constexpr std::uint32_t tdc_missing_metadata = 1u << 2; // both TDC fragments
    inline constexpr std::uint32_t two_trigger_fragments = 1u << 3;
    inline constexpr std::uint32_t no_trigger_fragment = 1u << 4;   // valid, empty collection
    inline constexpr std::uint32_t no_digitizer_data = 1u << 5;     // no collection at all
    inline constexpr std::uint32_t high_board_id = 1u << 6;         // an extra board, id 5-31
    inline constexpr std::uint32_t short_trigger_payload = 1u << 7; // fewer than 13 words
    inline constexpr std::uint32_t malformed_tdc = 1u << 8;         // see Truth::tdc_malformed_kind
    inline constexpr std::uint32_t bad_digitizer_header = 1u << 9;  // event_size or mask wrong
    inline constexpr std::uint32_t counter_overflow = 1u << 10;     // live-time word all ones
    inline constexpr std::uint32_t time_backwards = 1u << 11;       // trigger time 2 s early
  }                                                                 // namespace fault

  struct Truth
  {
    // Identity.
    std::uint32_t run = 0; // framework run number
    std::uint32_t subrun = 0;
    std::uint32_t event = 0;           // framework event number
    std::uint32_t board_run = 0;       // run number written by the trigger board (16 bits)
    std::uint32_t trigger_counter = 0; // trigger board's counter = fragments' sequence ID
    int trigger_type = 0;              // V1495Fragment::trigger_types value

    // Time of the trigger: wall clock (metadata), GPS counters (since the run start) and the
    // counter increments since the previous trigger, in 100 ns units.
    std::int64_t trigger_time_s = 0;
    std::int64_t trigger_time_us = 0;
    std::uint32_t gps_coarse_s = 0;
    std::uint32_t gps_fine_20ns = 0;
    std::uint32_t live_time_100ns = 0;
    std::uint32_t inhibit_time_100ns = 0;

    // Trigger board's view of the TPC.
    std::uint64_t trigger_pattern = 0; // bit n: logical channel n took part
    std::uint32_t digital_sum = 0;

    // TPC light. s1_start_ns and s2_start_ns are the arrival of the first possible photon.
    bool has_s1 = false;
    bool has_s2 = false;
    int recoil = 0; // 0: electron recoil, 1: nuclear recoil
    double s1_start_ns = 0;
    double s2_start_ns = 0;
    double drift_time_us = 0; // s2_start - s1_start
    double f90_target = 0;    // pulse-shape parameter the S1 was drawn with
    double s1_f90 = 0;        // share of S1 photoelectrons within 90 ns of s1_start
    int s1_pe_total = 0;
    int s2_pe_total = 0;
    // Mean arrival time and spread of the S2 photoelectrons, relative to s2_start_ns.
    double s2_mean_time_ns = 0;
    double s2_rms_time_ns = 0;

    // Laser pulse (laser triggers): arrival time and mean pe per channel it was drawn with.
    double laser_time_ns = 0;
    double laser_mean_pe = 0;

    // Photoelectrons per logical channel put into the digitizer record, by source.
    std::vector<int> pe; // all sources
    std::vector<int> s1_pe;
    std::vector<int> s2_pe;
    std::vector<int> laser_pe;
    std::vector<int> dark_pe;

    // Channel settings in force (constant during a run): single-photoelectron charge mean and
    // width in ADC counts x samples, baseline in ADC counts.
    std::vector<float> spe_mean;
    std::vector<float> spe_sigma;
    std::vector<float> baseline;

    // Veto TDC hits, one entry per leading edge written (trailing edges are not listed):
    // TDC index (0: address 0, 1: address 1), channel, raw measurement, time in us relative to
    // the trigger, and whether the hit belongs to the coincidence burst.
    std::vector<int> tdc_index;
    std::vector<int> tdc_channel;
    std::vector<std::uint32_t> tdc_measurement;
    std::vector<float> tdc_time_us;
    std::vector<int> tdc_in_burst;
    int tdc_leading_hits[2] = { 0, 0 };
    bool veto_coincidence = false;
    double veto_burst_time_us = 0;

    // Injected faults (fault:: bits) and their details.
    std::uint32_t faults = 0;
    int missing_metadata_board = -1; // index in the V1720 collection
    int high_board_id = -1;          // identifier of the extra board
    int bad_header_board = -1;       // index in the V1720 collection
    int bad_header_kind = 0;         // 1: event_size beyond the payload, 2: event_size below
                                     // the header, 3: channel mask 0, 4: event_size halved
    int trigger_payload_words = 13;  // words left in a short trigger payload
    int tdc_malformed_kind = 0;      // 1: first word not a header, 2: empty payload, 3: garbage
    int tdc_malformed_index = -1;    // which TDC fragment
  };

} // namespace zorv::sim

#endif
