#ifndef canvas_Persistency_Provenance_ProcessHistory_h
#define canvas_Persistency_Provenance_ProcessHistory_h

// How the data of a job were made, as event files carry it: the processes that made them
// (each with the full configuration it ran with, as FHiCL text, its parameter-set id, the
// software and ROOT versions, host, user, start time and conditions database), the histories
// those processes form (one for each line of processes that led to the input), the input files
// each process read, the conditions rows each read, each process's modules with their own
// parameter-set ids, and for each product the module that made it and the products that module
// read while making it (its parents).
//
// One record per job (jobProvenance()): the input source adds what its files say of earlier
// processes, the runtime adds the running process and its modules, the conditions service the
// database and the rows it reads, the modules' puts the parentage of what they make, and
// outputs write the whole into their files.

#include <array>
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace art {

  struct ProcessConfiguration
  {
    std::string processName;
    std::string releaseVersion; // git describe of the build
    std::string configuration;  // the process's full configuration, FHiCL text
    std::string processID;      // this run of the process, unique (empty in files of old)
    std::string parameterSetID; // SHA-1 of the configuration's canonical one-line form
    std::string host;
    std::string user;
    std::string startTime;          // UTC, "2027-01-03T01:35:39Z"
    std::string rootVersion;        // of the ROOT the process wrote or read files with
    std::string conditionsBackend;  // "sqlite", "postgresql", or empty: none used
    std::string conditionsDatabase; // which database, never with a password
    bool operator==(ProcessConfiguration const&) const = default;
  };

  struct InputFileRecord
  {
    std::string processName; // the process that read it
    std::string fileName;    // as the job was given it
    std::string processID;
    std::string fullPath; // absolute, symbolic links resolved (a URL as given)
    long long size = -1;  // bytes, -1 when not known
    std::string guid;     // the file's own UUID
    std::string checksum; // "<algorithm>:<hex digest>" of the whole file, empty when not known
    bool operator==(InputFileRecord const&) const = default;
  };

  struct ConditionsRecord
  {
    std::string processName; // the process that read it
    std::string table;
    long long id = 0;
    long long run = 0;
    std::string processID;
    bool operator==(ConditionsRecord const&) const = default;
  };

  struct ModuleRecord
  {
    std::string processName;
    std::string processID;
    std::string label; // "source" for the input source
    std::string type;
    std::string parameterSetID; // of the module's own table
    bool operator==(ModuleRecord const&) const = default;
  };

  // A product named as event files name its branch: "<friendly type>_<label>_<instance>_<process>."
  struct ProductRecord
  {
    std::string processName;
    std::string processID;
    std::string product;
    std::string moduleLabel;          // the module that made it
    std::vector<std::string> parents; // the products it read while making it, in first-read order
    bool operator==(ProductRecord const&) const = default;
  };

  // A product in the store, as the framework names it, for noting parentage cheaply.
  struct ProductKey
  {
    std::string_view className; // "std::vector<artdaq::Fragment>"
    std::string_view label;
    std::string_view instance;
    std::string_view process;
  };

  // "<friendly type>_<label>_<instance>_<process>."
  std::string productName(ProductKey const& key);

  class JobProvenance
  {
  public:
    // A history that led to some of the job's input: processes, oldest first. A process known
    // by its id is kept once (a history that repeats it refers to the first); a history equal to
    // one already known is not added again.
    void addHistory(std::vector<ProcessConfiguration> const& processes);
    // A process that histories name, in the place the processes are listed (history());
    // kept once by its id (one derived from what it says when it has none).
    void addProcess(ProcessConfiguration p);
    // Each adder keeps the first of equal records, in the order they came.
    void addInputFile(InputFileRecord const& f);
    void addConditions(ConditionsRecord const& c);
    void addModule(ModuleRecord const& m);
    void addProduct(ProductRecord const& p);

    // The running process.
    std::string const& currentProcess() const { return current_.processName; }
    ProcessConfiguration const& current() const { return current_; }
    void setCurrentProcess(ProcessConfiguration const& p);
    // An earlier process that this job itself stands for, such as the data acquisition whose
    // raw fragments a simulating source makes: a history of its own, before the running
    // process, with the running process's host, user, start time and versions. Its id (the
    // running process's when the names are the same).
    std::string addOwnEarlierProcess(std::string const& name, std::string const& configuration,
                                     std::string const& parameter_set_id);
    // Set on the running process and on the earlier ones this job stands for.
    void setRootVersion(std::string const& version);
    // The running process's conditions database (the name is stored without credentials).
    void setConditionsDatabase(std::string const& backend, std::string const& name);

    // Records of the running process (its name and id filled in).
    void noteConditionsRow(std::string const& table, long long id, long long run);
    void noteModule(std::string const& label, std::string const& type,
                    std::string const& parameter_set_id);
    // That `made` was made by module `module_label` of this job (or of a process it stands
    // for) after reading `read`. Cheap when nothing is new: a few comparisons per product.
    void noteMade(ProductKey const& made, std::string const& module_label,
                  std::vector<ProductKey> const& read);

    // Every distinct process, oldest first (in the order they became known, those of a
    // history after the ones before them in it), the running one last once set.
    std::vector<ProcessConfiguration> history() const;
    // Each history with the running process at its end; one history when the job has no input
    // history.
    std::vector<std::vector<ProcessConfiguration>> histories() const;
    std::vector<InputFileRecord> const& inputFiles() const { return input_files_; }
    std::vector<ConditionsRecord> const& conditions() const { return conditions_; }
    std::vector<ModuleRecord> const& modules() const { return modules_; }
    std::vector<ProductRecord> const& products() const { return products_; }

    // Grows with every change, so that a writer can tell whether to save again.
    std::size_t revision() const { return revision_; }

    void clear();

  private:
    ProcessConfiguration const* findProcess(std::string const& id) const;
    std::string processIDOf(std::string_view name) const;

    // A product this job made, by className, label, instance and process, with those it read.
    struct Made
    {
      std::array<std::string, 4> key;
      std::size_t record; // index in products_
      std::vector<std::array<std::string, 4>> parents;
    };

    ProcessConfiguration current_;
    std::vector<ProcessConfiguration> processes_;     // every known earlier process, by id
    std::vector<std::vector<std::string>> histories_; // process ids, oldest first
    std::vector<std::string> own_earlier_; // ids of the earlier processes this job stands for
    std::vector<InputFileRecord> input_files_;
    std::vector<ConditionsRecord> conditions_;
    std::vector<ModuleRecord> modules_;
    std::vector<ProductRecord> products_;
    std::vector<Made> made_;
    std::size_t revision_ = 0;
  };

  JobProvenance& jobProvenance();

  // A new process id: 32 hex digits, random.
  std::string newProcessID();
  // The id given to a process of a file written before processes had ids: derived from what
  // the file says of it, so that the same process read twice is the same.
  std::string derivedProcessID(ProcessConfiguration const& p);
  // The id of a history: SHA-1 of its process ids.
  std::string historyID(std::vector<ProcessConfiguration> const& history);

  // Prints the record as text: each history with its processes (name, release, ids, host, user,
  // start, ROOT version, conditions database, and when with_configuration the configuration and
  // the modules' ids), the input files, the conditions rows, and each product's maker and
  // parents.
  void printProvenance(std::ostream& os, JobProvenance const& provenance, bool with_configuration);
  // The same as one JSON object.
  void printProvenanceJSON(std::ostream& os, JobProvenance const& provenance);

}

#endif
