#ifndef tools_GainHistory_h
#define tools_GainHistory_h

// The gain history of the photomultiplier channels: each channel's spe_mean (the gain the
// reconstruction takes) in the newest entries of vantor.ser, with the flag MonitorSer stored
// beside it ("fitted", or carried over from the entry before, and why).

#include "ArtServices/zorvdb_result.h"

#include <array>
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace zorv::history {

  inline constexpr std::size_t channels = 40;

  struct entry
  {
    std::string run;
    std::string version;
    // The stored text of each channel's gain (empty: none) and its flag (empty: the entry
    // has no flags, as the seed entry and entries written before they were kept).
    std::array<std::string, channels> gain;
    std::array<std::string, channels> flag;
  };

  // The entries of a vantor.ser result whose rows are newest first, returned oldest first.
  std::vector<entry> gain_history(db::result const& recent);

  // The one-letter mark of a flag in the printed history: "" for a fitted gain or none,
  // "c" carried over (no accepted fit), "s" carried over (no signal), "r" carried over (the
  // fitted mean outside spe_mean_limits), "?" another flag.
  char const* mark(std::string const& flag);

  // A table, one line per channel (all when `selected` is empty), one column per entry.
  void print_gain_history(std::ostream& out, std::vector<entry> const& history,
                          std::vector<int> const& selected);

  // Whether this build can draw the history (it needs ROOT).
  bool can_plot();
  // Draws every channel's gain over the entries into a PNG file, 40 pads, fitted gains as filled
  // black points, carried ones as open red squares. Throws std::runtime_error when it cannot.
  void plot_gain_history(std::vector<entry> const& history, std::string const& png);

} // namespace zorv::history

#endif
