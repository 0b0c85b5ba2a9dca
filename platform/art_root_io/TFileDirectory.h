#ifndef art_root_io_TFileDirectory_h
#define art_root_io_TFileDirectory_h

// A folder of the TFileService's file. make<T>(args...) creates a ROOT object inside it, as
// `new T(args...)` would with the folder as ROOT's current directory, so that histograms and
// trees belong to the file and are written with it at the end of the job; ROOT's current
// directory is left as it was. Objects that do not attach themselves to a directory (graphs,
// functions) are made with makeAndRegister<T>(name, title, args...), which names them and adds
// them to the folder. The file owns what is made: the caller keeps the pointer and never
// deletes it. Folders are created when something is first made in them.

#include "cetlib_except/exception.h"

#include <TDirectory.h>

#include <string>
#include <utility>
#include <vector>

class TFile;

namespace art {

  class TFileDirectory
  {
  public:
    template<class T, class... Args>
    T* make(Args&&... args) const
    {
      TDirectory::TContext const here{ cd() };
      return new T(std::forward<Args>(args)...);
    }

    template<class T, class... Args>
    T* makeAndRegister(char const* name, char const* title, Args&&... args) const
    {
      TDirectory* folder = cd();
      TDirectory::TContext const here{ folder };
      T* object = new T(std::forward<Args>(args)...);
      object->SetName(name);
      object->SetTitle(title);
      folder->Append(object);
      return object;
    }
    template<class T, class... Args>
    T* makeAndRegister(std::string const& name, std::string const& title, Args&&... args) const
    {
      return makeAndRegister<T>(name.c_str(), title.c_str(), std::forward<Args>(args)...);
    }

    // A folder inside this one ("name" may not hold '/'); `description` is its title.
    TFileDirectory mkdir(std::string const& name, std::string const& description = "") const;

    // The ROOT folder itself (created if needed), or the folder `subdir` inside it.
    TDirectory* getBareDirectory(std::string const& subdir = "") const;

    // An object made earlier in this folder (or written into it), as T; throws
    // "ObjectNotFound" when there is none of that name and type.
    template<class T>
    T* getObject(std::string const& name) const
    {
      T* object = dynamic_cast<T*>(cd()->Get(name.c_str()));
      if (!object)
        throw cet::exception("ObjectNotFound")
          << "TFileService: no object \"" << name << "\" of the requested type in "
          << (folders_.empty() ? std::string{ "the file's top folder" } : "folder " + path());
      return object;
    }

    // The folder's path in the file ("" for the top: "spectrum", "spectrum/per_channel").
    std::string path() const;

  protected:
    struct Folder
    {
      std::string name;
      std::string title;
    };

    explicit TFileDirectory(TFile* file)
      : file_{ file }
    {
    }
    TFileDirectory(TFile* file, std::vector<Folder> folders)
      : file_{ file }
      , folders_{ std::move(folders) }
    {
    }

    // Makes the folder (and the folders above it) exist and returns it.
    TDirectory* cd() const;

    TFile* file_;
    std::vector<Folder> folders_; // from the top of the file down; empty: the top itself
  };

}

#endif
