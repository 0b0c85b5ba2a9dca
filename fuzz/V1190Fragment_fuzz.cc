#include "Data/V1190Fragment.hh"
#include "FuzzFragment.h"

#include <cstdint>

namespace {
  // Calls a checked accessor; a wrong word type is the documented outcome.
  template <class F>
  void checked(F&& f)
  {
    try {
      keep(f());
    }
    catch (cet::exception const& e) {
      if (e.category() != "WrongV1190Word") __builtin_trap();
    }
  }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
  using zorv::V1190Fragment;
  using Word = V1190Fragment::Word;
  auto const frag = fuzz_fragment<V1190Fragment::metadata>(data, size);
  V1190Fragment const v{frag};

  checked([&] { return v.front().geo(); });
  keep(v.board_id());

  for (Word const* w = v.dataBegin(); w != v.dataEnd(); ++w) {
    keep(w->type());
    if (w->type() == Word::measurement_w) {
      keep(w->trailing_edge());
      keep(w->channel());
      keep(w->measurement());
    }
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
  if (frag.hasMetadata()) keep(frag.metadata<V1190Fragment::metadata>()->gate_ns);
  return 0;
}
