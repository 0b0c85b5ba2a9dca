/*
 * Sets an environment variable to a list of header folders fixed at build time, provided the
 * variable is unset and the folders all exist; a build without TREVAN_CXX_INCLUDE_FOLDERS leaves
 * the environment alone.
 */
#include "InterpreterSetup.h"

#include "cetlib/split_path.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace art::runtime {

  namespace {

    // Every ':'-separated folder of the list exists (and the list holds one at least).
    bool all_folders_exist(std::string_view list)
    {
      std::vector<std::string> folders;
      cet::split_path(list, folders);
      std::error_code ec;
      // all_of holds for an empty list, hence the separate test; with ec, is_directory answers
      // false on an error instead of throwing.
      return !folders.empty() && std::all_of(folders.begin(), folders.end(), [&](auto const& f) {
        return std::filesystem::is_directory(f, ec);
      });
    }

  }

  void tell_interpreter_cxx_include_folders()
  {
#if defined(TREVAN_CXX_INCLUDE_FOLDERS)
    if (std::getenv("CLING_CPPSYSINCL")) return;
    constexpr char const* folders = TREVAN_CXX_INCLUDE_FOLDERS;
    if (all_folders_exist(folders)) setenv("CLING_CPPSYSINCL", folders, 0);
#endif
  }

} // namespace art::runtime
