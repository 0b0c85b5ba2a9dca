#ifndef trevan_platform_io_RootIO_h
#define trevan_platform_io_RootIO_h

// What RootOutput and RootInput share: the layout of an event file and access to the
// dictionaries.
//
// An event file holds
//   - a tree "Events", one entry per event: a branch "EventAuxiliary" (run, subRun, event, time)
//     and one branch per product, named as art names them,
//     "<friendly type>_<module label>_<instance>_<process>.", holding art::Wrapper<T>, or
//     art::Wrapper<S> for a product stored as its stored form S
//     (canvas/Persistency/Common/StoredForm.h);
//   - a tree "Runs", one entry per run: "RunAuxiliary" (run, begin and end time) and the run's
//     products, named the same way.
// A product missing from some events is stored there as a wrapper that is not present.
//
// The file's provenance is in small trees of plain strings and numbers beside them
// (ProvenanceIO.h).
// Every event also holds the writing process's path decisions, art::TriggerResults under the
// label "TriggerResults".

#include "FileStructure.h"
#include "ProvenanceIO.h"

#include "art/Framework/Principal/Principal.h"

#include <Compression.h>
#include <Rtypes.h>
#include <TError.h>

#include <optional>
#include <string>
#include <typeinfo>

class TBranch;
class TClass;
class TFile;
class TTree;

namespace art::io {

  inline constexpr char const* events_tree = "Events";
  inline constexpr char const* runs_tree = "Runs";
  inline constexpr char const* event_aux_branch = "EventAuxiliary";
  inline constexpr char const* run_aux_branch = "RunAuxiliary";

  // The auxiliary records, stored as leaf lists so that plain ROOT reads them without any
  // dictionary. Largest members first: a leaf list has no padding between its leaves.
  struct EventAux
  {
    ULong64_t time = 0;
    UInt_t run = 0;
    UInt_t subRun = 0;
    UInt_t event = 0;
  };
  inline constexpr char const* event_aux_leaves = "time/l:run/i:subRun/i:event/i";

  struct RunAux
  {
    ULong64_t beginTime = 0;
    ULong64_t endTime = 0;
    UInt_t run = 0;
  };
  inline constexpr char const* run_aux_leaves = "beginTime/l:endTime/l:run/i";

  // Whether a branch is a plain leaf-list branch with exactly the leaves of `leaves` (a list in
  // ROOT's notation, "name/type:name/type", one value a leaf), in that order and of those types:
  // only then may it be read into the matching record. On a mismatch, `found` describes what the
  // branch holds instead.
  bool has_leaf_layout(TBranch const& branch, char const* leaves, std::string& found);

  // When the file at `path` is a ROOT file that is shorter than its header says (a copy or a
  // write that stopped early), a description such as "is truncated: 1234 of its 56789 bytes are
  // there"; otherwise empty.
  std::string truncation(std::string const& path);

  // The tree `name` of a file, read by ROOT and checked before any of its entries is: ROOT
  // reads its header without an error (a header that does not hold together is otherwise read
  // in part, and crashes ROOT later), and every basket its branches name on file is one of the
  // file's basket records (`records`, from file_structure_problem), of that branch and of that
  // size, with entries in order. Without records (a file elsewhere) only the first. nullptr when
  // the file has no such tree; throws cet::exception "FileReadError" naming the file and the
  // fault: "the Events tree of "f.root" is damaged: its branch "x" names a basket at byte 1234
  // that is not one of the file's".
  TTree* checked_tree(TFile& file, std::string const& file_name, char const* name,
                      std::vector<FileRecord> const& records);

  struct BranchKey
  {
    std::string friendly_type;
    std::string label;
    std::string instance;
    std::string process;
  };

  // "<friendly type>_<label>_<instance>_<process>."
  std::string branch_name(std::string const& class_name, std::string const& label,
                          std::string const& instance, std::string const& process);
  // The inverse; nullopt for names not of that form. The friendly type may itself hold '_';
  // labels, instances and process names never do (branch_name refuses them).
  std::optional<BranchKey> parse_branch_name(std::string const& name);

  // Makes the dictionaries beside the framework's plug-ins known to ROOT, so that it loads
  // them when a class is first needed (their .rootmap files, in the folder of this library and
  // in the folders of ART_PLUGIN_PATH). Idempotent.
  void register_dictionaries();

  // The class of a product wrapper with its dictionary loaded, or nullptr.
  TClass* wrapper_class(std::type_info const& wrapper_type);
  TClass* wrapper_class(std::string const& root_class_name);
  // The wrapped type's name as the framework spells it ("std::vector<artdaq::Fragment>"), from
  // a wrapper class.
  std::string wrapped_class_name(TClass* wrapper);
  // Offset of the art::EDProduct base within an object of the wrapper class; -1 when the
  // class does not derive from it.
  long product_base_offset(TClass* wrapper);

  // Opens a ROOT file as TFile::Open does, but a local path (a name without "://") directly:
  // TFile::Open first loads ROOT's file plug-in handlers, which costs a job about 35 ms of
  // start-up for a file on disk. A name with a URL ("root://", "http://", ...) still goes
  // through the plug-ins. nullptr or a zombie when the file cannot be opened. A local file
  // being written only ever appends: the space of a replaced record (a tree's header, the key
  // list) is not reused, so the file on disk is at every moment whole as of its last save
  // (what a killed job leaves, or a copy of a file being written).
  TFile* open_file(std::string const& name, char const* option,
                   int compression = ROOT::RCompressionSetting::EDefaults::kUseCompiledDefault);
  // The name of the records in which a local file we write (open_file) keeps the CRC-32 of its
  // records: a TObjString, uncompressed, one line "<position> <size> <CRC-32 in hex>" per record
  // written since the one before (the first record, the top directory's, excepted: ROOT writes
  // parts of it again in place). Written at every save and before the file is closed; the
  // readers' structure check (FileStructure.h) checks every record against it.
  inline constexpr char const* record_crc_name = crc_record_name;
  // Writes the file's new classes' descriptions (its streamer record), then, for a local file
  // we write, the CRC-32 of the records written since the last call.
  void write_record_crcs(TFile& file);
  // Saves a file being written, after its trees were (TTree::AutoSave without "SaveSelf"), so
  // that it reads whole at every moment of the save, with ROOT as with uproot: first its key
  // list (at the end of the file), then its header (with the new end of the file), then its
  // directory's record, which names the new key list; before the key list, the records' CRC-32
  // (write_record_crcs). (ROOT's "SaveSelf" writes the header last,
  // so that a job killed between the two leaves a directory naming a key list past the end its
  // header gives: ROOT reads it, uproot refuses it.)
  void save_file(TFile& file);
  // Whether a file name is a URL rather than a path on this machine.
  bool is_url(std::string const& name);

  // Raises ROOT's message threshold while alive (ROOT's own messages would repeat, less
  // clearly, what our exceptions say).
  class QuietRoot
  {
  public:
    explicit QuietRoot(int level);
    ~QuietRoot();
    QuietRoot(QuietRoot const&) = delete;
    QuietRoot& operator=(QuietRoot const&) = delete;

  private:
    int saved_;
  };

}

#endif
