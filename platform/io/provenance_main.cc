// art-provenance: prints how event files were made, from the provenance they carry (layout in
// RootIO.h): the process history with each process's release and configuration, the input
// files each process read and the conditions rows each read.
//
//   art-provenance [--no-config] file.root...
//
// Exit status: 0 when every file was read, 1 when one could not be, 2 on bad usage.

#include "RootIO.h"

#include "canvas/Persistency/Provenance/ProcessHistory.h"
#include "cetlib_except/exception.h"

#include <TFile.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
  bool with_configuration = true;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string const a = argv[i];
    if (a == "--no-config")
      with_configuration = false;
    else if (a == "-h" || a == "--help") {
      std::cout << "Usage: art-provenance [--no-config] file.root...\n"
                   "Prints the process history (with each process's configuration unless "
                   "--no-config), the input files and the conditions rows recorded in event "
                   "files.\n";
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
      std::unique_ptr<TFile> file;
      {
        art::io::QuietRoot quiet{ kFatal };
        file.reset(art::io::open_file(name, "READ"));
      }
      if (!file || file->IsZombie())
        throw cet::exception("FileOpenError")
          << "\"" << name << "\" is not a ROOT file or cannot be read";
      if (!file->Get(art::io::process_history_tree))
        throw cet::exception("FileReadError") << "\"" << name << "\" carries no provenance";
      art::JobProvenance provenance;
      art::io::read_provenance(*file, name, provenance);
      std::cout << "File " << name << "\n";
      art::printProvenance(std::cout, provenance, with_configuration);
    } catch (cet::exception const& e) {
      std::cerr << "art-provenance: " << e.explain_self() << "\n";
      status = 1;
    }
  }
  return status;
}
