// RootInput: reads events from ROOT event files (layout in RootIO.h), one file after the other.
//
// Parameters: fileNames (required, at least one); verifyChecksums (default true): a file with a
// checksum beside it ("<file>.sha256", io/Checksum.h; RootOutput writes one) is read only when
// its bytes match it, which reads the whole file once more; a file without one is checked
// against the CRC-32 of its records that files we write carry (io/FileStructure.h). maxEvents and
// skipEvents are art's source parameters; the runtime applies them (skipEvents through
// skipEvents(n), which moves through the files without reading any event).
//
// Only the event's identity is read when an event is delivered; every product is registered
// with the event as a delayed product and read from its branch when a module first asks for
// it, so a job reads only the branches it uses.
//
// A branch holding a product's stored form (canvas/Persistency/Common/StoredForm.h) gives the
// product, restored from it; files written before the product had a stored form hold the
// product itself and are read as they are.

#include "Checksum.h"
#include "FileStructure.h"
#include "RootIO.h"
#include "art/Framework/Core/PluginDescription.h"

#include "art/Framework/Core/InputSource.h"
#include "art/Framework/Core/InputSourceMacros.h"
#include "canvas/Persistency/Common/StoredForm.h"
#include "canvas/Persistency/Provenance/ProcessHistory.h"
#include "canvas/Utilities/TypeID.h"
#include "cetlib_except/exception.h"
#include "fhiclcpp/ParameterSet.h"
#include "messagefacility/MessageLogger/MessageLogger.h"

#include <TBranch.h>
#include <TClass.h>
#include <TDirectory.h>
#include <TFile.h>
#include <TROOT.h>
#include <TTree.h>
#include <TTreeCache.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace art {

  namespace {

    constexpr Long64_t read_cache_bytes = 20 << 20;

    struct InputBranch
    {
      TBranch* branch = nullptr;
      TClass* cls = nullptr;
      long base_offset = 0;
      io::BranchKey key;
      std::string class_name;
      StoredForm const* form = nullptr; // when the branch holds the product's stored form
    };

    struct InputTree
    {
      TTree* tree = nullptr;
      TBranch* aux = nullptr;
      std::vector<InputBranch> products;
    };

    // An open input file. Shared by the source and by the delayed products of the events read
    // from it, so that it stays open as long as any of them may still be read.
    class InputFile
    {
    public:
      InputFile(std::string name, bool verify_checksum);
      ~InputFile();
      InputFile(InputFile const&) = delete;
      InputFile& operator=(InputFile const&) = delete;

      std::string const& name() const { return name_; }
      Long64_t entries() const { return events_.tree->GetEntries(); }
      io::EventAux readEventAux(Long64_t entry);
      // The index of the Runs entry of that run, or -1.
      Long64_t findRun(RunNumber_t run);

      void addProducts(Principal& principal, bool events, Long64_t entry,
                       std::shared_ptr<InputFile> const& self);

    private:
      InputTree openTree(char const* tree_name, char const* aux_name, void* aux_address,
                         bool required);
      std::unique_ptr<EDProduct> read(InputTree& t, std::size_t index, Long64_t entry,
                                      std::type_info const& wanted);

      std::string name_;
      std::vector<io::FileRecord> records_; // of a local file, to check the trees' baskets by
      std::unique_ptr<TFile> file_;
      InputTree events_;
      InputTree runs_;
      io::EventAux event_aux_;
      io::RunAux run_aux_;
    };

    // The input file as the provenance of what the job writes names it: as given, by its full
    // path, size, UUID and recorded checksum.
    InputFileRecord describe_input(std::string const& name, TFile& file)
    {
      auto const& provenance = jobProvenance();
      InputFileRecord f;
      f.processName = provenance.currentProcess();
      f.processID = provenance.current().processID;
      f.fileName = name;
      f.fullPath = name;
      f.guid = file.GetUUID().AsString();
      if (io::is_url(name)) {
        f.size = file.GetSize();
        return f;
      }
      std::error_code ec;
      auto const full = std::filesystem::canonical(name, ec);
      if (!ec) f.fullPath = full.string();
      auto const size = std::filesystem::file_size(name, ec);
      f.size = ec ? -1 : static_cast<long long>(size);
      f.checksum = io::recorded_checksum(name);
      return f;
    }

    InputFile::InputFile(std::string name, bool verify_checksum)
      : name_{ std::move(name) }
    {
      io::register_dictionaries();
      bool const local = !io::is_url(name_);
      std::error_code ec;
      if (local && !std::filesystem::exists(name_, ec))
        throw cet::exception("FileOpenError")
          << "RootInput: input file \"" << name_ << "\" does not exist";
      if (local && std::filesystem::is_directory(name_, ec))
        throw cet::exception("FileOpenError")
          << "RootInput: input file \"" << name_ << "\" is a directory";
      // A damaged file is named before ROOT reads it (which could crash on it).
      if (local && verify_checksum)
        if (auto const problem = io::checksum_problem(name_); !problem.empty())
          throw cet::exception("FileReadError")
            << "RootInput: \"" << name_ << "\" is damaged: " << problem;
      // Without a checksum beside it, the CRC-32 of its records (a file we write carries them)
      // find a changed byte, read once as the checksum would be.
      bool const check_crcs =
        verify_checksum && !std::filesystem::exists(io::checksum_file_name(name_), ec);
      if (local)
        if (auto const problem = io::file_structure_problem(name_, &records_, check_crcs);
            !problem.empty())
          throw cet::exception("FileReadError")
            << "RootInput: \"" << name_ << "\" is damaged: " << problem;
      {
        TDirectory::TContext keep_directory;
        io::QuietRoot quiet{ kFatal };
        file_.reset(io::open_file(name_, "READ"));
      }
      // A file cut short (a copy or a write that stopped early) is named as such: what is
      // missing is then its end, not its format.
      std::string const truncated = local ? io::truncation(name_) : std::string{};
      if (!file_ || file_->IsZombie()) {
        if (!truncated.empty())
          throw cet::exception("FileOpenError")
            << "RootInput: \"" << name_ << "\" " << truncated << ", and nothing in it can be read";
        throw cet::exception("FileOpenError")
          << "RootInput: \"" << name_ << "\" is not a ROOT file or cannot be read";
      }
      if (file_->TestBit(TFile::kRecovered))
        mf::LogWarning("RootInput")
          << "\"" << name_ << "\" " << (truncated.empty() ? "was not closed properly" : truncated)
          << "; reading what ROOT could recover";
      try {
        events_ = openTree(io::events_tree, io::event_aux_branch, &event_aux_, true);
        runs_ = openTree(io::runs_tree, io::run_aux_branch, &run_aux_, false);
      } catch (cet::exception const& e) {
        if (truncated.empty()) throw;
        throw cet::exception("FileReadError") << "RootInput: \"" << name_ << "\" " << truncated
                                              << "; what is left holds no events that can be read";
      }
      // The read cache learns from the first events which branches the job reads and from
      // then on fetches only those. By default it would also fill itself with every branch while
      // learning, which reads the whole first cluster (for small files: the whole file).
      events_.tree->SetCacheSize(read_cache_bytes);
      if (auto* cache = dynamic_cast<TTreeCache*>(file_->GetCacheRead(events_.tree)))
        cache->SetLearnPrefill(TTreeCache::kNoPrefill);
      // What made this file, and that this process read it.
      auto& provenance = jobProvenance();
      provenance.setRootVersion(gROOT->GetVersion());
      io::read_provenance(*file_, name_, provenance, records_);
      provenance.addInputFile(describe_input(name_, *file_));
      mf::LogInfo("RootInput") << "Opened input file \"" << name_ << "\"";
    }

    InputFile::~InputFile()
    {
      if (!file_) return;
      auto const bytes = file_->GetBytesRead();
      // Branch addresses point into this object; the trees go with the file.
      for (auto* t : { &events_, &runs_ })
        if (t->tree) t->tree->ResetBranchAddresses();
      file_->Close();
      mf::LogInfo("RootInput") << "Closed input file \"" << name_ << "\" (" << bytes
                               << " bytes read)";
    }

    InputTree InputFile::openTree(char const* tree_name, char const* aux_name, void* aux_address,
                                  bool required)
    {
      InputTree t;
      try {
        t.tree = io::checked_tree(*file_, name_, tree_name, records_);
      } catch (cet::exception const& e) {
        throw cet::exception("FileReadError") << "RootInput: " << e.explain_self();
      }
      if (!t.tree) {
        if (!required) return t;
        throw cet::exception("FileReadError") << "RootInput: \"" << name_ << "\" has no "
                                              << tree_name << " tree; it is not an event file";
      }
      t.aux = t.tree->GetBranch(aux_name);
      if (!t.aux)
        throw cet::exception("FileReadError")
          << "RootInput: the " << tree_name << " tree of \"" << name_ << "\" has no " << aux_name
          << " branch; it is not an event file";
      // The branch is read straight into our record: any other layout would be written over it
      // (or past its end).
      std::string found;
      if (!io::has_leaf_layout(*t.aux,
                               std::string_view{ aux_name } == io::event_aux_branch
                                 ? io::event_aux_leaves
                                 : io::run_aux_leaves,
                               found))
        throw cet::exception("FileReadError")
          << "RootInput: the " << aux_name << " branch of the " << tree_name << " tree of \""
          << name_ << "\" holds " << found << ", not the layout of an event file";
      t.aux->SetAddress(aux_address);

      for (auto* obj : *t.tree->GetListOfBranches()) {
        auto* branch = static_cast<TBranch*>(obj);
        std::string const name = branch->GetName();
        if (name == aux_name) continue;
        auto key = io::parse_branch_name(name);
        if (!key)
          throw cet::exception("FileReadError")
            << "RootInput: branch \"" << name << "\" of the " << tree_name << " tree of \"" << name_
            << "\" is not named <type>_<label>_<instance>_<process>.";
        std::string const stored = branch->GetClassName();
        TClass* cls = io::wrapper_class(stored);
        if (!cls)
          throw cet::exception("DictionaryNotFound")
            << "RootInput: \"" << name_ << "\": branch " << name << " holds " << stored
            << ", for which no dictionary is loaded";
        long const offset = io::product_base_offset(cls);
        if (offset < 0)
          throw cet::exception("FileReadError")
            << "RootInput: \"" << name_ << "\": branch " << name << " holds " << stored
            << ", which is not a product wrapper (art::Wrapper<T>)";
        StoredForm const* form =
          cls->GetTypeInfo() ? storedFormOfStored(*cls->GetTypeInfo()) : nullptr;
        std::string class_name =
          form ? art::className(*form->product) : io::wrapped_class_name(cls);
        t.products.push_back({ branch, cls, offset, std::move(*key), std::move(class_name), form });
      }
      return t;
    }

    io::EventAux InputFile::readEventAux(Long64_t entry)
    {
      events_.tree->LoadTree(entry); // sets up the read cache for the products read later
      if (events_.aux->GetEntry(entry) <= 0)
        throw cet::exception("FileReadError")
          << "RootInput: cannot read entry " << entry << " of \"" << name_ << "\"";
      return event_aux_;
    }

    Long64_t InputFile::findRun(RunNumber_t run)
    {
      if (!runs_.tree) return -1;
      for (Long64_t i = 0, n = runs_.tree->GetEntries(); i < n; ++i) {
        if (runs_.aux->GetEntry(i) > 0 && run_aux_.run == run) return i;
      }
      return -1;
    }

    std::unique_ptr<EDProduct> InputFile::read(InputTree& t, std::size_t index, Long64_t entry,
                                               std::type_info const& wanted)
    {
      auto& b = t.products[index];
      std::type_info const* product_type = b.form ? b.form->product_wrapper : b.cls->GetTypeInfo();
      if (wanted != typeid(void) && !(product_type && *product_type == wanted)) return nullptr;
      void* object = b.cls->New();
      if (!object)
        throw cet::exception("FileReadError") << "RootInput: cannot create a " << b.cls->GetName();
      std::unique_ptr<EDProduct> product{ reinterpret_cast<EDProduct*>(static_cast<char*>(object) +
                                                                       b.base_offset) };
      int bytes = 0;
      {
        TDirectory::TContext keep_directory;
        void* address = object;
        b.branch->SetAddress(&address);
        bytes = b.branch->GetEntry(entry);
        // The product now belongs to the event; the branch must not keep pointing at it.
        b.branch->ResetAddress();
      }
      if (bytes <= 0)
        throw cet::exception("FileReadError")
          << "RootInput: cannot read " << b.branch->GetName() << " of entry " << entry << " from \""
          << name_ << "\"";
      // Placeholders for events without the product read as absent.
      if (!product->isPresent()) return nullptr;
      if (b.form) {
        try {
          return b.form->restore(*product, b.form->context);
        } catch (cet::exception const& e) {
          throw cet::exception("FileReadError")
            << "RootInput: " << b.branch->GetName() << " of entry " << entry << " of \"" << name_
            << "\": " << e.what();
        }
      }
      return product;
    }

    void InputFile::addProducts(Principal& principal, bool events, Long64_t entry,
                                std::shared_ptr<InputFile> const& self)
    {
      auto& t = events ? events_ : runs_;
      for (std::size_t i = 0; i < t.products.size(); ++i) {
        auto const& b = t.products[i];
        principal.addDelayed(b.key.label, b.key.instance, b.key.process, b.class_name,
                             [file = self, events, i, entry](std::type_info const& wanted) {
                               auto& tree = events ? file->events_ : file->runs_;
                               return file->read(tree, i, entry, wanted);
                             });
      }
    }

  }

  class RootInput : public InputSource
  {
  public:
    RootInput(fhicl::ParameterSet const& ps, InputSourceDescription const& desc);

    std::unique_ptr<EventPrincipal> readNext() override;
    void skipEvents(long n) override;
    void fillRun(RunPrincipal& rp) override;
    void endJob() override { file_.reset(); }

  private:
    // Opens the next file with entries left; false at the end of the input.
    bool nextFile();

    std::vector<std::string> file_names_;
    bool verify_checksums_;
    std::size_t next_file_ = 0;
    std::shared_ptr<InputFile> file_;
    Long64_t next_entry_ = 0;
  };

  RootInput::RootInput(fhicl::ParameterSet const& ps, InputSourceDescription const&)
    : file_names_{ ps.get<std::vector<std::string>>("fileNames") }
    , verify_checksums_{ ps.get<bool>("verifyChecksums", true) }
  {
    if (file_names_.empty())
      throw cet::exception("Configuration") << "RootInput: fileNames is empty";
    // Open the first file now: a wrong name fails the job before any module runs.
    file_ = std::make_shared<InputFile>(file_names_[next_file_++], verify_checksums_);
  }

  bool RootInput::nextFile()
  {
    while (!file_ || next_entry_ >= file_->entries()) {
      file_.reset();
      next_entry_ = 0;
      if (next_file_ >= file_names_.size()) return false;
      file_ = std::make_shared<InputFile>(file_names_[next_file_++], verify_checksums_);
    }
    return true;
  }

  std::unique_ptr<EventPrincipal> RootInput::readNext()
  {
    if (!nextFile()) return nullptr;
    Long64_t const entry = next_entry_++;
    auto const aux = file_->readEventAux(entry);
    auto ep = std::make_unique<EventPrincipal>(EventID{ aux.run, aux.subRun, aux.event },
                                               Timestamp{ aux.time });
    file_->addProducts(*ep, true, entry, file_);
    return ep;
  }

  void RootInput::skipEvents(long n)
  {
    while (n > 0 && nextFile()) {
      Long64_t const step = std::min<Long64_t>(n, file_->entries() - next_entry_);
      next_entry_ += step;
      n -= static_cast<long>(step);
    }
  }

  void RootInput::fillRun(RunPrincipal& rp)
  {
    if (!file_) return;
    if (auto const entry = file_->findRun(rp.id().run()); entry >= 0)
      file_->addProducts(rp, false, entry, file_);
  }

}

DEFINE_ART_INPUT_SOURCE(art::RootInput)

ART_PLUGIN_DESCRIPTION("reads events from ROOT event files, one after the other, each product "
                       "when a module first asks for it",
                       art::required<std::vector<std::string>>("fileNames",
                                                               "the files, at least one; art -s"),
                       art::parameter("verifyChecksums", true,
                                      "refuse a file whose bytes do not match the SHA-256 in "
                                      "<file>.sha256 beside it"))
