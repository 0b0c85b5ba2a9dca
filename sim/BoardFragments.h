#ifndef zorv_sim_BoardFragments_h
#define zorv_sim_BoardFragments_h

// The boards' fragments as the data acquisition writes them, from plain values: the CAEN
// V1720-class digitizer's event (header and packed samples), the V1495 trigger board's record
// and the V1190 TDC's output buffer, each with the metadata the readout adds. No physics and no
// faults here: the event generator draws the values, sim/FaultInjection.h damages the result.
// The readers are Data/V172xFragment.hh, Data/V1495Fragment.hh and Data/V1190Fragment.hh.

#include "Data/V1190Fragment.hh"
#include "Data/V1495Fragment.hh"
#include "Data/V172xFragment.hh"
#include "artdaq-core/Data/Fragment.hh"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace zorv::sim {

  // Fragment types of the three boards (artdaq user types).
  inline constexpr artdaq::Fragment::type_t v172x_type = artdaq::Fragment::FirstUserFragmentType;
  inline constexpr artdaq::Fragment::type_t v1495_type = v172x_type + 1;
  inline constexpr artdaq::Fragment::type_t v1190_type = v172x_type + 2;

  inline constexpr int trigger_board_id = 7;
  inline constexpr std::uint32_t trigger_record_words = 13;
  inline constexpr int tdc_channels = 128;
  inline constexpr int tdc_chips = 4;
  inline constexpr std::uint32_t tdc_max_measurement = (1u << 19) - 1;

  // Every fragment carries the trigger counter as its sequence identifier and the trigger time
  // (ns since the job's first trigger) as its timestamp; the boards' time tags count from it.

  // A digitizer event. samples: the present channels' records one after the other, in channel
  // order, record_length (even) samples each. Throws cet::exception (category "DAQSimulator")
  // when the samples do not fill the present channels' records.
  artdaq::Fragment v172x_fragment(int board_id, unsigned mask, std::uint32_t trigger_counter,
                                  double trigger_ns, std::uint32_t record_length,
                                  std::span<std::uint16_t const> samples);
  V172xFragment::metadata v172x_metadata(int board_id, std::uint32_t sample_bits,
                                         std::uint32_t sample_rate_MHz, std::uint32_t record_length,
                                         std::uint32_t post_trigger);

  // The trigger board's record, field by field.
  struct TriggerRecord
  {
    std::uint32_t board_run = 0; // 16 bits
    std::uint32_t trigger_counter = 0;
    int trigger_type = 0; // V1495Fragment::trigger_types value
    std::uint32_t gps_coarse_s = 0;
    std::uint32_t gps_fine_20ns = 0;
    std::uint32_t gps_pps_20ns = 0;
    std::uint64_t trigger_pattern = 0; // 40 bits
    std::uint32_t digital_sum = 0;
    std::uint32_t total_inhibit_us = 0;
    // As the board counts them: in units of v1495_ticks_per_100ns(board_run) ticks per 100 ns.
    std::uint32_t inhibit_counts = 0;
    std::uint32_t live_counts = 0;
  };
  // Counter ticks per 100 ns: the board's early firmware counted in 20 ns.
  inline std::uint32_t v1495_ticks_per_100ns(std::uint32_t board_run)
  {
    return board_run >= V1495Fragment::first_run_in_100ns ? 1 : 5;
  }
  std::array<std::uint32_t, trigger_record_words> v1495_words(TriggerRecord const& r);
  // words: the record, or what the board wrote of it.
  artdaq::Fragment v1495_fragment(std::span<std::uint32_t const> words,
                                  std::uint32_t trigger_counter, double trigger_ns);
  V1495Fragment::metadata v1495_metadata(std::int64_t trigger_time_s, std::int64_t trigger_time_us,
                                         std::uint32_t inhibit_20ns, std::uint32_t g2_gate_20ns);

  // A TDC's leading edge: channel 0-127 and time in resolution units since the gate opened.
  struct TdcHit
  {
    int channel;
    std::uint32_t measurement;
  };
  // The output buffer of the TDC at geographical address geo: global header, one header and
  // trailer per chip with its hits (the chip's hits in the given order; channels outside 0-127
  // are not written), the extended trigger time tag and the global trailer. With trailing
  // edges, each hit's trailing edge follows it pulse_width later.
  std::vector<std::uint32_t> v1190_words(int geo, std::uint32_t trigger_counter, double trigger_ns,
                                         std::span<TdcHit const> hits, bool trailing_edges,
                                         std::uint32_t pulse_width);
  // words: the buffer, or what the board wrote instead; an odd count ends with a filler word.
  artdaq::Fragment v1190_fragment(int geo, std::span<std::uint32_t const> words,
                                  std::uint32_t trigger_counter, double trigger_ns);
  V1190Fragment::metadata v1190_metadata(int geo, std::uint32_t resolution_ps,
                                         std::uint32_t gate_ns, std::int32_t pre_trigger_ns);

} // namespace zorv::sim

#endif
