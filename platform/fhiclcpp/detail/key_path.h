#ifndef fhiclcpp_detail_key_path_h
#define fhiclcpp_detail_key_path_h

// What the parser and ParameterSet's path keys share: FHiCL name characters, and a path as a
// list of steps ("a.b[1]" is the name a, the name b, the index 1).

#include <cstddef>
#include <string>
#include <vector>

namespace fhicl::detail {

  inline bool is_name_start(char c)
  {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  }
  inline bool is_digit(char c)
  {
    return c >= '0' && c <= '9';
  }
  inline bool is_name_char(char c)
  {
    return is_name_start(c) || is_digit(c);
  }

  struct Step
  {
    std::string name;
    std::size_t index = 0;
    bool is_index = false;
  };
  using Path = std::vector<Step>;

  // The text of the first `count` steps ("a.b[1]").
  inline std::string path_text(Path const& path, std::size_t count)
  {
    std::string text;
    for (std::size_t i = 0; i != count; ++i) {
      if (path[i].is_index)
        text += "[" + std::to_string(path[i].index) + "]";
      else
        text += (i == 0 ? "" : ".") + path[i].name;
    }
    return text;
  }
  inline std::string path_text(Path const& path)
  {
    return path_text(path, path.size());
  }

} // namespace fhicl::detail

#endif
