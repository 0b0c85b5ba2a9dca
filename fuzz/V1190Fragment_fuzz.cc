/*
 * Drives the V1190 overlay with arbitrary bytes: the input becomes a fragment, the overlay is laid
 * over it, and the words are walked through their accessors. Results go to keep(), so the reads
 * really happen. A run fails by trapping or by letting an exception escape.
 */
#include "Data/V1190Fragment.hh"
#include "FuzzFragment.h"

#include <cstddef>
#include <cstdint>

namespace {
  // Calls a checked accessor; a wrong word type is the documented outcome.
  template<class F>
  void checked(F&& f)
  {
    // A normal return and a "WrongV1190Word" exception both pass. Any other category traps, and an
    // exception that is not a cet::exception is not caught here at all.
    try {
      keep(f());
    } catch (cet::exception const& e) {
      if (e.category() != "WrongV1190Word") __builtin_trap();
    }
  }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
  using zorv::V1190Fragment;
  using Word = V1190Fragment::Word;
  auto const frag = fuzz_fragment<V1190Fragment::metadata>(data, size);
  V1190Fragment const v{ frag };

  // front() is called inside the lambda, so a throw from it is held to the same category rule as
  // one from geo(). This line also runs for a zero-size input.
  checked([&] { return v.front().geo(); });
  keep(v.board_id());

  // Every word through the accessors of its own type; the first two also through all the
  // others, which must throw "WrongV1190Word" (throwing is slow, hence not every word).
  std::size_t n = 0;
  for (Word const* w = v.dataBegin(); w != v.dataEnd(); ++w, ++n) {
    // These calls stand outside checked() on purpose of the test: an accessor that throws for a
    // word of its own type ends the run as a failure.
    switch (w->type()) {
      case Word::measurement_w:
        keep(w->trailing_edge());
        keep(w->channel());
        keep(w->measurement());
        break;
      case Word::global_header:
        keep(w->geo());
        keep(w->event_count());
        break;
      case Word::tdc_header:
        keep(w->tdc());
        keep(w->event_id());
        keep(w->bunch_id());
        break;
      case Word::tdc_trailer:
        keep(w->geo());
        keep(w->tdc());
        keep(w->event_id());
        keep(w->tdc_word_count());
        break;
      case Word::tdc_error:
        keep(w->tdc());
        keep(w->error_flags());
        break;
      case Word::trailer:
        keep(w->geo());
        keep(w->status());
        keep(w->word_count());
        break;
      case Word::extended_time_tag_w:
        keep(w->extended_time_tag());
        break;
      default:
        break;
    }
    // n is 0 and 1 for the first two words, so skipping starts at the third; continue still
    // advances both w and n.
    if (n >= 2) continue;
    checked([&] { return w->geo(); });
    checked([&] { return w->channel(); });
    checked([&] { return w->event_count(); });
    checked([&] { return w->tdc(); });
    checked([&] { return w->event_id(); });
    checked([&] { return w->bunch_id(); });
    checked([&] { return w->tdc_word_count(); });
    checked([&] { return w->error_flags(); });
    checked([&] { return w->extended_time_tag(); });
    checked([&] { return w->status(); });
    checked([&] { return w->word_count(); });
  }
  // The record exists only if the first input byte was odd, hence the guard.
  if (frag.hasMetadata()) keep(frag.metadata<V1190Fragment::metadata>()->gate_ns);
  return 0;
}
