#ifndef test_ArtModules_RawFragments_h
#define test_ArtModules_RawFragments_h

// Hand-made raw fragments for the reconstruction modules' tests: a trigger board record and
// digitizer board events with chosen samples and settings.

#include "Data/V1495Fragment.hh"
#include "Data/V172xFragment.hh"
#include "artdaq-core/Data/Fragment.hh"
#include "sim/PackWords.h"

#include <cstdint>
#include <map>
#include <vector>

namespace trevan::test {

  // A trigger record of the given class with its GPS time.
  inline artdaq::Fragment trigger_fragment(unsigned type, std::uint32_t gps_coarse_s = 0,
                                           std::uint32_t gps_fine_20ns = 0)
  {
    std::vector<std::uint32_t> words(13, 0);
    words[1] = (type & 0xFu) << 12;
    words[3] = gps_coarse_s & 0xFFFFFFu;
    words[4] = gps_fine_20ns;
    return zorv::sim::pack_words(words);
  }

  // A trigger record with the fields the monitors read: class, digital sum of the TPC
  // channels, and (unless with_metadata is false) the metadata's gate settings.
  struct TriggerSettings
  {
    unsigned type = zorv::V1495Fragment::tpc;
    std::uint16_t digital_sum = 0;
    bool with_metadata = true;
    std::uint32_t inhibit_20ns = 0;
    std::uint8_t g2_gate_20ns = 0;
  };

  inline artdaq::Fragment trigger_fragment(TriggerSettings const& s)
  {
    std::vector<std::uint32_t> words(13, 0);
    words[1] = (s.type & 0xFu) << 12;
    words[7] = std::uint32_t{ s.digital_sum } << 16;
    artdaq::Fragment frag;
    if (s.with_metadata) {
      zorv::V1495Fragment::metadata md{};
      md.inhibit_20ns = s.inhibit_20ns;
      md.g2_gate_20ns = s.g2_gate_20ns;
      frag.setMetadata(md);
    }
    zorv::sim::pack_words(frag, words);
    return frag;
  }

  struct BoardSettings
  {
    unsigned board_id = 0;
    std::uint16_t sample_rate_MHz = 250;
    std::uint16_t post_trigger = 90;
    bool with_metadata = true;
  };

  // A digitizer event holding the given channels (channel on the board -> samples; all of one
  // length).
  inline artdaq::Fragment digitizer_fragment(
    std::map<int, std::vector<std::uint16_t>> const& channels, BoardSettings const& s = {})
  {
    std::vector<std::uint32_t> words(4, 0);
    std::uint32_t mask = 0;
    std::size_t total = 0;
    for (auto const& [ch, samples] : channels) {
      mask |= 1u << ch;
      total += samples.size();
    }
    std::vector<std::uint16_t> all;
    all.reserve(total + 1);
    for (auto const& [ch, samples] : channels)
      all.insert(all.end(), samples.begin(), samples.end());
    if (all.size() % 2) all.push_back(0);
    for (std::size_t i = 0; i < all.size(); i += 2)
      words.push_back(all[i] | (std::uint32_t{ all[i + 1] } << 16));
    words[0] = static_cast<std::uint32_t>(words.size());
    words[1] = mask | (s.board_id << 27);
    artdaq::Fragment frag;
    if (s.with_metadata) {
      zorv::V172xFragment::metadata md{};
      md.sample_rate_MHz = s.sample_rate_MHz;
      md.post_trigger = s.post_trigger;
      md.sample_bits = 12;
      md.record_length =
        static_cast<std::uint32_t>(channels.empty() ? 0 : channels.begin()->second.size());
      frag.setMetadata(md);
    }
    zorv::sim::pack_words(frag, words);
    return frag;
  }

}

#endif
