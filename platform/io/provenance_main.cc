// art-provenance: prints how event files were made, from the provenance they carry (layout in
// RootIO.h): the process history with each process's release and configuration, the input
// files each process read and the conditions rows each read.
//
//   art-provenance [--no-config] [--sizes] [--events] file.root...
//
// --sizes adds the bytes of every product in the Events and Runs trees (on disk and
// uncompressed, in all and per entry, largest first), as art's product-sizes dumper lists them;
// --events the run, subrun and event number of every event, in file order. A file with a
// checksum beside it ("<file>.sha256", io/Checksum.h) is read only when its bytes match it.
//
// Exit status: 0 when every file was read, 1 when one could not be, 2 on bad usage.

#include "Checksum.h"
#include "FileStructure.h"
#include "RootIO.h"

#include "canvas/Persistency/Provenance/ProcessHistory.h"
#include "cetlib_except/exception.h"

#include <TBranch.h>
#include <TFile.h>
#include <TTree.h>

#include <algorithm>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

  // Bytes of each product branch of a tree (with every sub-branch), largest on disk first.
  void print_sizes(TFile& file, std::string const& name, char const* tree_name,
                   std::vector<art::io::FileRecord> const& records)
  {
    auto* tree = art::io::checked_tree(file, name, tree_name, records);
    if (!tree) return;
    struct Row
    {
      std::string name;
      Long64_t zipped;
      Long64_t total;
    };
    std::vector<Row> rows;
    auto* branches = tree->GetListOfBranches();
    for (int i = 0; branches && i < branches->GetEntriesFast(); ++i) {
      auto* b = static_cast<TBranch*>(branches->At(i));
      if (!art::io::parse_branch_name(b->GetName())) continue;
      rows.push_back({ b->GetName(), b->GetZipBytes("*"), b->GetTotBytes("*") });
    }
    std::sort(rows.begin(), rows.end(),
              [](Row const& a, Row const& b) { return a.zipped > b.zipped; });
    Long64_t const entries = std::max<Long64_t>(tree->GetEntries(), 1);
    std::cout << "Product sizes in " << tree_name << " (" << tree->GetEntries()
              << " entries), bytes on disk and uncompressed, in all and per entry:\n";
    for (auto const& r : rows)
      std::cout << "  " << std::left << std::setw(56) << r.name << std::right << std::setw(12)
                << r.zipped << std::setw(12) << r.total << std::setw(10) << r.zipped / entries
                << std::setw(10) << r.total / entries << "\n";
  }

  // Run, subrun and event of every event; false when the auxiliary is not in its layout.
  bool print_events(TFile& file, std::string const& name,
                    std::vector<art::io::FileRecord> const& records)
  {
    auto* tree = art::io::checked_tree(file, name, art::io::events_tree, records);
    if (!tree) return true;
    auto* branch = tree->GetBranch(art::io::event_aux_branch);
    std::string found;
    if (!branch || !art::io::has_leaf_layout(*branch, art::io::event_aux_leaves, found))
      return false;
    art::io::EventAux aux;
    branch->SetAddress(&aux);
    std::cout << "Events (run subRun event):\n";
    for (Long64_t i = 0, n = tree->GetEntries(); i < n; ++i) {
      if (branch->GetEntry(i) <= 0) return false;
      std::cout << "  " << aux.run << " " << aux.subRun << " " << aux.event << "\n";
    }
    branch->ResetAddress();
    return true;
  }

}

int main(int argc, char** argv)
{
  bool with_configuration = true;
  bool with_sizes = false;
  bool with_events = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string const a = argv[i];
    if (a == "--no-config")
      with_configuration = false;
    else if (a == "--sizes")
      with_sizes = true;
    else if (a == "--events")
      with_events = true;
    else if (a == "-h" || a == "--help") {
      std::cout << "Usage: art-provenance [--no-config] [--sizes] [--events] file.root...\n"
                   "Prints the process history (with each process's configuration unless "
                   "--no-config), the input files and the conditions rows recorded in event "
                   "files; with --sizes the bytes of every product, with --events the list of "
                   "events.\n";
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      std::cerr << "art-provenance: unknown option " << a << " (see --help)\n";
      return 2;
    } else
      files.push_back(a);
  }
  if (files.empty()) {
    std::cerr << "art-provenance: no file given (see --help)\n";
    return 2;
  }
  int status = 0;
  for (auto const& name : files) {
    try {
      std::vector<art::io::FileRecord> records;
      if (!art::io::is_url(name)) {
        auto problem = art::io::checksum_problem(name);
        if (problem.empty())
          problem = art::io::file_structure_problem(
            name, &records, !std::filesystem::exists(art::io::checksum_file_name(name)));
        if (!problem.empty())
          throw cet::exception("FileReadError") << "\"" << name << "\" is damaged: " << problem;
      }
      std::unique_ptr<TFile> file;
      {
        art::io::QuietRoot quiet{ kFatal };
        file.reset(art::io::open_file(name, "READ"));
      }
      if (!file || file->IsZombie())
        throw cet::exception("FileOpenError")
          << "\"" << name << "\" is not a ROOT file or cannot be read";
      if (!art::io::checked_tree(*file, name, art::io::process_history_tree, records))
        throw cet::exception("FileReadError") << "\"" << name << "\" carries no provenance";
      art::JobProvenance provenance;
      art::io::read_provenance(*file, name, provenance, records);
      std::cout << "File " << name << "\n";
      art::printProvenance(std::cout, provenance, with_configuration);
      if (with_sizes) {
        print_sizes(*file, name, art::io::events_tree, records);
        print_sizes(*file, name, art::io::runs_tree, records);
      }
      if (with_events && !print_events(*file, name, records))
        throw cet::exception("FileReadError")
          << "\"" << name << "\": the " << art::io::event_aux_branch << " of its "
          << art::io::events_tree << " tree cannot be read";
    } catch (cet::exception const& e) {
      std::cerr << "art-provenance: " << e.explain_self() << "\n";
      status = 1;
    }
  }
  return status;
}
