// The gain history without ROOT: text only.

#include "tools/GainHistory.h"

#include <stdexcept>

namespace zorv::history {

  bool can_plot()
  {
    return false;
  }

  void plot_gain_history(std::vector<entry> const&, std::string const&)
  {
    throw std::runtime_error("this build has no ROOT and cannot draw; the text history needs none");
  }

} // namespace zorv::history
