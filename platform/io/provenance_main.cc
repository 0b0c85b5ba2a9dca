// art-provenance: prints how event files were made, from the provenance they carry (layout in
// ProvenanceIO.h): the process history with each process's release, parameter-set id, host,
// user, start time, ROOT version, conditions database and configuration (with its modules'
// parameter-set ids), the histories when the file has several, the input files each process
// read (path, size, GUID, checksum), the conditions rows each read, and for every product the
// module that made it and the products that module read.
//
//   art-provenance [--no-config] [--json] [--product LABEL[:INSTANCE[:PROCESS]]] [--sizes]
//                  [--events] file.root...
//
// --json prints the provenance of each file as JSON instead (one array of objects, "file" and
// "provenance"); --product the ancestry of the products of that label (and instance and
// process), each product with the module that made it and, indented below it, what that module
// read, down to the products made from nothing read.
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

  // The products that `wanted` names: a branch name, or LABEL[:INSTANCE[:PROCESS]].
  bool names(std::string const& wanted, std::string const& product)
  {
    if (wanted == product) return true;
    auto const key = art::io::parse_branch_name(product);
    if (!key) return false;
    std::string parts[3];
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
      auto const colon = wanted.find(':', at);
      parts[i] = wanted.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
      if (colon == std::string::npos) {
        if (i == 0) return parts[0] == key->label && key->instance.empty();
        return parts[0] == key->label && parts[1] == key->instance &&
               (i == 1 || parts[2] == key->process);
      }
      at = colon + 1;
    }
    return false;
  }

  // Whether two processes are in one history (a product's parents are of its own history).
  bool related(art::JobProvenance const& provenance, std::string const& a, std::string const& b)
  {
    for (auto const& h : provenance.histories()) {
      bool has_a = false, has_b = false;
      for (auto const& p : h) {
        has_a = has_a || p.processID == a;
        has_b = has_b || p.processID == b;
      }
      if (has_a && has_b) return true;
    }
    return false;
  }

  void print_ancestry(art::JobProvenance const& provenance, art::ProductRecord const& product,
                      int depth, std::vector<std::string>& path)
  {
    std::string const indent(2 * static_cast<std::size_t>(depth) + 2, ' ');
    std::cout << indent << product.product << "  made by " << product.processName << " module "
              << product.moduleLabel;
    for (auto const& m : provenance.modules())
      if (m.processID == product.processID && m.label == product.moduleLabel) {
        std::cout << " (" << m.type << ", parameter set " << m.parameterSetID << ")";
        break;
      }
    std::cout << "\n";
    path.push_back(product.product);
    for (auto const& parent : product.parents) {
      art::ProductRecord const* found = nullptr;
      for (auto const& r : provenance.products())
        if (r.product == parent && related(provenance, r.processID, product.processID)) {
          found = &r;
          break;
        }
      if (std::find(path.begin(), path.end(), parent) != path.end()) continue;
      if (found)
        print_ancestry(provenance, *found, depth + 1, path);
      else
        std::cout << indent << "  " << parent << "  (how it was made is not recorded)\n";
    }
    path.pop_back();
  }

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
  bool json = false;
  std::vector<std::string> products;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string const a = argv[i];
    if (a == "--no-config")
      with_configuration = false;
    else if (a == "--sizes")
      with_sizes = true;
    else if (a == "--events")
      with_events = true;
    else if (a == "--json")
      json = true;
    else if (a == "--product") {
      if (i + 1 == argc) {
        std::cerr << "art-provenance: --product needs a product (LABEL[:INSTANCE[:PROCESS]])\n";
        return 2;
      }
      products.push_back(argv[++i]);
    } else if (a == "-h" || a == "--help") {
      std::cout << "Usage: art-provenance [--no-config] [--json] [--product "
                   "LABEL[:INSTANCE[:PROCESS]]] [--sizes] [--events] file.root...\n"
                   "Prints the process history (each process's release, parameter-set id, host, "
                   "user, start time, ROOT version, conditions database and, unless --no-config, "
                   "its modules and configuration), the input files, the conditions rows and "
                   "each product's maker and parents recorded in event files; with --json the "
                   "same as JSON, with --product the ancestry of that product, with --sizes the "
                   "bytes of every product, with --events the list of events.\n";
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
  if (json) std::cout << "[";
  bool first = true;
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
      if (json) {
        std::cout << (first ? "\n" : ",\n") << "{\"file\": \"";
        for (char c : name)
          std::cout << (c == '"' || c == '\\' ? "\\" : "") << c;
        std::cout << "\", \"provenance\": ";
        first = false;
        art::printProvenanceJSON(std::cout, provenance);
        std::cout << "}";
        continue;
      }
      std::cout << "File " << name << "\n";
      if (!products.empty()) {
        for (auto const& wanted : products) {
          bool any = false;
          for (auto const& p : provenance.products())
            if (names(wanted, p.product)) {
              if (!any) std::cout << "Provenance of " << wanted << ":\n";
              any = true;
              std::vector<std::string> path;
              print_ancestry(provenance, p, 0, path);
            }
          if (!any)
            throw cet::exception("ProductNotFound")
              << "\"" << name << "\" records no product " << wanted
              << " (art-provenance --no-config lists the products it records)";
        }
        continue;
      }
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
  if (json) std::cout << "\n]\n";
  return status;
}
