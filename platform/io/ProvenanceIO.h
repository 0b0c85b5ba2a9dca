#ifndef trevan_platform_io_ProvenanceIO_h
#define trevan_platform_io_ProvenanceIO_h

// The provenance of an event file (canvas/Persistency/Provenance/ProcessHistory.h), in small
// trees of plain strings, 64-bit numbers and vectors of strings, readable without any of our
// dictionaries:
//   - "ProcessHistory": one entry per process that made the data, oldest first: processName,
//     releaseVersion, configuration (FHiCL text), processID, parameterSetID, host, user,
//     startTime, rootVersion, conditionsBackend, conditionsDatabase;
//   - "Histories": historyID, processIDs (oldest first); one entry per line of processes that
//     led to the file (one, unless the job read files of different histories);
//   - "InputFiles": processName, fileName, processID, fullPath, size, guid, checksum;
//   - "Conditions": processName, table, id, run, processID: the conditions rows each read;
//   - "Modules": processName, processID, moduleLabel, moduleType, parameterSetID;
//   - "Products": product (its branch name), processName, processID, moduleLabel, parents (the
//     branch names of the products the module read while making it).
// Files merged by hadd hold their inputs' entries one after the other: the readers keep each
// process, history and record once. Files written before ids, histories, modules and products
// were recorded have only the first three branches of ProcessHistory, processName and fileName
// of InputFiles, and no processID: they read as they are, a process named twice beginning the
// history of another merged input.

#include "FileStructure.h"

#include <string>
#include <vector>

class TFile;

namespace art {
  class JobProvenance;
}

namespace art::io {

  inline constexpr char const* process_history_tree = "ProcessHistory";
  inline constexpr char const* histories_tree = "Histories";
  inline constexpr char const* input_files_tree = "InputFiles";
  inline constexpr char const* conditions_tree = "Conditions";
  inline constexpr char const* modules_tree = "Modules";
  inline constexpr char const* products_tree = "Products";

  // Writes the provenance trees into the file (its current directory must be the file).
  // Throws cet::exception "FileWriteError" when a tree cannot be written.
  void write_provenance(TFile& file, JobProvenance const& provenance);
  // Adds what the file's provenance trees say to `provenance`; a file without them adds
  // nothing. Throws cet::exception "FileReadError" on trees it cannot read. `records`: as for
  // checked_tree (RootIO.h).
  void read_provenance(TFile& file, std::string const& file_name, JobProvenance& provenance,
                       std::vector<FileRecord> const& records = {});

  // The checksum recorded for a file we wrote, "sha256:<64 hex digits>", from the line beside
  // it (Checksum.h; RootInput has checked the file against it unless told not to); empty when
  // there is none.
  std::string recorded_checksum(std::string const& path);

}

#endif
