/*
 * Reports parameters that were set but never read, and finds the names closest to a mistyped one.
 * check_parameters compares the names a parameter set recorded as read with those it holds, after
 * taking out the ones allowed explicitly, and builds a single error for all that remain. Both name
 * searches rest on the same edit distance, but nearest_name always picks one from a list that is
 * not empty, while nearby_names keeps only close candidates. The check is meaningful only after
 * the last read of the set.
 */
#include "ParameterCheck.h"

#include "cetlib_except/exception.h"

#include <algorithm>
#include <cctype>
#include <numeric>

namespace art::runtime {

  namespace {

    // Counts the insertions, deletions and replacements that turn a into b, keeping one row of the
    // usual table: before pass i, row[j] is the distance from the first i - 1 letters of a to the
    // first j of b. "prescal" to "prescale" gives 1.
    std::size_t edit_distance(std::string const& a, std::string const& b)
    {
      std::vector<std::size_t> row(b.size() + 1);
      std::iota(row.begin(), row.end(), std::size_t{ 0 });
      for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
          // The old row[j] is needed twice, for a deletion now and as the diagonal of the next
          // column, so it is saved before being overwritten.
          std::size_t const above = row[j];
          std::size_t const replace = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
          row[j] = std::min({ row[j] + 1, row[j - 1] + 1, replace });
          diagonal = above;
        }
      }
      return row[b.size()];
    }

    // The names allow_unknown_parameters lets through; `all` when it is true.
    std::set<std::string> allowed_names(fhicl::ParameterSet const& ps, bool& all)
    {
      all = false;
      if (!ps.has_key(allow_unknown_key)) return {};
      if (ps.is_key_to_sequence(allow_unknown_key)) {
        auto const names = ps.get<std::vector<std::string>>(allow_unknown_key);
        return { names.begin(), names.end() };
      }
      // Anything that is not a sequence must read as a boolean; false comes out the same as
      // leaving the key out.
      try {
        all = ps.get<bool>(allow_unknown_key);
        return {};
      } catch (fhicl::exception const&) {
        throw cet::exception("Configuration")
          << allow_unknown_key << " must be true, false or a sequence of parameter names";
      }
    }

  } // namespace

  std::string nearest_name(std::string const& name, std::set<std::string> const& known)
  {
    std::string best;
    std::size_t best_distance = 0;
    for (auto const& k : known) {
      std::size_t const d = edit_distance(name, k);
      // The set is walked in sorted order and the comparison is strict, so the first name wins a
      // tie.
      if (best.empty() || d < best_distance) {
        best = k;
        best_distance = d;
      }
    }
    return best;
  }

  std::vector<std::string> nearby_names(std::string const& name,
                                        std::vector<std::string> const& known, std::size_t most)
  {
    auto lower = [](std::string text) {
      // The cast matters: tolower is undefined for negative values, which a plain char may hold.
      for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return text;
    };
    std::string const wanted = lower(name);
    std::vector<std::pair<std::size_t, std::string>> near;
    for (auto const& k : known) {
      std::string const candidate = lower(k);
      std::size_t d = edit_distance(wanted, candidate);
      // An empty string is found in every name, so an empty request is kept from matching
      // everything this way.
      bool const holds = !wanted.empty() && (candidate.find(wanted) != std::string::npos ||
                                             wanted.find(candidate) != std::string::npos);
      // A name that contains the other counts as one edit at most: "spectrum" is seven insertions
      // away from "MonitorSpectrum" but is ranked at 1.
      if (holds) d = std::min<std::size_t>(d, 1);
      // The tolerance grows with the length asked for: 2 edits up to eight letters, 3 from nine, 5
      // for fifteen.
      if (d <= std::max<std::size_t>(2, wanted.size() / 3)) near.emplace_back(d, k);
    }
    // Stable, so names equally far away stay in the order of `known`.
    std::stable_sort(near.begin(), near.end(),
                     [](auto const& a, auto const& b) { return a.first < b.first; });
    std::vector<std::string> names;
    for (auto const& [d, k] : near)
      if (names.size() < most && std::find(names.begin(), names.end(), k) == names.end())
        names.push_back(k);
    return names;
  }

  void check_parameters(fhicl::ParameterSet const& ps, std::string const& what,
                        std::set<std::string> const& also_known)
  {
    bool allow_all = false;
    auto const allowed = allowed_names(ps, allow_all);
    if (allow_all) return;
    std::vector<std::string> unknown;
    for (auto const& name : ps.names_not_read())
      if (!also_known.count(name) && !allowed.count(name) && name != allow_unknown_key)
        unknown.push_back(name);
    if (unknown.empty()) return;

    std::set<std::string> known = ps.names_read();
    known.insert(also_known.begin(), also_known.end());
    // The switch itself is not a parameter of the plug-in, so it is neither listed nor suggested.
    known.erase(allow_unknown_key);
    for (auto const& name : unknown)
      known.erase(name);

    cet::exception e{ "Configuration" };
    e << "unknown parameter" << (unknown.size() > 1 ? "s " : " ");
    for (std::size_t i = 0; i < unknown.size(); ++i)
      e << (i ? ", " : "") << "\"" << unknown[i] << "\"";
    e << " for " << what << "; known: ";
    if (known.empty()) e << "none";
    bool first = true;
    for (auto const& k : known) {
      e << (first ? "" : ", ") << k;
      first = false;
    }
    // With no known names nearest_name returns an empty string and the suggestion is left out.
    // With several unknown names each suggestion says which one it is for.
    for (auto const& name : unknown)
      if (auto const near = nearest_name(name, known); !near.empty())
        e << "; " << (unknown.size() > 1 ? "for \"" + name + "\" " : "") << "did you mean \""
          << near << "\"?";
    throw e;
  }

}
