/*
 * Chooses which products an output module writes. The constructor turns each outputCommands entry
 * into a keep or drop flag with four field patterns, and keep() runs a product through them in
 * order using wildcard_match().
 */
#include "art/Framework/Core/OutputModule.h"

#include "cetlib_except/exception.h"

#include <sstream>

namespace art {

  // Scans greedily and remembers only the latest star. With "a*c" and "abcc", the star first takes
  // "b", c matches at index 2, text is left over, so the star grows to "bc" and the last c
  // completes the match.
  bool wildcard_match(std::string const& pattern, std::string const& text)
  {
    std::size_t p = 0, t = 0, star = std::string::npos, mark = 0;
    while (t < text.size()) {
      if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
        ++p;
        ++t;
      } else if (p < pattern.size() && pattern[p] == '*') {
        star = p++;
        mark = t;
      } else if (star != std::string::npos) {
        // Mismatch after a star: let it swallow one more character and retry the pattern behind
        // it.
        p = star + 1;
        t = ++mark;
      } else
        return false;
    }
    // Stars left over at the end match the empty string.
    while (p < pattern.size() && pattern[p] == '*')
      ++p;
    return p == pattern.size();
  }

  OutputModule::OutputModule(fhicl::ParameterSet const& ps)
  {
    // Both art spellings: SelectEvents: [paths] and SelectEvents: { SelectEvents: [paths] }.
    if (ps.is_key_to_table("SelectEvents"))
      select_events_ = ps.get<std::vector<std::string>>("SelectEvents.SelectEvents", {});
    else
      select_events_ = ps.get<std::vector<std::string>>("SelectEvents", {});

    for (auto const& text : ps.get<std::vector<std::string>>("outputCommands", { "keep *" })) {
      std::istringstream is{ text };
      std::string verb, pattern, rest;
      is >> verb >> pattern >> rest;
      // A third word in rest means the entry has too many parts.
      if ((verb != "keep" && verb != "drop") || pattern.empty() || !rest.empty())
        throw cet::exception("Configuration")
          << "outputCommands entry \"" << text
          << "\" is not of the form \"keep <type>_<label>_<instance>_<process>\" or \"drop ...\"";
      Command c{ verb == "keep", {} };
      std::string field;
      for (char ch : pattern) {
        if (ch == '_') {
          c.fields.push_back(field);
          field.clear();
        } else
          field += ch;
      }
      // The last field has no '_' after it, so it is added here.
      c.fields.push_back(field);
      if (c.fields.size() > 4)
        throw cet::exception("Configuration")
          << "outputCommands entry \"" << text << "\" has more than four '_'-separated fields";
      // Missing fields match anything: "*_cluster" becomes "*", "cluster", "*", "*". An empty
      // field inside the pattern stays empty and matches only an empty value.
      c.fields.resize(4, "*");
      commands_.push_back(std::move(c));
    }
  }

  bool OutputModule::keep(ProductEntry const& e) const
  {
    // The order must agree with that of Command::fields, since both are compared by index.
    std::string const values[4] = { friendlyClassName(e.class_name), e.label, e.instance,
                                    e.process };
    // A product that no command matches is dropped, so an empty command list keeps nothing. The
    // loop cannot stop at the first match, because a later command may reverse it.
    bool result = false;
    for (auto const& c : commands_) {
      bool match = true;
      for (int i = 0; i < 4 && match; ++i)
        match = wildcard_match(c.fields[i], values[i]);
      if (match) result = c.keep;
    }
    return result;
  }

}
