#ifndef trevan_web_PrivateFile_h
#define trevan_web_PrivateFile_h

// Reads a file that holds a secret (the web view's access token, a TLS private key), refusing
// one that someone else could read or replace, as SSH does with its keys: it must be a regular
// file that belongs to the job's user and gives no permission to group or others (mode 0600 or
// 0400). Throws std::runtime_error naming the file (as `what`, e.g. "the access token file") and,
// when that is the fault, its mode or owner; never shows the file's content.

#include <cstddef>
#include <filesystem>
#include <string>

namespace trevan::web {

  std::string read_private_file(std::filesystem::path const& file, std::string const& what,
                                std::size_t max_bytes = std::size_t{ 1 } << 20);

}

#endif
