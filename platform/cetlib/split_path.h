#ifndef trevan_platform_cetlib_split_path_h
#define trevan_platform_cetlib_split_path_h

// A search path such as ART_PLUGIN_PATH or FHICL_FILE_PATH cut into its folders at each ':',
// in order; empty entries ("a::b", a leading or trailing ':') are dropped.

#include <string>
#include <string_view>
#include <vector>

namespace cet {

  inline void split_path(std::string_view path, std::vector<std::string>& components)
  {
    components.clear();
    while (true) {
      auto const end = path.find(':');
      auto const folder = path.substr(0, end);
      if (!folder.empty()) components.emplace_back(folder);
      if (end == std::string_view::npos) return;
      path.remove_prefix(end + 1);
    }
  }

} // namespace cet

#endif
