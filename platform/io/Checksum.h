#ifndef trevan_platform_io_Checksum_h
#define trevan_platform_io_Checksum_h

// Checksums of the files we write, and their check when a file is read.
//
// Every file is checked against the SHA-256 of its bytes, kept beside it in "<file>.sha256",
// one line as sha256sum prints it: 64 lowercase hex digits, two spaces, the file's name without
// its folder ("cd <folder> && sha256sum -c run.root.sha256" checks it too). A file without
// such a line beside it is read unchecked (a copy made without it, a file written before
// checksums, a temporary file of a job that was killed). Needs no ROOT.

#include <string>

namespace art::io {

  // The SHA-256 of a file's bytes as 64 lowercase hex digits. Throws cet::exception
  // "FileReadError" when the file cannot be read.
  std::string file_sha256(std::string const& path);

  // "<path>.sha256": where the checksum of the file at `path` is kept.
  std::string checksum_file_name(std::string const& path);

  // The line of a checksum file for a file with this SHA-256, named `name` (without folder).
  std::string checksum_line(std::string const& sha256, std::string const& name);

  // Writes the checksum of the file at `path` into `checksum_path`, naming the file as
  // `name`: the file is written whole under a temporary name beside it and renamed into place.
  // Throws cet::exception "FileWriteError" when it cannot be written.
  void write_checksum_file(std::string const& path, std::string const& checksum_path,
                           std::string const& name);

  // What is wrong when the file at `path` does not match the checksum kept beside it ("its
  // checksum, 1f3e..., does not match the one in "f.root.sha256", 99ab...: its bytes changed
  // after it was written"), or when that checksum file is not one line as above; empty when they
  // match or there is no checksum file.
  std::string checksum_problem(std::string const& path);

}

#endif
