/*
 * Turns fault rates into damage on one event. decide_faults draws first and records the bits,
 * board numbers and kinds in Truth; the other functions apply what they are handed, so the numbers
 * drawn there must stay within the cases handled here. The order of the draws is part of what a
 * seed gives: moving one changes the faults and details that follow it.
 */
#include "sim/FaultInjection.h"

#include <cstring>
#include <utility>

namespace zorv::sim {

  void decide_faults(FaultRates const& rates, std::size_t boards, Rng& rng, Truth& t)
  {
    for (auto const& kind : fault_kinds)
      if (rng.chance(rates.*kind.rate)) t.faults |= kind.bit;

    // Without digitizers there is no board to pick, and below() needs a count above zero, so the
    // two bits that would draw one are cleared.
    if (boards == 0) t.faults &= ~(fault::digitizer_missing_metadata | fault::bad_digitizer_header);
    if (t.faults & fault::digitizer_missing_metadata)
      t.missing_metadata_board = static_cast<int>(rng.below(boards));
    if (t.faults & fault::bad_digitizer_header) {
      t.bad_header_board = static_cast<int>(rng.below(boards));
      t.bad_header_kind = 1 + static_cast<int>(rng.below(4));
    }
    // Gives 5 to 31, the top of the five-bit range that check() allows for board identifiers.
    if (t.faults & fault::high_board_id) t.high_board_id = 5 + static_cast<int>(rng.below(27));
    if (t.faults & fault::short_trigger_payload)
      t.trigger_payload_words = static_cast<int>(rng.below(trigger_record_words));
    if (t.faults & fault::malformed_tdc) {
      t.tdc_malformed_index = static_cast<int>(rng.below(2));
      t.tdc_malformed_kind = 1 + static_cast<int>(rng.below(3));
    }
  }

  void corrupt_digitizer_header(artdaq::Fragment& frag, int kind)
  {
    std::uint32_t w[2];
    std::memcpy(w, frag.dataBeginBytes(), sizeof w);
    // The low 28 bits hold the event size; the cases that change it keep the top four bits.
    std::uint32_t const size = w[0] & 0x0FFFFFFF;
    switch (kind) {
      case 1:
        w[0] = (w[0] & 0xF0000000) | ((size + 1000) & 0x0FFFFFFF);
        break;
      case 2:
        w[0] = (w[0] & 0xF0000000) | 2;
        break;
      case 3:
        w[1] &= ~0xFFu;
        break;
      default:
        // Four header words plus half of what follows: a size of 24004 becomes 12004.
        w[0] = (w[0] & 0xF0000000) | (4 + (size - 4) / 2);
        break;
    }
    std::memcpy(frag.dataBeginBytes(), w, sizeof w);
  }

  std::size_t damage_trigger_record(std::array<std::uint32_t, trigger_record_words>& words,
                                    Truth const& t)
  {
    // Set even if word 12 then lies outside the returned count, as it does with
    // trigger_payload_words at 12 or less.
    if (t.faults & fault::counter_overflow) words[12] = 0xFFFFFFFF;
    return t.faults & fault::short_trigger_payload
             ? static_cast<std::size_t>(t.trigger_payload_words)
             : std::size_t{ trigger_record_words };
  }

  void malform_tdc_words(std::vector<std::uint32_t>& words, int kind, Rng& rng)
  {
    if (words.empty()) return;
    switch (kind) {
      case 1:
        words[0] = 5u << 19 | 1234;
        break; // a measurement where the header belongs
      case 2:
        words.clear();
        break; // nothing at all
      default: // noise after a valid header
        // Starts at 1 to keep the header, so a one-word buffer comes out unchanged.
        for (std::size_t i = 1; i < words.size(); ++i)
          words[i] = static_cast<std::uint32_t>(rng.next());
        break;
    }
  }

  void deliver_trigger(artdaq::Fragment frag, std::uint32_t faults,
                       std::vector<artdaq::Fragment>& collection)
  {
    if (faults & fault::no_trigger_fragment) return;
    // The unaltered fragment goes in first, so only the second entry carries the new identifier.
    collection.push_back(frag);
    if (faults & fault::two_trigger_fragments) {
      frag.setFragmentID(101);
      collection.push_back(std::move(frag));
    }
  }

} // namespace zorv::sim
