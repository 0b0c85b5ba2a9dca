#include "quellarcore/ArtServices/DBInterface.h"
#include "art/Framework/Core/PluginDescription.h"

#include "quellarcore/ArtServices/zorvdb_backends.h"
#include "quellarcore/ArtServices/zorvdb_spool.h"
#include "quellarcore/ArtServices/zorvdb_text.h"

#include "art/Framework/Principal/Run.h"
#include "art/Framework/Services/Registry/ActivityRegistry.h"
#include "art/Framework/Services/Registry/ServiceMacros.h"
#include "canvas/Persistency/Provenance/ProcessHistory.h"
#include "fhiclcpp/ParameterSet.h"
#include "messagefacility/MessageLogger/MessageLogger.h"

#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

namespace zorv {

  namespace {

    // The columns of each table as db/ creates them, for the row of a run's end when the
    // database cannot be asked for them.
    std::map<std::string, db::result> schema_templates()
    {
      std::map<std::string, db::result> tables;
      std::istringstream sql{ db::schema::postgresql_sql };
      std::regex const create{ R"(^CREATE TABLE IF NOT EXISTS ([A-Za-z0-9_.]+) \($)" };
      std::regex const column{ R"(^ +([a-z0-9_]+) +([a-z ]+)(\[\])?)" };
      db::result* current = nullptr;
      for (std::string line; std::getline(sql, line);) {
        std::smatch m;
        if (std::regex_search(line, m, create)) {
          current = &tables.emplace(m[1], db::result{ "", m[1] }).first->second;
        } else if (line.rfind(");", 0) == 0) {
          current = nullptr;
        } else if (current && std::regex_search(line, m, column)) {
          current->add_column(m[1]);
        }
      }
      return tables;
    }

    // The database could not be reached, or the connection broke under the operation.
    bool unreachable(cet::exception const& e)
    {
      return e.category() == "dbi::connect" ||
             e.explain_self().find("lost the connection") != std::string::npos;
    }

    // Passes every call to the back end, and notes the rows that the conditions reads return
    // (table, id, run) in the job's provenance, so that the job's output files name them.
    //
    // At a run's end, when the writers store their rows, nothing is lost to a database that
    // cannot be reached or that refuses a row: a row template comes from the schema when the
    // database cannot give it, the one read query the writers send (the database's text of a
    // Unix time) is answered here, and a row that cannot be inserted goes to the spool (see
    // zorvdb_spool.h) before the failure passes on to its writer. At the end of the job the
    // service says how many rows are kept and where, and asks for exit status 75.
    class recording_connection : public db::connection
    {
    public:
      recording_connection(std::unique_ptr<db::connection> backend, std::filesystem::path spool,
                           fhicl::ParameterSet const& ps)
        : backend_{ std::move(backend) }
        , spool_{ std::move(spool) }
        , backend_name_{ ps.get<std::string>("backend", "sqlite") }
      {
        // An SQLite file by its full path (the job may run anywhere).
        if (backend_name_ == "sqlite") {
          std::error_code ec;
          auto const file =
            std::filesystem::absolute(ps.get<std::string>("file", db::sqlite_settings{}.file), ec);
          if (!ec) sqlite_file_ = file.lexically_normal().string();
        }
        record_database();
      }
      db::result latest(int run, std::string const& table, std::string const& version) override
      {
        try {
          return remembered(noted(described(backend_->latest(run, table, version)), table));
        } catch (cet::exception const& e) {
          if (auto t = row_template(table, e)) return *t;
          throw;
        }
      }
      db::result run(int run, std::string const& table, std::string const& version) override
      {
        try {
          return remembered(noted(described(backend_->run(run, table, version)), table));
        } catch (cet::exception const& e) {
          if (auto t = row_template(table, e)) return *t;
          throw;
        }
      }
      db::result insert(db::result const& row, std::string const& label) override
      {
        try {
          return backend_->insert(row, label);
        } catch (cet::exception const& e) {
          if (!in_run_end_) throw;
          std::filesystem::path file;
          try {
            file = db::spool_row(spool_, row, label, backend_->describe(), e.explain_self());
          } catch (cet::exception const& spool_error) {
            // Nowhere to keep it: the writer's failure says so.
            cet::exception lost{ e.category() };
            lost << e.explain_self()
                 << "; the row could not be kept either: " << spool_error.explain_self();
            throw lost;
          }
          spooled_.push_back(file);
          cet::exception kept{ e.category() };
          kept << e.explain_self() << "; the row is kept in " << file.string()
               << " (zorvdb replay stores it later)";
          throw kept;
        }
      }
      db::result query(std::string const& sql, bool allow_write) override
      {
        try {
          return backend_->query(sql, allow_write);
        } catch (cet::exception const& e) {
          static std::regex const unix_time{
            R"(^\s*select\s+to_timestamp\(\s*([0-9]+(\.[0-9]*)?)\s*\)\s*;?\s*$)", std::regex::icase
          };
          std::smatch m;
          if (!in_run_end_ || allow_write || !unreachable(e) ||
              !std::regex_match(sql, m, unix_time))
            throw;
          // PostgreSQL's own text of that time in UTC, as the database would answer.
          db::result answer{ sql, "" };
          try {
            answer.add_cell("to_timestamp", db::text::to_timestamp(std::stod(m[1])));
          } catch (std::exception const&) {
            throw e;
          }
          return answer;
        }
      }
      db::result recent(std::string const& table, std::size_t count) override
      {
        return backend_->recent(table, count);
      }
      void create_schema() override { backend_->create_schema(); }
      std::string describe() const override { return backend_->describe(); }

      void set_in_run_end(bool in) { in_run_end_ = in; }
      std::vector<std::filesystem::path> const& spooled() const { return spooled_; }
      std::filesystem::path const& spool() const { return spool_; }

    private:
      // Which database the job's conditions come from, in the job's provenance: the back end
      // and the database (PostgreSQL's as the server named it once connected), never a
      // password.
      void record_database()
      {
        art::jobProvenance().setConditionsDatabase(
          backend_name_,
          sqlite_file_.empty() ? backend_->describe() : "SQLite file " + sqlite_file_);
      }

      db::result described(db::result rows)
      {
        if (!described_) {
          described_ = true;
          record_database();
        }
        return rows;
      }

      static db::result noted(db::result rows, std::string const& table)
      {
        for (std::size_t r = 0; r < rows.rows(); ++r) {
          if (!rows.check_cell("id", r) || !rows.check_cell("run", r)) continue;
          try {
            art::jobProvenance().noteConditionsRow(table, rows.get<long long>("id", r),
                                                   rows.get<long long>("run", r));
          } catch (cet::exception const&) {
            // A row without a readable id or run is the reader's problem, reported there.
          }
        }
        return rows;
      }

      // The table's columns as last read, for a later row template.
      db::result remembered(db::result rows)
      {
        if (!rows.table_name().empty()) {
          db::result columns = rows;
          columns.wipe();
          known_columns_[rows.table_name()] = std::move(columns);
        }
        return rows;
      }

      // At a run's end, the empty row of a table that the database cannot give (the columns
      // read earlier in the job, or those of the schema); nothing elsewhere, where the failure
      // is the reader's to report.
      std::optional<db::result> row_template(std::string const& table, cet::exception const& e)
      {
        if (!in_run_end_ || !unreachable(e)) return std::nullopt;
        auto found = known_columns_.find(table);
        if (found == known_columns_.end()) {
          static auto const schema = schema_templates();
          auto const in_schema = schema.find(table);
          if (in_schema == schema.end()) return std::nullopt;
          found = known_columns_.emplace(table, in_schema->second).first;
        }
        mf::LogError("DBInterface")
          << "cannot read " << table << " at the end of the run (" << e.explain_self()
          << "); its row is formed from the table's columns and kept "
             "in the spool if it cannot be stored";
        return found->second;
      }

      std::unique_ptr<db::connection> backend_;
      std::filesystem::path spool_;
      std::string backend_name_;
      std::string sqlite_file_;
      bool described_ = false;
      bool in_run_end_ = false;
      std::map<std::string, db::result> known_columns_;
      std::vector<std::filesystem::path> spooled_;
    };

  }

  DBInterface::DBInterface(fhicl::ParameterSet const& ps, art::ActivityRegistry& registry)
    : db::interface {
    std::make_unique<recording_connection>(db::open_connection(ps),
                                           ps.get<std::string>("spool", "conditions-spool"), ps)
  }
  {
    if (ps.get<std::string>("spool", "conditions-spool").empty())
      throw cet::exception("dbi::config") << "spool must name a folder, got an empty text";
    registry.sPreBeginRun.watch(this, &DBInterface::pre_begin_run);
    registry.sPostBeginRun.watch(this, &DBInterface::post_begin_run);
    registry.sPreEndRun.watch(this, &DBInterface::pre_end_run);
    registry.sPostEndRun.watch(this, &DBInterface::post_end_run);
    registry.sPostEndJob.watch(this, &DBInterface::post_end_job);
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

  void DBInterface::pre_end_run(art::RunID const& run, art::Timestamp const&)
  {
    current_run_ = static_cast<int>(run.run());
    static_cast<recording_connection&>(*connection_).set_in_run_end(true);
  }

  void DBInterface::post_end_run(art::Run const&)
  {
    static_cast<recording_connection&>(*connection_).set_in_run_end(false);
  }

  void DBInterface::post_end_job()
  {
    auto const& db = static_cast<recording_connection&>(*connection_);
    auto const n = db.spooled().size();
    if (n == 0) return;
    std::cerr << "DBInterface: " << n << (n == 1 ? " row" : " rows") << " could not be written to "
              << db.describe() << " and " << (n == 1 ? "is" : "are") << " kept in "
              << std::filesystem::absolute(db.spool()).string()
              << "; store them with: zorvdb <database options> replay " << db.spool().string()
              << std::endl;
    art::ServiceRegistry::instance().requestExitStatus(spooled_rows_exit_status);
  }

} // namespace zorv

DEFINE_ART_SERVICE(zorv::DBInterface)

ART_PLUGIN_DESCRIPTION(
  "the conditions database: an SQLite file (default) or PostgreSQL; rows it cannot write are "
  "kept in the spool for zorvdb replay",
  art::parameter("backend", "sqlite", "\"sqlite\" or \"postgresql\""),
  art::parameter("file", "conditions.sqlite", "sqlite: the database file"),
  art::optional<bool>("create", "create the schema and seed rows when missing (default: true for "
                                "sqlite, false for postgresql)"),
  art::parameter("host", "", "postgresql: server host (empty: libpq's PGHOST or its default)"),
  art::parameter("port", "", "postgresql: server port (empty: PGPORT or 5432)"),
  art::parameter("dbname", "", "postgresql: database name (empty: PGDATABASE)"),
  art::parameter("user", "",
                 "postgresql: user (empty: PGUSER); the password comes from "
                 "PGPASSWORD or ~/.pgpass, never from here"),
  art::parameter("sslmode", "", "postgresql: libpq's sslmode (empty: PGSSLMODE or prefer)"),
  art::parameter("connect_timeout_s", 10, "postgresql: seconds to wait for a connection"),
  art::parameter("statement_timeout_s", 60, "postgresql: longest statement"),
  art::parameter("reconnect_tries", 5, "postgresql: attempts after a lost connection, 1 to 10"),
  art::parameter("spool", "conditions-spool", "where rows the database did not take are kept"),
  art::refused("password", "passwords come from PGPASSWORD or the password file"))
