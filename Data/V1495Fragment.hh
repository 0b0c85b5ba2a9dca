#ifndef zorv_Data_V1495Fragment_hh
#define zorv_Data_V1495Fragment_hh

// Read-only view of the CAEN V1495 trigger board's fragment: a fixed record of thirteen 32-bit
// words (trigger type and counter, GPS time, TPC trigger pattern and digital sum, live-time and
// inhibit-time counters); the metadata area holds the trigger's wall-clock time and settings.
//
// Robustness: a payload shorter than the record never leads to a read past its end; every word
// the payload does not hold reads as 0 (so a short record has trigger type 0, which names no
// class). fast_verify() tells whether the payload holds the whole record.

#include "Data/PayloadWords.hh"
#include "artdaq-core/Data/Fragment.hh"

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

namespace zorv {

  class V1495Fragment
  {
  public:
    using run_number_t = std::uint16_t;
    using trigger_id_t = std::uint16_t;
    using register_t = std::uint32_t;
    using trigger_pattern_t = std::uint64_t;
    using count_t = std::uint32_t;

    // Trigger classes of the firmware. The type is four bits wide; values that name no
    // enumerator are carried unchanged.
    enum trigger_types : std::uint8_t
    {
      tpc_high = 1,
      laser = 2,
      external = 3,
      pulser = 4,
      random = 5,
      tpc_low = 6,
      tpc = 7,
      veto_ls = 8,
      veto_cw = 9
    };

    struct metadata
    {
      timeval trigger_time;
      std::uint16_t serial;
      std::uint8_t firmware_version;
      std::int8_t threshold;
      std::uint32_t inhibit_20ns;
      std::uint16_t g2_threshold;
      std::uint8_t g2_gate_20ns;
      std::uint8_t g2_prescale;
      std::uint16_t g2_threshold_high;
      std::uint8_t unused[2];
    };
    static_assert(sizeof(metadata) == 32);

    // First board run whose live-time and inhibit-time counters tick in 100 ns units; earlier
    // runs count 20 ns ticks.
    static constexpr run_number_t first_run_in_100ns = 5800;

    explicit V1495Fragment(artdaq::Fragment const& f)
      : data_{ f }
    {
    }

    static constexpr std::size_t pod_size() { return sizeof(POD); }
    // Record length as the board writes it (word 0 bits 0-7).
    std::size_t event_size() const { return field_(0, 0, 8); }

    run_number_t run_number() const { return static_cast<run_number_t>(field_(0, 16, 16)); }
    trigger_types trigger_type() const { return static_cast<trigger_types>(field_(1, 12, 4)); }
    // The trigger identifier without its type bits.
    trigger_id_t trigger_ordinal() const { return static_cast<trigger_id_t>(field_(1, 0, 12)); }
    register_t status_register() const { return field_(1, 16, 16); }
    register_t trigger_mask() const { return field_(2, 0, 16); }
    register_t majority_setup() const { return field_(2, 16, 16); }
    count_t gps_coarse_s() const { return field_(3, 0, 24); }
    int board_id() const { return static_cast<int>(field_(3, 24, 8)); }
    count_t gps_fine_20ns() const { return word_(4); }
    count_t gps_pps_20ns() const { return word_(5); }
    // The 40-bit TPC trigger pattern: bit n is logical channel n.
    trigger_pattern_t trigger_pattern() const
    {
      return trigger_pattern_t{ word_(6) } | (trigger_pattern_t{ field_(7, 0, 8) } << 32);
    }
    count_t tpc_he_events_prescale() const { return field_(7, 8, 8); }
    count_t tpc_digital_sum() const { return field_(7, 16, 16); }
    count_t trigger_counter() const { return word_(8); }
    count_t total_inhibit_time_us() const { return word_(10); }
    count_t incremental_inhibit_time_100ns() const { return word_(11) / run_divisor_(); }
    count_t live_time_100ns() const { return word_(12) / run_divisor_(); }

    // Out of line (libquellarcore_Data). ch is the logical TPC channel 0-39; other values are
    // never in the trigger.
    bool channel_in_trigger(int ch) const;
    // Number of TPC channels in the trigger pattern.
    unsigned int trigger_multiplicity() const;

    // Whether the payload holds the whole record and its reserved word reads zero.
    bool fast_verify() const
    {
      return data_.dataSizeBytes() >= pod_size() && pod_()->zero6 == 0 && pod_()->unused == 0;
    }

  private:
    struct POD
    {
      // word 0
      std::uint32_t length : 8;
      std::uint32_t fw_type : 8;
      std::uint32_t run_number : 16;
      // word 1
      std::uint32_t trigger_id : 16;
      std::uint32_t status_register : 16;
      // word 2
      std::uint32_t trigger_mask : 16;
      std::uint32_t majority_setup : 16;
      // word 3
      std::uint32_t gps_coarse_s : 24;
      std::uint32_t board_id : 8;
      // words 4-6
      std::uint32_t gps_fine_20ns : 32;
      std::uint32_t gps_pps_20ns : 32;
      std::uint32_t tpc_trigger_pattern_low : 32;
      // word 7
      std::uint32_t tpc_trigger_pattern_high : 8;
      std::uint32_t tpc_he_events_prescale : 8;
      std::uint32_t tpc_digital_sum : 16;
      // word 8
      std::uint32_t trigger_counter : 32;
      // word 9
      std::uint32_t unused : 8;
      std::uint32_t zero6 : 24;
      // words 10-12
      std::uint32_t total_inhibit_time_us : 32;
      std::uint32_t incremental_inhibit_time_100ns : 32;
      std::uint32_t live_time_100ns : 32;
    };
    static_assert(sizeof(POD) == 13 * sizeof(std::uint32_t));

    // Only valid when the payload holds the whole record (see fast_verify).
    POD const* pod_() const { return reinterpret_cast<POD const*>(data_.dataBegin()); }
    std::uint32_t word_(std::size_t n) const { return detail::payload_word32(data_, n); }
    std::uint32_t field_(std::size_t n, unsigned first, unsigned count) const
    {
      return detail::bit_field(word_(n), first, count);
    }
    count_t run_divisor_() const { return run_number() < first_run_in_100ns ? 5 : 1; }

    artdaq::Fragment const& data_;
  };

} // namespace zorv

#endif
