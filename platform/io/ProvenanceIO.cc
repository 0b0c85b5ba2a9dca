/*
 * Saves a job's provenance as six ROOT trees and reads them back into a JobProvenance. Both
 * directions bind columns to local variables: Writer fills an entry from whatever those variables
 * hold at that moment, and Reader overwrites them at each entry before calling back. On reading,
 * the processes must come first, then the histories, because older input-file and conditions
 * records name their process only and get its id from the histories. A tree that the file lacks
 * adds nothing, while a missing required column or an unreadable entry ends the read with an
 * exception.
 */
#include "ProvenanceIO.h"

#include "Checksum.h"
#include "RootIO.h"

#include "canvas/Persistency/Provenance/ProcessHistory.h"
#include "cetlib_except/exception.h"

#include <TBranch.h>
#include <TFile.h>
#include <TTree.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace art::io {

  namespace {

    // A tree of provenance records being written: one column per member.
    class Writer
    {
    public:
      // The tree attaches itself to ROOT's current directory, not to the file passed here, so the
      // caller must have made that file current. The file is kept only for its name in the error
      // message.
      Writer(TFile& file, char const* name, char const* title)
        : file_{ file }
        , tree_{ name, title }
      {
      }
      // ROOT keeps the slot's address and reads it again at each fill, so the variable must stay
      // in place until the last fill.
      void text(char const* name, std::string* slot) { tree_.Branch(name, slot); }
      void number(char const* name, Long64_t* slot) { tree_.Branch(name, slot); }
      void texts(char const* name, std::vector<std::string>* slot) { tree_.Branch(name, slot); }
      void fill() { tree_.Fill(); }
      void write()
      {
        // Write returns the number of bytes written, so zero counts as a failure too. kOverwrite
        // replaces a tree of the same name that an earlier save left in the file.
        if (tree_.Write(nullptr, TObject::kOverwrite) <= 0)
          throw cet::exception("FileWriteError")
            << "RootOutput: cannot write the " << tree_.GetName() << " tree to \""
            << file_.GetName() << "\"";
        // Takes the tree out of the file's directory, so that this object alone owns it from here
        // on.
        tree_.SetDirectory(nullptr);
      }

    private:
      TFile& file_;
      TTree tree_;
    };

  }

  void write_provenance(TFile& file, JobProvenance const& provenance)
  {
    // Makes the file current for the trees constructed below, and restores the caller's directory
    // on leaving, also when a write throws.
    TDirectory::TContext keep_directory{ &file };
    ProcessConfiguration p;
    std::string text1, text2, text3, text4;
    std::vector<std::string> list;
    Long64_t n1 = 0, n2 = 0;

    Writer history{ file, process_history_tree, "processes that made the data, oldest first" };
    for (auto [name, slot] : std::initializer_list<std::pair<char const*, std::string*>>{
           { "processName", &p.processName },
           { "releaseVersion", &p.releaseVersion },
           { "configuration", &p.configuration },
           { "processID", &p.processID },
           { "parameterSetID", &p.parameterSetID },
           { "host", &p.host },
           { "user", &p.user },
           { "startTime", &p.startTime },
           { "rootVersion", &p.rootVersion },
           { "conditionsBackend", &p.conditionsBackend },
           { "conditionsDatabase", &p.conditionsDatabase } })
      history.text(name, slot);
    for (auto const& process : provenance.history()) {
      // Assigns into the bound object instead of binding anew: the columns point at the members of
      // p, which keep their addresses.
      p = process;
      history.fill();
    }
    history.write();

    Writer histories{ file, histories_tree, "the lines of processes that made the data" };
    histories.text("historyID", &text1);
    histories.texts("processIDs", &list);
    for (auto const& h : provenance.histories()) {
      text1 = historyID(h);
      // The list is the same object for all entries; without clearing it, the ids of earlier
      // histories would stand before those of this one.
      list.clear();
      for (auto const& q : h)
        list.push_back(q.processID);
      histories.fill();
    }
    histories.write();

    InputFileRecord f;
    Writer inputs{ file, input_files_tree, "files each process read" };
    inputs.text("processName", &f.processName);
    inputs.text("fileName", &f.fileName);
    inputs.text("processID", &f.processID);
    inputs.text("fullPath", &f.fullPath);
    inputs.number("size", &n1);
    inputs.text("guid", &f.guid);
    inputs.text("checksum", &f.checksum);
    for (auto const& record : provenance.inputFiles()) {
      f = record;
      // The size column is bound to n1, not to f.size, so copying the record does not set it.
      n1 = record.size;
      inputs.fill();
    }
    inputs.write();

    ConditionsRecord c;
    Writer conditions{ file, conditions_tree, "conditions rows each process read" };
    conditions.text("processName", &c.processName);
    conditions.text("table", &c.table);
    // n1 served the size column of the input files before. That tree is already written and gets
    // no more entries, so the variable can be used again here.
    conditions.number("id", &n1);
    conditions.number("run", &n2);
    conditions.text("processID", &c.processID);
    for (auto const& record : provenance.conditions()) {
      c = record;
      n1 = record.id;
      n2 = record.run;
      conditions.fill();
    }
    conditions.write();

    ModuleRecord m;
    Writer modules{ file, modules_tree, "each process's modules and their parameter sets" };
    modules.text("processName", &m.processName);
    modules.text("processID", &m.processID);
    modules.text("moduleLabel", &m.label);
    modules.text("moduleType", &m.type);
    modules.text("parameterSetID", &m.parameterSetID);
    for (auto const& record : provenance.modules()) {
      m = record;
      modules.fill();
    }
    modules.write();

    ProductRecord r;
    Writer products{ file, products_tree, "which module made each product, and what it read" };
    products.text("product", &r.product);
    products.text("processName", &r.processName);
    products.text("processID", &r.processID);
    products.text("moduleLabel", &r.moduleLabel);
    // Bound to the vector inside r, so the assignment of a record replaces the whole list and
    // nothing needs clearing.
    products.texts("parents", &r.parents);
    for (auto const& record : provenance.products()) {
      r = record;
      products.fill();
    }
    products.write();
  }

  namespace {

    // Reads a tree of provenance records: each column into its target, entry by entry. A
    // column that files of old do not have is optional and left empty (or at its default)
    // when the tree lacks it.
    class Reader
    {
    public:
      // The tree is null when the file has none of this name. That is no error: binding columns
      // then does nothing, even for required ones, and each() makes no calls.
      Reader(TFile& file, std::string const& file_name, char const* tree_name,
             std::vector<FileRecord> const& records)
        : file_name_{ file_name }
        , tree_name_{ tree_name }
        , tree_{ checked(file, file_name, tree_name, records) }
      {
      }
      ~Reader()
      {
        // The tree belongs to the file and outlives this reader. Left bound, it would write into
        // variables that are gone if its entries were read again.
        if (tree_) tree_->ResetBranchAddresses();
      }
      Reader(Reader const&) = delete;
      Reader& operator=(Reader const&) = delete;

      explicit operator bool() const { return tree_ != nullptr; }
      bool has(char const* name) const { return tree_ && tree_->GetBranch(name); }

      void text(char const* name, std::string& target, bool required = true)
      {
        // For an object, ROOT wants the address of a pointer to it and keeps that address. Each
        // pointer has its own heap block, so it stays put when the vector grows.
        text_slots_.push_back(std::make_unique<std::string*>(&target));
        bind(name, text_slots_.back().get(), "a text", required);
      }
      void texts(char const* name, std::vector<std::string>& target, bool required = true)
      {
        list_slots_.push_back(std::make_unique<std::vector<std::string>*>(&target));
        bind(name, list_slots_.back().get(), "a list of texts", required);
      }
      void number(char const* name, Long64_t& target, bool required = true)
      {
        // A number is bound directly, without a pointer between. If an optional column is missing,
        // the target keeps the value the caller gave it.
        if (!present(name, required)) return;
        check(tree_->SetBranchAddress(name, &target), name, "a 64-bit number");
      }

      // Calls f after reading each entry.
      void each(std::function<void()> const& f)
      {
        // The bound targets are overwritten at the next entry, so f must copy what it wants to
        // keep.
        if (!tree_) return;
        for (Long64_t i = 0, n = tree_->GetEntries(); i < n; ++i) {
          if (tree_->GetEntry(i) <= 0) throw fail() << "cannot be read at entry " << i;
          f();
        }
      }

      // Gives the beginning of the message; the caller appends the rest of the sentence and
      // throws.
      cet::exception fail() const
      {
        return cet::exception("FileReadError")
               << "RootInput: the " << tree_name_ << " tree of \"" << file_name_ << "\" ";
      }

    private:
      static TTree* checked(TFile& file, std::string const& file_name, char const* tree_name,
                            std::vector<FileRecord> const& records)
      {
        // Passes the failure on with the reader's prefix in the message, so that it looks like the
        // other read errors here.
        try {
          return checked_tree(file, file_name, tree_name, records);
        } catch (cet::exception const& e) {
          throw cet::exception("FileReadError") << "RootInput: " << e.explain_self();
        }
      }

      // Tells whether there is a column to bind. A missing tree gives false even for a required
      // column; only an existing tree without the column throws.
      bool present(char const* name, bool required)
      {
        if (!tree_) return false;
        if (tree_->GetBranch(name)) return true;
        if (required) throw fail() << "has no branch " << name;
        return false;
      }
      template<class T>
      void bind(char const* name, T** slot, char const* what, bool required)
      {
        if (!present(name, required)) return;
        check(tree_->SetBranchAddress(name, slot), name, what);
      }
      void check(int status, char const* name, char const* what)
      {
        // ROOT's codes below zero: the branch holds something else than the target.
        if (status < 0) throw fail() << "holds in " << name << " something else than " << what;
      }

      std::string file_name_;
      char const* tree_name_;
      // Owned by the file, and null when the file does not have the tree.
      TTree* tree_;
      // ROOT keeps the addresses of these.
      std::vector<std::unique_ptr<std::string*>> text_slots_;
      std::vector<std::unique_ptr<std::vector<std::string>*>> list_slots_;
    };

  }

  void read_provenance(TFile& file, std::string const& file_name, JobProvenance& provenance,
                       std::vector<FileRecord> const& records)
  {
    // The processes, by id (an id given to each when the file has none).
    std::vector<ProcessConfiguration> rows;
    bool with_ids = false;
    {
      ProcessConfiguration p;
      // Declared after p, so that it is destroyed first and unbinds the columns while p still
      // exists.
      Reader r{ file, file_name, process_history_tree, records };
      // Without this tree the others are not looked at, even if the file has them.
      if (!r) return;
      with_ids = r.has("processID");
      r.text("processName", p.processName);
      r.text("releaseVersion", p.releaseVersion);
      r.text("configuration", p.configuration);
      for (auto [name, slot] : std::initializer_list<std::pair<char const*, std::string*>>{
             { "processID", &p.processID },
             { "parameterSetID", &p.parameterSetID },
             { "host", &p.host },
             { "user", &p.user },
             { "startTime", &p.startTime },
             { "rootVersion", &p.rootVersion },
             { "conditionsBackend", &p.conditionsBackend },
             { "conditionsDatabase", &p.conditionsDatabase } })
        r.text(name, *slot, false);
      r.each([&] {
        // Without the column nothing resets p.processID between entries, so it still holds the id
        // derived for the previous row. Testing for an empty id alone would give all rows the
        // first row's id; hence the test of with_ids.
        if (!with_ids || p.processID.empty()) p.processID = derivedProcessID(p);
        rows.push_back(p);
      });
    }
    // Points into rows, which must not grow or shrink from here on. When an id comes twice,
    // emplace keeps the first row.
    std::map<std::string, ProcessConfiguration const*> by_id;
    for (auto const& p : rows) {
      by_id.emplace(p.processID, &p);
      // In the order the file lists them: oldest first, its writer last.
      provenance.addProcess(p);
    }

    std::vector<std::vector<ProcessConfiguration>> histories;
    Reader listed{ file, file_name, histories_tree, records };
    if (listed && with_ids) {
      std::string id;
      std::vector<std::string> ids;
      listed.text("historyID", id);
      listed.texts("processIDs", ids);
      listed.each([&] {
        std::vector<ProcessConfiguration> h;
        for (auto const& pid : ids) {
          auto const found = by_id.find(pid);
          if (found == by_id.end())
            throw listed.fail() << "names process " << pid << ", which its " << process_history_tree
                                << " tree does not hold";
          h.push_back(*found->second);
        }
        histories.push_back(std::move(h));
      });
    } else {
      // One history; in a file that hadd merged from files of this layout, the entries of
      // each input one after the other: a name that comes again begins the next one (a process
      // name comes once in a history).
      histories.emplace_back();
      // Rows named gen, sim, gen, sim give two histories of gen and sim: the third row finds its
      // name in the current history and opens a new one. With no rows, a single empty history
      // remains.
      for (auto const& p : rows) {
        for (auto const& q : histories.back())
          if (q.processName == p.processName) {
            histories.emplace_back();
            break;
          }
        histories.back().push_back(p);
      }
    }
    // Records of files without ids name their process only: the first of that name.
    std::map<std::string, std::string> id_of_name;
    // Must run before the records below are read, since id_for looks names up in this map. emplace
    // keeps the id met first, so a name found in several histories stands for the earliest of
    // them.
    for (auto const& h : histories) {
      for (auto const& p : h)
        id_of_name.emplace(p.processName, p.processID);
      provenance.addHistory(h);
    }
    // A record's own id wins; otherwise the name decides, and a name that no history holds gives
    // an empty id.
    auto const id_for = [&](std::string const& id, std::string const& name) {
      if (!id.empty()) return id;
      auto const found = id_of_name.find(name);
      return found == id_of_name.end() ? std::string{} : found->second;
    };

    {
      InputFileRecord f;
      // Stays at -1 for files without a size column.
      Long64_t size = -1;
      Reader r{ file, file_name, input_files_tree, records };
      r.text("processName", f.processName);
      r.text("fileName", f.fileName);
      r.text("processID", f.processID, false);
      r.text("fullPath", f.fullPath, false);
      r.number("size", size, false);
      r.text("guid", f.guid, false);
      r.text("checksum", f.checksum, false);
      r.each([&] {
        // Works on a copy because f stays bound. If the looked-up id were stored in f and the file
        // had no processID column, it would stick, and later records of other processes would get
        // it as their own.
        auto record = f;
        record.size = size;
        record.processID = id_for(f.processID, f.processName);
        provenance.addInputFile(record);
      });
    }
    {
      ConditionsRecord c;
      Long64_t id = 0, run = 0;
      Reader r{ file, file_name, conditions_tree, records };
      r.text("processName", c.processName);
      r.text("table", c.table);
      r.number("id", id);
      r.number("run", run);
      r.text("processID", c.processID, false);
      r.each([&] {
        auto record = c;
        record.id = id;
        record.run = run;
        // Resolved on the copy as for the input files, so that c.processID stays as the file gave
        // it.
        record.processID = id_for(c.processID, c.processName);
        provenance.addConditions(record);
      });
    }
    {
      ModuleRecord m;
      Reader r{ file, file_name, modules_tree, records };
      r.text("processName", m.processName);
      // The id is required here, unlike for input files and conditions, so no lookup by name
      // follows. Files from before ids have no such tree, and then nothing is bound or demanded.
      r.text("processID", m.processID);
      r.text("moduleLabel", m.label);
      r.text("moduleType", m.type);
      r.text("parameterSetID", m.parameterSetID);
      r.each([&] { provenance.addModule(m); });
    }
    {
      ProductRecord p;
      Reader r{ file, file_name, products_tree, records };
      r.text("product", p.product);
      r.text("processName", p.processName);
      r.text("processID", p.processID);
      r.text("moduleLabel", p.moduleLabel);
      r.texts("parents", p.parents);
      r.each([&] { provenance.addProduct(p); });
    }
  }

  std::string recorded_checksum(std::string const& path)
  {
    std::ifstream in{ checksum_file_name(path) };
    std::string digest;
    // Only the first word is taken, so a file name after the digest does not matter. A missing or
    // empty checksum file fails the extraction and gives an empty result, as does a word of, say,
    // 63 characters.
    if (!(in >> digest) || digest.size() != 64) return {};
    for (char c : digest)
      if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    return "sha256:" + digest;
  }

}
