/*
 * Packs plain numbers into the raw words of a digitizer, a trigger board and a TDC and wraps them
 * in artdaq fragments. The digitizer's words are built and wrapped in one call, while the other
 * two boards have one function for the words and another for the fragment, so a caller can alter
 * the words in between. Metadata comes back separately, for the caller to attach or leave off.
 * Nothing is kept between calls. Many fields are masked to their width, but the TDC's geo and
 * measurement are not, so the caller must keep those in range.
 */
#include "sim/BoardFragments.h"

#include "cetlib_except/exception.h"
#include "sim/PackWords.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace zorv::sim {

  namespace {

    using TdcWord = V1190Fragment::Word;

    // Drops the fraction of a nanosecond; the timestamp is unsigned, so trigger_ns must not be
    // negative.
    artdaq::Fragment::timestamp_t timestamp(double trigger_ns)
    {
      return static_cast<artdaq::Fragment::timestamp_t>(trigger_ns);
    }

    // Counts of a clock of the given period (ns) since the first trigger, as a board's time tag.
    std::uint32_t clock_count(double trigger_ns, double period_ns, std::uint32_t mask)
    {
      // The detour through 64 bits lets the count wrap at the mask as a counter does; a double
      // beyond 32 bits converted straight to uint32_t would be undefined. With 8 ns and 31 bits it
      // wraps after about 17.2 s.
      return static_cast<std::uint32_t>(static_cast<std::uint64_t>(trigger_ns / period_ns) & mask);
    }

  } // namespace

  artdaq::Fragment v172x_fragment(int board_id, unsigned mask, std::uint32_t trigger_counter,
                                  double trigger_ns, std::uint32_t record_length,
                                  std::span<std::uint16_t const> samples)
  {
    std::uint32_t const n = record_length;
    auto const present = static_cast<std::uint32_t>(std::popcount(mask & 0xFFu));
    // An even n makes each channel fill whole words and guarantees that samples[i + 1] exists in
    // the packing loop. An empty mask passes only with no samples and gives the four header words
    // alone.
    if (n % 2 != 0 || samples.size() != std::size_t{ present } * n)
      throw cet::exception("DAQSimulator")
        << "digitizer record of " << samples.size() << " samples for " << present << " channels of "
        << n << " samples (an even number)";
    // Eight channels of 6000 samples give 4 + 8 * 6000 / 2 = 24004 words.
    std::uint32_t const event_size = 4 + present * n / 2;
    std::vector<std::uint32_t> words(event_size, 0);
    words[0] = event_size & 0x0FFFFFFF;
    // Five bits of board_id go on top: board 7 with mask 0xFF gives 0x380000FF. The cast comes
    // before the shift, so identifiers from 16 up do not overflow a signed int.
    words[1] = (mask & 0xFF) | static_cast<std::uint32_t>(board_id & 0x1F) << 27;
    // The header holds 24 bits of the counter; the fragment's sequence identifier below takes it
    // whole.
    words[2] = trigger_counter & 0xFFFFFF;
    words[3] = clock_count(trigger_ns, 8, 0x7FFFFFFF);
    // Two samples to a word, the earlier in the low half.
    for (std::size_t i = 0; i < samples.size(); i += 2)
      words[4 + i / 2] = samples[i] | static_cast<std::uint32_t>(samples[i + 1]) << 16;

    artdaq::Fragment frag{ trigger_counter, static_cast<artdaq::Fragment::fragment_id_t>(board_id),
                           v172x_type, timestamp(trigger_ns) };
    pack_words(frag, words);
    return frag;
  }

  V172xFragment::metadata v172x_metadata(int board_id, std::uint32_t sample_bits,
                                         std::uint32_t sample_rate_MHz, std::uint32_t record_length,
                                         std::uint32_t post_trigger)
  {
    V172xFragment::metadata md{};
    md.serial_number = 1000 + static_cast<std::uint32_t>(board_id);
    // Six bytes are the five characters and the terminating zero.
    std::memcpy(md.roc_firmware, "04.12", 6);
    std::memcpy(md.amc_firmware, "00.18", 6);
    md.v17xx_model = 20;
    md.sample_bits = static_cast<std::uint8_t>(sample_bits);
    md.sample_rate_MHz = static_cast<std::uint16_t>(sample_rate_MHz);
    md.record_length = record_length;
    md.post_trigger = static_cast<std::uint16_t>(post_trigger);
    return md;
  }

  std::array<std::uint32_t, trigger_record_words> v1495_words(TriggerRecord const& r)
  {
    std::array<std::uint32_t, trigger_record_words> words{};
    // The low byte is the record's length, 13, and the run fills the upper half, where bits above
    // 16 fall off: run 5800 gives 0x16A8010D.
    words[0] = trigger_record_words | 1u << 8 | r.board_run << 16;
    // Only 12 bits of the counter fit beside the type: counter 5000 with type 3 gives 0x3388. Word
    // 8 carries the full counter.
    words[1] = (r.trigger_counter & 0xFFF) | static_cast<std::uint32_t>(r.trigger_type & 0xF) << 12;
    words[2] = 0x03FE | 3u << 16;
    words[3] = (r.gps_coarse_s & 0xFFFFFF) | static_cast<std::uint32_t>(trigger_board_id) << 24;
    words[4] = r.gps_fine_20ns;
    words[5] = r.gps_pps_20ns;
    words[6] = static_cast<std::uint32_t>(r.trigger_pattern);
    // Bits 32 to 39 of the pattern, whose lower 32 bits are in word 6.
    words[7] = static_cast<std::uint32_t>(r.trigger_pattern >> 32 & 0xFF) | 10u << 8 |
               (r.digital_sum & 0xFFFF) << 16;
    words[8] = r.trigger_counter;
    // Words 11 and 12 are read back by EventBuilder::trigger_, so their positions must stay in
    // step with it.
    words[10] = r.total_inhibit_us;
    words[11] = r.inhibit_counts;
    words[12] = r.live_counts;
    return words;
  }

  artdaq::Fragment v1495_fragment(std::span<std::uint32_t const> words,
                                  std::uint32_t trigger_counter, double trigger_ns)
  {
    artdaq::Fragment frag{ trigger_counter, 100, v1495_type, timestamp(trigger_ns) };
    pack_words(frag, words);
    return frag;
  }

  V1495Fragment::metadata v1495_metadata(std::int64_t trigger_time_s, std::int64_t trigger_time_us,
                                         std::uint32_t inhibit_20ns, std::uint32_t g2_gate_20ns)
  {
    V1495Fragment::metadata md{};
    // decltype follows the member's own type, whose width depends on the platform.
    md.trigger_time.tv_sec = static_cast<decltype(md.trigger_time.tv_sec)>(trigger_time_s);
    md.trigger_time.tv_usec = static_cast<decltype(md.trigger_time.tv_usec)>(trigger_time_us);
    md.serial = 1495;
    md.firmware_version = 3;
    md.threshold = -10;
    md.inhibit_20ns = inhibit_20ns;
    md.g2_gate_20ns = static_cast<std::uint8_t>(g2_gate_20ns);
    md.g2_prescale = 1;
    return md;
  }

  // Every chip gets its header and trailer even without hits, so an empty hit list still gives 11
  // words. geo is not masked and must fit in five bits, or it would run into the counter field.
  std::vector<std::uint32_t> v1190_words(int geo, std::uint32_t trigger_counter, double trigger_ns,
                                         std::span<TdcHit const> hits, bool trailing_edges,
                                         std::uint32_t pulse_width)
  {
    auto const type = [](TdcWord::types ty) { return static_cast<std::uint32_t>(ty) << 27; };
    std::uint32_t const event_id = trigger_counter & 0xFFF;
    std::uint32_t const bunch_id = clock_count(trigger_ns, 25, 0xFFF);

    std::vector<std::uint32_t> words;
    words.push_back(type(TdcWord::global_header) | (trigger_counter & 0x3FFFFF) << 5 |
                    static_cast<std::uint32_t>(geo));
    for (std::uint32_t chip = 0; chip < tdc_chips; ++chip) {
      std::size_t const first = words.size();
      words.push_back(type(TdcWord::tdc_header) | chip << 24 | event_id << 12 | bunch_id);
      for (auto const& h : hits) {
        // The sign is tested before the cast, which would turn a negative channel into a huge one.
        // Channel 70 belongs to chip 70 / 32 = 2.
        if (h.channel < 0 || h.channel >= tdc_channels ||
            static_cast<std::uint32_t>(h.channel) / 32 != chip)
          continue;
        auto const ch = static_cast<std::uint32_t>(h.channel);
        words.push_back(ch << 19 | h.measurement);
        // The trailing edge is capped at 524287 so that a late hit cannot carry into the channel
        // bits from 19 up.
        if (trailing_edges)
          words.push_back(1u << 26 | ch << 19 |
                          std::min(h.measurement + pulse_width, tdc_max_measurement));
      }
      // Counts the chip's header and the trailer about to be added: three hits with trailing edges
      // give 8.
      auto const count = static_cast<std::uint32_t>(words.size() - first + 1);
      words.push_back(type(TdcWord::tdc_trailer) | chip << 24 | event_id << 12 | (count & 0xFFF));
    }
    words.push_back(type(TdcWord::extended_time_tag_w) | clock_count(trigger_ns, 800, 0x7FFFFFF));
    // Taken after the time tag is in, plus one for this trailer itself.
    auto const total = static_cast<std::uint32_t>(words.size() + 1);
    words.push_back(type(TdcWord::trailer) | (total & 0xFFFF) << 5 |
                    static_cast<std::uint32_t>(geo));
    return words;
  }

  artdaq::Fragment v1190_fragment(int geo, std::span<std::uint32_t const> words,
                                  std::uint32_t trigger_counter, double trigger_ns)
  {
    artdaq::Fragment frag{ trigger_counter, static_cast<artdaq::Fragment::fragment_id_t>(200 + geo),
                           v1190_type, timestamp(trigger_ns) };
    // The payload is made of 64-bit units, so the filler completes an odd number of 32-bit words.
    pack_words(frag, words, static_cast<std::uint32_t>(TdcWord::filler) << 27);
    return frag;
  }

  V1190Fragment::metadata v1190_metadata(int geo, std::uint32_t resolution_ps,
                                         std::uint32_t gate_ns, std::int32_t pre_trigger_ns)
  {
    V1190Fragment::metadata md{};
    md.serial0 = 1190;
    md.serial1 = static_cast<std::uint16_t>(geo);
    md.firmware_version = 0x0A;
    md.resolution_ps = static_cast<std::uint16_t>(resolution_ps);
    md.gate_ns = gate_ns;
    md.pre_trigger_ns = pre_trigger_ns;
    return md;
  }

} // namespace zorv::sim
