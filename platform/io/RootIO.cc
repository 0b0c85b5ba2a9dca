#include "RootIO.h"

#include "canvas/Persistency/Common/EDProduct.h"
#include "canvas/Utilities/TypeID.h"
#include "cetlib/split_path.h"
#include "cetlib_except/exception.h"

#include <TBranch.h>
#include <TBranchElement.h>
#include <TClass.h>
#include <TError.h>
#include <TFile.h>
#include <TInterpreter.h>
#include <TLeaf.h>
#include <TObjString.h>
#include <TSystem.h>
#include <TTree.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include <zlib.h>

namespace art::io {

  // The underscore separates the fields and the dot ends the name, so neither may occur in label,
  // instance or process. The class name is not checked, because parse_branch_name takes the three
  // last fields from the right and leaves the rest to the class. An empty instance is allowed and
  // shows as two adjacent underscores.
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

  // Inverse of branch_name; gives nullopt for a name of another form. For "a_b_daq__DAQ." the
  // underscores found from the right are at 8, 7 and 3, giving class "a_b", label "daq", an empty
  // instance and process "DAQ".
  std::optional<BranchKey> parse_branch_name(std::string const& name)
  {
    if (name.size() < 2 || name.back() != '.') return std::nullopt;
    std::string const body = name.substr(0, name.size() - 1);
    // label, instance and process are the last three fields.
    auto const p3 = body.rfind('_');
    // The test for 0 also protects the next search: p3 - 1 would wrap to the largest value and
    // rfind would search the whole string again.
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

    // Maps a leaf-list type code to the name ROOT reports for such a leaf. A code not listed gives
    // an empty name instead of an error.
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

  // True only if the branch is a plain TBranch whose leaves match the list, such as "a/i:b/L", in
  // number, order, name and type, each a single value. The text in found is set on success too.
  // The const_casts are there because the ROOT getters used are not const.
  bool has_leaf_layout(TBranch const& branch, char const* leaves, std::string& found)
  {
    // What the branch holds, for the message.
    found.clear();
    TObjArray* list = const_cast<TBranch&>(branch).GetListOfLeaves();
    // IsA gives the exact class, so a branch of a class derived from TBranch, such as one holding
    // objects, is described by its class and then refused.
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
    // For "a/i:b/L", of size 7, the ends are 3 and 7; start then becomes 8 and the loop stops with
    // index 2. An empty list still gives one pass, with an empty item that has no slash, and so
    // returns false.
    for (std::size_t start = 0; start <= expected.size(); ++index) {
      auto const end = std::min(expected.find(':', start), expected.size());
      std::string const item = expected.substr(start, end - start);
      start = end + 1;
      auto const slash = item.find('/');
      // Exactly one character must follow the slash, which also keeps item[slash + 1] within the
      // string.
      if (slash == std::string::npos || slash + 2 != item.size()) return false;
      if (index >= list->GetEntriesFast()) return false;
      auto const* leaf = static_cast<TLeaf const*>(list->At(index));
      // A length other than 1 means a fixed-size array, and a leaf count means an array whose size
      // varies by entry; both are refused even when name and type agree.
      if (item.substr(0, slash) != leaf->GetName() ||
          std::string{ leaf_type_name(item[slash + 1]) } != leaf->GetTypeName() ||
          leaf->GetLen() != 1 || leaf->GetLeafCount() != nullptr)
        return false;
    }
    // Leaves left over in the branch also make the layout differ.
    return index == list->GetEntriesFast();
  }

  // Returns the end of a message, to follow the file's name, or an empty string if no truncation
  // is seen. Empty therefore also covers a file that cannot be opened, is shorter than the 24
  // bytes read or does not start with "root". A file longer than its recorded length is not
  // reported.
  std::string truncation(std::string const& path)
  {
    // The start of every ROOT file: "root", version, fBEGIN, then fEND, the file's length when
    // it was last written through (4 bytes, 8 from version 1000000 on), all big-endian.
    std::ifstream in{ path, std::ios::binary };
    // Unsigned, so that bytes above 127 are not sign-extended when joined. The furthest byte used
    // is 19, the last of an 8-byte length at offset 12.
    unsigned char head[24] = {};
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return {};
    if (head[0] != 'r' || head[1] != 'o' || head[2] != 'o' || head[3] != 't') return {};
    // Joins bytes from the most significant down: 0, 0, 1, 44 give 1 * 256 + 44 = 300.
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
      // dladdr finds the loaded object that contains the address of a function defined here.
      // Symbolic links are then resolved, and any failure gives an empty path, which the caller
      // leaves out.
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

  // Runs once per process, with concurrent callers waiting for the first to finish, so a later
  // change of ART_PLUGIN_PATH has no effect. If the work throws, the flag stays unset and the next
  // call tries again.
  void register_dictionaries()
  {
    static std::once_flag once;
    std::call_once(once, [] {
      std::set<std::filesystem::path> seen;
      for (auto const& folder : dictionary_folders()) {
        std::error_code ec;
        // The canonical form makes two spellings of one folder equal, so its maps are loaded once.
        // A folder that does not exist is skipped.
        auto const canonical = std::filesystem::canonical(folder, ec);
        if (ec || !seen.insert(canonical).second) continue;
        // The dictionaries named in the maps are loaded by file name from ROOT's library path.
        gSystem->AddDynamicPath(canonical.c_str());
        // With an error code passed, a folder that cannot be opened gives an end iterator and the
        // loop does nothing.
        for (auto const& file : std::filesystem::directory_iterator(canonical, ec)) {
          if (file.path().extension() == ".rootmap")
            gInterpreter->LoadLibraryMap(file.path().c_str());
        }
      }
    });
  }

  // Null when ROOT does not know the class or knows it without a compiled dictionary. Messages
  // below error level are held back during the lookup, since the null result already tells the
  // caller; registration runs before that, at the normal level.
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

  // Strips the wrapper from the class name: "art::Wrapper<std::vector<int> >" loses the
  // 13-character prefix, the last '>' and the space before it, leaving "std::vector<int>". A name
  // of another form is returned whole. The wrapper must not be null.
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

  // Byte offset of the EDProduct part within a wrapper object, for turning the untyped address of
  // one into an EDProduct pointer. It is -1 if ROOT does not know EDProduct or the class does not
  // derive from it, so check before adding.
  long product_base_offset(TClass* wrapper)
  {
    register_dictionaries();
    TClass* const base = TClass::GetClass(typeid(EDProduct));
    if (!base) return -1;
    return wrapper->GetBaseClassOffset(base);
  }

  namespace {

    // The first of ROOT's messages that say what it read does not hold together: errors, and
    // its buffer's warnings (an object's byte count that does not match what was read).
    thread_local std::string* root_complaint = nullptr;
    ErrorHandlerFunc_t previous_handler = nullptr;
    int previous_ignore_level = 0;

    void note_complaint(int level, Bool_t abort, char const* location, char const* message)
    {
      std::string_view const where{ location ? location : "" };
      bool const complaint =
        level >= kError || (level >= kWarning && where.substr(0, 11) == "TBufferFile");
      if (complaint && !abort && root_complaint) {
        if (root_complaint->empty())
          *root_complaint = std::string{ where } + ": " + (message ? message : "");
        return;
      }
      if (previous_handler && (abort || level >= previous_ignore_level))
        previous_handler(level, abort, location, message);
    }

    // While alive, ROOT's complaints go into `complaint` instead of standard error.
    class RootComplaints
    {
    public:
      explicit RootComplaints(std::string& complaint)
      {
        root_complaint = &complaint;
        previous_ignore_level = gErrorIgnoreLevel;
        previous_handler = SetErrorHandler(note_complaint);
        if (gErrorIgnoreLevel > kWarning) gErrorIgnoreLevel = kWarning;
      }
      ~RootComplaints()
      {
        SetErrorHandler(previous_handler);
        gErrorIgnoreLevel = previous_ignore_level;
        root_complaint = nullptr;
      }
      RootComplaints(RootComplaints const&) = delete;
      RootComplaints& operator=(RootComplaints const&) = delete;
    };

    // What is wrong with the baskets a branch (and each of its sub-branches) names on file.
    std::string baskets_problem(TBranch& branch, Long64_t tree_entries,
                                std::vector<FileRecord> const& records)
    {
      std::string const which = "its branch \"" + std::string{ branch.GetName() } + "\"";
      int const n = branch.GetWriteBasket();
      if (n < 0 || n > branch.GetMaxBaskets() ||
          (n > 0 && (!branch.GetBasketBytes() || !branch.GetBasketEntry())))
        return which + " gives an impossible number of baskets";
      Long64_t previous = 0;
      for (int i = 0; i < n; ++i) {
        auto const seek = static_cast<std::uint64_t>(branch.GetBasketSeek(i));
        auto const bytes = branch.GetBasketBytes()[i];
        auto const entry = branch.GetBasketEntry()[i];
        auto const found =
          std::lower_bound(records.begin(), records.end(), seek,
                           [](FileRecord const& r, std::uint64_t at) { return r.at < at; });
        if (found == records.end() || found->at != seek || found->class_name != "TBasket" ||
            found->name != branch.GetName() || bytes < 0 ||
            found->nbytes != static_cast<std::uint64_t>(bytes))
          return which + " names a basket at byte " + std::to_string(seek) +
                 " that is not one of the file's";
        if (entry < previous || entry > tree_entries)
          return which + " gives its baskets impossible entries";
        previous = entry;
      }
      // A class name of the header that the file's descriptions of classes do not know (nor a
      // dictionary): a name damaged on file, on which ROOT would crash setting the address.
      if (auto* element = dynamic_cast<TBranchElement*>(&branch)) {
        for (char const* cls : { element->GetClassName(), element->GetClonesName() }) {
          if (!cls || !*cls) continue;
          QuietRoot quiet{ kFatal };
          if (!TClass::GetClass(cls))
            return which + " holds class \"" + std::string{ cls } +
                   "\", which the file does not describe";
        }
      }
      auto* subs = branch.GetListOfBranches();
      for (int i = 0; subs && i < subs->GetEntriesFast(); ++i)
        if (auto* sub = dynamic_cast<TBranch*>(subs->At(i)))
          if (auto p = baskets_problem(*sub, tree_entries, records); !p.empty()) return p;
      return {};
    }

  }

  TTree* checked_tree(TFile& file, std::string const& file_name, char const* name,
                      std::vector<FileRecord> const& records)
  {
    std::string complaint;
    TTree* tree = nullptr;
    {
      RootComplaints capture{ complaint };
      tree = file.Get<TTree>(name);
    }
    auto damaged = [&](std::string const& what) {
      return cet::exception("FileReadError")
             << "the " << name << " tree of \"" << file_name << "\" is damaged: " << what;
    };
    if (!complaint.empty()) throw damaged("ROOT cannot read its header (" + complaint + ")");
    if (!tree || records.empty()) return tree;
    auto* branches = tree->GetListOfBranches();
    for (int i = 0; branches && i < branches->GetEntriesFast(); ++i)
      if (auto* branch = dynamic_cast<TBranch*>(branches->At(i)))
        if (auto p = baskets_problem(*branch, tree->GetEntries(), records); !p.empty())
          throw damaged(p);
    return tree;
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
        Long64_t const at = GetRelOffset();
        sigaction(SIGINT, nullptr, &job_action_);
        writing_ = true;
        Bool_t const failed = TFile::WriteBuffer(buf, len);
        writing_ = false;
        if (!failed) note_record(at, buf, len);
        return failed;
      }

      // Writes the CRC-32 of every record written since the last call into the file, as the
      // record record_crc_name (uncompressed, so that a reader checks it without ROOT).
      void write_record_crcs()
      {
        if (crcs_.empty()) return;
        std::string text;
        char line[64];
        for (auto const& c : crcs_) {
          std::snprintf(line, sizeof line, "%lld %d %08x\n", static_cast<long long>(c.at), c.nbytes,
                        c.crc);
          text += line;
        }
        crcs_.clear();
        TDirectory::TContext keep_directory{ this };
        int const compression = GetCompressionSettings();
        SetCompressionSettings(0);
        TObjString crcs{ text.c_str() };
        WriteTObject(&crcs, record_crc_name, "Overwrite");
        SetCompressionSettings(compression);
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
      // A write of a whole record (its key gives the write's size, or the write's size less the
      // four bytes of a free gap after it, and names the write's position as its own); not the
      // top directory's record, parts of which ROOT writes again in place.
      void note_record(Long64_t at, char const* buf, Int_t len)
      {
        if (at <= fBEGIN || len < 26) return;
        auto field = [&](int offset, int size) {
          std::uint64_t v = 0;
          for (int i = 0; i < size; ++i)
            v = (v << 8) | static_cast<unsigned char>(buf[offset + i]);
          return v;
        };
        auto const nbytes = static_cast<std::int32_t>(field(0, 4));
        bool const big = field(4, 2) > 1000;
        if (nbytes <= 0 || (nbytes != len && nbytes + 4 != len) || (big && len < 34)) return;
        if (field(18, big ? 8 : 4) != static_cast<std::uint64_t>(at)) return;
        crcs_.push_back({ at, nbytes,
                          static_cast<std::uint32_t>(crc32(0, reinterpret_cast<Bytef const*>(buf),
                                                           static_cast<uInt>(nbytes))) });
      }

      struct RecordCrc
      {
        Long64_t at;
        Int_t nbytes;
        std::uint32_t crc;
      };
      std::vector<RecordCrc> crcs_;
      struct sigaction job_action_
      {};
      bool writing_ = false;
    };

  }

  void write_record_crcs(TFile& file)
  {
    file.WriteStreamerInfo();
    if (auto* local = dynamic_cast<LocalFile*>(&file)) local->write_record_crcs();
  }

  void save_file(TFile& file)
  {
    TDirectory::TContext keep_directory{ &file };
    write_record_crcs(file);
    file.WriteKeys();
    file.WriteHeader();
    file.WriteDirHeader();
  }

  TFile* open_file(std::string const& name, char const* option, int compression)
  {
    if (is_url(name)) return TFile::Open(name.c_str(), option, "", compression);
    return new LocalFile(name.c_str(), option, "", compression);
  }

  // Only raises the level, so an inner object asking for less quiet does not undo an outer one.
  // Each restores the level it found, so nested objects must end in reverse order, as scopes do.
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
