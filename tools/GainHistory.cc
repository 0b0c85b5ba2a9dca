/*
 * Turns the rows of a gain table, which come newest first, into entries ordered oldest first, and
 * prints them as text. gain_history copies the row values into strings, so printing works without
 * the database result. print_gain_history writes one line per channel and one column per entry,
 * and takes the letter behind a gain from mark. A missing value travels as an empty string: a
 * missing gain prints as a dash, a missing flag adds no letter.
 */
#include "tools/GainHistory.h"

#include <algorithm>
#include <iomanip>
#include <ostream>

namespace zorv::history {

  namespace {
    std::string cell_text(db::result const& r, char const* column, std::size_t row)
    {
      return r.check_cell(column, row) ? r.get<std::string>(column, row) : std::string{};
    }
  }

  std::vector<entry> gain_history(db::result const& recent)
  {
    std::vector<entry> out;
    // The unsigned index is tested before it is decremented: three rows give 2, 1, 0, and an empty
    // result gives no pass.
    for (std::size_t row = recent.rows(); row-- > 0;) {
      entry e;
      e.run = cell_text(recent, "run", row);
      e.version = cell_text(recent, "version", row);
      auto const gains = recent.cell_elements("spe_mean", row);
      auto const flags = recent.cell_elements("gain_flag", row);
      for (std::size_t k = 0; k < channels; ++k) {
        // A stored array shorter than 40 leaves the remaining texts empty; elements beyond 40 are
        // ignored.
        if (k < gains) e.gain[k] = recent.get<std::string>("spe_mean", row, k);
        if (k < flags) e.flag[k] = recent.get<std::string>("gain_flag", row, k);
      }
      out.push_back(std::move(e));
    }
    return out;
  }

  char const* mark(std::string const& flag)
  {
    if (flag.empty() || flag == "fitted") return "";
    if (flag == "carried-no-fit") return "c";
    if (flag == "carried-no-signal") return "s";
    if (flag == "carried-out-of-range") return "r";
    return "?";
  }

  void print_gain_history(std::ostream& out, std::vector<entry> const& history,
                          std::vector<int> const& selected)
  {
    out << "vantor.ser: gains (spe_mean, ADC counts x samples) of " << history.size()
        << (history.size() == 1 ? " entry" : " entries") << ", oldest first\n"
        << "marks: c carried over (no accepted fit), s carried over (no signal), r carried over "
           "(fitted mean outside spe_mean_limits); none: fitted, or an entry without flags\n";
    constexpr int width = 11;
    out << std::setw(4) << "run";
    for (auto const& e : history)
      out << std::setw(width) << e.run;
    out << "\n" << std::setw(4) << "";
    // Cut to ten characters, which leaves at least one space in a column of eleven.
    for (auto const& e : history)
      out << std::setw(width) << e.version.substr(0, width - 1);
    out << "\n";
    for (std::size_t k = 0; k < channels; ++k) {
      if (!selected.empty() &&
          std::find(selected.begin(), selected.end(), static_cast<int>(k)) == selected.end())
        continue;
      out << std::setw(4) << k;
      for (auto const& e : history) {
        std::string const cell = e.gain[k].empty() ? "-" : e.gain[k] + mark(e.flag[k]);
        out << std::setw(width) << cell;
      }
      out << "\n";
    }
  }

} // namespace zorv::history
