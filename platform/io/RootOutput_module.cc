// RootOutput: writes the selected events, with the products that outputCommands keep, to a
// ROOT event file (layout in RootIO.h).
//
// Parameters: fileName (required), outputCommands and SelectEvents (handled by the base class
// and the runtime), compressionLevel (ROOT's algorithm*100 + level, default 501: ZSTD level 1,
// smaller than zlib level 1 and faster to read; 505 is ZSTD level 5), splitLevel (0 to 99,
// default 99: every member its own branch where ROOT can split it), basketSize (bytes, default
// 16384), autosaveSeconds (default 5; negative: only ROOT's own autosave by size),
// implicitMT (threads of ROOT's implicit multithreading, which then compresses the baskets of
// the branches in parallel when they are written; for the whole job, default 0: off).
//
// The file is written under a temporary name in the folder of fileName,
// "<fileName>.<pid>.tmp", and renamed to fileName when it is closed: fileName always holds a
// whole file, with its SHA-256 beside it in "<fileName>.sha256" (io/Checksum.h), which the
// readers check. While a job writes it, the job holds a lock on "<fileName>.lock" (which names the
// job: process id, host, start time); a second job naming the same file stops at its start
// with an error that names the first, instead of one job's events replacing the other's. Every
// autosaveSeconds, and at every run's end, the trees, the key list and the provenance are saved
// into the temporary file; the file only grows (io::open_file), so that at every moment it is a
// whole ROOT file with every event up to the last save: a copy taken while the job runs, or the
// file of a killed job, reads with RootInput, art-provenance and the Python reader.
//
// Products with a stored form (canvas/Persistency/Common/StoredForm.h) are written as that
// form, in a branch named for the product.
//
// Collections are written object-wise (each element's members one after the other), the
// layout that uproot and RDataFrame read; member-wise streaming, ROOT's default for collections
// inside split branches, is unreadable to uproot and saves nothing on our records.

#include "Checksum.h"
#include "RootIO.h"
#include "art/Framework/Core/PluginDescription.h"

#include "art/Framework/Core/ModuleMacros.h"
#include "art/Framework/Core/OutputModule.h"
#include "canvas/Persistency/Common/StoredForm.h"
#include "canvas/Persistency/Provenance/ProcessHistory.h"
#include "cetlib_except/exception.h"
#include "fhiclcpp/ParameterSet.h"
#include "messagefacility/MessageLogger/MessageLogger.h"

#include <TBranch.h>
#include <TClass.h>
#include <TDirectory.h>
#include <TFile.h>
#include <TROOT.h>
#include <TTree.h>
#include <TVirtualStreamerInfo.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace art {

  namespace {

    // ROOT's compression algorithms (ROOT::RCompressionSetting::EAlgorithm): 0 (the global
    // default) to 5 (ZSTD); levels 0 to 9.
    bool valid_compression(int setting)
    {
      return setting >= 0 && setting / 100 <= 5 && setting % 100 <= 9;
    }

    // Unique per job and per output, in the folder of the final file so that the rename does not
    // cross file systems.
    std::string temporary_name(std::string const& file_name)
    {
      static std::atomic<int> count{ 0 };
      int const n = count++;
      return file_name + "." + std::to_string(getpid()) + (n ? "-" + std::to_string(n) : "") +
             ".tmp";
    }

    // The claim of one job on an output name: an exclusive lock on "<name>.lock", held from
    // the opening of the output until its file is under its own name. The lock goes with the
    // process (also a killed one); the file holds who has it, for the error of a second job.
    class NameLock
    {
    public:
      NameLock() = default;
      explicit NameLock(std::string const& file_name)
        : path_{ file_name + ".lock" }
      {
        // A lock file removed by its previous holder between our open and our lock is not the
        // name's lock any more: try again on the new one.
        for (int attempt = 0; attempt < 10; ++attempt) {
          fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
          if (fd_ < 0)
            throw cet::exception("FileOpenError")
              << "RootOutput: cannot create the lock file \"" << path_ << "\" of the output file \""
              << file_name << "\": " << std::strerror(errno);
          if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            int const why = errno;
            std::string holder = holder_of(fd_);
            ::close(fd_);
            fd_ = -1;
            if (why != EWOULDBLOCK)
              throw cet::exception("FileOpenError")
                << "RootOutput: cannot lock \"" << path_ << "\": " << std::strerror(why);
            throw cet::exception("FileOpenError")
              << "RootOutput: the output file \"" << file_name
              << "\" is being written by another job ("
              << (holder.empty() ? std::string{ "its lock file is " + path_ } : holder)
              << "); give this job another fileName, or wait until that job has ended";
          }
          struct stat held
          {
          }, named{};
          if (::fstat(fd_, &held) == 0 && ::stat(path_.c_str(), &named) == 0 &&
              held.st_ino == named.st_ino && held.st_dev == named.st_dev)
            break;
          ::close(fd_);
          fd_ = -1;
        }
        if (fd_ < 0)
          throw cet::exception("FileOpenError") << "RootOutput: cannot lock \"" << path_ << "\"";
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        std::time_t const now = std::time(nullptr);
        char when[64] = {};
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&now));
        std::string const who =
          "process " + std::to_string(::getpid()) + " on host " + host + ", writing since " + when;
        if (::ftruncate(fd_, 0) == 0) {
          [[maybe_unused]] auto const written = ::pwrite(fd_, who.data(), who.size(), 0);
        }
      }
      ~NameLock() { release(); }
      NameLock(NameLock&& other) noexcept
        : path_{ std::move(other.path_) }
        , fd_{ std::exchange(other.fd_, -1) }
      {
      }
      NameLock& operator=(NameLock&& other) noexcept
      {
        if (this != &other) {
          release();
          path_ = std::move(other.path_);
          fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
      }

      // Removes the lock file (while still holding it, so nobody else removes a live one).
      void release()
      {
        if (fd_ < 0) return;
        ::unlink(path_.c_str());
        ::close(fd_);
        fd_ = -1;
      }

    private:
      static std::string holder_of(int fd)
      {
        char text[512] = {};
        ssize_t const n = ::pread(fd, text, sizeof text - 1, 0);
        std::string who{ text, n > 0 ? static_cast<std::size_t>(n) : 0 };
        while (!who.empty() && (who.back() == '\n' || who.back() == '\0'))
          who.pop_back();
        return who;
      }

      std::string path_;
      int fd_ = -1;
    };

  }

  class RootOutput : public OutputModule
  {
  public:
    explicit RootOutput(fhicl::ParameterSet const& ps);
    ~RootOutput() override;

    void beginJob() override;
    void endJob() override;
    void endRun(RunPrincipal const& rp) override;
    void write(EventPrincipal const& ep) override;

  private:
    // One product branch of a tree. The branch reads the product through slot, which points
    // either at the event's product (or its stored form) or at a wrapper that is not present.
    struct ProductBranch
    {
      TBranch* branch = nullptr;
      TClass* cls = nullptr;
      void* absent = nullptr;
      void* slot = nullptr;
      art::StoredForm const* form = nullptr;
      std::unique_ptr<EDProduct> stored; // the stored form of the entry being written
    };
    // A tree with its product branches, created as products first appear.
    struct ProductTree
    {
      TTree* tree = nullptr;
      std::map<std::string, std::unique_ptr<ProductBranch>> branches;
    };

    void open();
    void close();
    char const* principal_kind(ProductTree const& t) const
    {
      return &t == &events_ ? "an event" : "a run";
    }
    void fill(ProductTree& t, Principal const& principal);
    // Saves both trees into the file as they stand (a killed job leaves them readable).
    void autosave();
    ProductBranch& branchFor(ProductTree& t, ProductEntry const& entry, EDProduct const& product);

    std::string file_name_;
    std::string temp_name_;
    int compression_;
    int split_level_;
    int basket_size_;
    double autosave_seconds_;
    std::chrono::steady_clock::time_point last_autosave_;
    std::size_t provenance_saved_ = 0; // the provenance's revision at the last save

    NameLock name_lock_;
    std::unique_ptr<TFile> file_;
    ProductTree events_;
    ProductTree runs_;
    io::EventAux event_aux_;
    io::RunAux run_aux_;
    long events_written_ = 0;
  };

  RootOutput::RootOutput(fhicl::ParameterSet const& ps)
    : OutputModule{ ps }
    , file_name_{ ps.get<std::string>("fileName") }
    , compression_{ ps.get<int>("compressionLevel", 501) }
    , split_level_{ ps.get<int>("splitLevel", 99) }
    , basket_size_{ ps.get<int>("basketSize", 16384) }
    , autosave_seconds_{ ps.get<double>("autosaveSeconds", 5.0) }
  {
    if (file_name_.empty())
      throw cet::exception("Configuration") << "RootOutput: fileName is empty";
    if (split_level_ < 0 || split_level_ > 99)
      throw cet::exception("Configuration")
        << "RootOutput: splitLevel " << split_level_ << " is out of range (0 to 99)";
    if (!valid_compression(compression_))
      throw cet::exception("Configuration")
        << "RootOutput: compressionLevel " << compression_
        << " is not a ROOT compression setting (algorithm * 100 + level: algorithm 0 to 5, "
        << "level 0 to 9)";
    if (!(autosave_seconds_ == autosave_seconds_))
      throw cet::exception("Configuration") << "RootOutput: autosaveSeconds is not a number";
    if (basket_size_ < 1000)
      throw cet::exception("Configuration")
        << "RootOutput: basketSize " << basket_size_ << " is too small (at least 1000 bytes)";
    int const implicit_mt = ps.get<int>("implicitMT", 0);
    if (implicit_mt < 0 || implicit_mt > 256)
      throw cet::exception("Configuration")
        << "RootOutput: implicitMT " << implicit_mt << " is out of range (0 to 256 threads)";
    if (implicit_mt > 0 && !ROOT::IsImplicitMTEnabled()) ROOT::EnableImplicitMT(implicit_mt);
    io::register_dictionaries();
    jobProvenance().setRootVersion(gROOT->GetVersion());
  }

  RootOutput::~RootOutput()
  {
    // A job that ends early still leaves a readable file with what it wrote.
    try {
      close();
    } catch (std::exception const& e) {
      mf::LogError("RootOutput") << "while closing " << file_name_ << ": " << e.what();
    }
  }

  void RootOutput::beginJob()
  {
    open();
  }

  void RootOutput::endJob()
  {
    close();
  }

  void RootOutput::open()
  {
    if (file_) return;
    TDirectory::TContext keep_directory;
    std::error_code ec;
    if (std::filesystem::is_directory(file_name_, ec))
      throw cet::exception("FileOpenError")
        << "RootOutput: cannot create the output file \"" << file_name_ << "\": it is a directory";
    name_lock_ = NameLock{ file_name_ };
    temp_name_ = temporary_name(file_name_);
    {
      io::QuietRoot quiet{ kFatal };
      file_.reset(io::open_file(temp_name_, "RECREATE", compression_));
    }
    if (!file_ || file_->IsZombie()) {
      file_.reset();
      std::filesystem::remove(temp_name_, ec);
      name_lock_.release();
      throw cet::exception("FileOpenError")
        << "RootOutput: cannot create the output file \"" << file_name_ << "\" (as \"" << temp_name_
        << "\" until it is closed)";
    }
    file_->cd();
    events_.tree = new TTree(io::events_tree, "events");
    events_.tree->Branch(io::event_aux_branch, &event_aux_, io::event_aux_leaves);
    runs_.tree = new TTree(io::runs_tree, "runs");
    runs_.tree->Branch(io::run_aux_branch, &run_aux_, io::run_aux_leaves);
    last_autosave_ = std::chrono::steady_clock::now();
  }

  void RootOutput::autosave()
  {
    TDirectory::TContext keep_directory{ file_.get() };
    // The provenance too, when it changed, so that a file left by a killed job names its
    // processes; then the trees and the file's key list. The file only appends
    // (io::open_file), so it is whole on disk at every moment of this.
    auto const& provenance = jobProvenance();
    if (provenance.revision() != provenance_saved_) {
      io::write_provenance(*file_, provenance);
      provenance_saved_ = provenance.revision();
    }
    for (auto* t : { &events_, &runs_ })
      t->tree->AutoSave("FlushBaskets");
    io::save_file(*file_);
    last_autosave_ = std::chrono::steady_clock::now();
  }

  void RootOutput::close()
  {
    if (!file_) return;
    TDirectory::TContext keep_directory;
    file_->cd();
    events_.tree->Write(nullptr, TObject::kOverwrite);
    runs_.tree->Write(nullptr, TObject::kOverwrite);
    io::write_provenance(*file_, jobProvenance());
    io::write_record_crcs(*file_);
    // The trees belong to the file and go with it; the placeholders are ours.
    for (auto* t : { &events_, &runs_ }) {
      for (auto& [name, b] : t->branches)
        b->cls->Destructor(b->absent);
      t->branches.clear();
      t->tree = nullptr;
    }
    file_->Close();
    file_.reset();
    // The file's checksum goes beside it (io/Checksum.h). A checksum of the name's previous
    // file goes first, so that no reader ever finds the new file with the old one's checksum;
    // a checksum that cannot be written costs the check, not the events.
    std::string const checksum = io::checksum_file_name(file_name_);
    std::string const partial_checksum = io::checksum_file_name(temp_name_);
    bool with_checksum = true;
    try {
      io::write_checksum_file(temp_name_, partial_checksum,
                              std::filesystem::path{ file_name_ }.filename().string());
    } catch (cet::exception const& e) {
      with_checksum = false;
      mf::LogWarning("RootOutput")
        << "\"" << file_name_ << "\" is written without its checksum: " << e.explain_self();
    }
    std::error_code ec;
    std::filesystem::remove(checksum, ec);
    std::filesystem::rename(temp_name_, file_name_, ec);
    if (ec) {
      std::error_code ignored;
      std::filesystem::remove(partial_checksum, ignored);
      name_lock_.release();
      throw cet::exception("FileWriteError")
        << "RootOutput: cannot rename \"" << temp_name_ << "\" to \"" << file_name_
        << "\": " << ec.message() << "; the events are in \"" << temp_name_ << "\"";
    }
    if (with_checksum) {
      std::filesystem::rename(partial_checksum, checksum, ec);
      if (ec)
        mf::LogWarning("RootOutput") << "\"" << file_name_ << "\" is written without its checksum: "
                                     << "cannot rename \"" << partial_checksum << "\" to \""
                                     << checksum << "\": " << ec.message();
    }
    name_lock_.release();
    mf::LogInfo("RootOutput") << "Closed output file \"" << file_name_ << "\" with "
                              << events_written_ << (events_written_ == 1 ? " event" : " events");
  }

  RootOutput::ProductBranch& RootOutput::branchFor(ProductTree& t, ProductEntry const& entry,
                                                   EDProduct const& product)
  {
    auto const name = io::branch_name(entry.class_name, entry.label, entry.instance, entry.process);
    if (auto it = t.branches.find(name); it != t.branches.end()) return *it->second;

    // The product's dictionary comes with its data-class library, which registers the
    // product's stored form, if it has one.
    TClass* cls = io::wrapper_class(typeid(product));
    StoredForm const* form = storedFormOfProduct(typeid(product));
    if (form) cls = io::wrapper_class(*form->stored_wrapper);
    if (!cls)
      throw cet::exception("DictionaryNotFound")
        << "RootOutput: no dictionary for art::Wrapper<" << entry.class_name << ">"
        << (form ? " (its stored form)" : "") << ", so product \"" << entry.label << ":"
        << entry.instance << ":" << entry.process << "\" cannot be written to \"" << file_name_
        << "\"";
    auto b = std::make_unique<ProductBranch>();
    b->form = form;
    b->cls = cls;
    b->absent = cls->New();
    b->slot = b->absent;
    {
      TDirectory::TContext keep_directory{ file_.get() };
      // The streaming mode is taken when the branch is made; restore ROOT's global default after.
      bool const member_wise = TVirtualStreamerInfo::SetStreamMemberWise(false);
      b->branch =
        t.tree->Branch(name.c_str(), cls->GetName(), &b->slot, basket_size_, split_level_);
      TVirtualStreamerInfo::SetStreamMemberWise(member_wise);
    }
    if (!b->branch) {
      cls->Destructor(b->absent);
      throw cet::exception("FileWriteError")
        << "RootOutput: cannot create branch " << name << " in \"" << file_name_ << "\"";
    }
    // Entries written before this product first appeared hold it as not present.
    for (Long64_t i = 0, n = t.tree->GetEntries(); i < n; ++i)
      b->branch->Fill();
    return *t.branches.emplace(name, std::move(b)).first->second;
  }

  void RootOutput::fill(ProductTree& t, Principal const& principal)
  {
    for (auto& [name, b] : t.branches)
      b->slot = b->absent;
    for (auto const& entry : principal.entries()) {
      if (!keep(entry)) continue;
      EDProduct const* product = principal.load(entry);
      if (!product || !product->isPresent()) continue;
      auto& b = branchFor(t, entry, *product);
      if (b.slot != b.absent)
        throw cet::exception("ProductName")
          << "RootOutput: two products of " << principal_kind(t) << " map to the same branch of \""
          << file_name_ << "\" (" << entry.class_name << " \"" << entry.label << ":"
          << entry.instance << ":" << entry.process << "\"); one would be lost";
      if (b.form) {
        b.stored = b.form->store(*product, b.form->context);
        b.slot = dynamic_cast<void*>(b.stored.get());
      } else {
        // ROOT reads the product through a non-const pointer but does not modify it.
        b.slot = const_cast<void*>(dynamic_cast<void const*>(product));
      }
    }
    for (auto& [name, b] : t.branches)
      b->branch->SetAddress(&b->slot);
    TDirectory::TContext keep_directory{ file_.get() };
    // Collections are streamed object-wise; ROOT decides while writing, from a global setting.
    bool const member_wise = TVirtualStreamerInfo::SetStreamMemberWise(false);
    auto const filled = t.tree->Fill();
    TVirtualStreamerInfo::SetStreamMemberWise(member_wise);
    if (filled < 0)
      throw cet::exception("FileWriteError")
        << "RootOutput: writing to \"" << file_name_ << "\" failed";
    for (auto& [name, b] : t.branches) {
      b->slot = b->absent;
      b->branch->SetAddress(&b->slot);
      b->stored.reset();
    }
  }

  void RootOutput::write(EventPrincipal const& ep)
  {
    open();
    event_aux_.run = ep.id().run();
    event_aux_.subRun = ep.id().subRun();
    event_aux_.event = ep.id().event();
    event_aux_.time = ep.time().value();
    fill(events_, ep);
    ++events_written_;
    if (autosave_seconds_ >= 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - last_autosave_).count() >=
          autosave_seconds_)
      autosave();
  }

  void RootOutput::endRun(RunPrincipal const& rp)
  {
    open();
    run_aux_.run = rp.id().run();
    run_aux_.beginTime = rp.beginTime().value();
    run_aux_.endTime = rp.endTime().value();
    fill(runs_, rp);
    // The end of a run is rare and its entry is what a reader needs to find the run's products.
    if (autosave_seconds_ >= 0) autosave();
  }

}

DEFINE_ART_MODULE(art::RootOutput)

ART_PLUGIN_DESCRIPTION(
  "writes the selected events to a ROOT event file, under a temporary name until it is closed",
  art::required<std::string>("fileName", "the file; art -o sets it"),
  art::parameter("compressionLevel", 501,
                 "ROOT's algorithm x 100 + level: 501 ZSTD level 1, 505 ZSTD level 5, 101 zlib 1"),
  art::parameter("splitLevel", 99, "0 to 99: how far ROOT splits products into branches"),
  art::parameter("basketSize", 16384, "bytes of a branch's buffer"),
  art::parameter("autosaveSeconds", 5.0,
                 "save trees and provenance this often, so that the file reads at any moment "
                 "(negative: only ROOT's own autosave by size)"),
  art::parameter("implicitMT", 0,
                 "threads that compress baskets in parallel (ROOT's implicit "
                 "multithreading, for the whole job); 0: off"))
