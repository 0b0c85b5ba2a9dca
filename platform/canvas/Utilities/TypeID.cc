#include "canvas/Utilities/TypeID.h"

#include <cxxabi.h>
#include <cstdlib>
#include <memory>
#include <vector>

namespace art {

  namespace {

    std::string demangle(char const* mangled)
    {
      int status = 0;
      std::unique_ptr<char, void (*)(void*)> out{
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free};
      return status == 0 && out ? std::string{out.get()} : std::string{mangled};
    }

    std::string trim(std::string const& s)
    {
      auto b = s.find_first_not_of(' ');
      if (b == std::string::npos) return {};
      auto e = s.find_last_not_of(' ');
      return s.substr(b, e - b + 1);
    }

    // Splits "A<b, c<d, e> >" into its template name and top-level arguments.
    bool split_template(std::string const& s, std::string& name, std::vector<std::string>& args)
    {
      auto open = s.find('<');
      if (open == std::string::npos || s.back() != '>') return false;
      name = trim(s.substr(0, open));
      int depth = 0;
      std::string current;
      for (std::size_t i = open + 1; i + 1 < s.size(); ++i) {
        char c = s[i];
        if (c == '<') ++depth;
        if (c == '>') --depth;
        if (c == ',' && depth == 0) {
          args.push_back(trim(current));
          current.clear();
          continue;
        }
        current += c;
      }
      args.push_back(trim(current));
      return true;
    }

    std::string normalize(std::string const& s)
    {
      std::string name;
      std::vector<std::string> args;
      if (!split_template(s, name, args)) return trim(s);
      for (auto& a : args)
        a = normalize(a);
      // Default arguments of the standard containers are not part of the name people use.
      std::size_t keep = args.size();
      if ((name == "std::vector" || name == "std::list" || name == "std::deque") && keep == 2 &&
          args[1].rfind("std::allocator<", 0) == 0)
        keep = 1;
      if ((name == "std::map" || name == "std::set") && keep >= 3) keep = name == "std::map" ? 2 : 1;
      if (name == "std::basic_string" && !args.empty() && args[0] == "char") return "std::string";
      std::string out = name + "<";
      for (std::size_t i = 0; i < keep; ++i) {
        if (i) out += ",";
        out += args[i];
      }
      out += ">";
      return out;
    }

    std::string strip_colons(std::string s)
    {
      std::string out;
      for (char c : s)
        if (c != ':') out += c;
      return out;
    }

  }

  std::string className(std::type_info const& type)
  {
    std::string s = demangle(type.name());
    if (s == "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >")
      return "std::string";
    // libstdc++'s inline namespace is not part of the name.
    for (std::string const inl : {"std::__cxx11::"}) {
      for (auto pos = s.find(inl); pos != std::string::npos; pos = s.find(inl))
        s.replace(pos, inl.size(), "std::");
    }
    return normalize(s);
  }

  std::string friendlyClassName(std::string const& class_name)
  {
    std::string name;
    std::vector<std::string> args;
    std::string const s = trim(class_name);
    if (!split_template(s, name, args)) return strip_colons(s);
    if ((name == "std::vector" || name == "vector") && !args.empty())
      return friendlyClassName(args[0]) + "s";
    std::string out = strip_colons(name);
    for (auto const& a : args)
      out += friendlyClassName(a);
    return out;
  }

}
