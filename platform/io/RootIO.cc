#include "RootIO.h"

#include "canvas/Persistency/Common/EDProduct.h"
#include "canvas/Utilities/TypeID.h"
#include "cetlib_except/exception.h"

#include <TClass.h>
#include <TError.h>
#include <TInterpreter.h>
#include <TSystem.h>

#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

namespace art::io {

  std::string branch_name(std::string const& class_name, std::string const& label,
                          std::string const& instance, std::string const& process)
  {
    for (auto const* field : { &label, &instance, &process }) {
      if (field->find('_') != std::string::npos || field->find('.') != std::string::npos)
        throw cet::exception("ProductName")
          << "cannot name the branch of product " << class_name << " \"" << label << ":" << instance
          << ":" << process << "\": module labels, instance and process names must not "
          << "contain '_' or '.'";
    }
    if (label.empty() || process.empty())
      throw cet::exception("ProductName") << "cannot name the branch of product " << class_name
                                          << ": empty module label or process name";
    return friendlyClassName(class_name) + "_" + label + "_" + instance + "_" + process + ".";
  }

  std::optional<BranchKey> parse_branch_name(std::string const& name)
  {
    if (name.size() < 2 || name.back() != '.') return std::nullopt;
    std::string const body = name.substr(0, name.size() - 1);
    // label, instance and process are the last three fields.
    auto const p3 = body.rfind('_');
    if (p3 == std::string::npos || p3 == 0) return std::nullopt;
    auto const p2 = body.rfind('_', p3 - 1);
    if (p2 == std::string::npos || p2 == 0) return std::nullopt;
    auto const p1 = body.rfind('_', p2 - 1);
    if (p1 == std::string::npos || p1 == 0) return std::nullopt;
    BranchKey key{ body.substr(0, p1), body.substr(p1 + 1, p2 - p1 - 1),
                   body.substr(p2 + 1, p3 - p2 - 1), body.substr(p3 + 1) };
    if (key.label.empty() || key.process.empty()) return std::nullopt;
    return key;
  }

  namespace {

    // The folder this library was loaded from: the build's (or installation's) library folder,
    // where the dictionaries are built beside the plug-ins.
    std::filesystem::path own_folder()
    {
      Dl_info info{};
      if (dladdr(reinterpret_cast<void*>(&register_dictionaries), &info) == 0 || !info.dli_fname)
        return {};
      std::error_code ec;
      auto path = std::filesystem::canonical(info.dli_fname, ec);
      return ec ? std::filesystem::path{} : path.parent_path();
    }

    std::vector<std::filesystem::path> dictionary_folders()
    {
      std::vector<std::filesystem::path> folders;
      if (char const* env = std::getenv("ART_PLUGIN_PATH")) {
        std::string const all{ env };
        std::size_t start = 0;
        while (start <= all.size()) {
          auto const end = std::min(all.find(':', start), all.size());
          if (end > start) folders.emplace_back(all.substr(start, end - start));
          start = end + 1;
        }
      }
      if (auto own = own_folder(); !own.empty()) folders.push_back(own);
      return folders;
    }

  }

  void register_dictionaries()
  {
    static std::once_flag once;
    std::call_once(once, [] {
      std::set<std::filesystem::path> seen;
      for (auto const& folder : dictionary_folders()) {
        std::error_code ec;
        auto const canonical = std::filesystem::canonical(folder, ec);
        if (ec || !seen.insert(canonical).second) continue;
        // The dictionaries named in the maps are loaded by file name from ROOT's library path.
        gSystem->AddDynamicPath(canonical.c_str());
        for (auto const& file : std::filesystem::directory_iterator(canonical, ec)) {
          if (file.path().extension() == ".rootmap")
            gInterpreter->LoadLibraryMap(file.path().c_str());
        }
      }
    });
  }

  TClass* wrapper_class(std::type_info const& wrapper_type)
  {
    register_dictionaries();
    QuietRoot quiet{ kError };
    TClass* cls = TClass::GetClass(wrapper_type);
    return cls && cls->HasDictionary() ? cls : nullptr;
  }

  TClass* wrapper_class(std::string const& root_class_name)
  {
    register_dictionaries();
    QuietRoot quiet{ kError };
    TClass* cls = TClass::GetClass(root_class_name.c_str());
    return cls && cls->HasDictionary() ? cls : nullptr;
  }

  std::string wrapped_class_name(TClass* wrapper)
  {
    std::string name;
    if (auto const* ti = wrapper->GetTypeInfo())
      name = art::className(*ti);
    else
      name = wrapper->GetName();
    std::string const prefix = "art::Wrapper<";
    if (name.rfind(prefix, 0) == 0 && name.back() == '>') {
      name = name.substr(prefix.size(), name.size() - prefix.size() - 1);
      while (!name.empty() && name.back() == ' ')
        name.pop_back();
    }
    return name;
  }

  long product_base_offset(TClass* wrapper)
  {
    register_dictionaries();
    TClass* const base = TClass::GetClass(typeid(EDProduct));
    if (!base) return -1;
    return wrapper->GetBaseClassOffset(base);
  }

  QuietRoot::QuietRoot(int level)
    : saved_{ gErrorIgnoreLevel }
  {
    if (gErrorIgnoreLevel < level) gErrorIgnoreLevel = level;
  }

  QuietRoot::~QuietRoot()
  {
    gErrorIgnoreLevel = saved_;
  }

}
