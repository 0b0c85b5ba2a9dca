#ifndef trevan_platform_io_FileStructure_h
#define trevan_platform_io_FileStructure_h

// A look at a ROOT file's structure before ROOT reads it, so that a damaged file gets one clear
// error instead of a crash inside ROOT: the file header (its magic, format, the positions and
// sizes of the top directory, the free-segment list and the streamer record), the top
// directory's record, its key list, and every key in it (its record's position and size inside
// the file, and the record there starting with the same header). Needs no ROOT.
//
// Bytes that do not start as a ROOT file are not judged either (the opening reports them), nor
// is a file whose records lie past its end (a copy of a file being written can mix two moments:
// its header copied after a save that wrote beyond the bytes copied), nor one that is shorter
// than its header says (a write that stopped, a copy cut short) is not
// judged here: ROOT recovers what it can of it, and the readers say it was truncated.

#include <cstdint>
#include <string>
#include <string_view>

namespace art::io {

  // What is wrong with the bytes of a ROOT file, in a few words ("its key list at byte 123 lies
  // outside the file"); empty when its structure holds together (or see above).
  std::string structure_problem(std::string_view bytes);

  // The same for a file on disk, read as far as the structure needs; empty also when the file
  // cannot be read (the caller's open reports that).
  std::string file_structure_problem(std::string const& path);

}

#endif
