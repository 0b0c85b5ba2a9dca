/*
 * Decodes the 40-bit trigger pattern, testing one channel's bit or counting the set ones.
 */
#include "Data/V1495Fragment.hh"
#include "ArtModules/OnlineEvent.hh"

#include <bit>

namespace zorv {

  namespace {
    constexpr int tpc_channels = Online::logical_channels;
  }

  bool V1495Fragment::channel_in_trigger(int ch) const
  {
    // The range test comes first, since shifting by a negative count is undefined.
    return ch >= 0 && ch < tpc_channels && ((trigger_pattern() >> ch) & 1u) != 0;
  }

  unsigned int V1495Fragment::trigger_multiplicity() const
  {
    return static_cast<unsigned int>(std::popcount(trigger_pattern()));
  }

} // namespace zorv
