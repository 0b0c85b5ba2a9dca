/*
 * Collects the record of how a job's data were made and prints it as text. The adders drop
 * repeated records, and history() joins the earlier processes with the running one. The job shares
 * a single record through jobProvenance(), which takes no lock.
 */
#include "canvas/Persistency/Provenance/ProcessHistory.h"

#include <algorithm>
#include <ostream>
#include <sstream>

namespace art {

  namespace {
    template<class T>
    void add_once(std::vector<T>& list, T const& item)
    {
      // Equality covers every field, so two processes that differ only in configuration are both
      // kept.
      if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
    }
  }

  void JobProvenance::addProcess(ProcessConfiguration const& p)
  {
    add_once(history_, p);
  }

  void JobProvenance::addInputFile(InputFileRecord const& f)
  {
    add_once(input_files_, f);
  }

  void JobProvenance::addConditions(ConditionsRecord const& c)
  {
    add_once(conditions_, c);
  }

  std::vector<ProcessConfiguration> JobProvenance::history() const
  {
    auto all = history_;
    // The running process is appended to the copy only; history_ itself holds just what
    // addProcess() was given.
    if (!current_.processName.empty()) all.push_back(current_);
    return all;
  }

  void JobProvenance::clear()
  {
    *this = JobProvenance{};
  }

  JobProvenance& jobProvenance()
  {
    static JobProvenance record;
    return record;
  }

  void printProvenance(std::ostream& os, JobProvenance const& provenance, bool with_configuration)
  {
    // The text is built apart and written in one piece, so number formatting set on os does not
    // affect the counts and ids.
    std::ostringstream out;
    auto const history = provenance.history();
    out << "Process history (oldest first): " << history.size()
        << (history.size() == 1 ? " process\n" : " processes\n");
    int n = 0;
    for (auto const& p : history) {
      // An earlier process may have the same name as the running one, so the mark also requires
      // the last position. That test compares addresses, which is why p must stay a reference into
      // history.
      out << "  " << ++n << ". " << p.processName << " (release " << p.releaseVersion << ")"
          << (p.processName == provenance.currentProcess() && &p == &history.back() ? " this job"
                                                                                    : "")
          << "\n";
      if (!with_configuration) continue;
      std::istringstream lines{ p.configuration };
      // Split into lines so that each one gets the indent; an empty configuration prints nothing.
      for (std::string line; std::getline(lines, line);)
        out << "       " << line << "\n";
    }
    out << "Input files: " << provenance.inputFiles().size() << "\n";
    for (auto const& f : provenance.inputFiles())
      out << "  " << f.processName << " read " << f.fileName << "\n";
    out << "Conditions rows read: " << provenance.conditions().size() << "\n";
    for (auto const& c : provenance.conditions())
      out << "  " << c.processName << " read " << c.table << " id " << c.id << " (run " << c.run
          << ")\n";
    os << out.str() << std::flush;
  }

}
