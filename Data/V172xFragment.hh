#ifndef zorv_Data_V172xFragment_hh
#define zorv_Data_V172xFragment_hh

// Read-only view of a CAEN V1720-class digitizer fragment: a four-word event header followed
// by one block of samples per present channel (no zero suppression), two 16-bit samples to a
// 32-bit word, blocks in increasing channel order. The metadata area holds the board settings.
//
// Robustness: the view never points outside the payload. The sample data are taken to end at
// the smaller of the header's event_size and the payload's length; a payload shorter than the
// header reads as an all-zero header (no samples); an event_size below the header size gives
// no samples; a channel_mask of zero gives zero samples per channel. chDataBegin() of a channel
// that is not present throws instead of pointing at another channel's block.

#include "Data/PayloadWords.hh"
#include "artdaq-core/Data/Fragment.hh"

#include <cstddef>
#include <cstdint>

namespace zorv {

  class V172xFragment
  {
  public:
    using adc_type = std::uint16_t;

    struct Header
    {
      using event_size_t = std::uint32_t;
      using channel_mask_t = std::uint8_t;
      using pattern_t = std::uint16_t;
      using board_id_t = std::uint8_t;
      using event_counter_t = std::uint32_t;
      using trigger_time_tag_t = std::uint32_t;

      static constexpr std::size_t size_words = 4;

      // word 0
      event_size_t event_size : 28;
      event_size_t unused_1 : 4;
      // word 1
      std::uint32_t channel_mask : 8;
      std::uint32_t pattern : 16;
      std::uint32_t unused_2 : 3;
      std::uint32_t board_id : 5;
      // word 2
      event_counter_t event_counter : 24;
      event_counter_t reserved : 8;
      // word 3
      trigger_time_tag_t trigger_time_tag : 32;
    };
    static_assert(sizeof(Header) == Header::size_words * sizeof(std::uint32_t));

    struct metadata
    {
      static constexpr std::size_t size_words = 8;

      std::uint32_t serial_number;
      char roc_firmware[6];
      char amc_firmware[6];
      std::uint8_t v17xx_model;
      std::uint8_t sample_bits;
      std::uint16_t sample_rate_MHz;
      std::uint32_t record_length;
      std::uint16_t post_trigger;
      std::uint16_t unused[3];
    };
    static_assert(sizeof(metadata) == metadata::size_words * sizeof(std::uint32_t));

    explicit V172xFragment(artdaq::Fragment const& f)
      : data_{ f }
    {
    }

    // Header fields; all read as 0 when the payload is shorter than the header.
    std::size_t event_size() const { return has_header_() ? header_()->event_size : 0; }
    Header::board_id_t board_id() const
    {
      return has_header_() ? static_cast<Header::board_id_t>(header_()->board_id) : 0;
    }
    Header::channel_mask_t channel_mask() const
    {
      return has_header_() ? static_cast<Header::channel_mask_t>(header_()->channel_mask) : 0;
    }
    Header::pattern_t pattern() const
    {
      return has_header_() ? static_cast<Header::pattern_t>(header_()->pattern) : 0;
    }
    Header::event_counter_t event_counter() const
    {
      return has_header_() ? header_()->event_counter : 0;
    }
    Header::trigger_time_tag_t trigger_time_tag() const
    {
      return has_header_() ? header_()->trigger_time_tag : 0;
    }

    static constexpr std::size_t header_size_words() { return Header::size_words; }

    // Samples after the header, all channels together: (event_size - 4) * 2 for a consistent
    // fragment; event_size is cut to the payload's length and a size below the header's gives 0.
    std::size_t total_adc_values() const
    {
      std::size_t const words = data_words_();
      return words <= header_size_words() ? 0 : (words - header_size_words()) * adcs_per_word_();
    }

    // Samples per present channel; 0 when no channel is present.
    std::size_t adc_values_for_channel() const
    {
      unsigned int const n = enabled_channels();
      return n == 0 ? 0 : total_adc_values() / n;
    }

    // Out of line (libquellarcore_Data).
    bool channel_present(int ch) const;
    unsigned int enabled_channels() const;
    // First sample of a present channel's block; throws cet::exception (category
    // "V172xFragment") for a channel that is not present.
    adc_type const* chDataBegin(int ch) const;

    adc_type const* chDataEnd(int ch) const { return chDataBegin(ch) + adc_values_for_channel(); }

    // The sample data of all channels.
    adc_type const* dataBegin() const
    {
      return reinterpret_cast<adc_type const*>(data_.dataBeginBytes()) +
             (has_header_() ? header_size_words() * adcs_per_word_() : 0);
    }
    adc_type const* dataEnd() const { return dataBegin() + total_adc_values(); }

    // Whether every sample fits in daq_adc_bits bits.
    bool fastVerify(int daq_adc_bits) const { return findBadADC(daq_adc_bits) == dataEnd(); }
    // The first sample that does not fit in daq_adc_bits bits, or dataEnd().
    adc_type const* findBadADC(int daq_adc_bits) const;
    // Throws cet::exception (category "V172xFragment") naming the first sample that does not
    // fit in daq_adc_bits bits.
    void checkADCData(int daq_adc_bits) const;
    // Number of values a sample of daq_adc_bits bits can take (0 for a negative width).
    static constexpr std::size_t adc_range(int daq_adc_bits)
    {
      if (daq_adc_bits < 0) return 0;
      if (daq_adc_bits >= 64) return static_cast<std::size_t>(-1);
      return std::size_t{ 1 } << daq_adc_bits;
    }

  protected:
    static constexpr std::size_t adcs_per_word_() { return 2; }
    static constexpr std::size_t words_per_frag_word_()
    {
      return sizeof(artdaq::Fragment::RawDataType) / sizeof(std::uint32_t);
    }
    Header const* header_() const { return reinterpret_cast<Header const*>(data_.dataBegin()); }

  private:
    std::size_t payload_words_() const { return detail::payload_words32(data_); }
    bool has_header_() const { return payload_words_() >= header_size_words(); }
    // The event's length in 32-bit words as far as the payload holds it.
    std::size_t data_words_() const
    {
      std::size_t const declared = event_size();
      std::size_t const available = payload_words_();
      return declared < available ? declared : available;
    }

    artdaq::Fragment const& data_;
  };

} // namespace zorv

#endif
