/*
 * Turns a list of folder names into a ROOT directory on demand: mkdir() only extends the list in a
 * new value, while cd() walks it from the file's top and creates what is absent.
 */
#include "art_root_io/TFileDirectory.h"

#include <TFile.h>

namespace art {

  std::string TFileDirectory::path() const
  {
    std::string text;
    for (auto const& f : folders_)
      text += (text.empty() ? "" : "/") + f.name;
    return text;
  }

  TDirectory* TFileDirectory::cd() const
  {
    if (!file_) throw cet::exception("TFileService") << "the TFileService's file is closed already";
    TDirectory* folder = file_;
    for (auto const& f : folders_) {
      // An existing folder is reused, so repeated calls end in the same place and a title counts
      // only when its folder is first created.
      TDirectory* inside = folder->GetDirectory(f.name.c_str());
      if (!inside) inside = folder->mkdir(f.name.c_str(), f.title.c_str());
      if (!inside)
        throw cet::exception("TFileService")
          << "cannot create the folder \"" << path() << "\" in " << file_->GetName();
      folder = inside;
    }
    return folder;
  }

  TFileDirectory TFileDirectory::mkdir(std::string const& name,
                                       std::string const& description) const
  {
    if (name.empty() || name.find('/') != std::string::npos)
      throw cet::exception("TFileService")
        << "mkdir(\"" << name << "\"): a folder's name must be non-empty and hold no '/'";
    // Extends a copy, so this object keeps pointing at its own folder.
    auto folders = folders_;
    folders.push_back({ name, description });
    return TFileDirectory{ file_, std::move(folders) };
  }

  TDirectory* TFileDirectory::getBareDirectory(std::string const& subdir) const
  {
    return subdir.empty() ? cd() : mkdir(subdir).cd();
  }

}
