/*
 * Finds plug-in libraries by file name in a list of folders, loads them and looks up their
 * symbols. The list is computed once, at construction, and its order is the order of precedence
 * for both find and available. The path that find returns is what open takes, and the handle from
 * open is then passed, with that path, to symbol for a required entry point or find_symbol for an
 * optional one. No handle is closed here.
 */
#include "PluginLoader.h"

#include "cetlib/split_path.h"
#include "cetlib_except/exception.h"

#include <algorithm>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>

namespace fs = std::filesystem;

namespace art::runtime {

  namespace {
    // The environment's folders come first, so they take precedence over the installed ones. Next
    // is the lib folder beside the executable's own: /opt/x/bin/art gives /opt/x/lib. The folder
    // fixed at build time comes last.
    std::vector<std::string> default_path()
    {
      std::vector<std::string> path;
      if (char const* env = std::getenv("ART_PLUGIN_PATH")) cet::split_path(env, path);
      std::error_code ec;
      auto exe = fs::read_symlink("/proc/self/exe", ec);
      if (!ec) path.push_back((exe.parent_path().parent_path() / "lib").string());
#ifdef TREVAN_PLUGIN_DIR
      path.push_back(TREVAN_PLUGIN_DIR);
#endif
      // The same folder reached twice is searched once.
      std::vector<std::string> unique;
      for (auto const& p : path) {
        // Resolves links and dots so that two spellings of a folder compare equal; a folder that
        // does not exist is kept and yields nothing when searched.
        auto canon = fs::weakly_canonical(p, ec).string();
        if (ec) canon = p;
        if (std::find(unique.begin(), unique.end(), canon) == unique.end()) unique.push_back(canon);
      }
      return unique;
    }
  }

  PluginLoader::PluginLoader()
    : path_{ default_path() }
  {
  }

  // The first folder with a match decides, and later ones are not looked at; two matches within
  // one folder are an error because nothing ranks them.
  std::string PluginLoader::find(std::string const& type, std::string const& kind) const
  {
    std::string const suffix = "_" + type + "_" + kind + ".so";
    std::string const exact = "lib" + type + "_" + kind + ".so";
    for (auto const& dir : path_) {
      std::error_code ec;
      std::vector<std::string> found;
      // A folder that is missing or cannot be read sets ec and ends the loop, so the search moves
      // on to the next folder.
      for (fs::directory_iterator it{ dir, ec }, end; !ec && it != end; it.increment(ec)) {
        std::string const name = it->path().filename().string();
        // For type MonitorSpectrum and kind module this accepts libMonitorSpectrum_module.so and
        // libdaq_MonitorSpectrum_module.so. The length test asks for at least one character
        // between "lib" and the suffix.
        bool match =
          name == exact || (name.rfind("lib", 0) == 0 && name.size() > suffix.size() + 3 &&
                            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0);
        if (match) found.push_back(it->path().string());
      }
      if (found.size() == 1) return found.front();
      if (found.size() > 1) {
        // Directory order is unspecified; sorting keeps the message the same from run to run.
        std::sort(found.begin(), found.end());
        cet::exception e{ "Configuration" };
        e << "module_type \"" << type << "\" matches more than one library in " << dir << ":";
        for (auto const& f : found)
          e << " " << fs::path{ f }.filename().string();
        throw e;
      }
    }
    cet::exception e{ "PluginNotFound" };
    e << "no library for " << kind << " type \"" << type << "\": looked for lib*" << suffix
      << " in ";
    for (std::size_t i = 0; i < path_.size(); ++i)
      e << (i ? ", " : "") << path_[i];
    if (path_.empty()) e << "(no folder: the plug-in path is empty)";
    throw e;
  }

  void* PluginLoader::open(std::string const& library) const
  {
    dlerror();
    // RTLD_NOW makes an unresolved function fail here rather than at its first call in the event
    // loop; RTLD_GLOBAL offers the library's symbols to those loaded later.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
      char const* why = dlerror();
      throw cet::exception("PluginError")
        << "cannot load " << library << ": " << (why ? why : "unknown loader error");
    }
    return handle;
  }

  // Returns null instead of throwing when the symbol is absent. dlsym also searches the libraries
  // this one depends on, so dladdr is asked which file defines the symbol, and one that comes from
  // a dependency counts as absent.
  void* PluginLoader::find_symbol(void* handle, std::string const& library,
                                  std::string const& name) const
  {
    dlerror();
    void* sym = dlsym(handle, name.c_str());
    Dl_info info{};
    if (!sym || dladdr(sym, &info) == 0 || !info.dli_fname) return nullptr;
    std::error_code ec;
    // Compares the files themselves, not the spelling of their paths; an error gives false and so
    // null.
    return fs::equivalent(info.dli_fname, library, ec) ? sym : nullptr;
  }

  std::vector<PluginLoader::Plugin> PluginLoader::available() const
  {
    std::vector<Plugin> found;
    for (auto const& dir : path_) {
      std::error_code ec;
      for (fs::directory_iterator it{ dir, ec }, end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // Seven characters is "lib" and ".so" around at least one more.
        if (name.rfind("lib", 0) != 0 || name.size() < 7 ||
            name.compare(name.size() - 3, 3, ".so") != 0)
          continue;
        name = name.substr(3, name.size() - 6); // <prefix>_<type>_<kind>
        for (char const* kind : { "module", "source", "service" }) {
          std::string const tail = std::string{ "_" } + kind;
          if (name.size() <= tail.size() ||
              name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
            continue;
          // From daq_MonitorSpectrum_module the stem is daq_MonitorSpectrum and the type
          // MonitorSpectrum. Without an underscore rfind gives npos, which plus one wraps to 0,
          // and the whole stem is the type.
          std::string const stem = name.substr(0, name.size() - tail.size());
          std::string const type = stem.substr(stem.rfind('_') + 1);
          // A type and kind already found in an earlier folder hides later ones, the same
          // precedence as in find.
          bool const seen = std::any_of(found.begin(), found.end(), [&](Plugin const& p) {
            return p.type == type && p.kind == kind;
          });
          if (!type.empty() && !seen) found.push_back({ type, kind, it->path().string() });
        }
      }
    }
    std::sort(found.begin(), found.end(), [](Plugin const& a, Plugin const& b) {
      return a.type != b.type ? a.type < b.type : a.kind < b.kind;
    });
    return found;
  }

  // For symbols a plug-in must have: absence throws. Unlike find_symbol, it accepts a definition
  // from a library the plug-in depends on.
  void* PluginLoader::symbol(void* handle, std::string const& library,
                             std::string const& name) const
  {
    dlerror();
    void* sym = dlsym(handle, name.c_str());
    if (!sym)
      throw cet::exception("PluginError")
        << "library " << library << " does not define " << name << " (is it a plug-in?)";
    return sym;
  }

}
