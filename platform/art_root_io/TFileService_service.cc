/*
 * Opens a temporary ROOT file at construction and then lets the registry's signals drive it:
 * module calls switch folders_, which the inherited cd() resolves, and the end of the job closes
 * and renames the file. If the file is still open at destruction, job_began_ decides between
 * deleting it and finishing it through close().
 */
#include "art/Framework/Core/PluginDescription.h"
#include "art_root_io/TFileService.h"

#include "art/Framework/Services/Registry/ActivityRegistry.h"
#include "art/Framework/Services/Registry/ServiceMacros.h"
#include "cetlib_except/exception.h"
#include "fhiclcpp/ParameterSet.h"
#include "platform/io/RootIO.h"

#include <TError.h>
#include <TFile.h>

#include <filesystem>
#include <iostream>
#include <system_error>
#include <unistd.h>

namespace art {

  TFileService::TFileService(fhicl::ParameterSet const& ps, ActivityRegistry& registry)
    : TFileDirectory{ nullptr }
    , file_name_{ ps.get<std::string>("fileName", "") }
  {
    if (file_name_.empty())
      throw cet::exception("Configuration")
        << "TFileService: no file to write to: set services.TFileService.fileName or run art "
           "with -T <file>";
    std::error_code ec;
    // A directory could not be replaced by the rename at the end of the job, so this fails before
    // any work is done; a path that does not exist yet passes.
    if (std::filesystem::is_directory(file_name_, ec))
      throw cet::exception("FileOpenError")
        << "TFileService: cannot create \"" << file_name_ << "\": it is a directory";
    // The process id keeps apart the temporary files of jobs that share a fileName.
    temp_name_ = file_name_ + "." + std::to_string(getpid()) + ".tmp";
    {
      // Opening a TFile makes it ROOT's current directory; this puts the previous one back.
      TDirectory::TContext const keep;
      io::QuietRoot const quiet{ kFatal };
      owned_file_.reset(io::open_file(temp_name_, "RECREATE"));
    }
    // ROOT marks a file it could not open as a zombie instead of throwing, so a non-null pointer
    // alone does not prove success.
    if (!owned_file_ || owned_file_->IsZombie()) {
      owned_file_.reset();
      std::filesystem::remove(temp_name_, ec);
      throw cet::exception("FileOpenError")
        << "TFileService: cannot create \"" << file_name_ << "\" (written as \"" << temp_name_
        << "\" until the end of the job)";
    }
    file_ = owned_file_.get();
    registry.sPreModuleCall.watch(this, &TFileService::enterModule);
    registry.sPostModuleCall.watch(this, &TFileService::leaveModule);
    registry.sPostBeginJob.watch([this] { job_began_ = true; });
    registry.sPostEndJob.watch([this] { close(); });
  }

  TFileService::~TFileService()
  {
    if (!owned_file_) return;
    if (!job_began_) {
      // The job stopped while it was being set up (a configuration error): no file.
      owned_file_.reset();
      std::error_code ec;
      std::filesystem::remove(temp_name_, ec);
      return;
    }
    // The job did not reach its end (an exception stopped it): what the modules made until
    // then is kept, under the file's own name, as the outputs keep their events.
    try {
      close();
      std::cerr << "TFileService: the job stopped early; " << file_name_
                << " holds what the modules had filled by then\n";
    } catch (cet::exception const& e) {
      // Reported, not rethrown: an exception leaving a destructor would terminate the program.
      std::cerr << "TFileService: " << e.explain_self() << "\n";
    }
  }

  void TFileService::enterModule(ModuleDescription const& module)
  {
    folders_.assign(1, { module.label, module.label + " (" + module.type + ") folder" });
  }

  void TFileService::leaveModule(ModuleDescription const&)
  {
    folders_.clear();
  }

  void TFileService::close()
  {
    if (!owned_file_) return;
    folders_.clear();
    // From here on cd() throws instead of using a file that is gone.
    file_ = nullptr;
    // Ownership leaves the member before anything can fail, so after a failed write or rename the
    // destructor finds nothing to close and does not try again.
    std::unique_ptr<TFile> file = std::move(owned_file_);
    {
      TDirectory::TContext const keep{ file.get() };
      // Every object of every folder, then the key lists; ROOT reports a failed write
      // through the file's error bit.
      file->Write();
      file->Close();
    }
    // Read after Close(), which still writes, and before reset() destroys the object holding the
    // bit.
    bool const failed = file->TestBit(TFile::kWriteError);
    file.reset();
    std::error_code ec;
    if (failed) {
      std::filesystem::remove(temp_name_, ec);
      throw cet::exception("FileWriteError")
        << "TFileService: writing \"" << temp_name_ << "\" failed (is the disk full?); "
        << file_name_ << " was not written";
    }
    // An older file of this name stays untouched until here; if the rename fails, the temporary
    // file is kept because it is complete.
    std::filesystem::rename(temp_name_, file_name_, ec);
    if (ec)
      throw cet::exception("FileWriteError")
        << "TFileService: cannot rename \"" << temp_name_ << "\" to \"" << file_name_
        << "\": " << ec.message() << "; the objects are in \"" << temp_name_ << "\"";
  }

}

DEFINE_ART_SERVICE(art::TFileService)

ART_PLUGIN_DESCRIPTION(
  "one ROOT file for the histograms, trees and graphs the modules make, a folder per module "
  "label, written at the end of the job",
  art::required<std::string>("fileName", "the file; art -T sets it"))
