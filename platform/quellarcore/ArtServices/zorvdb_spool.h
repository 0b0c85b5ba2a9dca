#ifndef quellarcore_ArtServices_zorvdb_spool_h
#define quellarcore_ArtServices_zorvdb_spool_h

// The spool of rows that could not be written: a folder of files, one row each, kept until
// `zorvdb replay` stores them in the database.
//
// A job whose database cannot be reached, or refuses a row at a run's end, keeps the row in the
// spool (the DBInterface service does it; by default "conditions-spool" in the job's working
// folder). Each file "<table>-run<run>-<time>-<host>-<pid>-<n>.row" holds the table, the
// writer's label, the database it was meant for, why it was not written, and the row's cells
// exactly as the writer set them. Files are written under a temporary name, flushed to the disk
// and renamed, so a spool holds only whole rows; a file that is not one is reported, never
// read in part.
//
// Replaying stores each row once: a row is first looked for among the entries of its run (an
// entry with the same version whose every value the row sets compares equal, numbers by value),
// so that a replay cut short after storing a row and before removing its file does not store
// it twice. A stored row's file is removed; a row that the database refuses stays, and the
// replay goes on with the next.

#include "ArtServices/zorvdb_interface.h"

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace zorv::db {

  struct spooled_row
  {
    std::filesystem::path file;
    std::string label;
    std::string database; // connection::describe() of the database it was meant for
    std::string reason;   // why it was not written
    result row;           // row 0, with the table name
  };

  // Writes the row into the folder (created when missing); returns the file. Throws
  // cet::exception "dbi::spool" when it cannot be written whole.
  std::filesystem::path spool_row(std::filesystem::path const& folder, result const& row,
                                  std::string const& label, std::string const& database,
                                  std::string const& reason);

  // Reads one spooled row; nullopt with `problem` set for a file that is not a whole row.
  std::optional<spooled_row> read_spooled_row(std::filesystem::path const& file,
                                              std::string& problem);

  // The spooled rows' files of a folder, oldest first (by name); none when it does not exist.
  std::vector<std::filesystem::path> spooled_files(std::filesystem::path const& folder);

  // Whether `entry` (read from the database) holds what `row` stores: the same version and
  // every other cell that row 0 sets equal, as text or as numbers (elements one by one).
  bool same_entry(result const& row, result const& entry, std::size_t entry_row = 0);

  struct replay_counts
  {
    std::size_t stored = 0;         // inserted now
    std::size_t already_stored = 0; // found in the database (a replay cut short before)
    std::size_t refused = 0;        // kept in the spool (the database refused them)
    std::size_t damaged = 0;        // files that are not whole rows, left as they are
  };

  // Stores every spooled row of the folder in the database, each once; reports each row on
  // `log`. A lost connection ends the replay (cet::exception passes), rows not yet stored stay.
  replay_counts replay_spool(connection& db, std::filesystem::path const& folder,
                             std::ostream& log);

} // namespace zorv::db

#endif
