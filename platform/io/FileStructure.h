#ifndef trevan_platform_io_FileStructure_h
#define trevan_platform_io_FileStructure_h

// A look at a ROOT file's structure before ROOT reads it, so that a damaged file gets one clear
// error instead of a crash inside ROOT: the file header (its magic, format, the positions and
// sizes of the top directory, the free-segment list and the streamer record), the top
// directory's record, its key list, every key in it (its record's position and size inside the
// file, and the record there starting with the same header), and every record of the file one
// after the other, as ROOT's recovery walks them: each record's key with its own position and a
// size that ends it where the next starts; in a basket, the end of its entries within it and,
// uncompressed, the table of where each entry starts; in a compressed object, its compression
// blocks' headers and sizes. Needs no ROOT. What a tree's header says of its baskets is checked
// against these records once ROOT has read the header (io::checked_tree, RootIO.h).
//
// Bytes that do not start as a ROOT file are not judged either (the opening reports them), nor
// is a file whose records lie past its end (a copy of a file being written can mix two moments:
// its header copied after a save that wrote beyond the bytes copied), nor one that is shorter
// than its header says (a write that stopped, a copy cut short): ROOT recovers what it can of
// it, and the readers say it was truncated.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace art::io {

  // A record of a ROOT file: where it starts, its size, and its key's class and name (for a
  // basket: "TBasket" and its branch's name).
  struct FileRecord
  {
    std::uint64_t at = 0;
    std::uint64_t nbytes = 0;
    std::string class_name;
    std::string name;
    std::uint64_t keylen = 0;
    std::uint64_t objlen = 0;
  };

  // The name of the records in which a file we write keeps the CRC-32 of its records
  // (io::write_record_crcs, RootIO.h).
  inline constexpr char const* crc_record_name = "RecordCRC32";

  // What is wrong with the bytes of a ROOT file, in a few words ("its key list at byte 123 lies
  // outside the file"); empty when its structure holds together (or see above). With `records`,
  // the records that hold together are put there in file order (also those of a file left to
  // ROOT's recovery, and those after the end its header gives, as far as they hold together).
  // With `verify_crcs`, also every record that the file's records of CRC-32s name (files we
  // write carry them) is read and checked against its CRC-32: a byte changed anywhere in them
  // is found (this reads the whole file once).
  std::string structure_problem(std::string_view bytes, std::vector<FileRecord>* records = nullptr,
                                bool verify_crcs = false);

  // The same for a file on disk, read as far as the structure needs; empty also when the file
  // cannot be read (the caller's open reports that).
  std::string file_structure_problem(std::string const& path,
                                     std::vector<FileRecord>* records = nullptr,
                                     bool verify_crcs = false);

}

#endif
