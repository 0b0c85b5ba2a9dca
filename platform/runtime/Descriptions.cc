/*
 * Prints the configuration a plug-in accepts and compares such a description with what the plug-in
 * really read. Descriptions come from two places: static tables here for the runtime's own
 * services, and a function named "describe_plugin" that is looked up in each plug-in library.
 * print_description and print_available open the libraries and read both places. description_drift
 * opens nothing: it works on a parameter set that had recording switched on before the plug-in's
 * constructor read from it.
 */
#include "Descriptions.h"
#include "ParameterCheck.h"

#include "cetlib_except/exception.h"

#include <algorithm>
#include <map>
#include <ostream>
#include <set>
#include <sstream>

namespace art::runtime {

  namespace {

    // Keeps one description per summary text in a static map. Map nodes do not move when others
    // are added, so the reference stays good for the rest of the program, which
    // builtin_description relies on when it returns its address.
    PluginDescription const& no_parameters(char const* summary)
    {
      static std::map<std::string, PluginDescription> made;
      auto [it, added] = made.try_emplace(summary, PluginDescription{ summary, {} });
      return it->second;
    }

    std::string const rule(100, '=');

    // `text` as "## " lines of at most `width` characters after `indent`.
    void doc_lines(std::ostream& os, std::string const& indent, std::string const& text,
                   std::size_t width = 92)
    {
      // Reading word by word folds line breaks and runs of blanks in the text into single spaces.
      std::istringstream words{ text };
      std::string word, line;
      while (words >> word) {
        // The 1 is the joining space. With width 92, a line of 88 characters and a word of 4 make
        // 93, so the line is written out and the word begins the next one. A word longer than the
        // width is not split: it gets a line of its own, which is why an empty line is not tested
        // against the width.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
          os << indent << "## " << line << "\n";
          line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
      }
      // Writes the last, partly filled line; a text without words prints nothing.
      if (!line.empty()) os << indent << "## " << line << "\n";
    }

    // Both prefixes of the name are seven characters wide, so names line up whether or not they
    // carry the "#" of a parameter that may be left out.
    void print_parameter(std::ostream& os, ParameterDescription const& p)
    {
      using Kind = ParameterDescription::Kind;
      os << "\n";
      doc_lines(os, "       ", p.doc);
      bool const may_be_left_out = p.kind != Kind::required;
      os << (may_be_left_out ? "     # " : "       ") << p.name << ": " << p.value
         << (p.kind == Kind::defaulted ? "  # default" : "") << "\n";
    }

    struct Found
    {
      std::string kind; // "module", "source", "service"
      std::string library;
    };

    // One type name can exist as more than one kind, so each kind is asked for and the result can
    // hold up to three entries.
    std::vector<Found> find_all(std::string const& type, PluginLoader const& loader)
    {
      std::vector<Found> found;
      for (char const* kind : { "module", "source", "service" }) {
        try {
          found.push_back({ kind, loader.find(type, kind) });
        } catch (cet::exception const& e) {
          // The loader reports an absent plug-in by this category, which here just means no entry
          // for that kind. Other failures go on to the caller, or they would look like an unknown
          // type.
          if (e.category() != "PluginNotFound") throw;
        }
      }
      return found;
    }

    // print_available dereferences what builtin_description returns for each of these names, so a
    // name added here also needs a branch there.
    char const* builtin_names[] = { "TimeTracker", "MemoryTracker", "Tracer", "message",
                                    "scheduler" };

  } // namespace

  // The result points to a static object that the caller must not delete; nullptr is the ordinary
  // answer for a type that is not built in.
  PluginDescription const* builtin_description(std::string const& type)
  {
    if (type == "TimeTracker")
      return &no_parameters("each module's time per event and the full event's: minimum, mean, "
                            "maximum, printed at the end of the job (art --timing); no parameters");
    if (type == "MemoryTracker")
      return &no_parameters("the job's resident memory after its largest event and each "
                            "module's largest growth in one call, printed at the end of the job "
                            "(art --memcheck); no parameters");
    if (type == "Tracer")
      return &no_parameters("one line on standard error for each transition and each module "
                            "call as it happens (art --trace); no parameters");
    if (type == "message") {
      static PluginDescription const message{
        "the MessageLogger: where the modules' messages go, and how many of each category",
        { parameter("oncePerEvent", true,
                    "what the modules log about an event is written when it ends, the same "
                    "text from several modules once; false: each module's line at once"),
          table("destinations",
                "<name>: { type: cerr (the default), cout or file; filename: for a file; "
                "append [false]; threshold [INFO]: DEBUG, INFO, WARNING or ERROR; "
                "outputStatistics [false]: the end-of-job count per category into it too; "
                "categories: { default: { ... }, <category>: { limit [-1]: the first N, then "
                "the 2N-th, 4N-th ...; reportEvery: the 1st, N-th, 2N-th ...; timespan: "
                "seconds without one after which the count starts again } } }; "
                "destinations.statistics: { <name>: { ... } } writes the end-of-job count "
                "alone into destinations of its own; without destinations, every message goes "
                "to standard error") }
      };
      return &message;
    }
    if (type == "scheduler") {
      static PluginDescription const scheduler{
        "how the job treats its events",
        { parameter("SkipEvent", std::vector<std::string>{},
                    "exception categories that skip the event they come from instead of "
                    "ending the job"),
          parameter("wantSummary", true,
                    "the end-of-job summary (TrigReport, TimeReport) and the closing line") }
      };
      return &scheduler;
    }
    return nullptr;
  }

  // Collects its entries completely before it writes, so a type that is not found, or a library
  // that fails to load, throws with nothing printed yet.
  void print_description(std::ostream& os, std::string const& type, PluginLoader const& loader)
  {
    struct Entry
    {
      std::string kind, library;
      // This value stays when a library has no "moduleType" symbol; such an entry gets no
      // output-module parameters.
      ModuleType module_type = ModuleType::service;
      PluginDescription const* description = nullptr;
    };
    std::vector<Entry> entries;
    if (auto const* d = builtin_description(type))
      entries.push_back({ "service", "(built into art)", ModuleType::service, d });
    for (auto const& f : find_all(type, loader)) {
      Entry e{ f.kind, f.library };
      // The library is left open: the description is a pointer its function hands out, and the
      // printing loop below still reads it.
      void* handle = loader.open(f.library);
      if (auto* kind_of =
            reinterpret_cast<ModuleType (*)()>(loader.find_symbol(handle, f.library, "moduleType")))
        e.module_type = kind_of();
      if (auto* describe = reinterpret_cast<PluginDescription const* (*)()>(
            loader.find_symbol(handle, f.library, "describe_plugin")))
        e.description = describe();
      entries.push_back(e);
    }
    if (entries.empty()) {
      std::vector<std::string> known(std::begin(builtin_names), std::end(builtin_names));
      for (auto const& p : loader.available())
        known.push_back(p.type);
      // std::unique drops only neighbouring duplicates, so the names are sorted first; a type
      // offered as two kinds would otherwise be suggested twice.
      std::sort(known.begin(), known.end());
      known.erase(std::unique(known.begin(), known.end()), known.end());
      cet::exception e{ "Configuration" };
      e << "no module, source or service of type \"" << type << "\" on the plug-in path";
      auto const near = nearby_names(type, known);
      if (!near.empty()) {
        e << "; did you mean ";
        // Joins the names as a sentence does: three of them read "a, b or c", two read "a or b".
        for (std::size_t i = 0; i < near.size(); ++i)
          e << (i == 0 ? "" : i + 1 == near.size() ? " or " : ", ") << near[i];
        e << "?";
      }
      e << " (art --print-available lists them all)";
      throw e;
    }

    for (auto const& e : entries) {
      bool const service = e.kind == "service";
      bool const source = e.kind == "source";
      os << rule << "\n\n";
      os << "    "
         << (service  ? "service     "
             : source ? "source      "
                      : "module_type ")
         << ": " << type;
      if (!service && !source) os << " (" << to_string(e.module_type) << ")";
      os << "\n    library     : " << e.library << "\n\n";
      if (!e.description) {
        os << "    " << type
           << " registers no description of its parameters: its source says what it reads.\n\n";
        continue;
      }
      if (!e.description->summary.empty()) doc_lines(os, "    ", e.description->summary, 96);
      os << "\n    Allowed configuration\n    ---------------------\n\n"
         << "    ## Parameters prefaced with '#' may be left out.\n\n";
      // A copy, so that the common parameters can go in front without changing the library's own
      // description.
      std::vector<ParameterDescription> parameters = e.description->parameters;
      if (source) {
        auto const& common = source_parameters();
        parameters.insert(parameters.begin(), common.begin(), common.end());
      }
      // Outputs are of kind "module" on the plug-in path, so they are recognised by the type their
      // library reports and not by e.kind.
      if (e.module_type == ModuleType::output) {
        auto const& common = output_module_parameters();
        parameters.insert(parameters.begin(), common.begin(), common.end());
      }
      if (service)
        os << "    services." << type << ": {\n";
      else {
        os << (source ? "    source: {\n" : "    <module_label>: {\n")
           << "\n       module_type: " << type << "\n";
      }
      if (parameters.empty()) os << "\n       ## (no parameters)\n";
      for (auto const& p : parameters)
        if (p.kind != ParameterDescription::Kind::refused) print_parameter(os, p);
      os << "    }\n\n";
    }
  }

  void print_description_end(std::ostream& os)
  {
    os << rule << "\n";
  }

  // The summaries live in the libraries, so every listed plug-in is opened. One without a
  // description is listed by its type alone.
  void print_available(std::ostream& os, std::string const& kind, PluginLoader const& loader)
  {
    auto const plugins = loader.available();
    // An empty `kind` prints the three lists; a text that matches none of the three prints
    // nothing.
    for (char const* k : { "module", "source", "service" }) {
      if (!kind.empty() && kind != k) continue;
      // One side is made a std::string because comparing two char pointers would compare
      // addresses, not texts.
      os << (k == std::string{ "module" }   ? "Modules"
             : k == std::string{ "source" } ? "Sources"
                                            : "Services")
         << ":\n";
      std::vector<std::pair<std::string, std::string>> rows;
      for (auto const& p : plugins) {
        if (p.kind != k) continue;
        std::string summary;
        void* handle = loader.open(p.library);
        if (auto* describe = reinterpret_cast<PluginDescription const* (*)()>(
              loader.find_symbol(handle, p.library, "describe_plugin")))
          if (auto const* d = describe()) summary = d->summary;
        rows.emplace_back(p.type, summary);
      }
      // The built-in services have no library that the loader could report, so they are added by
      // hand before the sort.
      if (k == std::string{ "service" })
        for (char const* name : builtin_names)
          rows.emplace_back(name, builtin_description(name)->summary);
      std::sort(rows.begin(), rows.end());
      std::size_t width = 0;
      for (auto const& r : rows)
        width = std::max(width, r.first.size());
      for (auto const& [type, summary] : rows) {
        os << "  " << type;
        // `width` is the longest type name, so the count cannot fall below 2. With "MemoryTracker"
        // (13) as the longest, "Tracer" (6) is followed by 13 + 2 - 6 = 9 blanks.
        if (!summary.empty()) os << std::string(width + 2 - type.size(), ' ') << summary;
        os << "\n";
      }
      os << "\n";
    }
  }

  // Goes through the names that were read, not through the description, so a described parameter
  // the plug-in did not read is not reported.
  std::vector<std::string> description_drift(PluginDescription const& description,
                                             fhicl::ParameterSet const& recorded, ModuleType kind)
  {
    std::map<std::string, ParameterDescription const*> described;
    for (auto const& p : description.parameters)
      described[p.name] = &p;
    // Sources and outputs also have parameters the runtime reads for them. These are entered after
    // the plug-in's own, so on an equal name the common description is the one compared.
    std::vector<ParameterDescription> const* common =
      kind == ModuleType::source   ? &source_parameters()
      : kind == ModuleType::output ? &output_module_parameters()
                                   : nullptr;
    if (common)
      for (auto const& p : *common)
        described[p.name] = &p;

    std::vector<std::string> drift;
    auto const defaults = recorded.defaults_taken();
    for (auto const& name : recorded.names_read()) {
      // These two names steer the runtime itself, so a plug-in need not describe them.
      if (name == "module_type" || name == allow_unknown_key) continue;
      auto const it = described.find(name);
      auto const used = defaults.find(name);
      if (it == described.end()) {
        drift.push_back("it reads \"" + name + "\"" +
                        (used == defaults.end() ? "" : " (default " + used->second + ")") +
                        ", which its description does not list");
        continue;
      }
      // Without a default taken there is nothing to compare, so a wrong default shows up only in a
      // job that leaves the parameter out.
      if (used == defaults.end()) continue;
      auto const& p = *it->second;
      // Taking a default contradicts "required". A described default is compared as text, so it
      // has to be spelled as the recorded one: "1" and "1.0" would count as different. Kinds other
      // than these two are not compared.
      if (p.kind == ParameterDescription::Kind::required)
        drift.push_back("\"" + name + "\" is described as required, but it has a default (" +
                        used->second + ")");
      else if (p.kind == ParameterDescription::Kind::defaulted && p.value != used->second)
        drift.push_back("the default of \"" + name + "\" is " + used->second +
                        ", its description says " + p.value);
    }
    return drift;
  }

}
