#include "InterpreterSetup.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace art::runtime {

  namespace {

    // Every ':'-separated folder of the list exists (and the list holds one at least).
    bool all_folders_exist(std::string_view list)
    {
      if (list.empty()) return false;
      while (true) {
        auto const end = list.find(':');
        std::error_code ec;
        if (!std::filesystem::is_directory(std::string{ list.substr(0, end) }, ec)) return false;
        if (end == std::string_view::npos) return true;
        list.remove_prefix(end + 1);
      }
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
