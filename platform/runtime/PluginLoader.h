#ifndef trevan_runtime_PluginLoader_h
#define trevan_runtime_PluginLoader_h

// Finds and loads plug-in libraries by module type: lib<anything>_<type>_<kind>.so (or
// lib<type>_<kind>.so) on the plug-in path. The path is ART_PLUGIN_PATH (colon-separated),
// then the library folder next to the executable, then the build's library folder, so a job
// runs from a build tree without any environment set-up.

#include <string>
#include <vector>

namespace art::runtime {

  class PluginLoader
  {
  public:
    PluginLoader();
    explicit PluginLoader(std::vector<std::string> search_path)
      : path_{ std::move(search_path) }
    {
    }

    std::vector<std::string> const& searchPath() const { return path_; }

    // Full path of the library for module type `type` of kind `kind` ("module", "source",
    // "service"). Throws "PluginNotFound" listing every folder it looked in, or
    // "Configuration" when one folder holds two candidates.
    std::string find(std::string const& type, std::string const& kind) const;

    // dlopen()s the library; the loader's own message is reported when it fails.
    void* open(std::string const& library) const;

    // Looks up `symbol`; throws "PluginError" naming the library when it is missing.
    void* symbol(void* handle, std::string const& library, std::string const& symbol) const;
    // The symbol, or nullptr when the library `library` does not define it itself (one of the
    // libraries it links may).
    void* find_symbol(void* handle, std::string const& library, std::string const& symbol) const;

    // Every plug-in library on the path: its type, kind ("module", "source", "service") and
    // file, the first of a type and kind where several folders hold one; sorted by type.
    struct Plugin
    {
      std::string type;
      std::string kind;
      std::string library;
    };
    std::vector<Plugin> available() const;

  private:
    std::vector<std::string> path_;
  };

}

#endif
