#ifndef trevan_test_common_TestFolders_h
#define trevan_test_common_TestFolders_h

// Folders that belong to the running test: a new empty folder <stem>-XXXXXX under the system's
// temporary folder, removed with all it holds when its test has passed (or was skipped), and
// kept when the test failed, for inspection: the test's output then names it, as
//
//   [   KEPT   ] Suite.Test: /tmp/trevan-job-AbC123 (its folder, for inspection)
//
// A folder made outside a test (in SetUpTestSuite) belongs to the suite, one made before any
// suite to the test program, and goes when that passed. A test that crashes keeps its folders.

#include <filesystem>
#include <string>

namespace trevan::test {

  // Throws std::runtime_error when the folder cannot be made.
  std::filesystem::path test_folder(std::string const& stem);

}

#endif
