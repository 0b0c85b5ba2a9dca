#include "canvas/Utilities/TypeID.h"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <vector>

namespace art {

  namespace {

    std::string demangle(char const* mangled)
    {
      int status = 0;
      std::unique_ptr<char, void (*)(void*)> out{
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free
      };
      return status == 0 && out ? std::string{ out.get() } : std::string{ mangled };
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
      if ((name == "std::map" || name == "std::set") && keep >= 3)
        keep = name == "std::map" ? 2 : 1;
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

    void replace_all(std::string& s, std::string const& from, std::string const& to)
    {
      for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
    }

  }

  std::string className(std::type_info const& type)
  {
    std::string s = demangle(type.name());
    // libstdc++'s inline namespace is not part of the name; normalize() then gives strings
    // their short name.
    replace_all(s, "std::__cxx11::", "std::");
    return normalize(s);
  }

  namespace {

    // The renames art applies to a class name before it folds templates: the product wrapper
    // goes, standard names get their short forms ("std::vector" -> "s", strings -> "String",
    // "unsigned " -> "u", "long " -> "l", pointers -> "ptr", arrays -> "As").
    std::string standard_renames(std::string name)
    {
      std::string const wrapper = "art::Wrapper<";
      if (name.rfind(wrapper, 0) == 0 && name.back() == '>')
        name = trim(name.substr(wrapper.size(), name.size() - wrapper.size() - 1));
      replace_all(name, "std::__cxx11::", "std::");
      replace_all(name, "*", "ptr");
      replace_all(name, "[]", "As");
      for (std::string const str : { "std::basic_string<char,std::char_traits<char> >",
                                     "std::basic_string<char,std::char_traits<char>>",
                                     "std::basic_string<char>", "std::string" })
        replace_all(name, str, "String");
      replace_all(name, "ULong64_t", "ull");
      replace_all(name, "Long64_t", "ll");
      replace_all(name, "unsigned ", "u");
      replace_all(name, "long ", "l");
      replace_all(name, "std::vector", "s");
      replace_all(name, "std::shared_ptr", "SharedPtr");
      replace_all(name, "std::unique_ptr", "UniquePtr");
      return name;
    }

    // "T<A,B>" becomes the folded arguments followed by the template's name ("ABT"),
    // innermost templates first: "s<s<float>>" -> "floatss".
    std::string fold_templates(std::string const& s)
    {
      std::string name;
      std::vector<std::string> args;
      if (!split_template(s, name, args)) return s;
      std::string out;
      for (auto const& a : args)
        out += fold_templates(a);
      return out + name;
    }

  }

  // art's friendly name: standard renames, no spaces, templates folded, namespaces' "::"
  // dropped. "std::vector<artdaq::Fragment>" -> "artdaqFragments",
  // "art::Assns<recob::Hit,recob::Track,void>" -> "recobHitrecobTrackvoidartAssns",
  // "std::vector<unsigned int>" -> "uints", "std::map<int,double>" -> "intdoublestdmap".
  std::string friendlyClassName(std::string const& class_name)
  {
    std::string name = standard_renames(trim(class_name));
    std::string compact;
    for (char c : name)
      if (c != ' ') compact += c;
    return strip_colons(fold_templates(compact));
  }

}
