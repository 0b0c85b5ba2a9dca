// The structure check of ROOT files (platform/io/FileStructure.h) on arbitrary bytes: it must
// answer, never read out of range or crash; with the records listed and their CRC-32 checked
// too, as the readers ask for them.

#include "io/FileStructure.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
  std::string_view const bytes{ reinterpret_cast<char const*>(data), size };
  std::vector<art::io::FileRecord> records;
  (void)art::io::structure_problem(bytes);
  // The same bytes behind a ROOT file's magic, so that the checks past it are reached.
  if (size >= 4) {
    std::string with_magic{ "root" };
    with_magic.append(bytes.substr(4));
    (void)art::io::structure_problem(with_magic, &records, true);
  }
  return 0;
}
