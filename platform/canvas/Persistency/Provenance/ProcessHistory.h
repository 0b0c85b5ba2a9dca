#ifndef canvas_Persistency_Provenance_ProcessHistory_h
#define canvas_Persistency_Provenance_ProcessHistory_h

// How the data of a job were made, as event files carry it: the processes that made them
// (each with the full configuration it ran with, as FHiCL text, and the software version), the
// input files each process read, and the conditions rows each process read.
//
// One record per job (jobProvenance()): the input source adds what its files say of earlier
// processes, the runtime adds the running process, the conditions service the rows it reads,
// and outputs write the whole into their files.

#include <iosfwd>
#include <string>
#include <vector>

namespace art {

  struct ProcessConfiguration
  {
    std::string processName;
    std::string releaseVersion; // git describe of the build
    std::string configuration;  // the process's full configuration, FHiCL text
    bool operator==(ProcessConfiguration const&) const = default;
  };

  struct InputFileRecord
  {
    std::string processName; // the process that read it
    std::string fileName;
    bool operator==(InputFileRecord const&) const = default;
  };

  struct ConditionsRecord
  {
    std::string processName; // the process that read it
    std::string table;
    long long id = 0;
    long long run = 0;
    bool operator==(ConditionsRecord const&) const = default;
  };

  class JobProvenance
  {
  public:
    // Each adder keeps the first of equal records, in the order they came.
    void addProcess(ProcessConfiguration const& p);
    void addInputFile(InputFileRecord const& f);
    void addConditions(ConditionsRecord const& c);

    // The running process's name ("" before the runtime set it).
    std::string const& currentProcess() const { return current_.processName; }
    void setCurrentProcess(ProcessConfiguration const& p) { current_ = p; }

    // The processes that made the input, oldest first, then the running one once set.
    std::vector<ProcessConfiguration> history() const;
    std::vector<InputFileRecord> const& inputFiles() const { return input_files_; }
    std::vector<ConditionsRecord> const& conditions() const { return conditions_; }

    void clear();

  private:
    ProcessConfiguration current_;
    std::vector<ProcessConfiguration> history_;
    std::vector<InputFileRecord> input_files_;
    std::vector<ConditionsRecord> conditions_;
  };

  JobProvenance& jobProvenance();

  // Prints the record as text: the process history, each process with its version and (when
  // with_configuration) its configuration, then the input files and the conditions rows.
  void printProvenance(std::ostream& os, JobProvenance const& provenance, bool with_configuration);

}

#endif
