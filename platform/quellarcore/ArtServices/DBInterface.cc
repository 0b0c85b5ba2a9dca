/*
 * Builds the back end named by the parameter set, wraps it so that rows returned by latest and run
 * are noted in the job's provenance, and hands the wrapped connection to the db::interface base.
 * The service also subscribes to the run transitions and copies each run number into current_run_.
 * Inserts, free queries and recent listings pass through the wrapper without being noted.
 */
#include "quellarcore/ArtServices/DBInterface.h"

#include "quellarcore/ArtServices/zorvdb_backends.h"

#include "art/Framework/Principal/Run.h"
#include "art/Framework/Services/Registry/ActivityRegistry.h"
#include "art/Framework/Services/Registry/ServiceMacros.h"
#include "canvas/Persistency/Provenance/ProcessHistory.h"
#include "fhiclcpp/ParameterSet.h"

#include <memory>

namespace zorv {

  namespace {

    // Passes every call to the back end, and notes the rows that the conditions reads return
    // (table, id, run) in the job's provenance, so that the job's output files name them.
    class recording_connection : public db::connection
    {
    public:
      explicit recording_connection(std::unique_ptr<db::connection> backend)
        : backend_{ std::move(backend) }
      {
      }
      db::result latest(int run, std::string const& table, std::string const& version) override
      {
        return noted(backend_->latest(run, table, version), table);
      }
      db::result run(int run, std::string const& table, std::string const& version) override
      {
        return noted(backend_->run(run, table, version), table);
      }
      // Not passed to noted(): the provenance lists conditions that were read, and this row was
      // written.
      db::result insert(db::result const& row, std::string const& label) override
      {
        return backend_->insert(row, label);
      }
      db::result query(std::string const& sql, bool allow_write) override
      {
        return backend_->query(sql, allow_write);
      }
      db::result recent(std::string const& table, std::size_t count) override
      {
        return backend_->recent(table, count);
      }
      void create_schema() override { backend_->create_schema(); }
      std::string describe() const override { return backend_->describe(); }

    private:
      // Takes the answer by value and returns the same rows unchanged, so noting has no effect on
      // what the caller sees. An answer with two usable rows adds two provenance entries, an empty
      // one adds none.
      static db::result noted(db::result rows, std::string const& table)
      {
        for (std::size_t r = 0; r < rows.rows(); ++r) {
          if (!rows.check_cell("id", r) || !rows.check_cell("run", r)) continue;
          // The try sits inside the loop, so one unreadable row is skipped and the rows after it
          // are still noted.
          try {
            art::jobProvenance().addConditions({ art::jobProvenance().currentProcess(), table,
                                                 rows.get<long long>("id", r),
                                                 rows.get<long long>("run", r) });
          } catch (cet::exception const&) {
            // A row without a readable id or run is the reader's problem, reported there.
          }
        }
        return rows;
      }

      std::unique_ptr<db::connection> backend_;
    };

    std::unique_ptr<db::connection> recorded(std::unique_ptr<db::connection> backend)
    {
      // A null back end stays null instead of being hidden in a wrapper whose calls would
      // dereference it.
      if (!backend) return backend;
      return std::make_unique<recording_connection>(std::move(backend));
    }

  }

  DBInterface::DBInterface(fhicl::ParameterSet const& ps, art::ActivityRegistry& registry)
    : db::interface {
    recorded(db::open_connection(ps))
  }
  {
    // These callbacks are the only places here that set current_run_, so a transition without one
    // keeps the previous run number.
    registry.sPreBeginRun.watch(this, &DBInterface::pre_begin_run);
    registry.sPostBeginRun.watch(this, &DBInterface::post_begin_run);
    registry.sPreEndRun.watch(this, &DBInterface::pre_end_run);
  }

  void DBInterface::pre_begin_run(art::Run const& run)
  {
    current_run_ = static_cast<int>(run.run());
  }

  // The modules' beginRun has ended; the run stays current until the next transition.
  void DBInterface::post_begin_run(art::Run const& run)
  {
    current_run_ = static_cast<int>(run.run());
  }

  // This transition delivers a RunID instead of a Run, hence the different signature; the number
  // is taken from the id.
  void DBInterface::pre_end_run(art::RunID const& run, art::Timestamp const&)
  {
    current_run_ = static_cast<int>(run.run());
  }

} // namespace zorv

DEFINE_ART_SERVICE(zorv::DBInterface)
