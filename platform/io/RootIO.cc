#include "RootIO.h"

#include "canvas/Persistency/Common/EDProduct.h"
#include "canvas/Persistency/Provenance/ProcessHistory.h"
#include "canvas/Utilities/TypeID.h"
#include "cetlib/split_path.h"
#include "cetlib_except/exception.h"

#include <TBranch.h>
#include <TClass.h>
#include <TError.h>
#include <TFile.h>
#include <TInterpreter.h>
#include <TLeaf.h>
#include <TSystem.h>
#include <TTree.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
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

    char const* leaf_type_name(char code)
    {
      switch (code) {
        case 'l':
          return "ULong64_t";
        case 'L':
          return "Long64_t";
        case 'i':
          return "UInt_t";
        case 'I':
          return "Int_t";
        case 'D':
          return "Double_t";
        case 'F':
          return "Float_t";
        default:
          return "";
      }
    }

  }

  bool has_leaf_layout(TBranch const& branch, char const* leaves, std::string& found)
  {
    // What the branch holds, for the message.
    found.clear();
    TObjArray* list = const_cast<TBranch&>(branch).GetListOfLeaves();
    if (branch.IsA() != TBranch::Class()) {
      found = std::string{ "a " } + branch.IsA()->GetName();
      if (char const* cls = const_cast<TBranch&>(branch).GetClassName(); cls && *cls)
        found += std::string{ " of " } + cls;
    } else {
      for (int i = 0; list && i < list->GetEntriesFast(); ++i) {
        auto const* leaf = static_cast<TLeaf const*>(list->At(i));
        found += (i ? ":" : "") + std::string{ leaf->GetName() } + "/" + leaf->GetTypeName();
        if (leaf->GetLen() != 1 || leaf->GetLeafCount()) found += "[]";
      }
      found = "leaves " + (found.empty() ? std::string{ "(none)" } : found);
    }
    if (branch.IsA() != TBranch::Class() || !list) return false;

    std::string const expected{ leaves };
    int index = 0;
    for (std::size_t start = 0; start <= expected.size(); ++index) {
      auto const end = std::min(expected.find(':', start), expected.size());
      std::string const item = expected.substr(start, end - start);
      start = end + 1;
      auto const slash = item.find('/');
      if (slash == std::string::npos || slash + 2 != item.size()) return false;
      if (index >= list->GetEntriesFast()) return false;
      auto const* leaf = static_cast<TLeaf const*>(list->At(index));
      if (item.substr(0, slash) != leaf->GetName() ||
          std::string{ leaf_type_name(item[slash + 1]) } != leaf->GetTypeName() ||
          leaf->GetLen() != 1 || leaf->GetLeafCount() != nullptr)
        return false;
    }
    return index == list->GetEntriesFast();
  }

  std::string truncation(std::string const& path)
  {
    // The start of every ROOT file: "root", version, fBEGIN, then fEND, the file's length when
    // it was last written through (4 bytes, 8 from version 1000000 on), all big-endian.
    std::ifstream in{ path, std::ios::binary };
    unsigned char head[24] = {};
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return {};
    if (head[0] != 'r' || head[1] != 'o' || head[2] != 'o' || head[3] != 't') return {};
    auto big_endian = [&](int at, int bytes) {
      std::uint64_t v = 0;
      for (int i = 0; i < bytes; ++i)
        v = (v << 8) | head[at + i];
      return v;
    };
    bool const large = big_endian(4, 4) >= 1000000;
    std::uint64_t const end = big_endian(12, large ? 8 : 4);
    std::error_code ec;
    auto const size = std::filesystem::file_size(path, ec);
    if (ec || size >= end) return {};
    return "is truncated: " + std::to_string(size) + " of its " + std::to_string(end) +
           " bytes are there";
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
        std::vector<std::string> listed;
        cet::split_path(env, listed);
        folders.assign(listed.begin(), listed.end());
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

  void write_provenance(TFile& file, JobProvenance const& provenance)
  {
    TDirectory::TContext keep_directory{ &file };
    std::string process, version, configuration, name, table;
    Long64_t id = 0, run = 0;

    TTree history{ process_history_tree, "processes that made the data, oldest first" };
    history.Branch("processName", &process);
    history.Branch("releaseVersion", &version);
    history.Branch("configuration", &configuration);
    for (auto const& p : provenance.history()) {
      process = p.processName;
      version = p.releaseVersion;
      configuration = p.configuration;
      history.Fill();
    }
    TTree inputs{ input_files_tree, "files each process read" };
    inputs.Branch("processName", &process);
    inputs.Branch("fileName", &name);
    for (auto const& f : provenance.inputFiles()) {
      process = f.processName;
      name = f.fileName;
      inputs.Fill();
    }
    TTree conditions{ conditions_tree, "conditions rows each process read" };
    conditions.Branch("processName", &process);
    conditions.Branch("table", &table);
    conditions.Branch("id", &id);
    conditions.Branch("run", &run);
    for (auto const& c : provenance.conditions()) {
      process = c.processName;
      table = c.table;
      id = c.id;
      run = c.run;
      conditions.Fill();
    }
    for (auto* t : { &history, &inputs, &conditions }) {
      if (t->Write(nullptr, TObject::kOverwrite) <= 0)
        throw cet::exception("FileWriteError") << "RootOutput: cannot write the " << t->GetName()
                                               << " tree to \"" << file.GetName() << "\"";
      t->SetDirectory(nullptr);
    }
  }

  namespace {

    // Reads every entry of a tree of string and 64-bit integer branches; calls f after each.
    template<class F>
    void read_tree(TFile& file, std::string const& file_name, char const* tree_name,
                   std::vector<std::pair<char const*, std::string*>> const& strings,
                   std::vector<std::pair<char const*, Long64_t*>> const& numbers, F&& f)
    {
      auto* tree = file.Get<TTree>(tree_name);
      if (!tree) return;
      auto fail = [&](char const* what) {
        return cet::exception("FileReadError")
               << "RootInput: the " << tree_name << " tree of \"" << file_name << "\" " << what;
      };
      std::vector<std::string*> string_slots;
      string_slots.reserve(strings.size()); // ROOT keeps the slots' addresses
      for (auto const& [name, target] : strings) {
        if (!tree->GetBranch(name)) throw fail("has no branch ") << name;
        string_slots.push_back(target);
        tree->SetBranchAddress(name, &string_slots.back());
      }
      for (auto const& [name, target] : numbers) {
        if (!tree->GetBranch(name)) throw fail("has no branch ") << name;
        tree->SetBranchAddress(name, target);
      }
      for (Long64_t i = 0, n = tree->GetEntries(); i < n; ++i) {
        if (tree->GetEntry(i) <= 0) throw fail("cannot be read");
        f();
      }
      tree->ResetBranchAddresses();
    }

  }

  void read_provenance(TFile& file, std::string const& file_name, JobProvenance& provenance)
  {
    std::string process, version, configuration, name, table;
    Long64_t id = 0, run = 0;
    read_tree(file, file_name, process_history_tree,
              { { "processName", &process },
                { "releaseVersion", &version },
                { "configuration", &configuration } },
              {}, [&] {
                provenance.addProcess({ process, version, configuration });
              });
    read_tree(file, file_name, input_files_tree,
              { { "processName", &process }, { "fileName", &name } }, {}, [&] {
                provenance.addInputFile({ process, name });
              });
    read_tree(file, file_name, conditions_tree,
              { { "processName", &process }, { "table", &table } },
              { { "id", &id }, { "run", &run } }, [&] {
                provenance.addConditions({ process, table, id, run });
              });
  }

  bool is_url(std::string const& name)
  {
    return name.find("://") != std::string::npos;
  }

  namespace {

    // A file on this machine whose writes leave the job's own SIGINT handler in place. ROOT
    // ignores SIGINT around each write(2) of a file, so that an interrupt cannot cut a record
    // in half; but the system drops a signal that arrives while it is ignored, and a job that
    // spends most of its time writing (a simulation or a reconstruction to a file) then misses
    // most interrupts. Where the job has a handler of its own (the event loop's only notes the
    // request; the write finishes whole) it is put back for the write itself; with the default
    // action ROOT's ignoring stays, as ROOT means it.
    class LocalFile : public TFile
    {
    public:
      using TFile::TFile;

      Bool_t WriteBuffer(char const* buf, Int_t len) override
      {
        sigaction(SIGINT, nullptr, &job_action_);
        writing_ = true;
        Bool_t const failed = TFile::WriteBuffer(buf, len);
        writing_ = false;
        return failed;
      }

      // Space that a record leaves when it is replaced (a tree's header at each save, the file's
      // key list) is never written again: every write goes to the end of the file. ROOT would
      // otherwise put the next records into that space while the file's header on disk still
      // points at the old ones, so that a copy of a file being written, or the file of a killed
      // job, read as garbage until the next save finished. Appending only, the file on disk is
      // at every moment the whole file of the last save (plus baskets after it, which no header
      // names yet). The cost: the replaced records stay in the file, a tree header and a key
      // list per save (kilobytes).
      void MakeFree(Long64_t, Long64_t) override {}

    protected:
      // Called by TFile::WriteBuffer between ignoring SIGINT and restoring the action it found
      // (job_action_).
      Int_t SysWrite(Int_t fd, void const* buf, Int_t len) override
      {
        bool const own = (job_action_.sa_flags & SA_SIGINFO) != 0 ||
                         (job_action_.sa_handler != SIG_DFL && job_action_.sa_handler != SIG_IGN);
        if (writing_ && own) sigaction(SIGINT, &job_action_, nullptr);
        return TFile::SysWrite(fd, buf, len);
      }

    private:
      struct sigaction job_action_
      {};
      bool writing_ = false;
    };

  }

  TFile* open_file(std::string const& name, char const* option, int compression)
  {
    if (is_url(name)) return TFile::Open(name.c_str(), option, "", compression);
    return new LocalFile(name.c_str(), option, "", compression);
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
