// The checks the readers make before ROOT reads a file: the checksum kept beside a file.

#include "io/Checksum.h"

#include "cetlib_except/exception.h"

#include "test/common/TempDir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>

namespace {

  // Replaces any earlier content. The temporary stream closes within the statement, so the bytes
  // can be read back at once; binary mode keeps them exactly as given.
  void write(std::filesystem::path const& p, std::string const& bytes)
  {
    std::ofstream{ p, std::ios::binary } << bytes;
  }

}

TEST(Checksum, IsTheSha256OfTheBytesInTheLineSha256sumWrites)
{
  trevan::test::TempDir dir{ "trevan-checksum" };
  auto const file = (dir.path() / "abc.root").string();
  write(file, "abc");
  // FIPS 180-2's first example.
  EXPECT_EQ(art::io::file_sha256(file),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  write(file, "");
  EXPECT_EQ(art::io::file_sha256(file),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // More than one read's worth, so that the digest runs over several blocks.
  std::string big(3 << 20, 'x');
  // The string has 3145728 bytes and this one, at offset 2097157, falls in its third MiB, so the
  // content isn't the same throughout.
  big[(2 << 20) + 5] = 'y';
  write(file, big);
  std::string const sum = art::io::file_sha256(file);
  art::io::write_checksum_file(file, art::io::checksum_file_name(file), "abc.root");
  std::ifstream in{ art::io::checksum_file_name(file) };
  std::string line;
  std::getline(in, line);
  // getline drops the newline, so it is added back to compare with the full line.
  EXPECT_EQ(line + "\n", art::io::checksum_line(sum, "abc.root"));
  EXPECT_EQ(line, sum + "  abc.root");
  EXPECT_EQ(art::io::checksum_problem(file), "");
  // Only the checksum file is left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator{ dir.path() },
                          std::filesystem::directory_iterator{}),
            2);
  // A file that can't be read throws, whereas checksum_problem reports what it finds as text,
  // empty when all is well.
  EXPECT_THROW(art::io::file_sha256((dir.path() / "missing").string()), cet::exception);
}

TEST(Checksum, AFileThatDoesNotMatchOrADamagedChecksumFileIsNamed)
{
  trevan::test::TempDir dir{ "trevan-checksum" };
  auto const file = (dir.path() / "run.root").string();
  auto const sidecar = art::io::checksum_file_name(file);
  write(file, "root and some bytes");
  std::string const sum = art::io::file_sha256(file);
  std::string upper = sum;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (auto& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case
  {
    std::string sidecar; // empty: none
    std::string says;    // empty: no problem
  };
  std::string other = sum;
  // Changes one digit to another valid one: '0' becomes '1' and anything else '0'. The sum stays
  // well formed, so the case tests a mismatch and not damage.
  other[10] = other[10] == '0' ? '1' : '0';
  // Accepted are no checksum file, either separator sha256sum uses (two spaces, or a space and an
  // asterisk) and upper-case digits. Damaged are a line without its newline, a sum of 63 digits,
  // two lines, and text that is no sum.
  for (auto const& c :
       { Case{ "", "" }, Case{ sum + "  run.root\n", "" }, Case{ sum + " *run.root\n", "" },
         Case{ upper + "  run.root\n", "" },
         // Renamed with its checksum file: the bytes are what is checked.
         Case{ sum + "  old-name.root\n", "" },
         Case{ other + "  run.root\n", "its SHA-256, " + sum +
                                         ", is not the one its checksum file \"run.root.sha256\" "
                                         "records, " +
                                         other + ": its bytes changed after it was written" },
         Case{ sum + "  run.root", "is damaged" },
         Case{ sum.substr(1) + "  run.root\n", "damaged" },
         Case{ sum + "  run.root\n" + sum + "  run.root\n", "damaged" },
         Case{ "not a checksum\n", "damaged" }, Case{ std::string(9000, 'a'), "9000 bytes" } }) {
    // Cut to 80 characters so that the 9000-byte case doesn't flood the trace.
    SCOPED_TRACE(c.sidecar.substr(0, 80));
    // Without this the row that wants no checksum file would find the one of an earlier row.
    std::filesystem::remove(sidecar);
    if (!c.sidecar.empty()) write(sidecar, c.sidecar);
    std::string const problem = art::io::checksum_problem(file);
    if (c.says.empty())
      EXPECT_EQ(problem, "");
    else
      EXPECT_NE(problem.find(c.says), std::string::npos) << problem;
  }
  std::filesystem::remove(sidecar);
  // Something that exists under the name but isn't a regular file must be reported, not treated
  // like an absent checksum.
  std::filesystem::create_directory(sidecar);
  EXPECT_NE(art::io::checksum_problem(file).find("is not a file"), std::string::npos);
}
