// Files holding a secret (the access token, a TLS key) are read only when nobody but the job's
// user can read or replace them, and every refusal names the file and what is wrong with it.

#include "web/PrivateFile.h"

#include "test/common/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using trevan::test::TempDir;
using trevan::web::read_private_file;

namespace {

  std::string refusal(fs::path const& file, std::size_t max_bytes = 1 << 20)
  {
    try {
      read_private_file(file, "the access token file", max_bytes);
    } catch (std::runtime_error const& e) {
      return e.what();
    }
    return {};
  }

  TEST(PrivateFile, OnlyTheOwnersOwnFileIsRead)
  {
    TempDir dir{ "trevan-private" };
    auto const file = dir.path() / "token";
    std::ofstream{ file } << "the-secret\n";
    struct Case
    {
      unsigned mode;
      char const* shown; // empty: accepted
    };
    for (auto const& c : std::vector<Case>{
           { 0600, "" },
           { 0400, "" },
           { 0644, "0644" },
           { 0640, "0640" },
           { 0604, "0604" },
           { 0620, "0620" }, // others could replace the token
           { 0602, "0602" },
           { 0660, "0660" },
           { 0700, "" },
           { 0601, "0601" },
         }) {
      ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
      auto const message = refusal(file);
      if (*c.shown == '\0') {
        EXPECT_EQ(message, "") << std::oct << c.mode;
        EXPECT_EQ(read_private_file(file, "the access token file"), "the-secret\n");
      } else {
        EXPECT_EQ(message, "the access token file " + file.string() + " has mode " + c.shown +
                             ": it must be readable by its owner only (chmod 600 " + file.string() +
                             ")");
      }
      EXPECT_EQ(message.find("the-secret"), std::string::npos);
    }
  }

  TEST(PrivateFile, OtherFilesAreRefusedByName)
  {
    TempDir dir{ "trevan-private" };
    auto const named = [&](char const* name) { return dir.path() / name; };
    std::ofstream{ named("big") } << std::string(100, 'x');
    ::chmod(named("big").c_str(), 0600);
    ASSERT_EQ(::mkfifo(named("fifo").c_str(), 0600), 0);
    fs::create_directory(named("folder"));
    ::chmod(named("folder").c_str(), 0700);
    fs::create_symlink(named("big"), named("link"));
    EXPECT_EQ(refusal(named("missing")), "cannot read the access token file " +
                                           named("missing").string() +
                                           ": No such file or directory");
    EXPECT_EQ(refusal(named("fifo")),
              "the access token file " + named("fifo").string() + " is not a regular file");
    EXPECT_EQ(refusal(named("folder")),
              "the access token file " + named("folder").string() + " is not a regular file");
    EXPECT_EQ(refusal(named("big"), 99),
              "the access token file " + named("big").string() + " is larger than 99 bytes");
    EXPECT_EQ(refusal(named("link")), "") << "a link to a private file: the file is checked";
    ::chmod(named("big").c_str(), 0644);
    EXPECT_NE(refusal(named("link")).find("has mode 0644"), std::string::npos);

    if (::geteuid() == 0) { // only the superuser can give a file away
      ::chmod(named("big").c_str(), 0600);
      ASSERT_EQ(::chown(named("big").c_str(), 54321, static_cast<gid_t>(-1)), 0);
      EXPECT_EQ(refusal(named("big")), "the access token file " + named("big").string() +
                                         " belongs to uid 54321, not to the job's user root "
                                         "(uid 0)");
    }
  }

}
