// FileDumperOutput: prints, for every event it is given, each product's process, module label,
// instance name, type and size (the element count of a collection, "-" otherwise), as a table:
//
//   PRINCIPAL TYPE: Event (run: 1 subRun: 0 event: 1)
//   PROCESS NAME | MODULE LABEL | PRODUCT INSTANCE NAME | DATA PRODUCT TYPE             | SIZE
//   DAQ......... | daq......... | V1720................ | std::vector<artdaq::Fragment> | ...5
//
//   Total products (present, not present): 3 (3, 0).
//
// Parameters: wantProductFriendlyClassName (default false: the C++ type), onlyIfPresent
// (default false: products not present are listed with size "-" and counted apart),
// wantProvenance (default false: true prints, at the end of the job, how the data were made:
// the process history with each process's configuration, the input files and the conditions
// rows read; see canvas/Persistency/Provenance/ProcessHistory.h).
// Products read from a file are read to learn their size. ROOT-free.

#include "art/Framework/Core/ModuleMacros.h"
#include "art/Framework/Core/OutputModule.h"
#include "art/Framework/Core/PluginDescription.h"
#include "canvas/Persistency/Provenance/ProcessHistory.h"
#include "canvas/Utilities/TypeID.h"
#include "cetlib_except/exception.h"
#include "fhiclcpp/ParameterSet.h"

#include <algorithm>
#include <array>
#include <iostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace art {

  namespace {

    using Row = std::array<std::string, 5>;

    // Left-aligned text filled with dots; the size column right-aligned.
    std::string cell(std::string const& text, std::size_t width, bool right = false)
    {
      if (text.size() >= width) return text;
      std::string const fill(width - text.size(), '.');
      return right ? fill + text : text + fill;
    }

    void print_table(std::ostream& os, std::vector<Row> const& rows)
    {
      Row const header{ "PROCESS NAME", "MODULE LABEL", "PRODUCT INSTANCE NAME",
                        "DATA PRODUCT TYPE", "SIZE" };
      std::array<std::size_t, 5> width{};
      for (std::size_t c = 0; c < 5; ++c) {
        width[c] = header[c].size();
        for (auto const& r : rows)
          width[c] = std::max(width[c], r[c].size());
      }
      for (std::size_t c = 0; c < 5; ++c)
        os << (c ? " | " : "") << header[c]
           << std::string(c < 4 ? width[c] - header[c].size() : 0, ' ');
      os << '\n';
      for (auto const& r : rows) {
        for (std::size_t c = 0; c < 5; ++c)
          os << (c ? " | " : "") << cell(r[c], width[c], c == 4);
        os << '\n';
      }
    }

  }

  class FileDumperOutput : public OutputModule
  {
  public:
    explicit FileDumperOutput(fhicl::ParameterSet const& ps)
      : OutputModule{ ps }
      , friendly_{ ps.get<bool>("wantProductFriendlyClassName", false) }
      , only_if_present_{ ps.get<bool>("onlyIfPresent", false) }
      , provenance_{ ps.get<bool>("wantProvenance", false) }
    {
    }

    void endJob() override
    {
      if (!provenance_) return;
      std::cout << "PROVENANCE\n";
      printProvenance(std::cout, jobProvenance(), true);
    }

    void write(EventPrincipal const& ep) override
    {
      std::ostringstream what;
      what << "Event (" << ep.id() << ")";
      dump(std::cout, what.str(), ep);
    }

    void endRun(RunPrincipal const& rp) override
    {
      if (rp.entries().empty()) return;
      std::ostringstream what;
      what << "Run (" << rp.id() << ")";
      dump(std::cout, what.str(), rp);
    }

  private:
    void dump(std::ostream& os, std::string const& kind, Principal const& principal) const
    {
      std::vector<Row> rows;
      long present = 0, absent = 0;
      for (auto const& entry : principal.entries()) {
        EDProduct const* product = principal.load(entry);
        bool const here = product && product->isPresent();
        (here ? present : absent) += 1;
        if (!here && only_if_present_) continue;
        rows.push_back({ entry.process, entry.label, entry.instance,
                         friendly_ ? friendlyClassName(entry.class_name) : entry.class_name,
                         here ? product->productSize() : std::string{ "-" } });
      }
      std::sort(rows.begin(), rows.end(), [](Row const& a, Row const& b) {
        return std::tie(a[0], a[1], a[2], a[3]) < std::tie(b[0], b[1], b[2], b[3]);
      });
      os << "PRINCIPAL TYPE: " << kind << '\n';
      print_table(os, rows);
      os << "\nTotal products (present, not present): " << present + absent << " (" << present
         << ", " << absent << ").\n\n";
      os.flush();
    }

    bool friendly_;
    bool only_if_present_;
    bool provenance_;
  };

}

DEFINE_ART_MODULE(art::FileDumperOutput)

ART_PLUGIN_DESCRIPTION(
  "prints each event's products: process, label, instance, type and size",
  art::parameter("wantProductFriendlyClassName", false,
                 "the friendly class name instead of the "
                 "C++ type"),
  art::parameter("onlyIfPresent", false, "leave out the products that are not present"),
  art::parameter("wantProvenance", false,
                 "print at the end how the data were made: processes with their configuration, "
                 "input files, conditions rows read"))
