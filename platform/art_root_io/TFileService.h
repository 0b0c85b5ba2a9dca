#ifndef art_root_io_TFileService_h
#define art_root_io_TFileService_h

// TFileService: one ROOT file per job for what the modules make for themselves (histograms,
// trees, graphs), each module's objects in a folder named by its label:
//
//   services: { TFileService: { fileName: "hist.root" } }     # or: art -c job.fcl -T hist.root
//
//   art::ServiceHandle<art::TFileService> tfs;
//   TH1F* h = tfs->make<TH1F>("charge", "charge;charge [pe];events", 100, 0., 1000.);
//   art::TFileDirectory sub = tfs->mkdir("per_channel");
//
// The service is a TFileDirectory whose folder is that of the module being called (its
// constructor, beginJob, a run or an event): "<label>", titled "<label> (<module type>)
// folder"; outside any module call (a service's work), the file's top folder. The file is
// written under a temporary name beside fileName, "<fileName>.<pid>.tmp", and renamed to
// fileName when it has been written and closed at the end of the job, so that fileName always
// holds a whole file. A job that fails after it began writes what was made until then in the
// same way; one that stops while it is set up leaves no file.

#include "art_root_io/TFileDirectory.h"

#include <memory>
#include <string>

namespace fhicl {
  class ParameterSet;
}

namespace art {

  class ActivityRegistry;
  struct ModuleDescription;

  class TFileService : public TFileDirectory
  {
  public:
    TFileService(fhicl::ParameterSet const& ps, ActivityRegistry& registry);
    ~TFileService();
    TFileService(TFileService const&) = delete;
    TFileService& operator=(TFileService const&) = delete;

    TFile& file() const { return *file_; }
    // The name the file will have once it is written (fileName).
    std::string const& fileName() const { return file_name_; }

  private:
    void enterModule(ModuleDescription const& module);
    void leaveModule(ModuleDescription const& module);
    // Writes, closes and renames the file; throws "FileWriteError" when that fails.
    void close();

    std::string file_name_;
    std::string temp_name_;
    std::unique_ptr<TFile> owned_file_;
    bool job_began_ = false;
  };

}

#endif
